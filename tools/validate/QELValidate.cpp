#include "QELValidate.h"

#include <PathMap.h>
#include <errno.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "Check.h"
#include "CheckRunner.h"
#include "ElfFile.h"
#include "JackApi.h"
#include "ModuleFile.h"
#include "PrivateJackServer.h"
#include "ReportStream.h"
#include "ValidateOptions.h"
#include "ValidateReport.h"
#include "module/QELModulePaths.h"

namespace {

using android::QELModulePaths;
using qelvalidate::CheckResult;
using qelvalidate::ValidateOptions;
namespace fs = std::filesystem;

// Set in the environment of the re-executed validator, so that it never re-executes again.
const char kPreloadedMark[] = "QEL_VALIDATE_PRELOADED";

bool selected(const ValidateOptions& options, const char* name) {
    if (options.filters.empty()) return true;
    for (const std::string& pattern : options.filters) {
        if (fnmatch(pattern.c_str(), name, 0) == 0) return true;
    }
    return false;
}

// Lays the module (and the JACK library link) out below the root the way a device has them.
bool prepareRoot(ValidateOptions* options, bool* madeRoot, std::string* error) {
    std::error_code ec;
    if (!options->installFile.empty() && options->root.empty()) {
        std::string pattern = (fs::temp_directory_path(ec) / "qelvalidate-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) {
            *error = "cannot make a directory " + pattern + ": " + strerror(errno);
            return false;
        }
        options->root = pattern;
        *madeRoot = true;
    }
    if (!options->installFile.empty()) {
        fs::path target =
                fs::path(options->root) /
                QELModulePaths::searchPath(0, options->package, options->library).substr(1);
        fs::create_directories(target.parent_path(), ec);
        if (!ec)
            fs::copy_file(options->installFile, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *error = "cannot install " + options->installFile + " as " + target.string() + ": " +
                     ec.message();
            return false;
        }
        if (options->jackLibrary.empty()) options->jackLibrary = qeltool::findJackLibrary();
    }
    if (!options->jackLibrary.empty()) {
        if (options->root.empty()) {
            *error = "--jack-lib needs --root or --install (it links below the root only)";
            return false;
        }
        if (access(options->jackLibrary.c_str(), R_OK) != 0) {
            *error =
                    "cannot read the JACK library " + options->jackLibrary + ": " + strerror(errno);
            return false;
        }
        fs::path link = options->root + QELModulePaths::kJackLibrary;
        fs::create_directories(link.parent_path(), ec);
        fs::remove(link, ec);
        fs::create_symlink(fs::absolute(options->jackLibrary, ec), link, ec);
        if (ec) {
            *error = "cannot link " + link.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// The sanitizer runtime the module was built with, when this process has none: a runtime must
// be loaded first, so it cannot come with the module's dlopen. Empty when nothing is needed.
std::string sanitizerToPreload(const ValidateOptions& options) {
    if (getenv(kPreloadedMark) != nullptr || qelvalidate::CheckRunner::sanitizerPresent()) {
        return std::string();
    }
    std::string devicePath;
    std::string file = !options.installFile.empty()
                               ? options.installFile
                               : qelvalidate::ModuleFile::find(options, &devicePath);
    qelvalidate::ElfFile elf;
    std::string error;
    if (file.empty() || !elf.open(file, &error)) return std::string();
    for (const std::string& needed : elf.needed()) {
        for (const char* runtime :
             {"libasan.so", "libubsan.so", "libclang_rt.asan", "libclang_rt.ubsan"}) {
            if (needed.compare(0, strlen(runtime), runtime) == 0) return needed;
        }
    }
    return std::string();
}

// Runs this program again with the runtime preloaded; returns only when that fails.
void preloadAndRun(const std::string& runtime, char** argv) {
    const char* preload = getenv("LD_PRELOAD");
    std::string value =
            runtime + (preload != nullptr && *preload ? " " + std::string(preload) : "");
    setenv("LD_PRELOAD", value.c_str(), 1);
    // The validator's own allocations are no module's leaks.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = asan != nullptr ? asan : "";
    if (asanOptions.find("detect_leaks") == std::string::npos) {
        asanOptions += (asanOptions.empty() ? "" : ":") + std::string("detect_leaks=0");
    }
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    setenv(kPreloadedMark, runtime.c_str(), 1);
    fflush(stdout);
    fflush(stderr);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "qelhost validate: cannot run again with %s preloaded: %s\n", runtime.c_str(),
            strerror(errno));
}

// In a child: whether the device's JACK library is one a client can use (the test stand-in is
// none: the checks then run without a server).
void jackLibraryProbe(qelvalidate::ResultChannel& out) {
    qeltool::JackApi jack;
    std::string error;
    if (!jack.load(&error)) {
        out.end(CheckResult::Skip, error + ": no server asked, no audio");
        return;
    }
    out.end(CheckResult::Pass, "a JACK client library");
}

// In a child: does the server answer?
void jackPreflight(qelvalidate::ResultChannel& out, const std::string& server) {
    qeltool::JackApi jack;
    std::string error;
    if (!jack.load(&error)) {
        out.end(CheckResult::Skip, error + ": no server asked, no audio");
        return;
    }
    jack_status_t status = static_cast<jack_status_t>(0);
    out.at("jack_client_open");
    // Named by process: JACK client names clash between servers (see ModuleDriver::clientName).
    const std::string name = "qelvalidate_preflight_" + std::to_string(getpid());
    jack_client_t* client = jack.clientOpen(name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        char text[64];
        snprintf(text, sizeof(text), " (status 0x%x)", static_cast<unsigned>(status));
        out.end(CheckResult::Fail, server + " does not answer" + text);
        return;
    }
    std::string figures = std::to_string(jack.sampleRate(client)) + " Hz, " +
                          std::to_string(jack.bufferSize(client)) + " frames a period";
    jack.clientClose(client);
    out.end(CheckResult::Pass, server + " answers: " + figures);
}

// SIGINT, SIGTERM and SIGHUP end the check under way; the run then stops its server, removes
// its root and ends with the signal.
volatile sig_atomic_t gInterrupted = 0;

// How long the private server may take to answer, places in JACK's registry of servers freed
// by other runs included.
constexpr auto kServerStartLimit = std::chrono::seconds(60);

// How often a preflight that crashed inside libjack is tried, and the pause between tries.
constexpr int kPreflightAttempts = 5;
constexpr auto kPreflightPause = std::chrono::milliseconds(200);

// The JACK server of the run: the one --server names, or a private one started here. The
// preflight's result says which, and whether it answers; false when the run cannot go on.
bool prepareJack(const ValidateOptions& options, qelvalidate::CheckRunner& runner,
                 qelvalidate::PrivateJackServer& privateServer, CheckResult* preflight) {
    using qelvalidate::ResultChannel;
    CheckResult probe = runner.run("jack", [](ResultChannel& out) { jackLibraryProbe(out); });
    if (probe.status != CheckResult::Pass) {
        *preflight = probe;
        return true;
    }
    if (!options.server.empty()) {
        const std::string server = "the JACK server \"" + options.server + "\" of --server";
        // No module code runs in the preflight: a crash there is libjack's own, which happens
        // when servers of the machine start and stop at once (each one that stops removes the
        // metadata database its clients share, the next open makes it anew). Asked again.
        int attempts = 0;
        for (;;) {
            ++attempts;
            *preflight =
                    runner.run("jack", [&](ResultChannel& out) { jackPreflight(out, server); });
            if (!preflight->crashed || attempts == kPreflightAttempts || gInterrupted != 0) break;
            std::this_thread::sleep_for(kPreflightPause);
        }
        if (preflight->crashed && attempts > 1) {
            preflight->detail += " (" + std::to_string(attempts) + " times)";
        }
        if (preflight->status == CheckResult::Fail) {
            preflight->detail += ": start it, or leave --server out for a private server";
        }
        return preflight->status != CheckResult::Fail;
    }
    // JACK allows few servers on a machine at once (8): a server that ends at start-up, as it
    // does when they are all taken, is tried again until the limit.
    auto giveUp = std::chrono::steady_clock::now() + kServerStartLimit;
    for (;;) {
        std::string error;
        if (!privateServer.start(&error)) {
            preflight->name = "jack";
            preflight->status = CheckResult::Fail;
            preflight->detail = "no private JACK server: " + error;
            return false;
        }
        setenv("JACK_DEFAULT_SERVER", privateServer.name().c_str(), 1);
        const std::string server = "the private JACK server \"" + privateServer.name() + "\" (" +
                                   qelvalidate::PrivateJackServer::commandLine() + ")";
        std::string ended;
        for (;;) {
            *preflight =
                    runner.run("jack", [&](ResultChannel& out) { jackPreflight(out, server); });
            if (preflight->status != CheckResult::Fail) return true;
            if (!privateServer.running(&ended)) break;
            if (std::chrono::steady_clock::now() >= giveUp || gInterrupted != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        preflight->detail = server + " did not start: " + ended +
                            " (JACK allows 8 servers on a machine at once)";
        if (std::chrono::steady_clock::now() >= giveUp || gInterrupted != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

void onInterrupt(int sig) {
    gInterrupted = sig;
    qelvalidate::CheckRunner::killRunning();
}

// A client's round trip first: a server told to stop while it still removes the client of a
// check that crashed or was killed never ends.
void stopServer(qelvalidate::CheckRunner& runner, qelvalidate::PrivateJackServer& server) {
    std::string ended;
    if (!server.running(&ended)) return;
    runner.run("jack", [](qelvalidate::ResultChannel& out) { jackPreflight(out, "the server"); });
    server.stop();
}

}  // namespace

qeltool::CommandDoc QELValidate::command() {
    return qelvalidate::validateCommand();
}

int QELValidate::run(int argc, char** argv, HelpPrinter printHelp) {
    using namespace qelvalidate;
    ValidateOptions options;
    std::string error;
    if (!parseValidateOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "qelhost validate: %s (try qelhost validate --help)\n", error.c_str());
        return EXIT_USAGE;
    }
    if (options.help) return printHelp(options.helpFormat, validateCommand());
    if (options.version) {
        printf("%s\n", qeltool::versionLine().c_str());
        return EXIT_ALL_PASSED;
    }
    const std::vector<CheckDef>& checks = validateChecks();
    std::vector<const CheckDef*> chosen;
    for (const CheckDef& check : checks) {
        if (selected(options, check.name)) chosen.push_back(&check);
    }
    if (chosen.empty()) {
        fprintf(stderr, "qelhost validate: no check matches --check (see --list)\n");
        return EXIT_USAGE;
    }
    if (options.list) {
        for (const CheckDef* check : chosen) printf("%-22s %s\n", check->name, check->summary);
        return EXIT_ALL_PASSED;
    }
    if (!options.seedGiven) options.seed = std::random_device()();

    std::string runtime = sanitizerToPreload(options);
    if (!runtime.empty()) {
        preloadAndRun(runtime, argv);
        return EXIT_SETUP;
    }

    bool madeRoot = false;
    if (!prepareRoot(&options, &madeRoot, &error)) {
        fprintf(stderr, "qelhost validate: %s\n", error.c_str());
        return EXIT_SETUP;
    }
    if (!options.root.empty()) qelpathmap::setRoot(options.root);
    // A module's JACK client must never start a server of its own from here.
    setenv("JACK_NO_START_SERVER", "1", 0);
    if (!options.server.empty()) setenv("JACK_DEFAULT_SERVER", options.server.c_str(), 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);

    // What a module prints in --in-process never falls into the report.
    ValidateReport report(options, qeltool::takeReportStream());
    report.begin(options.seed);
    std::string devicePath;
    CheckRunner runner(options.timeoutSeconds, options.verbose, options.inProcess,
                       ModuleFile::find(options, &devicePath));

    // Said once, before the checks: the JACK server the checks that need one run on.
    bool needsJack = false;
    for (const CheckDef* check : chosen) needsJack = needsJack || (check->needs & kNeedsJack);
    PrivateJackServer privateServer;
    int status = EXIT_ALL_PASSED;
    if (needsJack) {
        CheckResult preflight;
        bool ready = prepareJack(options, runner, privateServer, &preflight);
        report.jack(preflight, {});
        if (!ready) status = EXIT_SETUP;
    }

    for (size_t i = 0; i < chosen.size() && status != EXIT_SETUP && gInterrupted == 0; ++i) {
        const CheckDef* check = chosen[i];
        report.running(check->name, i + 1, chosen.size());
        CheckResult result = runner.run(check->name, [&](ResultChannel& out) {
            runCheck(*check, options, options.seed, out);
        });
        if (gInterrupted != 0) break;
        report.add(result);
        if (options.failFast && result.status == CheckResult::Fail && i + 1 < chosen.size()) {
            report.stopped(check->name, chosen.size() - i - 1);
            break;
        }
    }
    int failing = gInterrupted != 0 ? 0 : report.finish();
    stopServer(runner, privateServer);

    if (madeRoot) {
        std::error_code ignored;
        fs::remove_all(options.root, ignored);
    }
    if (gInterrupted != 0) {
        signal(gInterrupted, SIG_DFL);
        raise(gInterrupted);
    }
    if (status != EXIT_ALL_PASSED) return status;
    return failing == 0 ? EXIT_ALL_PASSED : EXIT_CHECK_FAILED;
}
