/*
 * Fills a root directory with a copy of the module file and a symbolic link to the JACK library.
 * Both installs first create the directories above their target, then build the new entry beside
 * it under a ".part" name and rename it into place. The target path therefore leads to the old
 * entry or to the complete new one. A failed system call ends the install with false, and its
 * errno text goes into `error`.
 */
#include "ModuleInstaller.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "module/QELModulePaths.h"

namespace qelhost {

namespace {

// Reads errno as it is at the call, so callers fill in the error before a close() or unlink() that
// could overwrite it.
std::string reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + strerror(errno);
}

}  // namespace

ModuleInstaller::ModuleInstaller(const std::string& root, const std::string& package,
                                 const std::string& library)
    : mRoot(root), mPackage(package), mLibrary(library) {}

std::string ModuleInstaller::modulePath() const {
    return mRoot + "/data/data/" + mPackage + "/lib/" + mLibrary;
}

std::string ModuleInstaller::jackPath() const {
    return mRoot + android::QELModulePaths::kJackLibrary;
}

bool ModuleInstaller::makeDirectories(const std::string& path, std::string* error) {
    // Creates one level per turn: "/a/b" gives "/a", then "/a/b". The search starts at 1 to skip a
    // leading slash, and on the last turn npos makes substr() take the whole path. A level that
    // already exists is accepted.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = reason("cannot create", part);
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

bool ModuleInstaller::installModule(const std::string& file, std::string* error) {
    std::string target = modulePath();
    if (!makeDirectories(target.substr(0, target.rfind('/')), error)) return false;
    int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = reason("cannot read", file);
        return false;
    }
    // Write beside the target and rename, so a module that is in use is never half-written.
    std::string temporary = target + ".part";
    // O_TRUNC drops what an interrupted install may have left under this name.
    int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) {
        *error = reason("cannot write", temporary);
        close(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = reason("cannot read", file);
            ok = false;
            break;
        }
        // write() may take fewer bytes than asked, so the rest of the block is offered again from
        // `done`. A result of 0 counts as a failure, or the loop could spin without progress.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *error = reason("cannot write", temporary);
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    close(in);
    // close() can report a write error that came late, so it is checked before the rename. It
    // stands first in the condition so that it runs after a failure too, while `ok` keeps the
    // earlier message.
    if (close(out) != 0 && ok) {
        *error = reason("cannot write", temporary);
        ok = false;
    }
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
        *error = reason("cannot install", target);
        ok = false;
    }
    if (!ok) unlink(temporary.c_str());
    return ok;
}

bool ModuleInstaller::linkJack(const std::string& jackLibrary, std::string* error) {
    if (jackLibrary.empty() || access(jackLibrary.c_str(), R_OK) != 0) {
        *error = "no JACK library found (install libjack-jackd2-0, or give --jack-lib PATH)";
        return false;
    }
    std::string link = jackPath();
    if (!makeDirectories(link.substr(0, link.rfind('/')), error)) return false;
    std::string temporary = link + ".part";
    // symlink() does not replace an existing name, so a leftover would make it fail. Having
    // nothing to remove is the usual case, hence the ignored result.
    unlink(temporary.c_str());
    if (symlink(jackLibrary.c_str(), temporary.c_str()) != 0) {
        *error = reason("cannot link", temporary);
        return false;
    }
    // rename() replaces an older link itself and leaves the library it pointed to alone.
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        *error = reason("cannot link", link);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace qelhost
