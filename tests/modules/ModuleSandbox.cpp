/*
 * Builds a temporary directory that stands for the device's file system and points the path map at
 * it, with symlinks at the device paths leading to built fixture modules. Construction sets the
 * root before it installs the JACK fixture, since install() builds its targets from that root. The
 * loader calls the map recorded are turned into short text lines that a test can compare.
 */
#include "ModuleSandbox.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qelfix {

namespace {

std::string flagText(int flags) {
    std::string text;
    auto add = [&text](const char* name) { text += (text.empty() ? "" : "|") + std::string(name); };
    if ((flags & RTLD_NOW) == RTLD_NOW) add("NOW");
    // Tests both mode bits together, so LAZY appears only when NOW is absent.
    if ((flags & (RTLD_NOW | RTLD_LAZY)) == RTLD_LAZY) add("LAZY");
    if (flags & RTLD_GLOBAL) add("GLOBAL");
    if (flags & RTLD_NOLOAD) add("NOLOAD");
    if (flags & RTLD_NODELETE) add("NODELETE");
    if (flags & RTLD_DEEPBIND) add("DEEPBIND");
    return text;
}

bool isDevicePath(const std::string& path) {
    return path.rfind("/system/", 0) == 0 || path.rfind("/data/", 0) == 0;
}

}  // namespace

ModuleSandbox::ModuleSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-sandbox-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    char* made = mkdtemp(&pattern[0]);
    EXPECT_NE(made, nullptr) << "mkdtemp " << pattern;
    mRoot = pattern;
    qelpathmap::setRoot(mRoot);
    qelpathmap::clearCalls();
    qelfix::reset();
    install("jack", kJackPath);
}

ModuleSandbox::~ModuleSandbox() {
    for (const std::string& path : mMissing) qelpathmap::setMissing(path, false);
    qelpathmap::setRoot("");
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(mRoot, ignored);
}

std::string ModuleSandbox::fixtureFile(const std::string& fixture) {
    return std::string(QEL_FIXTURE_DIR) + "/libqelfix_" + fixture + ".so";
}

void ModuleSandbox::install(const std::string& fixture, const std::string& androidPath) {
    // Joined as strings because the path / operator would discard mRoot in front of an absolute
    // androidPath.
    std::filesystem::path target = mRoot + androidPath;
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    ASSERT_FALSE(error) << target.parent_path() << ": " << error.message();
    // An existing link must go first, or create_symlink would fail; this lets a later install
    // replace an earlier one.
    std::filesystem::remove(target, error);
    std::filesystem::create_symlink(fixtureFile(fixture), target, error);
    ASSERT_FALSE(error) << target << ": " << error.message();
    // exists() follows the link, so a fixture file that was never built is caught here.
    ASSERT_TRUE(std::filesystem::exists(target)) << "no fixture " << fixtureFile(fixture);
}

void ModuleSandbox::installModule(const std::string& fixture, const std::string& package,
                                  const std::string& file) {
    install(fixture, android::QELModulePaths::searchPath(0, package, file));
}

void ModuleSandbox::setMissing(const std::string& androidPath) {
    qelpathmap::setMissing(androidPath, true);
    mMissing.push_back(androidPath);
}

std::vector<std::string> ModuleSandbox::loaderCalls() {
    std::vector<std::string> out;
    for (const qelpathmap::LoaderCall& call : qelpathmap::calls()) {
        if (!isDevicePath(call.path)) continue;
        if (call.kind == qelpathmap::LoaderCall::Open) {
            out.push_back("open " + call.path + " " + flagText(call.flags) +
                          (call.handle != nullptr ? "" : " failed"));
        } else {
            out.push_back("close " + call.path);
        }
    }
    return out;
}

}  // namespace qelfix
