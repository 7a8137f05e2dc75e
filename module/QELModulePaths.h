#ifndef QEL_MODULE_QELMODULEPATHS_H
#define QEL_MODULE_QELMODULEPATHS_H

#include <QELExport.h>

#include <string>

namespace android {

// Where the device keeps the JACK library and the wave modules: the one definition of these
// paths, for the loader and for the project's tools (which map them below a root of their own).
// Not part of the public headers. Plain functions of their arguments: any thread.
class QEL_EXPORT QELModulePaths {
public:
    // Opened with RTLD_NOW | RTLD_GLOBAL before any module, so modules can bind to it.
    static constexpr const char kJackLibrary[] = "/system/vendor/lib/libjack.so";
    // An application's own modules: kPackageRoot + <package> + kPackageLibDir + <file>.
    static constexpr const char kPackageRoot[] = "/data/data/";
    static constexpr const char kPackageLibDir[] = "/lib/";
    // The system's modules: kSystemLibDir + "libwave_<package>.so".
    static constexpr const char kSystemLibDir[] = "/system/lib/";
    // A module's file name: kModulePrefix + <name> + kModuleSuffix.
    static constexpr const char kModulePrefix[] = "libwave_";
    static constexpr const char kModuleSuffix[] = ".so";
    // The loader tries this many places, in the order of searchPath.
    static constexpr int kSearchPathCount = 3;

    // The `index`-th place (0 to kSearchPathCount - 1) the loader tries for the module named
    // `libraryFileName` of `packageName`; empty for an index out of range.
    static std::string searchPath(int index, const std::string& packageName,
                                  const std::string& libraryFileName);

private:
    QELModulePaths() = delete;
};

}  // namespace android

#endif  // QEL_MODULE_QELMODULEPATHS_H
