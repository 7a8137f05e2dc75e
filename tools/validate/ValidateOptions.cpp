/*
 * Turns the validator's command line into a ValidateOptions, driven by one table whose rows pair
 * an option's documentation with the function that stores its value. parseValidateOptions reads
 * the options through that table, then applies the rules that span several options, and last takes
 * the two operands that remain. validateCommand documents the command from the same table, so a
 * new row reaches both the parser and the help. A row function that refuses a value writes the
 * message and returns false.
 */
#include "ValidateOptions.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace qelvalidate {

namespace {

// Reads a plain decimal number of 0 to `max`, the whole text being digits. The first character is
// tested because strtoull itself skips white space and takes a sign: "-1" would come back as the
// largest value instead of an error. That test also refuses an empty text. `out` keeps its old
// value on failure.
bool parseNumber(const char* text, unsigned long long max, unsigned long long* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success, so a value from an
    // earlier call has to be cleared first.
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    // A text such as "30s" stops the conversion at the "s", so `end` does not point at the
    // terminator and the number is refused.
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// Comma-separated patterns, each a check name or a glob.
void addFilters(const char* text, std::vector<std::string>* filters) {
    // Appends to `filters` without clearing it, so a repeated --check or --skip adds to what the
    // earlier ones gave.
    std::string all = text;
    size_t begin = 0;
    for (;;) {
        size_t comma = all.find(',', begin);
        // Without a further comma, npos as the length takes the rest of the text. For "a,,bc" the
        // parts are "a" (begin 0, comma 1), an empty one (begin 2, comma 2), which is dropped, and
        // "bc" (begin 3, no comma), which ends the loop.
        std::string part = all.substr(begin, comma == std::string::npos ? comma : comma - begin);
        if (!part.empty()) filters->push_back(part);
        if (comma == std::string::npos) return;
        begin = comma + 1;
    }
}

// "RATE/FRAMES[,RATE/FRAMES...]".
bool parseSettings(const char* text, std::vector<JackSetting>* settings, std::string* error) {
    // The comma splitting of addFilters serves here too, so empty parts between commas are
    // ignored.
    std::vector<std::string> parts;
    addFilters(text, &parts);
    // The list starts out holding the defaults; clearing it makes --settings replace them, and
    // makes the last of several --settings win. After a failure the list holds just the settings
    // read before the bad one.
    settings->clear();
    for (const std::string& part : parts) {
        size_t slash = part.find('/');
        unsigned long long rate = 0;
        unsigned long long frames = 0;
        // The upper limits go to parseNumber, the lower ones are tested afterwards; || stops at
        // the first failure, so substr(slash + 1) is not reached without a slash. A power of two
        // shares no bit with the number below it: 256 & 255 is 0, while 384 & 383 is 256 and is
        // refused.
        if (slash == std::string::npos ||
            !parseNumber(part.substr(0, slash).c_str(), 384000, &rate) ||
            !parseNumber(part.substr(slash + 1).c_str(), 8192, &frames) || rate < 8000 ||
            frames < 16 || (frames & (frames - 1)) != 0) {
            *error = "--settings: \"" + part +
                     "\" is no RATE/FRAMES (a rate of 8000 to 384000 Hz, a power of two of 16 to "
                     "8192 frames)";
            return false;
        }
        // The casts lose nothing, as both numbers have passed their upper limits.
        settings->push_back({static_cast<unsigned>(rate), static_cast<unsigned>(frames)});
    }
    // A text of nothing but commas, or an empty one, passes the loop without an error and would
    // leave the run with no setting at all.
    if (settings->empty()) {
        *error = "--settings: no setting";
        return false;
    }
    return true;
}

using Row = qeltool::Option<ValidateOptions>;
using qeltool::ValueKind;

// Builds the row of an option that takes no value: no short letter, no value name, and
// ValueKind::kNone. `take` is then left to record that the option was there.
Row flag(const char* name, const char* help,
         bool (*take)(ValidateOptions&, const char* const*, std::string*)) {
    return {{name, '\0', nullptr, help, nullptr, ValueKind::kNone, false, 0}, take};
}

// The table is built on the first call and lives until the program ends, so callers can share the
// reference.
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
              "start_client and activate by the commands, answers, leaks, two-instances, audio "
              "and realtime checks (repeatable; each result must be 0 or 1)",
              nullptr, ValueKind::kWord, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string* error) {
                 // The index binds before the star: this tests the first character of the first
                 // value.
                 if (*v[0] == '\0') {
                     *error = "--command: an empty command";
                     return false;
                 }
                 // Commands are kept in the order given, and a repeated one is kept twice.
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
                 // A limit of ~0ULL admits the full 64-bit range; a larger number still fails,
                 // through the overflow test in parseNumber.
                 if (!parseNumber(v[0], ~0ULL, &number)) {
                     *error = std::string("--seed: bad number \"") + v[0] + "\"";
                     return false;
                 }
                 o.seed = number;
                 // Zero is a valid seed as well as the field's default, so a separate flag has to
                 // tell whether one was given.
                 o.seedGiven = true;
                 return true;
             }},
            {{"check", '\0', "LIST", "run only these checks: names or globs, separated by commas",
              "(`--list` shows them)", ValueKind::kCheck, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string*) {
                 addFilters(v[0], &o.filters);
                 return true;
             }},
            {{"skip", '\0', "LIST",
              "leave these checks out: names or globs, separated by commas (repeatable)", nullptr,
              ValueKind::kCheck, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string*) {
                 addFilters(v[0], &o.skips);
                 return true;
             }},
            {{"request", '\0', "NAME SIZE",
              "a shared memory request the module serves: its name and size in bytes, sent by "
              "the requests check (repeatable; default: the name \"validate\" with 0, 1, 4096 "
              "and 10000000 bytes)",
              nullptr, ValueKind::kWord, false, 1},
             [](ValidateOptions& o, const char* const* v, std::string* error) {
                 unsigned long long size = 0;
                 // The size is the second value, v[1]. Zero is accepted, as the default requests
                 // include it, and so is the limit itself, 4294967296.
                 if (!parseNumber(v[1], 1ULL << 32, &size)) {
                     *error = std::string("--request ") + v[0] + ": bad size \"" + v[1] + "\"";
                     return false;
                 }
                 o.requests.push_back({v[0], static_cast<long>(size)});
                 return true;
             }},
            {{"settings", '\0', "LIST",
              "the rates and period sizes the audio and realtime checks run at, as RATE/FRAMES "
              "separated by commas (default 48000/256,44100/1024; each a private server of its "
              "own, so not with --server)",
              nullptr, ValueKind::kWord, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string* error) {
                 // A flag rather than a comparison with the defaults, because the user may type
                 // exactly the default list, and that must still clash with --server.
                 o.settingsGiven = true;
                 return parseSettings(v[0], &o.settings, error);
             }},
            {{"timeout", '\0', "SEC", "time limit of one check (default 30)", nullptr,
              ValueKind::kWord, false, 0},
             [](ValidateOptions& o, const char* const* v, std::string* error) {
                 unsigned long long number = 0;
                 // parseNumber accepts 0, so it is refused separately: the range is 1 to 3600
                 // seconds.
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
                 // The match is exact, letter case included; other code can compare `target` with
                 // "android" without considering further spellings.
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

std::string JackSetting::text() const {
    return std::to_string(rate) + " Hz, " + std::to_string(frames) + " frames";
}

const std::vector<JackSetting>& defaultSettings() {
    // Each ValidateOptions copies this list as its initial `settings`, so changing one run's
    // settings leaves the defaults as they are.
    static const std::vector<JackSetting> settings = {{48000, 256}, {44100, 1024}};
    return settings;
}

// Takes no arguments from the run: the option texts come from validateRows, while the synopsis and
// the exit statuses are written out here and have to be kept in step with the parser and with
// ExitStatus.
qeltool::CommandDoc validateCommand() {
    return {"qelhost validate",
            "<package> <library>",
            "Loads the wave module <library> of <package> the way the host does and exercises its\n"
            "whole contract. Each check runs in a child process, so a module that crashes or "
            "hangs\n"
            "fails that check and the others still run. Options may come before, between or after "
            "the operands.\n",
            qeltool::docsOf(validateRows()),
            "Exit status: 0 no check failed, 1 a check failed (or, with --strict, was skipped),\n"
            "2 bad arguments, 3 the run could not be set up: the module could not be installed,\n"
            "the server of --server does not answer, or the private server does not start.\n",
            {}};
}

// Values go straight into `options` as they are read, so after a false return it may be partly
// filled. Dropping argv[0] makes the word "validate" the first element of `words`.
bool parseValidateOptions(int argc, char** argv, ValidateOptions* options, std::string* error) {
    int i = 0;
    // Options anywhere, as GNU tools take them; getopt_long sees "validate" as its program name.
    std::vector<char*> words = qeltool::optionsFirst(argc - 1, argv + 1, docsOf(validateRows()));
    // The last element of `words` is not counted. For "validate --seed 7 pkg lib" the count is 5;
    // once the options are read, `i` is 3, which leaves two operands.
    const int count = static_cast<int>(words.size()) - 1;
    if (!qeltool::readOptions(count, words.data(), validateRows(), *options, &i, error)) {
        return false;
    }
    // Help and version come before the remaining rules, so they work without operands. `package`
    // and `library` are then still empty.
    if (options->help || options->version) return true;
    // Tested after all options are read, so it does not matter which of the two came first.
    if (options->settingsGiven && !options->server.empty()) {
        *error = "--settings needs the private server (leave --server out)";
        return false;
    }
    // Listing needs no module. With operands, --list goes on to the same rules as a run: exactly
    // two, with acceptable names.
    if (options->list && count - i == 0) return true;
    // The message names the first surplus operand; words[i + 2] is read just in the branch where
    // more than two exist.
    if (count - i != 2) {
        *error = count - i < 2 ? "needs <package> <library>"
                               : "needs <package> <library> only, not also \"" +
                                         std::string(words[i + 2]) + "\"";
        return false;
    }
    // The order matters: the first operand is the package, the second the library.
    options->package = words[i++];
    options->library = words[i++];
    return qeltool::checkModuleNames(options->package, options->library, error);
}

}  // namespace qelvalidate
