#ifndef QEL_TOOLS_COMMON_MODULEOPTIONS_H
#define QEL_TOOLS_COMMON_MODULEOPTIONS_H

#include <getopt.h>

#include <string>

namespace qeltool {

// The option word getopt_long stopped at, for messages: "--name" without "=value", or "-c".
std::string optionWord(char** argv, int optopt);

// getopt_long with the tools' messages ("unknown option --x", "--x needs a value"): `table` ends
// with a zero row, `shortOptions` begins with ":" (a missing value is reported, not printed; "+:"
// ends the options at the first operand). `take(code, value)` takes each option, false (with
// `error` set) to stop. Returns false with the message in `error`. Main thread only (getopt's
// state is global).
template <typename Take>
bool readOptions(int argc, char** argv, const char* shortOptions, const struct option* table,
                 std::string* error, Take take) {
    optind = 0;  // starts getopt afresh, also after an earlier scan
    opterr = 0;
    for (;;) {
        const int code = getopt_long(argc, argv, shortOptions, table, nullptr);
        if (code == -1) return true;
        if (code == '?') {
            *error = "unknown option " + optionWord(argv, optopt);
            return false;
        }
        if (code == ':') {
            *error = optionWord(argv, optopt) + " needs a value";
            return false;
        }
        if (!take(code, optarg)) return false;
    }
}

// Where the module lies and which JACK it joins: the options qelhost and its validator take
// alike. Each tool's options derive from this and say what an empty jackLibrary means there.
struct ModuleOptions {
    std::string root;         // stands in for the device's /system and /data; empty: real paths
    std::string installFile;  // module file to copy below the root first
    std::string jackLibrary;  // the JACK library linked below the root
    std::string server;       // JACK server for clients that name none
};

// The same options for getopt_long: the rows below go into the tool's table (their `val` codes
// start at kModuleOptionFirst, above every short option), and setModuleOption takes what
// getopt_long returned for one of them. False for any other code.
constexpr int kModuleOptionFirst = 0x1000;
constexpr int kModuleOptionCount = 4;
extern const struct option kModuleLongOptions[kModuleOptionCount];
bool setModuleOption(int code, const char* value, ModuleOptions* options);

// Paths given relative to the working directory made absolute: the root (which the loader path
// map prefixes to every device path) and the JACK library (which becomes a symbolic link below
// the root, where a relative target would dangle). False, with the message in `error`, when
// `jackLibrary` is given and is not a readable file.
bool makeModulePathsAbsolute(ModuleOptions* options, std::string* error);

// The package and the library become path parts below the root, and init_client splits its
// argument at ':': false with the message in `error` unless both are single plain names and the
// package has no ':'.
bool checkModuleNames(const std::string& package, const std::string& library, std::string* error);

// The machine's JACK client library: the first that exists of the build machine's and the usual
// places; empty when there is none.
std::string findJackLibrary();

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_MODULEOPTIONS_H
