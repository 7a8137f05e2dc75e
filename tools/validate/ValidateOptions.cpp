#include "ValidateOptions.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

namespace qelvalidate {

namespace {

bool parseNumber(const char* text, unsigned long long max, unsigned long long* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// Comma-separated patterns, each a check name or a glob.
void addFilters(const char* text, std::vector<std::string>* filters) {
    std::string all = text;
    size_t begin = 0;
    for (;;) {
        size_t comma = all.find(',', begin);
        std::string part = all.substr(begin, comma == std::string::npos ? comma : comma - begin);
        if (!part.empty()) filters->push_back(part);
        if (comma == std::string::npos) return;
        begin = comma + 1;
    }
}

}  // namespace

const char* validateUsage() {
    return "usage: qelhost validate [--root DIR] [--install FILE] [--jack-lib PATH] [--server "
           "NAME]\n"
           "                        [--command TEXT]... [--start-args TEXT] [--expect-sound]\n"
           "                        [--seed N] [--check LIST] [--timeout SEC] [--strict]\n"
           "                        [--fail-fast] [--target host|android] [--only-failed]\n"
           "                        [--in-process] [--list] [--json] [-v] [-h] <package> "
           "<library>\n"
           "\n"
           "Loads the wave module <library> of <package> the way the host does and exercises its\n"
           "whole contract. Each check runs in a child process, so a module that crashes or hangs\n"
           "fails that check and the others still run.\n"
           "\n"
           "Options (also as --name=value):\n"
           "  --root DIR        map /system/... and /data/... under DIR\n"
           "  --install FILE    copy FILE to DIR/data/data/<package>/lib/<library> first (without\n"
           "                    --root: into a fresh directory that is removed afterwards)\n"
           "  --jack-lib PATH   link DIR/system/vendor/lib/libjack.so to PATH (default with\n"
           "                    --install: the machine's JACK library)\n"
           "  --server NAME     run the JACK checks on this running server (default: a private\n"
           "                    dummy server of Debian's jackd2, started for the run and stopped\n"
           "                    after it); a server that does not answer ends the run (status 3)\n"
           "  --command TEXT    a command of the module's own vocabulary, sent after start_client\n"
           "                    and activate by the commands, audio and realtime checks\n"
           "                    (repeatable; each result must be 0 or 1)\n"
           "  --start-args TEXT the words after start_client wherever a check starts the client\n"
           "  --seed N          seed of the random inputs (default: new each run; always printed)\n"
           "  --check LIST      run only these checks: names or globs, separated by commas\n"
           "  --timeout SEC     time limit of one check (default 30)\n"
           "  --strict          a skipped check fails the run\n"
           "  --fail-fast       stop at the first failing check\n"
           "  --expect-sound    the module sounds once active: silence fails the audio check\n"
           "  --target NAME     host (default) or android: the device's rules become failures\n"
           "  --only-failed     show the failing checks only\n"
           "  --in-process      run the checks in this process, one after the other, without a\n"
           "                    time limit (for a debugger; a crash ends the run)\n"
           "  --list            list the checks and stop\n"
           "  --json            one JSON document instead of the table\n"
           "  -v, --verbose     also print the library's log lines, the module's own output and\n"
           "                    whole failing inputs on standard error\n"
           "  -h, --help        this text\n"
           "\n"
           "Exit status: 0 no check failed, 1 a check failed (or, with --strict, was skipped),\n"
           "2 bad arguments, 3 the run could not be set up: the module could not be installed,\n"
           "the server of --server does not answer, or the private server does not start.\n";
}

bool parseValidateOptions(int argc, char** argv, ValidateOptions* options, std::string* error) {
    enum {
        kSeed = 256,
        kCheck,
        kTimeout,
        kExpectSound,
        kTarget,
        kOnlyFailed,
        kInProcess,
        kList,
        kJson,
        kCommand,
        kStartArgs,
        kStrict,
        kFailFast,
    };
    // The options qelhost shares first, then the validator's own.
    std::vector<option> table(std::begin(qeltool::kModuleLongOptions),
                              std::end(qeltool::kModuleLongOptions));
    table.insert(table.end(), {
                                      {"seed", required_argument, nullptr, kSeed},
                                      {"check", required_argument, nullptr, kCheck},
                                      {"timeout", required_argument, nullptr, kTimeout},
                                      {"expect-sound", no_argument, nullptr, kExpectSound},
                                      {"target", required_argument, nullptr, kTarget},
                                      {"only-failed", no_argument, nullptr, kOnlyFailed},
                                      {"in-process", no_argument, nullptr, kInProcess},
                                      {"list", no_argument, nullptr, kList},
                                      {"json", no_argument, nullptr, kJson},
                                      {"command", required_argument, nullptr, kCommand},
                                      {"start-args", required_argument, nullptr, kStartArgs},
                                      {"strict", no_argument, nullptr, kStrict},
                                      {"fail-fast", no_argument, nullptr, kFailFast},
                                      {"verbose", no_argument, nullptr, 'v'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0},
                              });
    // getopt_long sees "validate" as its program name.
    const bool read = qeltool::readOptions(
            argc - 1, argv + 1, ":hv", table.data(), error, [&](int code, const char* value) {
                unsigned long long number = 0;
                switch (code) {
                    case kSeed:
                        if (!parseNumber(value, ~0ULL, &number)) {
                            *error = std::string("--seed: bad number \"") + value + "\"";
                            return false;
                        }
                        options->seed = number;
                        options->seedGiven = true;
                        return true;
                    case kCheck:
                        addFilters(value, &options->filters);
                        return true;
                    case kTimeout:
                        if (!parseNumber(value, 3600, &number) || number == 0) {
                            *error = std::string("--timeout: bad time \"") + value + "\"";
                            return false;
                        }
                        options->timeoutSeconds = static_cast<int>(number);
                        return true;
                    case kExpectSound:
                        options->expectSound = true;
                        return true;
                    case kTarget:
                        if (strcmp(value, "host") != 0 && strcmp(value, "android") != 0) {
                            *error =
                                    std::string("--target: host or android, not \"") + value + "\"";
                            return false;
                        }
                        options->target = value;
                        return true;
                    case kOnlyFailed:
                        options->onlyFailed = true;
                        return true;
                    case kInProcess:
                        options->inProcess = true;
                        return true;
                    case kList:
                        options->list = true;
                        return true;
                    case kJson:
                        options->json = true;
                        return true;
                    case kCommand:
                        if (*value == '\0') {
                            *error = "--command: an empty command";
                            return false;
                        }
                        options->commands.push_back(value);
                        return true;
                    case kStartArgs:
                        options->startArgs = value;
                        return true;
                    case kStrict:
                        options->strict = true;
                        return true;
                    case kFailFast:
                        options->failFast = true;
                        return true;
                    case 'v':
                        options->verbose = true;
                        return true;
                    case 'h':
                        options->help = true;
                        return false;  // the help stops the reading
                    default:
                        if (qeltool::setModuleOption(code, value, options)) return true;
                        *error = "unknown option";
                        return false;
                }
            });
    if (options->help) return true;
    if (!read) return false;
    int i = optind + 1;  // back to argv's numbering
    if (options->list && argc - i == 0) return true;
    if (argc - i != 2) {
        *error = "needs <package> <library>";
        return false;
    }
    options->package = argv[i++];
    options->library = argv[i++];
    return qeltool::checkModuleNames(options->package, options->library, error);
}

}  // namespace qelvalidate
