#include "HostOptions.h"

#include <stdlib.h>
#include <string.h>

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

}  // namespace

const char* hostUsage() {
    return "usage: qelhost [options] <client-name> <package> <library> [command ...]\n"
           "\n"
           "Hosts one wave module: creates the client <client-name> (a name ending in _<number>),\n"
           "loads <library> of <package> with init_client, sends each command with the client\n"
           "name prefix and prints its result and every answer of the module. Without commands,\n"
           "reads them from standard input, one a line.\n"
           "\n"
           "Commands are the host's (start_client [words], activate, deactivate, enable_sync,\n"
           "disable_sync, setbypassenabledtrue, setbypassenabledfalse, midi:<text>, tear_down)\n"
           "or the module's own; these lines are the tool's:\n"
           "  @stream FILE [ID]         send the bytes of FILE as stream ID (default 0)\n"
           "  @request NAME SIZE [P]    ask for SIZE bytes of shared memory named NAME\n"
           "  @name [ARG]               ask the module's JACK client for its name\n"
           "  @wait MS                  let the module run for MS milliseconds\n"
           "  @quit                     stop reading commands\n"
           "\n"
           "Options:\n"
           "  --root DIR        map /system/... and /data/... under DIR\n"
           "  --install FILE    copy FILE to DIR/data/data/<package>/lib/<library> and link\n"
           "                    DIR/system/vendor/lib/libjack.so to the machine's JACK library\n"
           "  --jack-lib PATH   the JACK library --install links to (default: found)\n"
           "  --server NAME     JACK server for clients that do not name one\n"
           "  --stream FILE     like \"@stream FILE\" after the commands\n"
           "  --request NAME SIZE  like \"@request NAME SIZE\" after the commands\n"
           "  --settle MS       wait for answers until MS quiet milliseconds (default 50)\n"
           "  --json            one JSON object a line\n"
           "  -q, --quiet       print only the module's answers and errors\n"
           "  -v, --verbose     also print the library's log lines on standard error\n"
           "  -h, --help        this text\n"
           "\n"
           "Exit status: 0 all commands returned 0, 1 a command failed, 2 bad arguments,\n"
           "3 the client or the module could not be loaded, 4 start_client failed (is the JACK\n"
           "server running?).\n";
}

bool parseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
    qeltool::OptionReader reader(argc, argv, 1, error);
    while (const char* arg = reader.next()) {
        qeltool::Taken taken = qeltool::takeModuleOption(&reader, arg, options);
        if (taken == qeltool::Taken::kFailed) return false;
        if (taken == qeltool::Taken::kTaken) continue;
        const char* v = nullptr;
        if (strcmp(arg, "--stream") == 0) {
            if (!(v = reader.value())) return false;
            options->trailing.push_back(std::string("@stream ") + v);
        } else if (strcmp(arg, "--request") == 0) {
            char** pair = reader.values(2);
            if (pair == nullptr) {
                *error = "--request needs a name and a size";
                return false;
            }
            long size = 0;
            if (!parseCount(pair[1], 1L << 30, &size)) {
                *error = std::string("--request: bad size \"") + pair[1] + "\"";
                return false;
            }
            options->trailing.push_back(std::string("@request ") + pair[0] + " " +
                                        std::to_string(size));
        } else if (strcmp(arg, "--settle") == 0) {
            if (!(v = reader.value())) return false;
            long ms = 0;
            if (!parseCount(v, 60000, &ms)) {
                *error = std::string("--settle: bad time \"") + v + "\"";
                return false;
            }
            options->settleMs = static_cast<int>(ms);
        } else if (strcmp(arg, "--json") == 0) {
            options->json = true;
        } else if (strcmp(arg, "-q") == 0 || strcmp(arg, "--quiet") == 0) {
            options->quiet = true;
        } else if (strcmp(arg, "-v") == 0 || strcmp(arg, "--verbose") == 0) {
            options->verbose = true;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            options->help = true;
            return true;
        } else {
            *error = std::string("unknown option ") + arg;
            return false;
        }
    }
    if (options->quiet && options->verbose) {
        *error = "--quiet and --verbose exclude each other";
        return false;
    }
    int i = reader.operand();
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
    return true;
}

}  // namespace qelhost
