// qelhost: a command-line host for one wave module (see hostUsage()).

#include <ModuleOptions.h>
#include <PathMap.h>
#include <QELValidate.h>
#include <ReportStream.h>
#include <android/log.h>
#include <dlfcn.h>
#include <module/QELModulePaths.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "AnswerPrinter.h"
#include "CallWatch.h"
#include "HostOptions.h"
#include "HostSession.h"
#include "ModuleInstaller.h"
#include "ModuleLister.h"

namespace {

char priorityLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        default:
            return '?';
    }
}

// The library's log lines, one a line on standard error.
void stderrLogger(const struct __android_logger_data* data, const char* message) {
    fprintf(stderr, "%s %c %s\n", data->tag ? data->tag : "", priorityLetter(data->priority),
            message ? message : "");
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
// still opens and closes it exactly as on a device.
void* holdJackLibrary() {
    return dlopen(android::QELModulePaths::kJackLibrary, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

int listMain(int argc, char** argv) {
    qelhost::ListOptions options;
    std::string error;
    if (!qelhost::parseListOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "qelhost list: %s\n\n%s", error.c_str(), qelhost::listUsage());
        return qelhost::EXIT_USAGE;
    }
    if (options.help) {
        fputs(qelhost::listUsage(), stdout);
        return qelhost::EXIT_ALL_OK;
    }
    setLogging(false, true);
    if (!options.root.empty()) qelpathmap::setRoot(options.root);
    qelhost::AnswerPrinter printer(options.json, false, stdout);
    holdJackLibrary();
    qelhost::CallWatch watch(0, options.json, printer);
    qelhost::ModuleLister lister(options.root, printer);
    int listed = lister.run();
    if (listed == 0 && !options.json) {
        printer.info("no libwave_*.so on the search paths" +
                     (options.root.empty() ? std::string() : " under " + options.root));
    }
    printer.finish(qelhost::EXIT_ALL_OK);
    return qelhost::EXIT_ALL_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "validate") == 0) return QELValidate::run(argc, argv);
    if (argc > 1 && strcmp(argv[1], "list") == 0) return listMain(argc, argv);
    qelhost::HostOptions options;
    std::string error;
    if (!qelhost::parseHostOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "qelhost: %s\n\n%s", error.c_str(), qelhost::hostUsage());
        return qelhost::EXIT_USAGE;
    }
    if (options.help) {
        fputs(qelhost::hostUsage(), stdout);
        return qelhost::EXIT_ALL_OK;
    }
    if (options.version) {
        printf("qelhost %s (hosts wave modules up to API level %d)\n", QELHOST_VERSION,
               android::QELClient::QELCLIENT_API_LEVEL);
        return qelhost::EXIT_ALL_OK;
    }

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
    void* jack = holdJackLibrary();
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
