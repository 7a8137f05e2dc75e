/*
 * Runs the validator from command line to exit code. run() parses the options, picks the checks,
 * lays out a root directory, prepares the JACK servers and runs the chosen checks, once or once
 * per JACK setting; merged() folds the rows of one check into one for the report. The order
 * follows what the steps leave behind: usage errors end before anything is made, and running again
 * with a sanitizer runtime comes before a temporary root exists. The signal handler tells the loop
 * through gInterrupted, so that servers and root are still cleared away.
 */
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
#include "ReportStream.h"
#include "SessionServers.h"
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

// Patterns are shell globs in which `*` also matches a slash. An empty list matches nothing, so
// without --skip nothing is skipped, while selected() takes an empty --check list as all checks.
bool matches(const std::vector<std::string>& patterns, const char* name) {
    for (const std::string& pattern : patterns) {
        if (fnmatch(pattern.c_str(), name, 0) == 0) return true;
    }
    return false;
}

bool selected(const ValidateOptions& options, const char* name) {
    return options.filters.empty() || matches(options.filters, name);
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
        // The leading slash has to go: joining an absolute path with `/` would drop the root and
        // install to the machine's own path.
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
        // create_symlink() fails on an existing name, so a link from an earlier run goes first. A
        // relative target would be resolved from the link's own directory, hence the absolute
        // path.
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
    // This runs before prepareRoot(), so a file to install is not below the root yet and is read
    // where it lies.
    std::string file = !options.installFile.empty()
                               ? options.installFile
                               : qelvalidate::ModuleFile::find(options, &devicePath);
    qelvalidate::ElfFile elf;
    std::string error;
    if (file.empty() || !elf.open(file, &error)) return std::string();
    for (const std::string& needed : elf.needed()) {
        for (const char* runtime :
             {"libasan.so", "libubsan.so", "libclang_rt.asan", "libclang_rt.ubsan"}) {
            // Compares the start only: a needed "libasan.so.8" matches "libasan.so" and is
            // returned in full, since that is the name the loader has to find.
            if (needed.compare(0, strlen(runtime), runtime) == 0) return needed;
        }
    }
    return std::string();
}

// Runs this program again with the runtime preloaded; returns only when that fails.
void preloadAndRun(const std::string& runtime, char** argv) {
    const char* preload = getenv("LD_PRELOAD");
    // The runtime has to come first: with LD_PRELOAD at "libx.so" the value becomes "libasan.so.8
    // libx.so".
    std::string value =
            runtime + (preload != nullptr && *preload ? " " + std::string(preload) : "");
    setenv("LD_PRELOAD", value.c_str(), 1);
    // The validator's own allocations are no module's leaks.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = asan != nullptr ? asan : "";
    // A detect_leaks the user gave is kept. Otherwise "halt_on_error=0" becomes
    // "halt_on_error=0:detect_leaks=0".
    if (asanOptions.find("detect_leaks") == std::string::npos) {
        asanOptions += (asanOptions.empty() ? "" : ":") + std::string("detect_leaks=0");
    }
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    setenv(kPreloadedMark, runtime.c_str(), 1);
    // exec discards what stdio still buffers.
    fflush(stdout);
    fflush(stderr);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "qelhost validate: cannot run again with %s preloaded: %s\n", runtime.c_str(),
            strerror(errno));
}

// SIGINT, SIGTERM and SIGHUP end the check under way; the run then stops its server, removes
// its root and ends with the signal.
volatile sig_atomic_t gInterrupted = 0;

// One check's rows at every setting made one: failing where any failed (each failing setting
// named), skipped where all were, otherwise passed with each setting's detail.
CheckResult merged(const std::vector<CheckResult>& runs,
                   const std::vector<qelvalidate::JackSetting>& settings) {
    // Several runs need one entry each in `settings`, in the same order; a single run is passed on
    // unchanged and `settings` is not looked at.
    if (runs.size() == 1) return runs.front();
    // A client that starts at one setting and not at another fails there: the setting is its fault.
    using qelvalidate::kNotRun;
    using qelvalidate::kSeeLifecycle;
    auto notStarted = [](const CheckResult& run) {
        return run.status == CheckResult::Skip && run.detail.rfind(kNotRun, 0) == 0;
    };
    std::vector<CheckResult> at = runs;
    bool startedSomewhere = false;
    for (const CheckResult& run : runs) startedSomewhere = startedSomewhere || !notStarted(run);
    for (CheckResult& run : at) {
        // With a pass at the first setting and a client not started at the second, the second
        // turns into a failure. When the client started nowhere, the rows stay skipped.
        if (!startedSomewhere || !notStarted(run)) continue;
        // The lifecycle check ran at the first setting only: the reason is this row's own.
        run.status = CheckResult::Fail;
        run.detail.erase(0, strlen(kNotRun));
        const size_t see = run.detail.rfind(kSeeLifecycle);
        if (see != std::string::npos && see + strlen(kSeeLifecycle) == run.detail.size()) {
            run.detail.erase(see);
        }
    }
    // Starts from the first row for its name and flags. The lists and the time are emptied because
    // the loop below adds those of every row, the first included.
    CheckResult all = at.front();
    all.notes.clear();
    all.warnings.clear();
    all.calls.clear();
    all.wallSeconds = 0;
    bool failed = false;
    bool allSkipped = true;
    // Settled over all rows first, because the detail loop must know whether any failed before it
    // reaches the first row.
    for (const CheckResult& run : at) {
        failed = failed || run.status == CheckResult::Fail;
        allSkipped = allSkipped && run.status == CheckResult::Skip;
    }
    std::string detail;
    for (size_t i = 0; i < at.size(); ++i) {
        const CheckResult& run = at[i];
        const std::string where = "at " + settings[i].text();
        all.notes.push_back(where + ":");
        all.notes.insert(all.notes.end(), run.notes.begin(), run.notes.end());
        for (const std::string& warning : run.warnings)
            all.warnings.push_back(where + ": " + warning);
        all.calls.insert(all.calls.end(), run.calls.begin(), run.calls.end());
        all.wallSeconds += run.wallSeconds;
        all.crashed = all.crashed || run.crashed;
        all.clean = all.clean && run.clean;
        if (all.input.empty()) all.input = run.input;
        if (all.sanitizerReport.empty()) all.sanitizerReport = run.sanitizerReport;
        // Notes, calls and times above come from every row, but after a failure the detail names
        // failing rows only: a pass at the first setting and a failure at the second leave just
        // the second's text.
        if (failed && run.status != CheckResult::Fail) continue;
        detail += (detail.empty() ? "" : "; ") + where + ": " + run.detail;
    }
    all.status = failed ? CheckResult::Fail : allSkipped ? CheckResult::Skip : CheckResult::Pass;
    all.detail = detail;
    return all;
}

// Runs as a signal handler. The flag is set before the kill, so the main loop finds it set once
// the killed check returns.
void onInterrupt(int sig) {
    gInterrupted = sig;
    qelvalidate::CheckRunner::killRunning();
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
    std::vector<std::string> leftOut;
    bool anySelected = false;
    // A check that --check does not select is not listed as left out, even when --skip matches it
    // too.
    for (const CheckDef& check : checks) {
        if (!selected(options, check.name)) continue;
        anySelected = true;
        if (matches(options.skips, check.name)) {
            leftOut.push_back(check.name);
        } else {
            chosen.push_back(&check);
        }
    }
    if (!anySelected) {
        fprintf(stderr, "qelhost validate: no check matches --check (see --list)\n");
        return EXIT_USAGE;
    }
    if (chosen.empty()) {
        fprintf(stderr, "qelhost validate: --skip leaves no check to run\n");
        return EXIT_USAGE;
    }
    // Held against all checks, not just the selected ones: a misspelt pattern is refused, while
    // one that matches a check outside --check is accepted.
    for (const std::string& pattern : options.skips) {
        bool any = false;
        for (const CheckDef& check : checks)
            any = any || fnmatch(pattern.c_str(), check.name, 0) == 0;
        if (!any) {
            fprintf(stderr, "qelhost validate: --skip %s matches no check (see --list)\n",
                    pattern.c_str());
            return EXIT_USAGE;
        }
    }
    if (options.list) {
        for (const CheckDef* check : chosen) printf("%-22s %s\n", check->name, check->summary);
        return EXIT_ALL_PASSED;
    }
    // Drawn once, so every check and setting gets the same seed. Running again below starts from
    // the same arguments and draws anew.
    if (!options.seedGiven) options.seed = std::random_device()();

    // Must precede prepareRoot(): a successful exec never comes back to remove a temporary root.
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
    report.leftOut(leftOut);
    std::string devicePath;
    CheckRunner runner(options.timeoutSeconds, options.verbose, options.inProcess,
                       ModuleFile::find(options, &devicePath));

    // Said once, before the checks: the JACK server the checks that need one run on.
    bool needsJack = false;
    for (const CheckDef* check : chosen) needsJack = needsJack || (check->needs & kNeedsJack);
    SessionServers servers(options, runner, &gInterrupted);
    int status = EXIT_ALL_PASSED;
    if (needsJack) {
        CheckResult preflight;
        bool ready = servers.prepare(&preflight);
        report.jack(preflight, {});
        // The check loop is then not entered, but report, servers and root still go through the
        // ending below.
        if (!ready) status = EXIT_SETUP;
    }

    for (size_t i = 0; i < chosen.size() && status != EXIT_SETUP && gInterrupted == 0; ++i) {
        const CheckDef* check = chosen[i];
        report.running(check->name, i + 1, chosen.size());
        const size_t settings = (check->needs & kPerSetting) != 0 ? servers.settings() : 1;
        std::vector<CheckResult> runs;
        for (size_t s = 0; s < settings && gInterrupted == 0; ++s) {
            // A fresh copy for each run: what ready() writes for one setting must not reach the
            // next.
            ValidateOptions at = options;
            std::string why;
            // No server at this setting makes a failed row of its own; the remaining settings are
            // still tried.
            if ((check->needs & kNeedsJack) != 0 && needsJack && !servers.ready(s, &at, &why)) {
                CheckResult result;
                result.name = check->name;
                result.status = CheckResult::Fail;
                result.detail = "no clean JACK server for the check: " + why;
                runs.push_back(result);
                continue;
            }
            CheckResult result = runner.run(
                    check->name, [&](ResultChannel& out) { runCheck(*check, at, at.seed, out); });
            // after() has to stand before the second kNeedsPrivate test: behind it, the call
            // itself would be left out for those checks, not just the note.
            if ((check->needs & kNeedsJack) != 0 && needsJack &&
                servers.after(s, result, (check->needs & kNeedsPrivate) != 0) &&
                (check->needs & kNeedsPrivate) == 0) {
                result.notes.push_back("its JACK server is replaced before the next check");
            }
            runs.push_back(result);
        }
        // An interrupted check may have no row or only some, so merged() must not see it.
        if (gInterrupted != 0) break;
        CheckResult result = merged(
                runs, options.server.empty() ? options.settings : std::vector<JackSetting>{});
        report.add(result);
        // A failure at the third of ten checks (i = 2) reports 10 - 2 - 1 = 7 not run; after a
        // failing last check there is nothing left to stop.
        if (options.failFast && result.status == CheckResult::Fail && i + 1 < chosen.size()) {
            report.stopped(check->name, chosen.size() - i - 1);
            break;
        }
    }
    int failing = gInterrupted != 0 ? 0 : report.finish();
    servers.stop();

    // Only a directory made by this run is removed; one given with --root stays, with the
    // installed module in it.
    if (madeRoot) {
        std::error_code ignored;
        fs::remove_all(options.root, ignored);
    }
    // With the default action back, raising the signal ends the process by it, so the caller sees
    // the real cause instead of an exit code. The clearing away above had to come first.
    if (gInterrupted != 0) {
        signal(gInterrupted, SIG_DFL);
        raise(gInterrupted);
    }
    if (status != EXIT_ALL_PASSED) return status;
    return failing == 0 ? EXIT_ALL_PASSED : EXIT_CHECK_FAILED;
}
