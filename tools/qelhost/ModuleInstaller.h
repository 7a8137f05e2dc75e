#ifndef QELHOST_MODULEINSTALLER_H
#define QELHOST_MODULEINSTALLER_H

#include <string>

namespace qelhost {

// Lays out a root directory the way the library expects a device to look:
//   <root>/data/data/<package>/lib/<library>   a copy of the module
//   <root>/system/vendor/lib/libjack.so        a link to the machine's JACK library
class ModuleInstaller {
public:
    ModuleInstaller(const std::string& root, const std::string& package,
                    const std::string& library);

    // False with the reason in `error`.
    bool installModule(const std::string& file, std::string* error);
    bool linkJack(const std::string& jackLibrary, std::string* error);

    std::string modulePath() const;
    std::string jackPath() const;

private:
    // The directories above `path`.
    static bool makeDirectories(const std::string& path, std::string* error);

    std::string mRoot;
    std::string mPackage;
    std::string mLibrary;
};

}  // namespace qelhost

#endif  // QELHOST_MODULEINSTALLER_H
