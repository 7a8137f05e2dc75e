/*
 * Checks and completes the option values that the tools share: the help format, the module paths,
 * the package and library names, and the JACK library's location. Functions that can reject input
 * return false and put the message in `error`. makeModulePathsAbsolute rewrites the options in
 * place and depends on the working directory at the time of the call.
 */
#include "ModuleOptions.h"

#include <QELClient.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace qeltool {

bool takeHelpFormat(ToolOptions& options, const char* value, std::string* error) {
    options.help = true;
    const std::string format = value != nullptr ? value : "";
    // Plain --help and --help=text both leave helpFormat as it was, which by default selects the
    // usage text.
    if (format.empty() || format == "text") return true;
    if (format != "man" && format != "markdown" && format != "bash") {
        *error = "--help: man, markdown or bash, not \"" + format + "\"";
        return false;
    }
    options.helpFormat = format;
    return true;
}

std::string versionLine() {
    return std::string("qelhost ") + QELHOST_VERSION + " (hosts wave modules up to API level " +
           std::to_string(android::QELClient::QELCLIENT_API_LEVEL) + ")";
}

namespace {

// An empty path stays empty, since that means "not given". Nothing is normalised: in /tmp, "./out"
// becomes "/tmp/./out". If getcwd fails, the relative path comes back unchanged.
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
    // Tested before the rewrite, so the message shows the path as the user typed it. By now the
    // root has already been changed, even when this returns false.
    if (access(options->jackLibrary.c_str(), R_OK) != 0) {
        *error = "--jack-lib " + options->jackLibrary + ": " + strerror(errno);
        return false;
    }
    options->jackLibrary = absolute(options->jackLibrary);
    return true;
}

bool checkModuleNames(const std::string& package, const std::string& library, std::string* error) {
    // "." and ".." contain no slash, yet as path parts they would name another directory, so they
    // are refused by name.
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
    // Order decides: the paths set at build time come before the general ones, and an unreadable
    // candidate is passed over.
    for (const std::string& path : candidates) {
        if (!path.empty() && access(path.c_str(), R_OK) == 0) return path;
    }
    return std::string();
}

}  // namespace qeltool
