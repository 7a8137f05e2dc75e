/*
 * Finds module files by name in the package directories and then in the system directory, and has
 * the library probe each one for the printer. Directories are read with mRoot in front, but
 * probe() gets the path without it, so the library's own path mapping must lead to the same root.
 * packages() applies the same name test without opening the files.
 */
#include "ModuleLister.h"

#include <dirent.h>
#include <module/QELClientInfo.h>
#include <module/QELModulePaths.h>

#include <algorithm>
#include <vector>

namespace qelhost {

using android::QELClientInfo;
using android::QELModuleInfo;
using android::QELModulePaths;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix simply compares unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction below would wrap around for a shorter
    // text.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names in `directory`, sorted; `wanted` picks them.
template <typename Wanted>
std::vector<std::string> entries(const std::string& directory, Wanted wanted) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    // A directory that cannot be opened counts as empty. This also covers a plain file lying among
    // the packages, whose lib directory does not exist.
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && wanted(name)) names.push_back(name);
    }
    closedir(dir);
    // readdir() promises no order, and the listing has to be the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

bool isModuleFile(const std::string& name) {
    // At least one character must stand between prefix and suffix, so "libwave_.so" is refused.
    // sizeof counts the terminating zero of each constant, hence the two subtractions.
    return startsWith(name, QELModulePaths::kModulePrefix) &&
           endsWith(name, QELModulePaths::kModuleSuffix) &&
           name.size() > sizeof(QELModulePaths::kModulePrefix) - 1 +
                                 sizeof(QELModulePaths::kModuleSuffix) - 1;
}

}  // namespace

ModuleLister::ModuleLister(const std::string& root, AnswerPrinter& printer)
    : mRoot(root), mPrinter(printer) {}

void ModuleLister::probe(const std::string& devicePath, const std::string& package) {
    QELModuleInfo info;
    std::string error;
    if (!QELClientInfo::probeFile(devicePath, &info, &error)) {
        // Whatever a failed probe left in `info` is dropped. The file is still listed, with its
        // path and a reason that is never empty.
        info = QELModuleInfo();
        info.path = devicePath;
        if (error.empty()) error = "cannot be opened";
    }
    mPrinter.listed(info, package, error);
}

std::vector<std::string> ModuleLister::packages() const {
    std::vector<std::string> out;
    const std::string packageRoot = QELModulePaths::kPackageRoot;
    for (const std::string& package :
         entries(mRoot + packageRoot, [](const std::string&) { return true; })) {
        std::string libDir = packageRoot + package + QELModulePaths::kPackageLibDir;
        if (!entries(mRoot + libDir, isModuleFile).empty()) out.push_back(package);
    }
    return out;
}

std::vector<std::string> ModuleLister::searched() const {
    return {mRoot + QELModulePaths::kPackageRoot + "<package>" + QELModulePaths::kPackageLibDir,
            mRoot + QELModulePaths::kSystemLibDir};
}

int ModuleLister::run() {
    // Counts the files found, including those whose probe failed.
    int listed = 0;
    const std::string packageRoot = QELModulePaths::kPackageRoot;
    for (const std::string& package :
         entries(mRoot + packageRoot, [](const std::string&) { return true; })) {
        std::string libDir = packageRoot + package + QELModulePaths::kPackageLibDir;
        for (const std::string& file : entries(mRoot + libDir, isModuleFile)) {
            probe(libDir + file, package);
            ++listed;
        }
    }
    const std::string systemDir = QELModulePaths::kSystemLibDir;
    // What remains between prefix and suffix is the package: "libwave_com.example.so" has 22
    // characters, so substr(8, 22 - 8 - 3) gives "com.example". isModuleFile() has already made
    // sure that the length is above zero.
    const size_t prefix = sizeof(QELModulePaths::kModulePrefix) - 1;
    const size_t suffix = sizeof(QELModulePaths::kModuleSuffix) - 1;
    for (const std::string& file : entries(mRoot + systemDir, isModuleFile)) {
        // /system/lib/libwave_<package>.so serves <package>.
        probe(systemDir + file, file.substr(prefix, file.size() - prefix - suffix));
        ++listed;
    }
    return listed;
}

}  // namespace qelhost
