/*
 * Turns the command lines of the tool and of its list command into option structures, and builds
 * the help documents of both. The tables from hostRows() and listRows() serve both ends:
 * readOptions() parses by them and docsOf() documents them, so an option is described in one
 * place. The parsers read the options first, return early for help or version, then take or refuse
 * the remaining words, check combinations and finally make paths absolute. A failure returns false
 * with its reason in `error`, and the options may by then be partly filled.
 */
#include "HostOptions.h"

#include <stdlib.h>
#include <string.h>

namespace qelhost {

namespace {

using qeltool::Option;
using qeltool::ValueKind;

// Accepts a whole decimal number from 0 to `max` and writes `out` only on success. strtol()
// returns LONG_MAX on overflow, which is refused as long as `max` is smaller, as with both callers
// here.
bool parseCount(const char* text, long max, long* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // `end` must have reached the end of the text: "12ms" stops at the m and "abc" at its first
    // letter, so both are refused.
    if (*end != '\0' || value < 0 || value > max) return false;
    *out = value;
    return true;
}

bool parseSeconds(const char* text, double min, double max, double* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    double value = strtod(text, &end);
    // Written as !(value >= min) because strtod() also reads "nan", for which every comparison is
    // false; value < min would let it through. "inf" fails against `max`.
    if (*end != '\0' || !(value >= min) || value > max) return false;
    *out = value;
    return true;
}

// START:END in seconds, END after START.
bool parseRange(const char* text, double* start, double* end) {
    // The first colon splits the text: "1.5:4" gives 1.5 and 4, while "1:2:3" leaves "2:3" as the
    // end, which parseSeconds() refuses. An empty side is refused as well.
    const char* colon = strchr(text, ':');
    if (colon == nullptr) return false;
    // A copy is needed because parseSeconds() wants its number to end at the NUL, not at the
    // colon.
    std::string first(text, colon);
    // `start` and `end` may already be overwritten when the range is refused, as with "4:2", so
    // they count only if this returns true.
    return parseSeconds(first.c_str(), 0, 86400, start) && parseSeconds(colon + 1, 0, 86400, end) &&
           *end > *start;
}

using Row = Option<HostOptions>;

// Built on the first call and kept for the life of the program, so the reference stays valid. Each
// row pairs the words of the help with a function that stores the option's value or, on a bad one,
// fills `error` and returns false.
const std::vector<Row>& hostRows() {
    static const std::vector<Row> rows = {
            qeltool::rootOption<HostOptions>(
                    "(paths beginning with `/system/` or `/data/` are opened below `DIR` through "
                    "the loader path map of `tools/pathmap`; the library's own paths stay exact)"),
            qeltool::installOption<HostOptions>(
                    "copy FILE to DIR/data/data/<package>/lib/<library> and link "
                    "DIR/system/vendor/lib/libjack.so to the machine's JACK library",
                    "(needs `--root`)"),
            qeltool::jackLibOption<HostOptions>(
                    "the JACK library --install links to (default: found)",
                    "(a relative path is made absolute, so the link never dangles)"),
            qeltool::serverOption<HostOptions>("JACK server for clients that do not name one",
                                               "(`JACK_DEFAULT_SERVER`)"),
            {{"stream", '\0', "FILE", "like \"@stream FILE\" after the commands", nullptr,
              ValueKind::kFile, false, 0},
             [](HostOptions& o, const char* const* v, std::string*) {
                 // The option becomes an ordinary tool line. --stream and --request share this
                 // list, so they keep the order in which they were given.
                 o.trailing.push_back(std::string("@stream ") + v[0]);
                 return true;
             }},
            {{"request", '\0', "NAME SIZE", "like \"@request NAME SIZE\" after the commands",
              nullptr, ValueKind::kWord, false, 1},
             [](HostOptions& o, const char* const* v, std::string* error) {
                 long size = 0;
                 // Sizes from 0 to 1073741824 (1L << 30) pass. Checking here reports a bad size as
                 // an argument error, before any command runs.
                 if (!parseCount(v[1], 1L << 30, &size)) {
                     *error = std::string("--request: bad size \"") + v[1] + "\"";
                     return false;
                 }
                 // The parsed number is written back, not the user's text: "--request mem 0064"
                 // becomes "@request mem 64".
                 o.trailing.push_back(std::string("@request ") + v[0] + " " + std::to_string(size));
                 return true;
             }},
            {{"midi-file", '\0', "FILE",
              "play the standard MIDI file FILE into every MIDI input "
              "port of the module, in time, while the commands run",
              "(libsmf; it starts once the module is active and has a MIDI input, and the file's "
              "tempo changes are kept; a file that is missing or no MIDI file, and a module with "
              "no MIDI input, end with status 7; `@midi FILE` does the same from the prompt)",
              ValueKind::kFile, false, 0},
             qeltool::takeText<&HostOptions::midiFile, HostOptions>},
            {{"settle", '\0', "MS", "wait for answers until MS quiet milliseconds (default 50)",
              nullptr, ValueKind::kWord, false, 0},
             [](HostOptions& o, const char* const* v, std::string* error) {
                 long ms = 0;
                 if (!parseCount(v[0], 60000, &ms)) {
                     *error = std::string("--settle: bad time \"") + v[0] + "\"";
                     return false;
                 }
                 // The limit of 60000 above makes the cast to int lossless.
                 o.settleMs = static_cast<int>(ms);
                 return true;
             }},
            {{"timeout", '\0', "SECONDS", "end the tool when a call does not return within SECONDS",
              "(every call into the client: `sendCommand`, `sendStream`, `request`, "
              "`getJackClientName`, the client's end; the tool then says `timeout: "
              "sendCommand(\"deactivate\") did not return within 2 s` and exits with 5; a "
              "blocked call uses no processor time, so the library's own 5-second watcher never "
              "sees it)",
              ValueKind::kWord, false, 0},
             [](HostOptions& o, const char* const* v, std::string* error) {
                 // The minimum of 1e-3 refuses 0, which CallWatch takes as no time limit; leaving
                 // the option out is not the same as passing 0.
                 if (!parseSeconds(v[0], 1e-3, 86400, &o.timeoutSeconds)) {
                     *error = std::string("--timeout: bad time \"") + v[0] +
                              "\" (seconds, more than 0)";
                     return false;
                 }
                 return true;
             }},
            {{"record", '\0', "FILE",
              "record the module's JACK output ports into FILE (WAV, "
              "float) from the module's first period",
              "(32-bit float, one channel per output port, the server's rate, libsndfile; a "
              "capture client of the tool's own joins the server of `--server` or of "
              "start_client's `server=` word before the module's client starts, through the JACK "
              "library the module uses, and connects each port as it registers)",
              ValueKind::kFile, false, 0},
             qeltool::takeText<&HostOptions::recordFile, HostOptions>},
            {{"plot", '\0', "FILE", "draw the recording into FILE (PNG: waveform and spectrum)",
              "(cairo: the waveform as the minimum and maximum of each pixel column, each channel "
              "in a lane of its own, and the spectrum, an averaged FFT through FFTW of 4096-frame "
              "windows, shorter for a shorter part, in dBFS over frequency; axes labelled, a "
              "legend per channel)",
              ValueKind::kFile, false, 0},
             qeltool::takeText<&HostOptions::plotFile, HostOptions>},
            {{"plot-range", '\0', "START:END",
              "draw only the seconds START to END of the "
              "recording",
              nullptr, ValueKind::kWord, false, 0},
             [](HostOptions& o, const char* const* v, std::string* error) {
                 // END must exceed a START of at least 0, so an accepted range leaves plotEnd
                 // above 0. parseHostOptions() relies on that to tell that a range was given.
                 if (!parseRange(v[0], &o.plotStart, &o.plotEnd)) {
                     *error = std::string("--plot-range: bad range \"") + v[0] +
                              "\" (START:END in seconds, END after START)";
                     return false;
                 }
                 return true;
             }},
            qeltool::jsonOption<HostOptions>(
                    "one JSON object a line",
                    "(`type` is one of `command`, `result`, `module`, `answer`, `data`, "
                    "`stream`, `request`, `name`, `midi`, `recording`, `info`, `error`, `exit`; "
                    "keys in snake_case)"),
            {{"quiet", 'q', nullptr, "print only the module's answers and errors", nullptr,
              ValueKind::kNone, false, 0},
             qeltool::takeFlag<&HostOptions::quiet, HostOptions>},
            qeltool::verboseOption<HostOptions>(
                    "also print the library's log lines and JACK's own messages on standard error",
                    "(the log lines as `ORV D ...`: tag, priority letter, text)"),
            qeltool::helpOption<HostOptions>(),
            qeltool::versionOption<HostOptions>(),
    };
    return rows;
}

using ListRow = Option<ListOptions>;

// Same layout as hostRows(), but for ListOptions: an option of the host command is unknown to the
// list command unless it has a row here too.
const std::vector<ListRow>& listRows() {
    static const std::vector<ListRow> rows = {
            {{"root", '\0', "DIR", "look below DIR instead of the machine's own /data and /system",
              nullptr, ValueKind::kDirectory, false, 0},
             qeltool::takeText<&ListOptions::root, ListOptions>},
            {{"packages", '\0', nullptr,
              "print only the names of the packages that hold modules, "
              "one a line",
              nullptr, ValueKind::kNone, false, 0},
             qeltool::takeFlag<&ListOptions::packages, ListOptions>},
            qeltool::jsonOption<ListOptions>("one JSON object a line", nullptr),
            qeltool::helpOption<ListOptions>(),
            qeltool::versionOption<ListOptions>(),
    };
    return rows;
}

}  // namespace

// Each entry starts with the command word, since hostCommand() cuts the text at its first space to
// get the word for completion.
const ToolLine kToolLines[] = {
        {"@stream FILE [ID]", "send the bytes of FILE as stream ID (default 0)"},
        {"@request NAME SIZE [P]", "ask for SIZE bytes of shared memory named NAME"},
        {"@midi FILE", "play a MIDI file into the module's MIDI inputs"},
        {"@name [ARG]", "ask the module's JACK client for its name"},
        {"@wait MS", "let the module run for MS milliseconds"},
        {"@help", "these lines"},
        {"@quit", "stop reading commands"},
};
const size_t kToolLineCount = sizeof(kToolLines) / sizeof(kToolLines[0]);

qeltool::CommandDoc hostCommand() {
    // The host's commands without words of their own, then the tool's lines: what the shell
    // completes after the library.
    std::vector<std::string> words = {
            "start_client",          "activate",     "deactivate",
            "enable_sync",           "disable_sync", "setbypassenabledtrue",
            "setbypassenabledfalse", "tear_down"};
    std::string hostWords;
    // Starts at 1 because the help text names start_client itself, with its [words]; it must
    // therefore stay first in the list. The loop also has to run before the tool's own words are
    // appended below, or they would be listed as the host's.
    for (size_t i = 1; i < words.size(); ++i) hostWords += (i > 1 ? ", " : "") + words[i];
    std::string lines;
    for (size_t i = 0; i < kToolLineCount; ++i) {
        std::string line = std::string("  ") + kToolLines[i].words;
        // Pads the left column to 28 characters, so the help texts line up. resize() also cuts, so
        // with the two leading spaces an entry's words must stay within 26 characters; "@request
        // NAME SIZE [P]" takes 22.
        line.resize(28, ' ');
        lines += line + kToolLines[i].help + "\n";
        const std::string written = kToolLines[i].words;
        // "@stream FILE [ID]" yields "@stream"; for "@help" find() returns npos and substr() takes
        // the whole word.
        words.push_back(written.substr(0, written.find(' ')));
    }
    // The exit statuses are spelled out by hand in the text below: 5 and 6 must match kExitTimeout
    // and kExitCrashed in CallWatch, whose crash handler also writes the 6 literally.
    return {"qelhost",
            "<client-name> <package> <library> [command ...]",
            "Hosts one wave module: creates the client <client-name> (a name ending in "
            "_<number>),\n"
            "loads <library> of <package> with init_client, sends each command with the client\n"
            "name prefix and prints its result and every answer of the module. Without commands,\n"
            "reads them from standard input, one a line (with line editing and history on a\n"
            "terminal). Also: \"qelhost list\" lists the installed modules, \"qelhost validate\"\n"
            "checks one (each has its --help).\n"
            "\n"
            "Commands are the host's (start_client [words], " +
                    hostWords +
                    ", midi:<text>) or the module's own; these lines are the tool's:\n" + lines,
            qeltool::docsOf(hostRows()),
            "Exit status: 0 all commands returned 0, 1 a command failed, 2 bad arguments,\n"
            "3 the client or the module could not be loaded, 4 start_client failed (is the JACK\n"
            "server running?), 5 a call did not return within --timeout, 6 the module crashed\n"
            "(the signal and the call are named, also for a crash of its own threads during or\n"
            "after a call), 7 the recording, its plot or the MIDI file failed.\n"
            "\n"
            "Output order: each command's result line comes first, then the answers the module\n"
            "gave while it ran; answers between commands are printed as they arrive.\n",
            words};
}

// The usage string and the completion words are empty because the command takes options only;
// parseListOptions() refuses any other word.
qeltool::CommandDoc listCommand() {
    return {"qelhost list",
            "",
            "Lists every libwave_*.so on the module search paths, in the loader's order\n"
            "(/data/data/<package>/lib/, then /system/lib/), with its API level, interface\n"
            "versions, whether the library would allow it and the package it belongs to. When\n"
            "none is found, says which directories it searched.\n",
            qeltool::docsOf(listRows()),
            "Exit status: 0 listed (also none), 2 bad arguments.\n",
            {}};
}

bool parseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
    int i = 0;
    if (!qeltool::readOptions(argc, argv, hostRows(), *options, &i, error)) return false;
    // Returns before the checks, so --help works without the three names. Those fields are then
    // unset, and a caller has to look at help and version first.
    if (options->help || options->version) return true;
    if (options->quiet && options->verbose) {
        *error = "--quiet and --verbose exclude each other";
        return false;
    }
    // `i` is now the first word after the options. For "qelhost --quiet c p l activate" argc is 6
    // and i is 2, which leaves four words: three names and one command.
    if (argc - i < 3) {
        *error = "needs <client-name> <package> <library>";
        return false;
    }
    options->clientName = argv[i++];
    options->package = argv[i++];
    options->library = argv[i++];
    // Each remaining argument is one command, kept as it is, so a command with spaces must be
    // quoted in the shell.
    for (; i < argc; ++i) options->commands.push_back(argv[i]);

    if (!qeltool::checkModuleNames(options->package, options->library, error)) return false;
    if (!options->installFile.empty() && options->root.empty()) {
        *error = "--install needs --root DIR (it writes below that directory only)";
        return false;
    }
    if (!options->jackLibrary.empty() && options->installFile.empty()) {
        *error = "--jack-lib needs --install FILE (it is the JACK library --install links to)";
        return false;
    }
#if !QELHOST_RECORDING
    // An undefined QELHOST_RECORDING counts as 0 in #if, so such a build refuses these options
    // here although the table still lists them. --plot needs no mention: it depends on --record,
    // which fails first.
    if (!options->recordFile.empty() || !options->midiFile.empty()) {
        *error = "--record and --midi-file: this qelhost was built without libsndfile, cairo, "
                 "FFTW and libsmf";
        return false;
    }
#endif
    if (!options->plotFile.empty() && options->recordFile.empty()) {
        *error = "--plot needs --record FILE (it draws the recording)";
        return false;
    }
    if (options->plotEnd > 0 && options->plotFile.empty()) {
        *error = "--plot-range needs --plot FILE";
        return false;
    }
    return qeltool::makeModulePathsAbsolute(options, error);
}

// Expects "list" in argv[1], so argc must be at least 2.
bool parseListOptions(int argc, char** argv, ListOptions* options, std::string* error) {
    int i = 0;
    // getopt_long sees "list" as the program's name.
    if (!qeltool::readOptions(argc - 1, argv + 1, listRows(), *options, &i, error)) return false;
    if (options->help || options->version) return true;
    // `i` counts from argv + 1, hence both shifts by one: for "qelhost list x" argc is 3 and i is
    // 1, so 1 < 2 and the unexpected word is argv[2], "x".
    if (i < argc - 1) {
        *error = std::string("unexpected word \"") + argv[i + 1] + "\"";
        return false;
    }
    // The path function works on ModuleOptions, so the root travels through a temporary one and is
    // copied back once it has succeeded.
    qeltool::ModuleOptions paths;
    paths.root = options->root;
    if (!qeltool::makeModulePathsAbsolute(&paths, error)) return false;
    options->root = paths.root;
    return true;
}

}  // namespace qelhost
