/*
 * Builds the candidate device paths of a module, maps each onto this machine and takes the first
 * that exists. find() walks devicePaths() in order, so the search table decides between two
 * copies.
 */
#include "ModuleFile.h"

#include <dlfcn.h>
#include <unistd.h>

#include "module/QELModulePaths.h"

namespace qelvalidate {

std::vector<std::string> ModuleFile::devicePaths(const ValidateOptions& options) {
    std::vector<std::string> paths;
    for (int i = 0; i < android::QELModulePaths::kSearchPathCount; ++i) {
        paths.push_back(android::QELModulePaths::searchPath(i, options.package, options.library));
    }
    return paths;
}

std::string ModuleFile::localPath(const ValidateOptions& options, const std::string& devicePath) {
    // Joined as strings, since the / operator of std::filesystem would drop the root before an
    // absolute path.
    return options.root.empty() ? devicePath : options.root + devicePath;
}

std::string ModuleFile::find(const ValidateOptions& options, std::string* devicePath) {
    for (const std::string& path : devicePaths(options)) {
        std::string local = localPath(options, path);
        if (access(local.c_str(), F_OK) == 0) {
            *devicePath = path;
            return local;
        }
    }
    return std::string();
}

std::string ModuleFile::loaderError() {
    // dlerror() clears the error it returns, so a second call in a row gets the fallback text.
    const char* text = dlerror();
    return text != nullptr ? text : "(no reason given)";
}

}  // namespace qelvalidate
