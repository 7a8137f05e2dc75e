// The checks in the order a module author reads them, what each needs, and the body that runs
// one of them in its child.
#include "CheckFamilies.h"
#include "LogTap.h"
#include "ModuleDriver.h"
#include "RealtimeMonitor.h"

namespace qelvalidate {

// Pairs each check's name with its body and a set of need bits, and turns those bits into setup
// steps when the check runs. The table is plain data: adding a check means adding a row and
// declaring its function. runCheck reads the row's bits from the weakest need to the strongest,
// first the module, then the watch on process callbacks, then the started client, and ends the
// channel early at the first step that fails. The small helpers build the verdicts that the bodies
// and runCheck send.
const EntryPoint kMandatoryEntryPoints[3] = {
        {"qel_get_api_level", nullptr},
        {"qel_create", nullptr},
        {"qel_destroy", nullptr},
};

// The bound must match the extern declaration in Check.h, because kOptionalEntryPointCount is
// computed from that declaration; a new entry means changing both.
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

// Built on the first call and kept until the process ends, so references to its rows stay valid.
const std::vector<CheckDef>& validateChecks() {
    // Includes kNeedsModule because runCheck tests that bit first: a row with kNeedsJack alone
    // would run its body with a null module and no callback watch.
    constexpr unsigned kJack = kNeedsModule | kNeedsJack;
    // As bits this is 1 + 2 + 4 = 7. The audio row adds kPerSetting for 15 and server-stop adds
    // kNeedsPrivate for 23; runCheck itself acts on neither of those two extra bits.
    constexpr unsigned kStarted = kJack | kNeedsStarted;
    static const std::vector<CheckDef> checks = {
            // The file and its loading.
            {"device", "the ELF file for the device: machine, NEEDED, exports, text relocations",
             kNeedsNothing, checkDevice},
            {"library", "opens on the host's path with RTLD_NOW; undefined symbols by name",
             kNeedsNothing, checkLibrary},
            {"entry-points", "mandatory entry points present; optional ones and what is assumed",
             kNeedsNothing, checkEntryPoints},
            {"user-pair", "qel_user_create and qel_user_destroy both or neither", kNeedsNothing,
             checkUserPair},
            {"api-level", "API level at most the host's (both numbers reported)", kNeedsNothing,
             checkApiLevel},
            {"load", "init_client: qel_create, init, qel_user_create; destruction", kNeedsNothing,
             checkLoad},
            {"versions", "NDK, client, JACK and response interface versions", kNeedsModule,
             checkVersions},
            // The lifecycle.
            {"lifecycle", "start_client .. tear_down in the legal order", kJack, checkLifecycle},
            {"commands", "each --command after start_client and activate: result 0 or 1", kStarted,
             checkCommands},
            {"order-activate-first", "JACK commands before start_client", kJack,
             checkOrderActivateFirst},
            {"order-start-twice", "start_client twice", kStarted, checkOrderStartTwice},
            {"order-teardown-twice", "tear_down twice, then destruction", kStarted,
             checkOrderTearDownTwice},
            {"order-restart",
             "sound again after deactivate/activate and after tear_down/start_client", kStarted,
             checkOrderRestart},
            {"order-destroy-started", "destruction without deactivate or tear_down", kStarted,
             checkOrderDestroyStarted},
            {"jack-name", "the JACK client's name, where the module supports it", kJack,
             checkJackName},
            {"streams",
             "streams of 0, 1 and 1 MiB bytes, read-only, poisoned after the call, periods after",
             kJack, checkStreams},
            {"requests",
             "shared memory of --request (default 0, 1, 4096 and 10000000 bytes), guard pages, "
             "poisoned after release, periods after",
             kJack, checkRequests},
            {"answers", "answers from the module's threads arrive on the callback thread", kJack,
             checkAnswers},
            {"calls", "every call timed (processor and wall time) against the 5 s limit", kJack,
             checkCalls},
            {"leaks",
             "20 start/stop cycles and 100 rounds of commands: growth of threads, descriptors, "
             "memory",
             kJack, checkLeaks},
            {"two-instances", "two clients of the module in one process, one ending first", kJack,
             checkTwoInstances},
            // Audio and real time.
            {"audio",
             "a second of periods at each setting, MIDI fed, the period changed half way: output "
             "frames, NaN, denormals, peak, DC, RMS, the module's xruns",
             kStarted | kPerSetting, checkAudio},
            {"realtime",
             "no allocation, lock, wait, sleep, I/O, mapping or answer in the process callback, "
             "and none over its period, at each setting, with MIDI and --command texts",
             kStarted | kPerSetting, checkRealtime},
            {"server-stop",
             "the JACK server stops under the active client: shutdown callback, tear_down, "
             "destruction",
             kStarted | kNeedsPrivate, checkServerStop},
            // Robustness.
            {"robustness", "seeded random command texts, MIDI texts and stream bytes", kStarted,
             checkRobustness},
    };
    return checks;
}

// The separator depends on the text gathered so far, not on the position: "a", "b" gives "a, b",
// while an empty first word leaves no leading comma. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : ", ") + word;
    return out;
}

// An empty fault list is the only way to pass; otherwise `passed` is dropped and the faults share
// one line in the order they were found.
Verdict verdictOf(const std::vector<std::string>& faults, const std::string& passed) {
    if (faults.empty()) return {CheckResult::Pass, passed};
    return {CheckResult::Fail, joined(faults)};
}

// With why "no server" the detail reads "not run: no server (see lifecycle)". Keep both constants
// around the reason, since the text is read back.
Verdict notStarted(const std::string& why) {
    return {CheckResult::Skip, kNotRun + why + kSeeLifecycle};
}

// Every return is preceded by exactly one out.end. If the body crashes or hangs, none is sent, and
// CheckRunner judges the process by how it ended.
void runCheck(const CheckDef& check, const ValidateOptions& options, uint64_t seed,
              ResultChannel& out) {
    LogTap::install(options.verbose);
    CheckContext c{options, seed, out, nullptr};
    // These bodies get a null c.module and must not use it.
    if ((check.needs & kNeedsModule) == 0) {
        Verdict verdict = check.run(c);
        out.end(verdict.status, verdict.detail);
        return;
    }
    // The process callbacks the module registers from now on are watched.
    if ((check.needs & kNeedsJack) != 0) RealtimeMonitor::arm();
    ModuleDriver d(options, out);
    c.module = &d;
    if (!d.create()) {
        out.end(CheckResult::Fail, "QELClient::createInstance gave no client");
        return;
    }
    // Skipped rather than failed, so that one loading fault is not counted against each check that
    // needs the module.
    if (d.load() != 0) {
        d.destroy();
        out.end(CheckResult::Skip, "the module does not load (see load)");
        return;
    }
    std::string why;
    // The bit is tested first, so rows with only kJack get a loaded module that has not been
    // started, and their bodies can choose the order of calls themselves.
    if ((check.needs & kNeedsStarted) != 0 && d.start(&why) != ModuleDriver::Start::kStarted) {
        d.destroy();
        Verdict skipped = notStarted(why);
        out.end(skipped.status, skipped.detail);
        return;
    }
    Verdict verdict = check.run(c);
    // Destroyed before the verdict is sent: a crash or hang in here then reaches CheckRunner as a
    // process without a verdict, and is reported as a failure.
    d.destroy();
    out.end(verdict.status, verdict.detail);
}

}  // namespace qelvalidate
