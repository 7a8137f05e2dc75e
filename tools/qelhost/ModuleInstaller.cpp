#include "ModuleInstaller.h"

#include <module/QELModulePaths.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace qelhost {

namespace fs = std::filesystem;
using android::QELModulePaths;

ModuleInstaller::ModuleInstaller(const std::string& root, const std::string& package,
                                 const std::string& library)
    : mRoot(root), mPackage(package), mLibrary(library) {}

std::string ModuleInstaller::modulePath() const {
    return mRoot + QELModulePaths::searchPath(0, mPackage, mLibrary);
}

std::string ModuleInstaller::jackPath() const {
    return mRoot + QELModulePaths::kJackLibrary;
}

bool ModuleInstaller::makeDirectories(const std::string& path, std::string* error) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) *error = "cannot create " + fs::path(path).parent_path().string() + ": " + ec.message();
    return !ec;
}

// Written beside the target and renamed, so a module that is in use is never half-written.
bool ModuleInstaller::installModule(const std::string& file, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        *error = "cannot read " + file + ": " + (ec ? ec.message() : "not a file");
        return false;
    }
    const std::string target = modulePath();
    if (!makeDirectories(target, error)) return false;
    const std::string temporary = target + ".part";
    fs::copy_file(file, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = "cannot copy " + file + ": " + ec.message();
    } else {
        fs::permissions(temporary,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                        ec);
        if (!ec) fs::rename(temporary, target, ec);
        if (ec) *error = "cannot install " + target + ": " + ec.message();
    }
    if (ec) fs::remove(temporary, ec);
    return error->empty();
}

bool ModuleInstaller::linkJack(const std::string& jackLibrary, std::string* error) {
    if (jackLibrary.empty() || access(jackLibrary.c_str(), R_OK) != 0) {
        *error = "no JACK library found (install libjack-jackd2-0, or give --jack-lib PATH)";
        return false;
    }
    const std::string link = jackPath();
    if (!makeDirectories(link, error)) return false;
    const std::string temporary = link + ".part";
    std::error_code ec;
    fs::remove(temporary, ec);
    fs::create_symlink(jackLibrary, temporary, ec);
    if (!ec) fs::rename(temporary, link, ec);
    if (ec) {
        *error = "cannot link " + link + " to " + jackLibrary + ": " + ec.message();
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace qelhost
