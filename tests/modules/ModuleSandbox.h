#ifndef QEL_TESTS_MODULESANDBOX_H
#define QEL_TESTS_MODULESANDBOX_H

#include <string>
#include <vector>

#include "FixtureRecorder.h"
#include "PathMap.h"
#include "module/QELModulePaths.h"

namespace qelfix {

// The device path of the JACK library, as the library opens it.
constexpr const char* kJackPath = android::QELModulePaths::kJackLibrary;

// One test's device file tree: a fresh directory that the loader path map puts under "/system/"
// and "/data/", with the JACK stand-in installed at kJackPath. The constructor also clears the
// loader record and the fixture recorder; the destructor removes the tree and the map.
// One sandbox at a time per process.
class ModuleSandbox {
public:
    ModuleSandbox();
    ~ModuleSandbox();

    // Makes the fixture module `fixture` (a variant name such as "wave_minimal") appear at the
    // device path `androidPath`.
    void install(const std::string& fixture, const std::string& androidPath);
    // Installs `fixture` as the first path the loader tries: /data/data/<package>/lib/<file>.
    void installModule(const std::string& fixture, const std::string& package,
                       const std::string& file);
    // Makes dlopen of `androidPath` fail as if it were absent (undone by the destructor).
    void setMissing(const std::string& androidPath);

    const std::string& root() const { return mRoot; }

    // The built file of a fixture module, e.g. for a test's own dlopen.
    static std::string fixtureFile(const std::string& fixture);

    // The loader calls since the constructor, as "open <path> <flags>" / "close <path>", with
    // flags spelled "NOW", "NOW|GLOBAL" and so on. Calls not under /system/ or /data/ are left out.
    static std::vector<std::string> loaderCalls();

private:
    ModuleSandbox(const ModuleSandbox&) = delete;
    ModuleSandbox& operator=(const ModuleSandbox&) = delete;

    std::string mRoot;
    std::vector<std::string> mMissing;
};

}  // namespace qelfix

#endif  // QEL_TESTS_MODULESANDBOX_H
