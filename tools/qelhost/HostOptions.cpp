#include "HostOptions.h"

#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

namespace qelhost {

namespace {

bool parseCount(const char* text, long max, long* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > max) return false;
    *out = value;
    return true;
}

bool parseSeconds(const char* text, double max, double* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    double value = strtod(text, &end);
    if (*end != '\0' || !(value > 0) || value > max) return false;
    *out = value;
    return true;
}

enum HostOption {
    kStream = qeltool::kModuleOptionFirst + qeltool::kModuleOptionCount,
    kRequest,
    kSettle,
    kJson,
    kTimeout,
    kRecord,
    kPlot,
    kVersion,
};

}  // namespace

const char* hostUsage() {
    return "usage: qelhost [options] <client-name> <package> <library> [command ...]\n"
           "       qelhost list [--root DIR] [--json]\n"
           "       qelhost validate [options] <package> <library>   (qelhost validate --help)\n"
           "\n"
           "Hosts one wave module: creates the client <client-name> (a name ending in _<number>),\n"
           "loads <library> of <package> with init_client, sends each command with the client\n"
           "name prefix and prints its result and every answer of the module. Without commands,\n"
           "reads them from standard input, one a line (with line editing and history on a\n"
           "terminal).\n"
           "\n"
           "Commands are the host's (start_client [words], activate, deactivate, enable_sync,\n"
           "disable_sync, setbypassenabledtrue, setbypassenabledfalse, midi:<text>, tear_down)\n"
           "or the module's own; these lines are the tool's:\n"
           "  @stream FILE [ID]         send the bytes of FILE as stream ID (default 0)\n"
           "  @request NAME SIZE [P]    ask for SIZE bytes of shared memory named NAME\n"
           "  @name [ARG]               ask the module's JACK client for its name\n"
           "  @wait MS                  let the module run for MS milliseconds\n"
           "  @help                     these lines\n"
           "  @quit                     stop reading commands\n"
           "\n"
           "Options (also as --name=value):\n"
           "  --root DIR        map /system/... and /data/... under DIR\n"
           "  --install FILE    copy FILE to DIR/data/data/<package>/lib/<library> and link\n"
           "                    DIR/system/vendor/lib/libjack.so to the machine's JACK library\n"
           "  --jack-lib PATH   the JACK library --install links to (default: found)\n"
           "  --server NAME     JACK server for clients that do not name one\n"
           "  --stream FILE     like \"@stream FILE\" after the commands\n"
           "  --request NAME SIZE  like \"@request NAME SIZE\" after the commands\n"
           "  --settle MS       wait for answers until MS quiet milliseconds (default 50)\n"
           "  --timeout SECONDS end the tool when a call does not return within SECONDS\n"
           "  --record FILE     record the module's JACK output ports into FILE (WAV, float)\n"
           "  --plot FILE       draw the recording into FILE (PNG: waveform and spectrum)\n"
           "  --json            one JSON object a line\n"
           "  -q, --quiet       print only the module's answers and errors\n"
           "  -v, --verbose     also print the library's log lines on standard error\n"
           "  -h, --help        this text\n"
           "  --version         the tool's version\n"
           "\n"
           "Exit status: 0 all commands returned 0, 1 a command failed, 2 bad arguments,\n"
           "3 the client or the module could not be loaded, 4 start_client failed (is the JACK\n"
           "server running?), 5 a call did not return within --timeout, 6 the module crashed\n"
           "(the signal and the call are named), 7 the recording or its plot failed.\n";
}

const char* listUsage() {
    return "usage: qelhost list [--root DIR] [--json]\n"
           "\n"
           "Lists every libwave_*.so on the module search paths, in the loader's order\n"
           "(/data/data/<package>/lib/, then /system/lib/), with its API level, interface\n"
           "versions, whether the library would allow it and the package it belongs to.\n";
}

bool parseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
    std::vector<struct option> table(std::begin(qeltool::kModuleLongOptions),
                                     std::end(qeltool::kModuleLongOptions));
    table.insert(table.end(), {{"stream", required_argument, nullptr, kStream},
                               {"request", required_argument, nullptr, kRequest},
                               {"settle", required_argument, nullptr, kSettle},
                               {"timeout", required_argument, nullptr, kTimeout},
                               {"record", required_argument, nullptr, kRecord},
                               {"plot", required_argument, nullptr, kPlot},
                               {"json", no_argument, nullptr, kJson},
                               {"quiet", no_argument, nullptr, 'q'},
                               {"verbose", no_argument, nullptr, 'v'},
                               {"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, kVersion},
                               {nullptr, 0, nullptr, 0}});
    bool read = qeltool::readOptions(
            argc, argv, "+:qvh", table.data(), error, [&](int code, const char* value) {
                if (qeltool::setModuleOption(code, value, options)) return true;
                switch (code) {
                    case kStream:
                        options->trailing.push_back(std::string("@stream ") + value);
                        return true;
                    case kRequest: {
                        // Two values: the name, and the size as the next word.
                        if (optind >= argc) {
                            *error = "--request needs a name and a size";
                            return false;
                        }
                        const char* sizeText = argv[optind++];
                        long size = 0;
                        if (!parseCount(sizeText, 1L << 30, &size)) {
                            *error = std::string("--request: bad size \"") + sizeText + "\"";
                            return false;
                        }
                        options->trailing.push_back(std::string("@request ") + value + " " +
                                                    std::to_string(size));
                        return true;
                    }
                    case kSettle: {
                        long ms = 0;
                        if (!parseCount(value, 60000, &ms)) {
                            *error = std::string("--settle: bad time \"") + value + "\"";
                            return false;
                        }
                        options->settleMs = static_cast<int>(ms);
                        return true;
                    }
                    case kTimeout:
                        if (!parseSeconds(value, 86400, &options->timeoutSeconds)) {
                            *error = std::string("--timeout: bad time \"") + value +
                                     "\" (seconds, more than 0)";
                            return false;
                        }
                        return true;
                    case kRecord:
                        options->recordFile = value;
                        return true;
                    case kPlot:
                        options->plotFile = value;
                        return true;
                    case kJson:
                        options->json = true;
                        return true;
                    case 'q':
                        options->quiet = true;
                        return true;
                    case 'v':
                        options->verbose = true;
                        return true;
                    case 'h':
                        options->help = true;
                        return true;
                    case kVersion:
                        options->version = true;
                        return true;
                    default:
                        *error = "unknown option";
                        return false;
                }
            });
    if (!read) return false;
    if (options->help || options->version) return true;
    if (options->quiet && options->verbose) {
        *error = "--quiet and --verbose exclude each other";
        return false;
    }
    int i = optind;
    if (argc - i < 3) {
        *error = "needs <client-name> <package> <library>";
        return false;
    }
    options->clientName = argv[i++];
    options->package = argv[i++];
    options->library = argv[i++];
    for (; i < argc; ++i) options->commands.push_back(argv[i]);

    if (!qeltool::checkModuleNames(options->package, options->library, error)) return false;
    if (!options->installFile.empty() && options->root.empty()) {
        *error = "--install needs --root (it writes below that directory only)";
        return false;
    }
#if !QELHOST_RECORDING
    if (!options->recordFile.empty()) {
        *error = "--record: this qelhost was built without libsndfile, cairo and FFTW";
        return false;
    }
#endif
    if (!options->plotFile.empty() && options->recordFile.empty()) {
        *error = "--plot needs --record (it draws the recording)";
        return false;
    }
    return qeltool::makeModulePathsAbsolute(options, error);
}

bool parseListOptions(int argc, char** argv, ListOptions* options, std::string* error) {
    const struct option table[] = {{"root", required_argument, nullptr, 'r'},
                                   {"json", no_argument, nullptr, 'j'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    // getopt_long sees "list" as the program's name.
    bool read = qeltool::readOptions(argc - 1, argv + 1, "+:h", table, error,
                                     [&](int code, const char* value) {
                                         if (code == 'r') options->root = value;
                                         if (code == 'j') options->json = true;
                                         if (code == 'h') options->help = true;
                                         return true;
                                     });
    if (!read) return false;
    if (optind < argc - 1) {
        *error = std::string("unexpected word \"") + argv[optind + 1] + "\"";
        return false;
    }
    qeltool::ModuleOptions paths;
    paths.root = options->root;
    if (!qeltool::makeModulePathsAbsolute(&paths, error)) return false;
    options->root = paths.root;
    return true;
}

}  // namespace qelhost
