// Starting child programs from tests. In the arm64 build the tests run under qemu-aarch64 and no
// binfmt handler is registered, so an emulated test cannot exec another arm64 program directly:
// every child goes through the emulator that QEL_TEST_EMULATOR names (space separated, empty in a
// native build).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#ifndef QEL_TEST_EMULATOR
#define QEL_TEST_EMULATOR ""
#endif

namespace qeltest {

// Emulator words to put before a child's argv (empty natively).
inline std::vector<std::string> emulatorArgv() {
    std::vector<std::string> words;
    std::istringstream in(QEL_TEST_EMULATOR);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Prefix for a shell command line handed to system() or popen(): "" or "qemu-aarch64 -L ... ".
inline std::string emulatorPrefix() {
    std::string prefix;
    for (const std::string& w : emulatorArgv()) prefix += w + " ";
    return prefix;
}

// execv() of a child program through the emulator (which passes argv[0] on); returns only on
// failure, like execv.
inline int execvChild(const char* path, char* const argv[]) {
    std::vector<std::string> words = emulatorArgv();
    if (words.empty()) return execv(path, argv);
    std::vector<char*> full;
    for (std::string& w : words) full.push_back(w.data());
    static char argv0Option[] = "-0";
    if (argv[0] != nullptr) {
        full.push_back(argv0Option);
        full.push_back(argv[0]);
    }
    full.push_back(const_cast<char*>(path));
    for (int i = 1; argv[0] != nullptr && argv[i] != nullptr; ++i) full.push_back(argv[i]);
    full.push_back(nullptr);
    return execvp(full[0], full.data());
}

// Sets a variable for the child program that is about to be exec'd through execvChild (between
// fork and exec): under the emulator through QEMU_SET_ENV, so that the emulator's own loader does
// not take it (LD_PRELOAD of a target library, say).
inline int setChildEnv(const char* name, const char* value) {
    if (emulatorArgv().empty()) return setenv(name, value, 1);
    return setenv("QEMU_SET_ENV", (std::string(name) + "=" + value).c_str(), 1);
}

}  // namespace qeltest
