// The device check: the module's ELF file read as the device's loader will read it, without
// running it. What fails on every machine fails here; what only the device refuses is a warning
// unless --target android asks for the device's rules.
#include <elf.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CheckFamilies.h"
#include "ElfFile.h"
#include "ModuleFile.h"
#include "module/QELModulePaths.h"

namespace qelvalidate {

namespace {

using Status = CheckResult::Status;

// The device: 64-bit ARM, and the libraries an application's module may ask for by name (the
// platform's NDK libraries, and the NDK's C++ library that the package carries).
constexpr uint16_t kDeviceMachine = EM_AARCH64;
// Matched by whole name in deviceProvides, so "libc.so.6" does not pass as "libc.so".
const char* const kDeviceLibraries[] = {
        "libc.so",      "libm.so",        "libdl.so",          "liblog.so",
        "libz.so",      "libandroid.so",  "libc++_shared.so",  "libOpenSLES.so",
        "libaaudio.so", "libmediandk.so", "libjnigraphics.so", "libEGL.so",
        "libGLESv2.so", "libGLESv3.so",   "libvulkan.so",      "libnativewindow.so",
        "libstdc++.so",  // the platform's minimal one, without a version suffix
};

#if defined(__x86_64__)
constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = EM_AARCH64;
#else
// On any other build machine nothing counts as the host's own code: an x86-64 module is then a
// failure everywhere, and an aarch64 one still gets the warning that it does not load here.
constexpr uint16_t kHostMachine = EM_NONE;
#endif

// N counts the literal's closing zero, hence N - 1: for "_Z" N is 3 and two characters are
// compared. A text shorter than the prefix compares unequal, so callers need no length check.
template <size_t N>
bool startsWith(const std::string& text, const char (&prefix)[N]) {
    return text.compare(0, N - 1, prefix) == 0;
}

bool deviceProvides(const std::string& name) {
    for (const char* library : kDeviceLibraries) {
        if (name == library) return true;
    }
    return false;
}

// The match is exact, so an entry point exported under its C++ name is not recognised here;
// checkDevice then counts it among the extra symbols as well as looking for it by its mangled
// name.
bool isEntryPoint(const std::string& name) {
    for (const EntryPoint& entry : kMandatoryEntryPoints) {
        if (name == entry.symbol) return true;
    }
    for (const EntryPoint& entry : kOptionalEntryPoints) {
        if (name == entry.symbol) return true;
    }
    return false;
}

// Symbols every shared library defines for the linker's own use.
bool isLinkerSymbol(const std::string& name) {
    return name == "_init" || name == "_fini" || name == "_edata" || name == "_end" ||
           name == "__bss_start";
}

// What the device's loader makes of one NEEDED entry; empty when the device provides it.
std::string neededOnDevice(const std::string& name, bool* refused) {
    *refused = true;
    // `refused` starts true and is cleared only before the last return. With an empty result it is
    // still true and means nothing, so the caller must test the text first.
    if (startsWith(name, "libjack")) {
        return "NEEDED " + name +
               ": the device has no such library; leave the jack_* symbols undefined, they bind "
               "to the JACK library the host opens globally (" +
               std::string(android::QELModulePaths::kJackLibrary) + ")";
    }
    // Must come before the test for versioned names: "libstdc++.so.6" would match that one too and
    // lose the advice about the NDK's library. The bare "libstdc++.so" passes on to the device's
    // list.
    if (startsWith(name, "libstdc++.so") && name != "libstdc++.so") {
        return "NEEDED " + name +
               ": the device provides libc++_shared.so (build with the NDK's "
               "C++ library), not GNU's libstdc++";
    }
    if (deviceProvides(name)) return std::string();
    // A versioned name ("libc.so.6", "libasan.so.8") is a desktop system's library.
    if (name.find(".so.") != std::string::npos) {
        return "NEEDED " + name + ": a desktop system's library, the device has none";
    }
    *refused = false;
    return "NEEDED " + name + ": not on the device unless the package carries it in its lib/";
}

}  // namespace

// Collects every finding before judging, so one run shows them all. Only a missing module file
// (skip) or one that ElfFile cannot open (fail) ends the check early. Each finding goes to one of
// three lists, and the list decides its weight: `failures` fails for every target, `device` only
// for the target "android", `warnings` never.
Verdict checkDevice(CheckContext& c) {
    std::string devicePath;
    std::string file = ModuleFile::find(c.options, &devicePath);
    if (file.empty()) return {Status::Skip, "no module file on the host's paths (see library)"};
    ElfFile elf;
    std::string error;
    c.out.at("read " + devicePath);
    if (!elf.open(file, &error)) return {Status::Fail, error + ": cannot load anywhere"};
    bool android = c.options.target == "android";
    std::vector<std::string> failures;  // cannot load anywhere
    std::vector<std::string> device;    // the device refuses it
    std::vector<std::string> warnings;

    if (elf.type() != ET_DYN)
        failures.push_back("not a shared library (ELF type " + std::to_string(elf.type()) + ")");
    // On an x86-64 host, an x86-64 module breaks only a device rule, an aarch64 one gets a
    // warning, and any other machine fails everywhere. On an aarch64 host an x86-64 module fails
    // everywhere, since neither side can run it.
    if (elf.machine() != kDeviceMachine) {
        std::string text = elf.machineName() + " code: does not run on the device (aarch64)";
        if (elf.machine() != kHostMachine) {
            failures.push_back(text + " nor on this machine");
        } else {
            device.push_back(text);
        }
    } else if (elf.machine() != kHostMachine) {
        warnings.push_back("aarch64 code: does not load on this machine");
    }
    for (const std::string& name : elf.needed()) {
        bool refused = false;
        std::string text = neededOnDevice(name, &refused);
        // Empty means the device provides the library. Otherwise the flag picks the list:
        // "libc.so.6" is refused, while an unlisted, unversioned name such as "libfoo.so" is only
        // a warning, because the package may carry it.
        if (text.empty()) continue;
        (refused ? device : warnings).push_back(text);
    }
    if (elf.textRelocations()) {
        device.push_back("text relocations: the device's loader refuses them (compile with -fPIC)");
    }

    // Entry points: defined, exported, with C linkage.
    std::vector<std::string> exported;
    std::vector<std::string> extra;
    for (const ElfFile::Symbol& symbol : elf.dynamicSymbols()) {
        // Undefined symbols are the module's imports. They must stay out of `exported`, or an
        // entry point that is merely referred to would count as present.
        if (!symbol.defined || isLinkerSymbol(symbol.name)) continue;
        exported.push_back(symbol.name);
        if (!isEntryPoint(symbol.name)) extra.push_back(symbol.name);
    }
    auto exports = [&](const char* name) {
        return std::find(exported.begin(), exported.end(), name) != exported.end();
    };
    // C++ mangling starts a name with "_Z" and keeps the source name readable inside it: foo(int)
    // becomes _Z3fooi. Finding the entry's name inside such a symbol therefore points to a missing
    // extern "C"; an empty result means no such symbol.
    auto mangled = [&](const char* name) {
        for (const std::string& symbol : exported) {
            if (startsWith(symbol, "_Z") && symbol.find(name) != std::string::npos) {
                return symbol;
            }
        }
        return std::string();
    };
    // A missing mandatory entry point fails for every target. The mangled name only changes the
    // message, from "not exported" to how to export it properly.
    for (const EntryPoint& entry : kMandatoryEntryPoints) {
        if (exports(entry.symbol)) continue;
        std::string cxx = mangled(entry.symbol);
        failures.push_back(cxx.empty() ? std::string(entry.symbol) + " is not exported"
                                       : std::string(entry.symbol) +
                                                 " is not exported with C linkage: " + cxx +
                                                 " is its C++ name (declare it extern \"C\", "
                                                 "e.g. with QEL_WAVE_ENTRY)");
    }
    for (const EntryPoint& entry : kOptionalEntryPoints) {
        if (exports(entry.symbol)) continue;
        std::string cxx = mangled(entry.symbol);
        // An optional entry point that is absent altogether is no finding. Only one that was
        // written but got C++ linkage is reported.
        if (!cxx.empty()) {
            warnings.push_back(std::string(entry.symbol) + " is exported only with its C++ name " +
                               cxx + ": the host never finds it");
        }
    }
    if (!extra.empty()) {
        // At most five names are shown, with the full count in front: 7 extra symbols give "7
        // symbols", five names and ", ...". The explicit size_t is needed because size() and the
        // literal 5 differ in type.
        std::vector<std::string> some(extra.begin(),
                                      extra.begin() + std::min<size_t>(extra.size(), 5));
        warnings.push_back(std::to_string(extra.size()) +
                           " symbols exported beyond the entry points (" + joined(some) +
                           (extra.size() > some.size() ? ", ..." : "") +
                           "): hide them, so that two modules never bind to each other's");
    }

    // Written before any return, because a passing verdict gives only the number of device rules
    // and warnings; their texts appear in these notes alone.
    for (const std::string& text : failures) c.out.note("fails everywhere: " + text);
    for (const std::string& text : device) c.out.note("on the device: " + text);
    for (const std::string& text : warnings) c.out.note("warning: " + text);
    std::string what = elf.machineName() + " shared library, NEEDED " +
                       (elf.needed().empty() ? std::string("nothing") : joined(elf.needed()));
    // The order matters: what fails everywhere is reported ahead of the device's rules, whatever
    // the target.
    if (!failures.empty()) return {Status::Fail, joined(failures)};
    if (android && !device.empty()) return {Status::Fail, "for the device: " + joined(device)};
    std::string tail;
    // Reached with entries in `device` only when the target is not android. Two of them and one
    // warning make the tail "; 2 device rules broken (failures with --target android); 1
    // warnings".
    if (!device.empty()) {
        tail = "; " + std::to_string(device.size()) +
               " device rules broken (failures with --target android)";
    }
    if (!warnings.empty()) tail += "; " + std::to_string(warnings.size()) + " warnings";
    return {Status::Pass, what + tail};
}

}  // namespace qelvalidate
