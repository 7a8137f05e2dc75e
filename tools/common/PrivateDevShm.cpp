#include "PrivateDevShm.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace qeltool {

namespace {

constexpr char kShm[] = "/dev/shm";

bool gActive = false;

bool writeFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

std::string failed(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

bool mountShm(std::string* why) {
    // Sticky and open to all, as the machine's.
    if (mount("tmpfs", kShm, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        *why = failed("mount tmpfs on /dev/shm");
        return false;
    }
    return true;
}

// A user namespace in which this user is root, mapped to itself, with a mount namespace.
bool enterAsUser(std::string* why) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        *why = failed("unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC)");
        return false;
    }
    // setgroups is denied before an unprivileged process may map its group.
    if (!writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        *why = failed("map the user into its namespace");
        return false;
    }
    return true;
}

}  // namespace

bool PrivateDevShm::enter(std::string* why) {
    if (gActive) return true;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
            *why = failed("unshare(CLONE_NEWNS | CLONE_NEWIPC)");
            return false;
        }
    } else if (!enterAsUser(why)) {
        return false;
    }
    // Mounts made here must not reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = failed("make the mounts private");
        return false;
    }
    if (!mountShm(why)) return false;
    gActive = true;
    return true;
}

bool PrivateDevShm::active() {
    return gActive;
}

bool PrivateDevShm::renew(std::string* why) {
    if (!gActive) return true;
    // Detached: a process that still holds a file there keeps the old one to itself.
    if (umount2(kShm, MNT_DETACH) != 0) {
        *why = failed("unmount /dev/shm");
        return false;
    }
    return mountShm(why);
}

}  // namespace qeltool
