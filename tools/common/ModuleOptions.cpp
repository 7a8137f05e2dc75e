#include "ModuleOptions.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace qeltool {

std::string optionWord(char** argv, int optopt) {
    if (optopt > 0 && optopt < 0x100) return std::string("-") + static_cast<char>(optopt);
    const std::string word = argv[optind - 1];
    return word.substr(0, word.find('='));
}

const struct option kModuleLongOptions[kModuleOptionCount] = {
        {"root", required_argument, nullptr, kModuleOptionFirst + 0},
        {"install", required_argument, nullptr, kModuleOptionFirst + 1},
        {"jack-lib", required_argument, nullptr, kModuleOptionFirst + 2},
        {"server", required_argument, nullptr, kModuleOptionFirst + 3},
};

bool setModuleOption(int code, const char* value, ModuleOptions* options) {
    std::string* fields[kModuleOptionCount] = {&options->root, &options->installFile,
                                               &options->jackLibrary, &options->server};
    int index = code - kModuleOptionFirst;
    if (index < 0 || index >= kModuleOptionCount || value == nullptr) return false;
    *fields[index] = value;
    return true;
}

namespace {

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

bool makeModulePathsAbsolute(ModuleOptions* options, std::string* error) {
    options->root = absolute(options->root);
    if (options->jackLibrary.empty()) return true;
    if (access(options->jackLibrary.c_str(), R_OK) != 0) {
        *error = "--jack-lib " + options->jackLibrary + ": " + strerror(errno);
        return false;
    }
    options->jackLibrary = absolute(options->jackLibrary);
    return true;
}

bool checkModuleNames(const std::string& package, const std::string& library, std::string* error) {
    for (const std::string* part : {&package, &library}) {
        if (part->empty() || part->find('/') != std::string::npos || *part == "." ||
            *part == "..") {
            *error = "the package and the library must be plain file names: \"" + *part + "\"";
            return false;
        }
    }
    if (package.find(':') != std::string::npos) {
        *error = "the package must not contain \":\" (init_client splits there)";
        return false;
    }
    return true;
}

std::string findJackLibrary() {
    std::vector<std::string> candidates;
#ifdef QELTOOL_JACK_LIBRARY
    candidates.push_back(QELTOOL_JACK_LIBRARY);
#endif
#ifdef QELTOOL_MULTIARCH
    candidates.push_back("/usr/lib/" QELTOOL_MULTIARCH "/libjack.so.0");
#endif
    candidates.push_back("/usr/lib/libjack.so.0");
    candidates.push_back("/usr/local/lib/libjack.so.0");
    for (const std::string& path : candidates) {
        if (!path.empty() && access(path.c_str(), R_OK) == 0) return path;
    }
    return std::string();
}

}  // namespace qeltool
