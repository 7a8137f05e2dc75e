// qelhost: a command-line host for one wave module (see hostCommand()).

#include <LogFormat.h>
#include <ModuleOptions.h>
#include <PathMap.h>
#include <QELValidate.h>
#include <ReportStream.h>
#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <module/QELModulePaths.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "AnswerPrinter.h"
#include "CallWatch.h"
#include "HelpPages.h"
#include "HostOptions.h"
#include "HostSession.h"
#include "ModuleInstaller.h"
#include "ModuleLister.h"

namespace {

// The library's log lines, one a line on standard error.
void stderrLogger(const struct __android_logger_data* data, const char* message) {
    fprintf(stderr, "%s\n", qeltool::logLine(data->tag, data->priority, message).c_str());
}

void setLogging(bool verbose, bool quiet) {
    // Verbose: every line; default: errors; quiet: nothing.
    __android_log_set_logger(stderrLogger);
    __android_log_set_minimum_priority(verbose ? ANDROID_LOG_VERBOSE
                                       : quiet ? ANDROID_LOG_SILENT
                                               : ANDROID_LOG_ERROR);
}

// The tool keeps its own reference to the JACK library, so the library stays loaded when the
// client closes it: libjack leaves its static objects behind when it is unloaded. The client
// still opens and closes it exactly as on a device. libjack's own messages go where -v says.
void* holdJackLibrary(bool verbose) {
    void* jack =
            dlopen(android::QELModulePaths::kJackLibrary, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    qeltool::routeJackMessages(jack, verbose);
    return jack;
}

int printVersion() {
    printf("%s\n", qeltool::versionLine().c_str());
    return qelhost::EXIT_ALL_OK;
}

// A bad command line: one line naming what is wrong, and where the whole story is.
int usageError(const std::string& command, const std::string& error) {
    fprintf(stderr, "%s: %s (try %s --help)\n", command.c_str(), error.c_str(), command.c_str());
    return qelhost::EXIT_USAGE;
}

int listMain(int argc, char** argv) {
    qelhost::ListOptions options;
    std::string error;
    if (!qelhost::parseListOptions(argc, argv, &options, &error)) {
        return usageError("qelhost list", error);
    }
    if (options.help) return qelhost::printHelp(options.helpFormat, qelhost::listCommand());
    if (options.version) return printVersion();
    // A root that is not there is a mistake, not a machine without modules.
    struct stat info;
    if (!options.root.empty()) {
        const bool found = stat(options.root.c_str(), &info) == 0;
        if (!found || !S_ISDIR(info.st_mode)) {
            fprintf(stderr, "qelhost list: --root %s: %s\n", options.root.c_str(),
                    found ? "not a directory" : strerror(errno));
            return qelhost::EXIT_USAGE;
        }
    }
    setLogging(false, true);
    if (!options.root.empty()) qelpathmap::setRoot(options.root);
    qelhost::AnswerPrinter printer(options.json, false, stdout);
    holdJackLibrary(false);
    qelhost::CallWatch watch(0, options.json, printer);
    qelhost::ModuleLister lister(options.root, printer);
    if (options.packages) {
        for (const std::string& package : lister.packages()) printf("%s\n", package.c_str());
        return qelhost::EXIT_ALL_OK;
    }
    int listed = lister.run();
    if (listed == 0) {
        std::string searched;
        for (const std::string& directory : lister.searched()) {
            searched += (searched.empty() ? "" : " and ") + directory;
        }
        printer.info("no libwave_*.so found; searched " + searched +
                     (options.root.empty() ? " (modules put in place by qelhost --install are "
                                             "below its --root DIR: qelhost list --root DIR)"
                                           : ""));
    }
    printer.finish(qelhost::EXIT_ALL_OK);
    return qelhost::EXIT_ALL_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "validate") == 0)
        return QELValidate::run(argc, argv, qelhost::printHelp);
    if (argc > 1 && strcmp(argv[1], "list") == 0) return listMain(argc, argv);
    qelhost::HostOptions options;
    std::string error;
    if (!qelhost::parseHostOptions(argc, argv, &options, &error)) {
        return usageError("qelhost", error);
    }
    if (options.help) return qelhost::printHelp(options.helpFormat, qelhost::hostCommand());
    if (options.version) return printVersion();

    // The module's own output goes to standard error, never between the report's lines.
    qelhost::AnswerPrinter printer(options.json, options.quiet, qeltool::takeReportStream());

    setLogging(options.verbose, options.quiet);

    if (!options.installFile.empty()) {
        qelhost::ModuleInstaller installer(options.root, options.package, options.library);
        std::string jack =
                options.jackLibrary.empty() ? qeltool::findJackLibrary() : options.jackLibrary;
        if (!installer.installModule(options.installFile, &error) ||
            !installer.linkJack(jack, &error)) {
            printer.error("--install: " + error);
            printer.finish(qelhost::EXIT_NOT_LOADED);
            return qelhost::EXIT_NOT_LOADED;
        }
        printer.info("installed " + installer.modulePath() + ", " + installer.jackPath() + " -> " +
                     jack);
    }

    // The library opens fixed device paths; below --root they come from that directory.
    if (!options.root.empty()) qelpathmap::setRoot(options.root);
    void* jack = holdJackLibrary(options.verbose);
    // A module's JACK client must never start a server of its own from here.
    setenv("JACK_NO_START_SERVER", "1", 0);
    if (!options.server.empty()) setenv("JACK_DEFAULT_SERVER", options.server.c_str(), 1);

    int status = qelhost::EXIT_ALL_OK;
    {
        qelhost::CallWatch watch(options.timeoutSeconds, options.json, printer);
        qelhost::HostSession session(options, printer, watch, jack);
        status = session.run();
    }
    printer.finish(status);
    return status;
}
