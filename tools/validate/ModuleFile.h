#ifndef QEL_TOOLS_VALIDATE_MODULEFILE_H
#define QEL_TOOLS_VALIDATE_MODULEFILE_H

#include <string>
#include <vector>

#include "ValidateOptions.h"

namespace qelvalidate {

// The module file as the host finds it, for the checks that look at the file itself.
class ModuleFile {
public:
    // The paths the host tries, in its order.
    static std::vector<std::string> devicePaths(const ValidateOptions& options);
    // Where a device path lies on this machine.
    static std::string localPath(const ValidateOptions& options, const std::string& devicePath);
    // The first of the host's paths that exists below the root, as a path of this machine;
    // empty when there is none. `devicePath` gets the device path.
    static std::string find(const ValidateOptions& options, std::string* devicePath);
    // The loader's last error, or "(no reason given)".
    static std::string loaderError();
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_MODULEFILE_H
