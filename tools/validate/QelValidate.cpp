/*
 * Runs the chosen checks on one module and turns their results into an exit status. The options
 * pick checks by name, then prepareRoot() may lay out a device-like tree, whose root goes to the
 * path map. The root and the JACK environment are set before the first check, because the checks
 * run under them. Each result goes straight into the report, whose count of failures decides the
 * status. A root made here is removed after the report is finished.
 */
#include "QelValidate.h"

#include <PathMap.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "CheckRunner.h"
#include "LogTap.h"
#include "ValidateChecks.h"
#include "ValidateOptions.h"
#include "ValidateReport.h"

namespace {

using qelvalidate::ValidateOptions;
namespace fs = std::filesystem;

// No filter selects every check; otherwise one matching pattern is enough. A pattern must match
// the whole name: "midi" does not select "midi_in", "midi*" does.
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
        // mkdtemp() replaces the XXXXXX in the string's own buffer, so pattern then holds the real
        // directory name.
        if (mkdtemp(&pattern[0]) == nullptr) {
            *error = "cannot make a directory " + pattern + ": " + strerror(errno);
            return false;
        }
        // From here on the new directory is treated like a given root; madeRoot alone marks it for
        // removal, so a root the user named is kept.
        options->root = pattern;
        *madeRoot = true;
    }
    if (!options->installFile.empty()) {
        // With root "/tmp/r", package "p" and library "l.so" the target is
        // /tmp/r/data/data/p/lib/l.so.
        fs::path target = fs::path(options->root + "/data/data/" + options->package + "/lib/") /
                          options->library;
        fs::create_directories(target.parent_path(), ec);
        // Copied only when the directory stands: the copy would reset ec and hide the first error.
        if (!ec)
            fs::copy_file(options->installFile, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            *error = "cannot install " + options->installFile + " as " + target.string() + ": " +
                     ec.message();
            return false;
        }
        // A library named by the user wins over the one found. If the path is still empty, no link
        // is made.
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
        fs::path link = options->root + "/system/vendor/lib/libjack.so";
        fs::create_directories(link.parent_path(), ec);
        // create_symlink() fails on an existing name, so a link left in a reused root goes first;
        // removing a missing one is no error.
        fs::remove(link, ec);
        // Made absolute because a relative link target is resolved from the link's directory, not
        // from the working directory.
        fs::create_symlink(fs::absolute(options->jackLibrary, ec), link, ec);
        if (ec) {
            *error = "cannot link " + link.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

}  // namespace

int qelValidateMain(int argc, char** argv) {
    using namespace qelvalidate;
    ValidateOptions options;
    std::string error;
    if (!parseValidateOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "qelhost validate: %s\n\n%s", error.c_str(), validateUsage());
        return EXIT_USAGE;
    }
    if (options.help) {
        fputs(validateUsage(), stdout);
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
    // Comes after the filter, so --list shows what the same --check would run, and before anything
    // is written to disk.
    if (options.list) {
        for (const CheckDef* check : chosen) printf("%-22s %s\n", check->name, check->summary);
        return EXIT_ALL_PASSED;
    }
    // Drawn once: the report and every check get the same seed.
    if (!options.seedGiven) options.seed = std::random_device()();

    bool madeRoot = false;
    if (!prepareRoot(&options, &madeRoot, &error)) {
        fprintf(stderr, "qelhost validate: %s\n", error.c_str());
        return EXIT_SETUP;
    }
    if (!options.root.empty()) qelpathmap::setRoot(options.root);
    // A module's JACK client must never start a server of its own from here.
    setenv("JACK_NO_START_SERVER", "1", 0);
    // Overwrites a value from the caller's environment, unlike the line above, which keeps one.
    if (!options.server.empty()) setenv("JACK_DEFAULT_SERVER", options.server.c_str(), 1);

    ValidateReport report(options.json, stdout);
    report.begin(options, options.seed);
    CheckRunner runner(options.timeoutSeconds);
    for (const CheckDef* check : chosen) {
        report.add(runner.run(check->name, [&](ResultChannel& out) {
            LogTap::install(options.verbose);
            check->run(CheckContext{options, options.seed, out});
        }));
    }
    int failed = report.finish();

    if (madeRoot) {
        std::error_code ignored;
        fs::remove_all(options.root, ignored);
    }
    return failed == 0 ? EXIT_ALL_PASSED : EXIT_CHECK_FAILED;
}
