/*
 * Holds checks of a module and the table that lists them by name. A check reaches the module
 * through dlopen and dlsym, through the library's own probe, or through a ModuleDriver, and
 * reports to the context's channel, where its verdict comes last. Checks with a driver share one
 * path: create, load, a series of commands, destroy, then the verdict, so that a module that dies
 * on the way leaves no pass behind. legalOrder supplies the ordinary session that several of them
 * run and judge by different measures.
 */
#include "ValidateChecks.h"

#include <android/log.h>
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <initializer_list>
#include <random>
#include <string>

#include "ElfFile.h"
#include "LogTap.h"
#include "ModuleDriver.h"
#include "module/QELClientInfo.h"
#include "module/QELModulePaths.h"

namespace qelvalidate {

namespace {

using android::QELModulePaths;
using Status = CheckResult::Status;

const char* const kJackLibrary = QELModulePaths::kJackLibrary;

// --- The module file, as the host finds it --------------------------------------------------

// The paths the host tries, in its order.
std::vector<std::string> modulePaths(const ValidateOptions& options) {
    std::vector<std::string> paths;
    // The order matters to the callers: they walk this list and stop at the first path that opens
    // or exists.
    for (int i = 0; i < QELModulePaths::kSearchPathCount; ++i) {
        paths.push_back(QELModulePaths::searchPath(i, options.package, options.library));
    }
    return paths;
}

// Where a device path lies on this machine.
std::string localPath(const ValidateOptions& options, const std::string& devicePath) {
    // Plain concatenation without a separator: root "/tmp/dev" and "/system/a.so" give
    // "/tmp/dev/system/a.so", so the device path has to bring its leading slash.
    return options.root.empty() ? devicePath : options.root + devicePath;
}

std::string loaderError() {
    // dlerror hands out an error once and then forgets it. Call this once for each failure, and
    // before the next dl function, or the reason is lost.
    const char* text = dlerror();
    return text != nullptr ? text : "(no reason given)";
}

// Opens the JACK library globally and then the module as the host does. Null when nothing
// opens; `path` gets the device path that opened.
void* openModule(const CheckContext& c, std::string* path, std::string* jackError) {
    // Drops an error left by earlier calls, so that a text read after a failure belongs to the
    // dlopen that follows.
    dlerror();
    // RTLD_GLOBAL puts the library's symbols in the global scope, where a module opened afterwards
    // can bind to them; that is why it comes before the module. RTLD_NODELETE keeps it mapped for
    // the rest of the process.
    if (dlopen(kJackLibrary, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) == nullptr) {
        *jackError = loaderError();
        return nullptr;
    }
    for (const std::string& candidate : modulePaths(c.options)) {
        dlerror();
        void* handle = dlopen(candidate.c_str(), RTLD_NOW);
        if (handle != nullptr) {
            *path = candidate;
            return handle;
        }
    }
    // `jackError` stays untouched here, which tells a caller that the JACK library opened and no
    // module path did.
    return nullptr;
}

}  // namespace

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    // The separator depends on `out` being empty, so it stands between words and not in front: "a"
    // and "b" give "a, b".
    for (const std::string& word : words) out += (out.empty() ? "" : ", ") + word;
    return out;
}

std::string localModuleFile(const ValidateOptions& options, std::string* devicePath) {
    for (const std::string& path : modulePaths(options)) {
        std::string local = localPath(options, path);
        // F_OK asks for existence alone, so the file returned may still be unreadable or no valid
        // library. When no path exists, the result is empty and `devicePath` keeps its old value.
        if (access(local.c_str(), F_OK) == 0) {
            *devicePath = path;
            return local;
        }
    }
    return std::string();
}

namespace {

// The symbols the module needs that nothing in reach defines: its own dependencies (opened
// lazily to find out) and the process's global scope (the JACK library among them).
std::vector<std::string> unresolvedSymbols(const std::string& devicePath, const std::string& file,
                                           const std::string& nowError) {
    std::vector<std::string> missing;
    std::string error;
    ElfFile elf;
    std::vector<std::string> needed;
    // A file that cannot be parsed leaves `needed` empty, and the search then falls back to the
    // loader's message below.
    if (elf.open(file, &error)) needed = elf.undefinedSymbols();
    dlerror();
    // Lazy binding puts off the lookup of functions until they are called, so a module that
    // RTLD_NOW turned down for a missing function can still open here. RTLD_LOCAL keeps its
    // symbols out of the global scope that the second lookup below searches.
    void* lazy = dlopen(devicePath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (lazy != nullptr && !needed.empty()) {
        for (const std::string& name : needed) {
            // A lookup through the handle covers the module and its dependencies, and RTLD_DEFAULT
            // covers what the process has loaded globally. A name counts as missing when both come
            // back empty.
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
        std::string name = nowError.substr(at + marker.size());
        size_t end = name.find_first_of(" ,(");
        // The name ends at the first blank, comma or bracket: "undefined symbol: foo, needed by x"
        // gives "foo". Without such a character `end` is npos and the whole rest is taken. This
        // way yields one name at most.
        missing.push_back(name.substr(0, end));
    }
    return missing;
}

// --- Checks of the library file ----------------------------------------------------------------

void checkLibrary(const CheckContext& c) {
    // Announced before the call, since dlopen runs the library's initializers and a crash there
    // should be tied to this step.
    c.out.at("dlopen " + std::string(kJackLibrary));
    dlerror();
    if (dlopen(kJackLibrary, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) == nullptr) {
        c.out.end(Status::Fail, std::string("the JACK library ") + kJackLibrary +
                                        " does not open (give --jack-lib): " + loaderError());
        return;
    }
    std::string presentPath;
    std::string presentError;
    for (const std::string& path : modulePaths(c.options)) {
        c.out.at("dlopen " + path);
        dlerror();
        void* handle = dlopen(path.c_str(), RTLD_NOW);
        if (handle != nullptr) {
            // An earlier path held a file that did not open, yet a later one works. The check
            // still passes, but the note keeps the first file's error from going unseen.
            if (!presentPath.empty()) {
                c.out.note(presentPath + " is there but does not open: " + presentError);
            }
            c.out.end(Status::Pass, "opens as " + path + " with RTLD_NOW");
            return;
        }
        // Read at once, before another dl call can replace it. It is kept for the first path with
        // an existing file; errors about paths with no file there would say nothing about the
        // module.
        std::string error = loaderError();
        if (presentPath.empty() && access(localPath(c.options, path).c_str(), F_OK) == 0) {
            presentPath = path;
            presentError = error;
        }
    }
    // No path opened and none had a file: the module is absent, which is a different fault from
    // one that is there and cannot be loaded.
    if (presentPath.empty()) {
        c.out.end(Status::Fail, "no module at " + joined(modulePaths(c.options)));
        return;
    }
    std::vector<std::string> missing =
            unresolvedSymbols(presentPath, localPath(c.options, presentPath), presentError);
    // Named symbols go into the verdict and push the loader's own text into a note. Without names
    // the loader's text is itself the detail, so the reason is reported either way.
    std::string detail = presentPath + " does not open with RTLD_NOW";
    if (!missing.empty()) {
        detail += ": undefined symbols: " + joined(missing);
        c.out.note("the loader: " + presentError);
    } else {
        detail += ": " + presentError;
    }
    c.out.end(Status::Fail, detail);
}

// The module opened as the host opens it; null, with the check skipped, when it does not open.
void* openOrSkip(const CheckContext& c) {
    // Neither text is passed on, because the library check makes the same attempts and reports
    // their errors. After a null return the verdict has been sent, so the caller must just return.
    std::string path;
    std::string jackError;
    void* handle = openModule(c, &path, &jackError);
    if (handle == nullptr) c.out.end(Status::Skip, "the library does not open (see library)");
    return handle;
}

void checkEntryPoints(const CheckContext& c) {
    void* handle = openOrSkip(c);
    if (handle == nullptr) return;
    std::vector<std::string> missing;
    // Gathers all missing names before judging, so that one run tells the whole list.
    for (const EntryPoint& entry : kMandatoryEntryPoints) {
        if (dlsym(handle, entry.symbol) == nullptr) missing.push_back(entry.symbol);
    }
    size_t present = 0;
    for (const EntryPoint& optional : kOptionalEntryPoints) {
        if (dlsym(handle, optional.symbol) != nullptr) {
            ++present;
            c.out.note(std::string(optional.symbol) + ": present");
        } else {
            // `whenAbsent` is joined to the text here, so an optional entry needs one; the
            // mandatory entries have null there and are not read this way.
            c.out.note(std::string(optional.symbol) + ": absent, " + optional.whenAbsent);
        }
    }
    if (!missing.empty()) {
        c.out.end(Status::Fail, "mandatory entry points missing: " + joined(missing) +
                                        " (the host refuses to load the module)");
        return;
    }
    c.out.end(Status::Pass, "qel_get_api_level, qel_create and qel_destroy present; " +
                                    std::to_string(present) + " of " +
                                    std::to_string(kOptionalEntryPointCount) + " optional ones");
}

void checkUserPair(const CheckContext& c) {
    void* handle = openOrSkip(c);
    if (handle == nullptr) return;
    bool create = dlsym(handle, "qel_user_create") != nullptr;
    bool destroy = dlsym(handle, "qel_user_destroy") != nullptr;
    bool major = dlsym(handle, "qel_user_get_major_version_number") != nullptr;
    bool minor = dlsym(handle, "qel_user_get_minor_version_number") != nullptr;
    bool patch = dlsym(handle, "qel_user_get_patch_version_number") != nullptr;
    // One without the other is the failure. With both present or both absent the check passes, and
    // odd version functions earn a note.
    if (create != destroy) {
        c.out.end(Status::Fail,
                  create ? "qel_user_create without qel_user_destroy: the host ignores "
                           "qel_user_create, no response user object is made"
                         : "qel_user_destroy without qel_user_create: the host never looks it "
                           "up, no response user object is made");
        return;
    }
    // Past the test above `create` and `destroy` are equal, so this one flag stands for the pair:
    // false means both are absent.
    if (!create) {
        if (major || minor || patch) {
            c.out.note("user version functions are exported but never asked without the pair");
        }
        c.out.end(Status::Pass,
                  "no response user pair: no response user object, response "
                  "interface reported as 0.0.0");
        return;
    }
    // The major function decides whether the other two matter. Minor without major gives 0.0.0,
    // while major without patch gives a version whose patch number is 0.
    if (!major && (minor || patch)) {
        c.out.note("minor and patch functions without the major one are never asked: 0.0.0");
    } else if (major && (!minor || !patch)) {
        c.out.note("a missing minor or patch function counts as 0");
    }
    c.out.end(Status::Pass,
              "qel_user_create and qel_user_destroy: a response user object is "
              "made at load and given back at unload");
}

// --- Checks through the library ---------------------------------------------------------------

// Creates the client. False, with the check failed, when there is none.
bool createOrFail(ModuleDriver& d, const CheckContext& c) {
    // After false the Fail verdict is already out, so a caller must return without sending
    // another.
    if (d.create()) return true;
    c.out.end(Status::Fail, "QELClient::createInstance gave no client");
    return false;
}

}  // namespace

bool loadOrSkip(ModuleDriver& d, const CheckContext& c) {
    // On false the verdict has been sent by whichever step failed, and a client that did not load
    // has been destroyed, so callers simply return. On true the client is loaded and the caller
    // has to call destroy.
    if (!createOrFail(d, c)) return false;
    if (d.load() != 0) {
        d.destroy();
        c.out.end(Status::Skip, "the module does not load (see load)");
        return false;
    }
    return true;
}

namespace {

void checkApiLevel(const CheckContext& c) {
    // The library's own reading of the module, without creating any of its objects.
    android::QELModuleInfo info;
    std::string error;
    c.out.at("probe the module's API level");
    // A failed probe means there is no level to compare, hence Skip. A level that was read but is
    // not allowed is the module's own fault, hence Fail below.
    if (!android::QELClientInfo::probe(c.options.package, c.options.library, &info, &error)) {
        c.out.end(Status::Skip, "the host never asks the API level: " + error);
        return;
    }
    std::string numbers = "module API level " + std::to_string(info.apiLevel) + ", host " +
                          std::to_string(android::QELClient::QELCLIENT_API_LEVEL);
    if (!info.allowed) {
        c.out.end(Status::Fail, numbers + ": above the host's, the host refuses the module");
        return;
    }
    c.out.end(Status::Pass, numbers + ": allowed");
}

void checkLoad(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!createOrFail(d, c)) return;
    int result = d.load();
    // The library's error lines say why, as it said it.
    std::string errors;
    // Collected before destroy, so that lines logged by the destruction are not quoted as reasons
    // for a failed load. Lines below error priority are left out, and the rest are joined with ";
    // ".
    for (const LogTap::Line& line : LogTap::lines()) {
        if (line.priority < ANDROID_LOG_ERROR) continue;
        std::string text = line.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        errors += (errors.empty() ? "" : "; ") + text;
    }
    d.destroy();
    if (result != 0) {
        // Where it tried and what the loader said for each path.
        android::QELModuleInfo info;
        std::string tried;
        // Run after the fact just for its error text. If the probe succeeds, the module could be
        // opened and there is no loader message to add.
        if (!android::QELClientInfo::probe(c.options.package, c.options.library, &info, &tried)) {
            c.out.note("the loader: " + tried);
        }
        c.out.end(Status::Fail, "init_client failed: " + (errors.empty() ? "result 1" : errors));
        return;
    }
    c.out.end(Status::Pass, "init_client loaded the module and destruction unloaded it");
}

void checkVersions(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    // The notes and the verdict below still ask `d` for versions, as other checks do after
    // destroy. ModuleDriver therefore has to keep these values beyond the life of the client.
    d.destroy();
    c.out.note(d.clientInterface() >= 2
                       ? "client interface 2 or more: streams arrive as bytes through sendStream"
                       : "client interface below 2: streams arrive as stream text through "
                         "sendCommand");
    c.out.note(d.jackInterface() >= 2
                       ? "JACK interface 2 or more: the host asks getJackClientName and "
                         "setByPassEnabled"
                       : "JACK interface below 2: getJackClientName and setByPassEnabled are "
                         "never called");
    c.out.end(Status::Pass, "NDK " + std::to_string(d.ndkVersion()) + ", client interface " +
                                    std::to_string(d.clientInterface()) + ", JACK interface " +
                                    std::to_string(d.jackInterface()) + ", response interface " +
                                    d.responseVersion());
}

}  // namespace

StartResult startClient(ModuleDriver& d, std::string* why) {
    bool before = d.jackClientStarted();
    int result = d.command("start_client");
    // start_client can return 0 although no JACK client came into being, so the driver's flag is
    // compared before and after. `before` matters for a second start: with a client already there,
    // a result of 0 counts as started. `why` is written for the two other outcomes and left alone
    // on success.
    if (result == 0 && !before && !d.jackClientStarted()) {
        *why = "getJackClient returned null: the module has no JACK client";
        return StartResult::kNoJackClient;
    }
    if (result != 0) {
        *why = "start_client failed: setUp returned non-zero (is a JACK server running? "
               "see --server)";
        return StartResult::kFailed;
    }
    return StartResult::kStarted;
}

namespace {

// The usual order of a session. Results that a conforming module gives as 0 are judged;
// MIDI results are the module's own business and only reported.
void legalOrder(ModuleDriver& d, std::vector<std::string>* faults, bool withData) {
    std::string why;
    // A module without a JACK client counts as a fault here too, and the rest of the session is
    // not sent. The caller still has to destroy the client.
    if (startClient(d, &why) != StartResult::kStarted) {
        faults->push_back(why);
        return;
    }
    // Adds a fault and goes on, so that one run shows each command of the session that failed,
    // such as "activate returned 1".
    auto expectZero = [&](const std::string& command) {
        int result = d.command(command);
        if (result != 0) faults->push_back(command + " returned " + std::to_string(result));
    };
    expectZero("activate");
    expectZero("enable_sync");
    expectZero("disable_sync");
    if (d.jackInterface() >= 2) {
        d.command("setbypassenabledtrue");
        d.command("setbypassenabledfalse");
    } else {
        d.out().note("bypass not sent: JACK interface below 2");
    }
    int on = d.command("midi:note_on 60 100");
    int off = d.command("midi:note_off 60");
    d.out().note("midi results (the module's own): " + std::to_string(on) + ", " +
                 std::to_string(off));
    // Sent between activate and deactivate, so the module handles them while its client is active.
    // Their results are dropped: callers that ask for data look at time spent or answers given,
    // and streams and requests have checks of their own.
    if (withData) {
        std::vector<unsigned char> bytes(1024, 0);
        d.stream(bytes.data(), static_cast<long>(bytes.size()), 0);
        unsigned long reported = 0;
        size_t heap = 0;
        d.request("validate", 4096, &reported, &heap);
        std::string name;
        if (d.jackInterface() >= 2) d.jackName("", &name);
    }
    expectZero("deactivate");
    expectZero("tear_down");
}

void endWithFaults(const CheckContext& c, const std::vector<std::string>& faults,
                   const std::string& passed) {
    // Several faults become one verdict, joined by commas, because a check ends once.
    if (faults.empty()) {
        c.out.end(Status::Pass, passed);
    } else {
        c.out.end(Status::Fail, joined(faults));
    }
}

void checkLifecycle(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    std::vector<std::string> faults;
    legalOrder(d, &faults, false);
    // Destruction comes before the verdict because it is part of what the verdict claims; a crash
    // in it must not follow a pass.
    d.destroy();
    endWithFaults(c, faults,
                  d.jackInterface() >= 2
                          ? "start_client, activate, enable_sync, disable_sync, bypass on/off, "
                            "midi, deactivate, tear_down, destruction"
                          : "start_client, activate, enable_sync, disable_sync, midi, deactivate, "
                            "tear_down, destruction");
}

// Sends each command in turn; their results are not judged.
void sendAll(ModuleDriver& d, std::initializer_list<const char*> commands) {
    for (const char* command : commands) d.command(command);
}

// Orders a module must survive; only setting up again after a tear-down is judged. The others
// send `before`, start_client, `after` and destroy, and pass when the module lives through it.
void checkSurvives(const CheckContext& c, std::initializer_list<const char*> before,
                   std::initializer_list<const char*> after, const char* passed) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    sendAll(d, before);
    std::string why;
    // The outcome is dropped on purpose of the check: a module whose start fails still has to live
    // through `after` and destroy, and passes if it does.
    startClient(d, &why);
    sendAll(d, after);
    d.destroy();
    c.out.end(Status::Pass, passed);
}

void checkOrderActivateFirst(const CheckContext& c) {
    // The first list ends in tear_down, so start_client then meets a module that was torn down
    // before its first start.
    checkSurvives(c,
                  {"activate", "enable_sync", "disable_sync", "midi:note_on 60 100", "deactivate",
                   "setbypassenabledtrue", "tear_down"},
                  {"tear_down"},
                  "JACK commands before start_client, then start_client and tear_down");
}

void checkOrderStartTwice(const CheckContext& c) {
    // checkSurvives sends the first start_client itself; the one in this list is the second, with
    // no tear_down between them.
    checkSurvives(c, {}, {"start_client", "activate", "deactivate", "tear_down"},
                  "start_client twice, then the rest of the session");
}

void checkOrderTearDownTwice(const CheckContext& c) {
    checkSurvives(c, {}, {"activate", "deactivate", "tear_down", "tear_down"},
                  "tear_down twice, then destruction (which tears down once more)");
}

void checkOrderRestart(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    std::string why;
    // Both outcomes are needed: a second start is held against the module if the first one worked.
    // When the first fails, as it would without a JACK server, the check passes as survived
    // whatever the second does.
    bool first = startClient(d, &why) == StartResult::kStarted;
    sendAll(d, {"activate", "deactivate", "tear_down"});
    std::string again;
    bool second = startClient(d, &again) == StartResult::kStarted;
    sendAll(d, {"activate", "deactivate", "tear_down"});
    d.destroy();
    if (first && !second) {
        c.out.end(Status::Fail, "start_client after tear_down: " + again);
        return;
    }
    c.out.end(Status::Pass, first ? "start_client after tear_down sets up again"
                                  : "survived (the first start_client failed too: " + why + ")");
}

void checkOrderDestroyStarted(const CheckContext& c) {
    // destroy follows directly on activate, so ending the active client is left entirely to the
    // destruction.
    checkSurvives(c, {}, {"activate"},
                  "destruction of an active client without deactivate or tear_down");
}

void checkCalls(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    std::vector<std::string> faults;
    // The faults are collected because legalOrder needs a place for them; the lifecycle check is
    // the one that judges them. Here the session serves to produce calls to time.
    legalOrder(d, &faults, true);
    d.destroy();
    const CallTime* slowest = nullptr;
    std::vector<std::string> over;
    char text[160];
    for (const CallTime& call : d.calls()) {
        // The strict comparison keeps the earlier call on a tie. `slowest` points into the
        // driver's list, so no call may be added to it between here and the verdict.
        if (slowest == nullptr || call.cpuSeconds > slowest->cpuSeconds) slowest = &call;
        snprintf(text, sizeof(text), " (cpu %.3f s, wall %.3f s)", call.cpuSeconds,
                 call.wallSeconds);
        c.out.note(call.name + text);
        // Processor time decides, not wall time: a call that sleeps for 6 s and computes for 0.01
        // s is noted as (cpu 0.010 s, wall 6.000 s) and stays within the limit. The comparison is
        // strict, so a call exactly at the limit passes.
        if (call.cpuSeconds > kCallLimitSeconds) over.push_back(call.name + text);
    }
    if (!over.empty()) {
        c.out.end(Status::Fail, "over the host's limit of 5 s of processor time: " + joined(over));
        return;
    }
    if (slowest == nullptr) {
        c.out.end(Status::Fail, "no call was timed");
        return;
    }
    snprintf(text, sizeof(text), " (cpu %.3f s, wall %.3f s); limit 5 s of processor time",
             slowest->cpuSeconds, slowest->wallSeconds);
    c.out.end(Status::Pass,
              std::to_string(d.calls().size()) + " calls; slowest " + slowest->name + text);
}

void checkAnswers(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    std::vector<std::string> faults;
    legalOrder(d, &faults, true);
    // Answers may come from another thread after the command that caused them has returned, so the
    // check waits before it counts.
    d.listener().waitQuiet(300, 3000);
    AnswerListener& answers = d.listener();
    // Copied before destroy, so the numbers describe the session and leave out whatever the
    // destruction sets off.
    long total = answers.total();
    long stray = answers.strayAnswers();
    std::string first = answers.firstText();
    long texts = answers.textAnswers();
    long data = answers.dataAnswers();
    d.destroy();
    // A module thread still answering after the unload crashes here rather than after the check.
    c.out.at("the 300 ms after the unload (a thread of the module still running?)");
    // usleep takes microseconds, so 300 * 1000 is 300 ms. The wait comes before each verdict
    // below, including the skip, so that a late crash counts against a module without answers as
    // well.
    usleep(300 * 1000);
    if (total == 0) {
        c.out.end(Status::Skip, "the module gave no answers during a session");
        return;
    }
    // One stray answer is enough to fail, however many came correctly: 1 of 500 gives "1 of 500
    // answers came on another thread".
    if (stray > 0) {
        c.out.end(Status::Fail, std::to_string(stray) + " of " + std::to_string(total) +
                                        " answers came on another thread than the callback "
                                        "thread");
        return;
    }
    if (!first.empty()) c.out.note("first answer: \"" + ModuleDriver::label(first) + "\"");
    c.out.end(Status::Pass, std::to_string(total) + " answers arrived on the callback thread (" +
                                    std::to_string(texts) + " text, " + std::to_string(data) +
                                    " data)");
}

void checkStreams(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    std::mt19937_64 random(c.seed);
    int id = 0;
    // The two smallest sizes and 1 << 20 = 1048576 bytes, sent with ids 0, 1 and 2.
    for (long size : {0L, 1L, 1L << 20}) {
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        // The empty stream goes out as a null pointer with size 0, a pair the module has to cope
        // with. Results are noted and not judged; living through the calls is the test.
        int result = d.stream(bytes.empty() ? nullptr : bytes.data(), size, id++);
        c.out.note(std::to_string(size) + " bytes: result " + std::to_string(result));
    }
    d.destroy();
    c.out.end(Status::Pass, std::string("streams of 0, 1 and 1048576 bytes ") +
                                    (d.clientInterface() >= 2 ? "as bytes" : "as stream text"));
}

void checkRequests(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    std::vector<std::string> faults;
    for (long size : {0L, 1L, 4096L, 10000000L}) {
        unsigned long reported = 0;
        size_t heap = 0;
        // Refusing a size is allowed, whatever the size, so it earns a note and the loop moves on
        // to the next one.
        if (!d.request("validate", size, &reported, &heap)) {
            c.out.note(std::to_string(size) + " bytes: refused by the module");
            continue;
        }
        c.out.note(std::to_string(size) + " bytes: accepted, reported " + std::to_string(reported) +
                   " of " + std::to_string(heap));
        // The heap's size is the bound, not the size asked for. Reporting 4096 of a heap of 4096
        // is in order; 4097 would claim memory beyond its end and is a fault.
        if (reported > heap) {
            faults.push_back("the module reported " + std::to_string(reported) +
                             " bytes of a heap of " + std::to_string(heap));
        }
    }
    d.destroy();
    endWithFaults(c, faults, "requests of 0, 1, 4096 and 10000000 bytes");
}

void checkJackName(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    if (d.jackInterface() < 2) {
        d.destroy();
        c.out.end(Status::Skip, "JACK interface below 2: the host never asks for the name");
        return;
    }
    std::string why;
    StartResult started = startClient(d, &why);
    // Without a JACK client there is no name to ask for, hence Skip. A start that failed is
    // different: it is noted and the name is asked for all the same.
    if (started == StartResult::kNoJackClient) {
        d.destroy();
        c.out.end(Status::Skip, why);
        return;
    }
    if (started == StartResult::kFailed) c.out.note(why);
    std::string name;
    bool named = d.jackName("", &name);
    std::string other;
    // A second request, this time with the driver's client name in place of the empty one. Its
    // answer is not judged; the module just has to survive it.
    d.jackName(ModuleDriver::clientName().c_str(), &other);
    d.command("tear_down");
    d.destroy();
    c.out.end(Status::Pass,
              named ? "the JACK client's name is \"" + ModuleDriver::label(name) + "\""
                    : "the module answered no name (null)");
}

// Printable text of up to `max` characters, shorter ones more often.
std::string randomText(std::mt19937_64& random, size_t max) {
    size_t length = static_cast<size_t>(random() % (max + 1));
    // With `max` 300, a drawn length of 300 becomes 37 in about half the cases. The modulus above
    // is max + 1, so both 0 and `max` itself can occur.
    if (random() % 2 == 0) length /= 8;
    std::string text;
    // Adds 0 to 94 to the blank, which gives the ASCII codes 32 to 126, from ' ' to '~'.
    for (size_t i = 0; i < length; ++i) text += static_cast<char>(' ' + random() % 95);
    return text;
}

std::string hexText(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High half first, then the low half: 0x3f gives "3f". Each byte makes two digits, so the
        // text can be turned back into the same bytes.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

void checkRobustness(const CheckContext& c) {
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    // One generator feeds the three loops, so a seed stands for the exact sequence of draws.
    // Adding, removing or reordering a draw, or changing a count, alters the inputs that follow
    // and old seeds no longer replay them. The standard fixes this engine's output, and % keeps it
    // free of library-specific distributions.
    std::mt19937_64 random(c.seed);
    // Said first, so that it stands beside a crash too.
    c.out.note("inputs of seed " + std::to_string(c.seed) + " (replay with --seed " +
               std::to_string(c.seed) + ")");
    std::string why;
    // The result is not looked at: the random inputs are sent whether or not a JACK client came
    // up.
    startClient(d, &why);
    d.command("activate");
    constexpr int kCommands = 200;
    constexpr int kMidi = 100;
    constexpr int kStreams = 20;
    for (int i = 0; i < kCommands; ++i) {
        std::string text = randomText(random, 300);
        d.input(text, "random command " + std::to_string(i) + ": " + ModuleDriver::label(text));
    }
    for (int i = 0; i < kMidi; ++i) {
        // The fixed prefix makes these MIDI commands; random text alone would hardly ever begin
        // with it.
        std::string text = "midi:" + randomText(random, 64);
        d.input(text, "random MIDI text " + std::to_string(i) + ": " + ModuleDriver::label(text));
    }
    for (int i = 0; i < kStreams; ++i) {
        std::vector<unsigned char> bytes(static_cast<size_t>(random() % 4097));
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        // Written out in full before the call, so that the bytes are on record if the module
        // crashes on them. At most 4096 bytes are drawn, which makes 8192 digits.
        c.out.input("stream bytes (hex): " + hexText(bytes));
        d.stream(bytes.empty() ? nullptr : bytes.data(), static_cast<long>(bytes.size()),
                 static_cast<int>(random()));
    }
    d.command("deactivate");
    d.command("tear_down");
    d.destroy();
    c.out.end(Status::Pass, "seed " + std::to_string(c.seed) + ": " + std::to_string(kCommands) +
                                    " command texts, " + std::to_string(kMidi) + " MIDI texts, " +
                                    std::to_string(kStreams) + " streams");
}

}  // namespace

// The second field is null because a missing mandatory symbol fails the check and has no assumed
// default to describe.
const EntryPoint kMandatoryEntryPoints[3] = {
        {"qel_get_api_level", nullptr},
        {"qel_create", nullptr},
        {"qel_destroy", nullptr},
};

// The second field completes the note "<symbol>: absent, ..." and must not be null.
// checkEntryPoints prints kOptionalEntryPointCount as the total, so that count has to match the
// number of entries here.
const EntryPoint kOptionalEntryPoints[8] = {
        {"qel_get_ndk_version", "the host assumes NDK version 1"},
        {"get_qel_interface_version",
         "the host assumes client interface 1: streams arrive as stream text through "
         "sendCommand"},
        {"get_jack_client_interface_version",
         "the host assumes JACK interface 1: getJackClientName and setByPassEnabled are never "
         "called"},
        {"qel_user_create", "no response user object (see user-pair)"},
        {"qel_user_destroy", "no response user object (see user-pair)"},
        {"qel_user_get_major_version_number", "response interface major number 0"},
        {"qel_user_get_minor_version_number", "response interface minor number 0"},
        {"qel_user_get_patch_version_number", "response interface patch number 0"},
};

// The table is built on the first call and lives until the program ends, so references into it
// stay valid. Among the checks defined above, the last field is true for exactly those that send
// start_client; a new check of that kind should follow suit.
const std::vector<CheckDef>& validateChecks() {
    static const std::vector<CheckDef> checks = {
            {"device", "the ELF file for the device: machine, NEEDED, exports, text relocations",
             checkDevice, false},
            {"library", "opens on the host's path with RTLD_NOW; undefined symbols by name",
             checkLibrary, false},
            {"entry-points", "mandatory entry points present; optional ones and what is assumed",
             checkEntryPoints, false},
            {"user-pair", "qel_user_create and qel_user_destroy both or neither", checkUserPair,
             false},
            {"api-level", "API level at most the host's (both numbers reported)", checkApiLevel,
             false},
            {"load", "init_client: qel_create, init, qel_user_create; destruction", checkLoad,
             false},
            {"versions", "NDK, client, JACK and response interface versions", checkVersions, false},
            {"lifecycle", "start_client .. tear_down in the legal order", checkLifecycle, true},
            {"order-activate-first", "JACK commands before start_client", checkOrderActivateFirst,
             true},
            {"order-start-twice", "start_client twice", checkOrderStartTwice, true},
            {"order-teardown-twice", "tear_down twice, then destruction", checkOrderTearDownTwice,
             true},
            {"order-restart", "start_client again after tear_down", checkOrderRestart, true},
            {"order-destroy-started", "destruction without deactivate or tear_down",
             checkOrderDestroyStarted, true},
            {"calls", "every call timed (processor and wall time) against the 5 s limit",
             checkCalls, true},
            {"answers", "answers from the module's threads arrive on the callback thread",
             checkAnswers, true},
            {"streams", "streams of 0, 1 and 1 MiB bytes", checkStreams, false},
            {"requests", "shared memory of 0, 1, 4096 and 10000000 bytes", checkRequests, false},
            {"jack-name", "the JACK client's name, where the module supports it", checkJackName,
             true},
            {"robustness", "seeded random command texts, MIDI texts and stream bytes",
             checkRobustness, true},
            {"audio", "a second of periods: output frames, NaN, denormals, peak, DC, RMS, xruns",
             checkAudio, true},
            {"realtime", "no allocation, lock, wait, sleep, I/O or answer in the process callback",
             checkRealtime, true},
    };
    return checks;
}

}  // namespace qelvalidate
