#include "ValidateOptions.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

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
    return "usage: qelhost validate [options] <package> <library>\n"
           "\n"
           "Loads the wave module <library> of <package> the way the host does and exercises its\n"
           "whole contract. Each check runs in a child process, so a module that crashes or hangs\n"
           "fails that check and the others still run.\n"
           "\n"
           "Options:\n"
           "  --root DIR        map /system/... and /data/... under DIR\n"
           "  --install FILE    copy FILE to DIR/data/data/<package>/lib/<library> first (without\n"
           "                    --root: into a fresh directory that is removed afterwards)\n"
           "  --jack-lib PATH   link DIR/system/vendor/lib/libjack.so to PATH (default with\n"
           "                    --install: the machine's JACK library)\n"
           "  --server NAME     JACK server for clients that do not name one\n"
           "  --seed N          seed of the random inputs (default: new each run; always printed)\n"
           "  --check LIST      run only these checks: names or globs, separated by commas\n"
           "  --timeout SEC     time limit of one check (default 30)\n"
           "  --list            list the checks and stop\n"
           "  --json            one JSON document instead of the table\n"
           "  -v, --verbose     also print the library's log lines on standard error\n"
           "  -h, --help        this text\n"
           "\n"
           "Exit status: 0 no check failed, 1 a check failed, 2 bad arguments, 3 the module could\n"
           "not be installed.\n";
}

bool parseValidateOptions(int argc, char** argv, ValidateOptions* options, std::string* error) {
    qeltool::OptionReader reader(argc, argv, 2, error);
    while (const char* arg = reader.next()) {
        qeltool::Taken taken = qeltool::takeModuleOption(&reader, arg, options);
        if (taken == qeltool::Taken::kFailed) return false;
        if (taken == qeltool::Taken::kTaken) continue;
        const char* v = nullptr;
        unsigned long long number = 0;
        if (strcmp(arg, "--seed") == 0) {
            if (!(v = reader.value())) return false;
            if (!parseNumber(v, ~0ULL, &number)) {
                *error = std::string("--seed: bad number \"") + v + "\"";
                return false;
            }
            options->seed = number;
            options->seedGiven = true;
        } else if (strcmp(arg, "--check") == 0) {
            if (!(v = reader.value())) return false;
            addFilters(v, &options->filters);
        } else if (strcmp(arg, "--timeout") == 0) {
            if (!(v = reader.value())) return false;
            if (!parseNumber(v, 3600, &number) || number == 0) {
                *error = std::string("--timeout: bad time \"") + v + "\"";
                return false;
            }
            options->timeoutSeconds = static_cast<int>(number);
        } else if (strcmp(arg, "--list") == 0) {
            options->list = true;
        } else if (strcmp(arg, "--json") == 0) {
            options->json = true;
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
    int i = reader.operand();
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
