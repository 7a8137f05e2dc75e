#include "module/QELModulePaths.h"

namespace android {

constexpr const char QELModulePaths::kJackLibrary[];
constexpr const char QELModulePaths::kPackageRoot[];
constexpr const char QELModulePaths::kPackageLibDir[];
constexpr const char QELModulePaths::kSystemLibDir[];
constexpr const char QELModulePaths::kModulePrefix[];
constexpr const char QELModulePaths::kModuleSuffix[];

// The application's folder first (its own file name, then the name the package implies), then the
// system's folder.
std::string QELModulePaths::searchPath(int index, const std::string& packageName,
                                       const std::string& libraryFileName) {
    const std::string packageLib = kPackageRoot + packageName + kPackageLibDir;
    switch (index) {
        case 0:
            return packageLib + libraryFileName;
        case 1:
            return packageLib + kModulePrefix + packageName + kModuleSuffix;
        case 2:
            return kSystemLibDir + std::string(kModulePrefix) + packageName + kModuleSuffix;
        default:
            return std::string();
    }
}

}  // namespace android
