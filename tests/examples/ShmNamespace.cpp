#include "ShmNamespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

namespace qeltest {

namespace {

struct State {
    bool entered = false;
    std::string why = "not tried";
};

State& state() {
    static State s;
    return s;
}

bool writeFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string failed(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

// False with the reason in `why`.
bool enter(std::string* why) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    int flags = CLONE_NEWNS;
    if (geteuid() != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        *why = failed((flags & CLONE_NEWUSER) != 0 ? "unshare(user, mount)" : "unshare(mount)");
        return false;
    }
    if ((flags & CLONE_NEWUSER) != 0) {
        // The same ids inside, so that what JACK names after the uid keeps its name.
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            *why = failed("mapping the ids of the user namespace");
            return false;
        }
    }
    // Private first: a new /dev/shm must never propagate to the machine's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = failed("making the mounts private");
        return false;
    }
    if (mount("qeltest-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        *why = failed("mounting a tmpfs on /dev/shm");
        return false;
    }
    // JACK's registry lock is a System V semaphore: a fresh one goes with the fresh registry
    // (without, the machine's lock only serialises more than it must).
    if (unshare(CLONE_NEWIPC) != 0) {
        *why = failed("unshare(ipc)");
    }
    return true;
}

// Before main and before any thread: unshare refuses a process with more than one.
__attribute__((constructor)) void enterAtLoad() {
    State& s = state();
    if (getenv("QEL_TEST_SHARED_SHM") != nullptr) {
        s.why = "QEL_TEST_SHARED_SHM is set";
        return;
    }
    // Under the emulator, tests/support/private-shm made it before the test began.
    if (getenv("QEL_TEST_SHM_WRAPPED") != nullptr) {
        s.entered = true;
        s.why.clear();
        return;
    }
    std::string why;
    s.entered = enter(&why);
    s.why = why;
}

}  // namespace

bool ShmNamespace::isPrivate() {
    return state().entered;
}

const std::string& ShmNamespace::why() {
    return state().why;
}

std::string ShmNamespace::describe() {
    return isPrivate() ? "a /dev/shm of its own" : "the machine's /dev/shm (" + why() + ")";
}

}  // namespace qeltest
