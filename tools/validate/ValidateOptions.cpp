/*
 * Turns the arguments of the validate command into a ValidateOptions and describes the same
 * options for people. Both jobs read one table, whose rows pair an option's help with a function
 * that stores its value, so parsing and help text stay in step. Parsing lets the table reader take
 * the options first, then picks up the two operands by position and checks them last. A refusal
 * comes back as false with a message in `error`, and by then the options may be partly filled.
 */
#include "ValidateOptions.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace qelvalidate {

namespace {

// Reads a whole decimal number from 0 to `max`. `out` is written only on success, so the caller's
// value survives a refusal.
bool parseNumber(const char* text, unsigned long long max, unsigned long long* out) {
    // strtoull by itself skips leading blanks and accepts a sign, turning "-1" into the largest
    // value. Asking for a digit first refuses "-1", "+5", " 5" and the empty string.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno and leaves it alone on success, so an older
    // error must be cleared before the call.
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    // A tail such as the "s" in "30s" leaves `end` short of the terminator and refuses the text.
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// Comma-separated patterns, each a check name or a glob.
void addFilters(const char* text, std::vector<std::string>* filters) {
    std::string all = text;
    size_t begin = 0;
    // Each round takes the text up to the next comma. "a,,b*" gives "a" and "b*": the empty part
    // between the two commas is dropped. The patterns are appended, so a repeated --check adds to
    // the earlier ones.
    for (;;) {
        size_t comma = all.find(',', begin);
        // Without a further comma the count is npos, which makes substr take the rest of the text.
        std::string part = all.substr(begin, comma == std::string::npos ? comma : comma - begin);
        if (!part.empty()) filters->push_back(part);
        if (comma == std::string::npos) return;
        begin = comma + 1;
    }
}

using Row = qeltool::Option<ValidateOptions>;
using qeltool::ValueKind;

// Builds the row of an option that takes no value: no short letter, no value name, and `take` to
// set the field.
Row flag(const char* name, const char* help,
         bool (*take)(ValidateOptions&, const char* const*, std::string*)) {
    return {{name, '\0', nullptr, help, nullptr, ValueKind::kNone, false, 0}, take};
}

// Built on the first call and kept for the life of the process, so the reference stays valid for
// both the parser and the documentation. The lambdas capture nothing, which lets them convert to
// the plain function pointers a row holds; whatever they need has to come through their
// parameters.
const std::vector<Row>& validateRows() {
    static const std::vector<Row> rows = {
            qeltool::rootOption<ValidateOptions>(nullptr),
            qeltool::installOption<ValidateOptions>(
                    "copy FILE to DIR/data/data/<package>/lib/<library> first (without --root: "
                    "into a fresh directory that is removed afterwards)",
                    nullptr),
            qeltool::jackLibOption<ValidateOptions>(
                    "link DIR/system/vendor/lib/libjack.so to PATH (default with --install: the "
                    "machine's JACK library)",
                    nullptr),
            qeltool::serverOption<ValidateOptions>(
                    "run the JACK checks on this running server (default: a private dummy server "
                    "of Debian's jackd2, started for the run and stopped after it); a server that "
                    "does not answer ends the run (status 3)",
                    nullptr),
            {{"command", '\0', "TEXT",
              "a command of the module's own vocabulary, sent after "
              "start_client and activate by the commands, audio and realtime checks "
              "(repeatable; each result must be 0 or 1)",
              nullptr, ValueKind::kWord, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string* error) {
                 // An explicit empty word, as in --command "", is refused here, so the list holds
                 // no empty command.
                 if (*v[0] == '\0') {
                     *error = "--command: an empty command";
                     return false;
                 }
                 // Appended, so repeated options keep the order of the command line.
                 o.commands.push_back(v[0]);
                 return true;
             }},
            {{"start-args", '\0', "TEXT",
              "the words after start_client wherever a check starts the client", nullptr,
              ValueKind::kWord, false, 0},
             qeltool::takeText<&ValidateOptions::startArgs, ValidateOptions>},
            {{"seed", '\0', "N",
              "seed of the random inputs (default: new each run; always printed)", nullptr,
              ValueKind::kWord, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string* error) {
                 unsigned long long number = 0;
                 // ~0ULL admits the whole range of the type, so only malformed or overflowing text
                 // is refused.
                 if (!parseNumber(v[0], ~0ULL, &number)) {
                     *error = std::string("--seed: bad number \"") + v[0] + "\"";
                     return false;
                 }
                 o.seed = number;
                 // Zero is a valid seed, so the number alone can't tell "--seed 0" from no --seed
                 // at all; this flag does.
                 o.seedGiven = true;
                 return true;
             }},
            {{"check", '\0', "LIST", "run only these checks: names or globs, separated by commas",
              "(`--list` shows them)", ValueKind::kCheck, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string*) {
                 // Patterns are stored unchecked: one that matches no check is not noticed while
                 // parsing.
                 addFilters(v[0], &o.filters);
                 return true;
             }},
            {{"timeout", '\0', "SEC", "time limit of one check (default 30)", nullptr,
              ValueKind::kWord, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string* error) {
                 unsigned long long number = 0;
                 // The accepted range is 1 to 3600 seconds. parseNumber has no lower bound, so
                 // zero needs its own test, and the upper bound keeps the cast to int below
                 // lossless.
                 if (!parseNumber(v[0], 3600, &number) || number == 0) {
                     *error = std::string("--timeout: bad time \"") + v[0] + "\"";
                     return false;
                 }
                 o.timeoutSeconds = static_cast<int>(number);
                 return true;
             }},
            flag("strict", "a skipped check fails the run",
                 qeltool::takeFlag<&ValidateOptions::strict, ValidateOptions>),
            flag("fail-fast", "stop at the first failing check",
                 qeltool::takeFlag<&ValidateOptions::failFast, ValidateOptions>),
            flag("expect-sound",
                 "the module sounds once active: silence fails the audio and order-restart checks",
                 qeltool::takeFlag<&ValidateOptions::expectSound, ValidateOptions>),
            {{"target", '\0', "NAME",
              "host (default) or android: the device's rules become failures", nullptr,
              ValueKind::kWord, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string* error) {
                 // Only these two exact spellings get through, which lets later code compare the
                 // string with "android" and treat anything else as the host.
                 if (strcmp(v[0], "host") != 0 && strcmp(v[0], "android") != 0) {
                     *error = std::string("--target: host or android, not \"") + v[0] + "\"";
                     return false;
                 }
                 o.target = v[0];
                 return true;
             }},
            flag("only-failed", "show the failing checks only",
                 qeltool::takeFlag<&ValidateOptions::onlyFailed, ValidateOptions>),
            flag("in-process",
                 "run the checks in this process, one after the other, without a "
                 "time limit (for a debugger; a crash ends the run)",
                 qeltool::takeFlag<&ValidateOptions::inProcess, ValidateOptions>),
            flag("list", "list the checks and stop",
                 qeltool::takeFlag<&ValidateOptions::list, ValidateOptions>),
            qeltool::jsonOption<ValidateOptions>("one JSON document instead of the table",
                                                 "(written with nlohmann-json; keys in "
                                                 "snake_case)"),
            qeltool::verboseOption<ValidateOptions>(
                    "also print the library's log lines, the module's own output and whole "
                    "failing inputs on standard error",
                    nullptr),
            qeltool::helpOption<ValidateOptions>(),
            qeltool::versionOption<ValidateOptions>(),
    };
    return rows;
}

}  // namespace

// The option part comes from the parser's own table, so a new row appears here without further
// work. The exit statuses in the text are written by hand and must be kept in line with
// ExitStatus.
qeltool::CommandDoc validateCommand() {
    return {"qelhost validate",
            "<package> <library>",
            "Loads the wave module <library> of <package> the way the host does and exercises its\n"
            "whole contract. Each check runs in a child process, so a module that crashes or "
            "hangs\n"
            "fails that check and the others still run.\n",
            qeltool::docsOf(validateRows()),
            "Exit status: 0 no check failed, 1 a check failed (or, with --strict, was skipped),\n"
            "2 bad arguments, 3 the run could not be set up: the module could not be installed,\n"
            "the server of --server does not answer, or the private server does not start.\n",
            {}};
}

// On success either help, version or list was asked for, or both names are set and checked. A
// caller has to look at those three flags before using the names, which may be empty then.
bool parseValidateOptions(int argc, char** argv, ValidateOptions* options, std::string* error) {
    int i = 0;
    // getopt_long sees "validate" as its program name.
    if (!qeltool::readOptions(argc - 1, argv + 1, validateRows(), *options, &i, error)) {
        return false;
    }
    // Help and version win over missing or surplus operands, so the operand count is not looked at
    // for them.
    if (options->help || options->version) return true;
    // For "qelhost validate --strict pkg lib" the reader sees four words and stops at index 2; in
    // argv the package is at 3, which leaves 5 - 3 = 2 operands.
    i += 1;  // back to argv's numbering
    // --list needs no module. If operands are given all the same, they must be the usual two and
    // pass the same checks.
    if (options->list && argc - i == 0) return true;
    if (argc - i != 2) {
        *error = "needs <package> <library>";
        return false;
    }
    options->package = argv[i++];
    options->library = argv[i++];
    // The name check supplies both the verdict and the message.
    return qeltool::checkModuleNames(options->package, options->library, error);
}

}  // namespace qelvalidate
