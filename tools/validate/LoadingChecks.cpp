// The checks of the module as a file and as the library loads it: it opens on the host's path,
// has its entry points, an API level the host allows, loads, and says its versions.
#include <android/log.h>
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "CheckFamilies.h"
#include "ElfFile.h"
#include "LogTap.h"
#include "ModuleDriver.h"
#include "ModuleFile.h"
#include "module/QELClientInfo.h"
#include "module/QELModulePaths.h"

namespace qelvalidate {

namespace {

using Status = CheckResult::Status;

// A short name for the library's own constant, so the checks open the same JACK library path that
// it names.
const char* const kJackLibrary = android::QELModulePaths::kJackLibrary;

// Loads the library so that modules opened later can find its symbols: RTLD_GLOBAL puts them in
// the global scope, and RTLD_NODELETE keeps the library mapped, so the handle need not be kept.
// Calling it again is harmless, since dlopen returns the library already loaded. The dlerror call
// clears an older message, so a text read after a failure belongs to this dlopen.
bool openJackLibrary() {
    dlerror();
    return dlopen(kJackLibrary, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) != nullptr;
}

// Opens the JACK library globally and then the module as the host does; null when nothing
// opens.
void* openModule(const CheckContext& c) {
    // The JACK library has to come first, because RTLD_NOW below binds the module's symbols during
    // dlopen and would fail on those that only this library defines.
    if (!openJackLibrary()) return nullptr;
    for (const std::string& candidate : ModuleFile::devicePaths(c.options)) {
        dlerror();
        // The first path that opens wins, so the order given by devicePaths decides which file is
        // examined when there are several.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW);
        if (handle != nullptr) return handle;
    }
    return nullptr;
}

// The symbols the module needs that nothing in reach defines: its own dependencies (opened
// lazily to find out) and the process's global scope (the JACK library among them).
std::vector<std::string> unresolvedSymbols(const std::string& devicePath, const std::string& file,
                                           const std::string& nowError) {
    std::vector<std::string> missing;
    std::string error;
    ElfFile elf;
    std::vector<std::string> needed;
    // If the file cannot be read as ELF the list stays empty, which leads to the reading of the
    // loader's message further down.
    if (elf.open(file, &error)) needed = elf.undefinedSymbols();
    dlerror();
    // The module has already failed with RTLD_NOW. A lazy open may still succeed, as functions are
    // then bound at their first call, and gives a handle to search from. Where the loader refuses
    // this too, lazy is null and nowError is all there is.
    void* lazy = dlopen(devicePath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (lazy != nullptr && !needed.empty()) {
        for (const std::string& name : needed) {
            // Both lookups must fail. The first searches the module and its dependencies, the
            // second the global scope, so a symbol that only the JACK library defines is not
            // reported as missing.
            if (dlsym(lazy, name.c_str()) == nullptr &&
                dlsym(RTLD_DEFAULT, name.c_str()) == nullptr) {
                missing.push_back(name);
            }
        }
        return missing;
    }
    // Not even lazily: only the loader's own message names a symbol.
    const std::string marker = "undefined symbol: ";
    size_t at = nowError.find(marker);
    if (at != std::string::npos) {
        // Takes the name that follows the marker up to a space, comma or bracket. From "undefined
        // symbol: foo, version X" it keeps "foo". Without such a character, end is npos and the
        // whole rest is the name. At most one symbol is found this way, though more may be
        // missing.
        std::string name = nowError.substr(at + marker.size());
        size_t end = name.find_first_of(" ,(");
        missing.push_back(name.substr(0, end));
    }
    return missing;
}

// Returned by checks that need an open handle. It is a Skip so that one module that does not load
// fails in checkLibrary and not again in each of those checks.
const Verdict kNotOpened{Status::Skip, "the library does not open (see library)"};

}  // namespace

// Tries the device paths in order and passes on the first that opens. On failure it tells apart a
// module that is nowhere from one that is there but cannot be loaded, and for the latter tries to
// name the undefined symbols.
Verdict checkLibrary(CheckContext& c) {
    c.out.at("dlopen " + std::string(kJackLibrary));
    if (!openJackLibrary()) {
        return {Status::Fail,
                std::string("the JACK library ") + kJackLibrary +
                        " does not open (give --jack-lib): " + ModuleFile::loaderError()};
    }
    // These keep the first file that exists but does not open, with its own error. A later path
    // that opens still passes, with a note about the earlier file; otherwise this file is the one
    // explained.
    std::string presentPath;
    std::string presentError;
    for (const std::string& path : ModuleFile::devicePaths(c.options)) {
        c.out.at("dlopen " + path);
        dlerror();
        if (dlopen(path.c_str(), RTLD_NOW) != nullptr) {
            if (!presentPath.empty()) {
                c.out.note(presentPath + " is there but does not open: " + presentError);
            }
            return {Status::Pass, "opens as " + path + " with RTLD_NOW"};
        }
        // Read straight after the failed dlopen, since a later loader call could replace the
        // message.
        std::string error = ModuleFile::loaderError();
        // The loader gets the device path while the existence test uses what localPath makes of
        // it. The test on presentPath keeps the first find from being overwritten by a later one.
        if (presentPath.empty() &&
            access(ModuleFile::localPath(c.options, path).c_str(), F_OK) == 0) {
            presentPath = path;
            presentError = error;
        }
    }
    if (presentPath.empty()) {
        return {Status::Fail, "no module at " + joined(ModuleFile::devicePaths(c.options))};
    }
    std::vector<std::string> missing = unresolvedSymbols(
            presentPath, ModuleFile::localPath(c.options, presentPath), presentError);
    std::string detail = presentPath + " does not open with RTLD_NOW";
    // When no symbol could be named, the cause may be something else, so the loader's message goes
    // into the verdict itself. Otherwise the verdict lists the symbols and the message becomes a
    // note.
    if (missing.empty()) return {Status::Fail, detail + ": " + presentError};
    c.out.note("the loader: " + presentError);
    return {Status::Fail, detail + ": undefined symbols: " + joined(missing)};
}

// Looks the entry points up by name without calling them. A missing mandatory one fails the check,
// and the names are collected so that one run shows the full list; optional ones are counted and
// noted with what their absence means.
Verdict checkEntryPoints(CheckContext& c) {
    void* handle = openModule(c);
    if (handle == nullptr) return kNotOpened;
    std::vector<std::string> missing;
    for (const EntryPoint& entry : kMandatoryEntryPoints) {
        if (dlsym(handle, entry.symbol) == nullptr) missing.push_back(entry.symbol);
    }
    size_t present = 0;
    for (const EntryPoint& optional : kOptionalEntryPoints) {
        if (dlsym(handle, optional.symbol) != nullptr) {
            ++present;
            c.out.note(std::string(optional.symbol) + ": present");
        } else {
            c.out.note(std::string(optional.symbol) + ": absent, " + optional.whenAbsent);
        }
    }
    // Judged after the optional loop, so those notes are written for a failing module too.
    if (!missing.empty()) {
        return {Status::Fail, "mandatory entry points missing: " + joined(missing) +
                                      " (the host refuses to load the module)"};
    }
    return {Status::Pass, "qel_get_api_level, qel_create and qel_destroy present; " +
                                  std::to_string(present) + " of " +
                                  std::to_string(kOptionalEntryPointCount) + " optional ones"};
}

// Checks that the create and destroy functions for the response user object are exported together
// or not at all. The version functions never change the verdict; they only lead to notes on
// whether the host asks them.
Verdict checkUserPair(CheckContext& c) {
    void* handle = openModule(c);
    if (handle == nullptr) return kNotOpened;
    bool create = dlsym(handle, "qel_user_create") != nullptr;
    bool destroy = dlsym(handle, "qel_user_destroy") != nullptr;
    bool major = dlsym(handle, "qel_user_get_major_version_number") != nullptr;
    bool minor = dlsym(handle, "qel_user_get_minor_version_number") != nullptr;
    bool patch = dlsym(handle, "qel_user_get_patch_version_number") != nullptr;
    // Unequal means exactly one of the two is there. Past this test they are equal, so the code
    // below asks only about create.
    if (create != destroy) {
        return {Status::Fail,
                create ? "qel_user_create without qel_user_destroy: the host ignores "
                         "qel_user_create, no response user object is made"
                       : "qel_user_destroy without qel_user_create: the host never looks it "
                         "up, no response user object is made"};
    }
    if (!create) {
        if (major || minor || patch) {
            c.out.note("user version functions are exported but never asked without the pair");
        }
        return {Status::Pass,
                "no response user pair: no response user object, response "
                "interface reported as 0.0.0"};
    }
    // The major function decides whether the others are asked. With only minor and patch exported
    // the version is 0.0.0; with major and minor but no patch, the patch part is 0.
    if (!major && (minor || patch)) {
        c.out.note("minor and patch functions without the major one are never asked: 0.0.0");
    } else if (major && (!minor || !patch)) {
        c.out.note("a missing minor or patch function counts as 0");
    }
    return {Status::Pass,
            "qel_user_create and qel_user_destroy: a response user object is "
            "made at load and given back at unload"};
}

Verdict checkApiLevel(CheckContext& c) {
    // The library's own reading of the module, without creating any of its objects.
    android::QELModuleInfo info;
    std::string error;
    c.out.at("probe the module's API level");
    // A failed probe is a Skip, because no level was read and there is nothing to compare. info is
    // used only after success.
    if (!android::QELClientInfo::probe(c.options.package, c.options.library, &info, &error)) {
        return {Status::Skip, "the host never asks the API level: " + error};
    }
    std::string numbers = "module API level " + std::to_string(info.apiLevel) + ", host " +
                          std::to_string(android::QELClient::QELCLIENT_API_LEVEL);
    if (!info.allowed) {
        return {Status::Fail, numbers + ": above the host's, the host refuses the module"};
    }
    return {Status::Pass, numbers + ": allowed"};
}

// Uses a driver of its own, so that creation, loading and unloading happen here and can be judged,
// instead of the context's module. If loading fails it looks for the cause in the library's log,
// then in a probe, then by opening the files directly.
Verdict checkLoad(CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!d.create()) return {Status::Fail, "QELClient::createInstance gave no client"};
    int result = d.load();
    // The library's error lines say why, as it said it.
    std::string errors;
    // The lines are collected between load and destroy, so errors logged during the unload do not
    // mix with the reason for a failed load. Lines below error priority are passed over, and the
    // rest are joined with "; " after their trailing newlines are cut.
    for (const LogTap::Line& line : LogTap::lines()) {
        if (line.priority < ANDROID_LOG_ERROR) continue;
        std::string text = line.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        errors += (errors.empty() ? "" : "; ") + text;
    }
    // Runs whatever the result was, and before the dlopen attempts below, which are then made
    // without this driver's client around.
    d.destroy();
    if (result == 0) {
        return {Status::Pass, "init_client loaded the module and destruction unloaded it"};
    }
    // Where it tried and what the loader said for each path.
    android::QELModuleInfo info;
    std::string tried;
    if (!android::QELClientInfo::probe(c.options.package, c.options.library, &info, &tried)) {
        c.out.note("the loader: " + tried);
    }
    // The library names the last path it tried; the cause is the first file that is there.
    if (openJackLibrary()) {
        // Goes to the first path that exists and explains only that one. If it opens here, the
        // loader is not to blame, so the loop ends and the logged errors become the reason.
        for (const std::string& path : ModuleFile::devicePaths(c.options)) {
            if (access(ModuleFile::localPath(c.options, path).c_str(), F_OK) != 0) continue;
            dlerror();
            if (dlopen(path.c_str(), RTLD_NOW) != nullptr) break;
            std::string why = ModuleFile::loaderError();
            const std::string marker = "undefined symbol: ";
            size_t at = why.find(marker);
            // Cuts everything ahead of the marker, so the verdict shows the symbol without the
            // long path in front. A message without the marker is kept whole.
            if (at != std::string::npos) why = why.substr(at);
            if (!errors.empty()) c.out.note("the library: " + errors);
            return {Status::Fail,
                    "init_client failed: " + path + " does not open: " + why + " (see library)"};
        }
    }
    return {Status::Fail, "init_client failed: " + (errors.empty() ? "result 1" : errors)};
}

// Reports the versions and cannot fail: a number outside 1 to 2 gives a warning that says how the
// host treats it. A client interface of 3, for example, is warned about and then noted as "2 or
// more", since the notes below test only for 2 and up.
Verdict checkVersions(CheckContext& c) {
    const ModuleDriver& d = *c.module;
    // The host knows versions 1 and 2 of each; others are taken for the nearest.
    if (d.clientInterface() > 2) {
        c.out.warn("client interface " + std::to_string(d.clientInterface()) +
                   ": the host knows 1 and 2, and treats it as 2 (sendStream is called)");
    } else if (d.clientInterface() < 1) {
        c.out.warn("client interface " + std::to_string(d.clientInterface()) +
                   ": below 1, the host treats it as 1 (streams as stream text)");
    }
    if (d.jackInterface() > 2) {
        c.out.warn("JACK interface " + std::to_string(d.jackInterface()) +
                   ": the host knows 1 and 2, and treats it as 2");
    } else if (d.jackInterface() < 1) {
        c.out.warn("JACK interface " + std::to_string(d.jackInterface()) +
                   ": below 1, the host treats it as 1 (getJackClientName and setByPassEnabled "
                   "are never called)");
    }
    c.out.note(d.clientInterface() >= 2
                       ? "client interface 2 or more: streams arrive as bytes through sendStream"
                       : "client interface below 2: streams arrive as stream text through "
                         "sendCommand");
    c.out.note(d.jackInterface() >= 2
                       ? "JACK interface 2 or more: the host asks getJackClientName and "
                         "setByPassEnabled"
                       : "JACK interface below 2: getJackClientName and setByPassEnabled are "
                         "never called");
    return {Status::Pass, "NDK " + std::to_string(d.ndkVersion()) + ", client interface " +
                                  std::to_string(d.clientInterface()) + ", JACK interface " +
                                  std::to_string(d.jackInterface()) + ", response interface " +
                                  d.responseVersion()};
}

}  // namespace qelvalidate
