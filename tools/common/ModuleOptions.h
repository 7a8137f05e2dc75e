#ifndef QEL_TOOLS_COMMON_MODULEOPTIONS_H
#define QEL_TOOLS_COMMON_MODULEOPTIONS_H

#include <string>

#include "OptionTable.h"

namespace qeltool {

// What every command of the tools takes alike.
struct ToolOptions {
    bool json = false;
    bool verbose = false;
    bool help = false;
    std::string helpFormat;  // --help=FORMAT: "man", "markdown" or "bash"; empty: the usage text
    bool version = false;
};

// Where the module lies and which JACK it joins: the options qelhost and its validator take
// alike. Each tool's options derive from this and say what an empty jackLibrary means there.
struct ModuleOptions : ToolOptions {
    std::string root;         // stands in for the device's /system and /data; empty: real paths
    std::string installFile;  // module file to copy below the root first
    std::string jackLibrary;  // the JACK library linked below the root
    std::string server;       // JACK server for clients that name none
};

// The rows of the options above, for the tools' tables (OptionTable.h). The texts that differ
// between the tools are given.
template <auto Field, typename Options>
Option<Options> textOption(const char* name, const char* value, ValueKind kind, const char* help,
                           const char* more) {
    return {{name, '\0', value, help, more, kind, false, 0}, takeText<Field, Options>};
}

template <typename Options>
Option<Options> rootOption(const char* more) {
    return textOption<&ModuleOptions::root, Options>(
            "root", "DIR", ValueKind::kDirectory, "map /system/... and /data/... under DIR", more);
}

template <typename Options>
Option<Options> installOption(const char* help, const char* more) {
    return textOption<&ModuleOptions::installFile, Options>("install", "FILE", ValueKind::kFile,
                                                            help, more);
}

template <typename Options>
Option<Options> jackLibOption(const char* help, const char* more) {
    return textOption<&ModuleOptions::jackLibrary, Options>("jack-lib", "PATH", ValueKind::kFile,
                                                            help, more);
}

template <typename Options>
Option<Options> serverOption(const char* help, const char* more) {
    return textOption<&ModuleOptions::server, Options>("server", "NAME", ValueKind::kWord, help,
                                                       more);
}

template <typename Options>
Option<Options> jsonOption(const char* help, const char* more) {
    return {{"json", '\0', nullptr, help, more, ValueKind::kNone, false, 0},
            takeFlag<&ToolOptions::json, Options>};
}

template <typename Options>
Option<Options> verboseOption(const char* help, const char* more) {
    return {{"verbose", 'v', nullptr, help, more, ValueKind::kNone, false, 0},
            takeFlag<&ToolOptions::verbose, Options>};
}

// --help[=FORMAT]: the usage text, or the man page, the README's table or the bash completion.
bool takeHelpFormat(ToolOptions& options, const char* value, std::string* error);

template <typename Options>
Option<Options> helpOption() {
    return {{"help", 'h', "FORMAT",
             "this text; FORMAT man, markdown or bash: the man page, the "
             "option table or the bash completion",
             nullptr, ValueKind::kWord, true, 0},
            [](Options& o, const char* const* v, std::string* error) {
                return takeHelpFormat(o, v[0], error);
            }};
}

template <typename Options>
Option<Options> versionOption() {
    return {{"version", '\0', nullptr, "the tool's version", nullptr, ValueKind::kNone, false, 0},
            takeFlag<&ToolOptions::version, Options>};
}

// "qelhost 0.1.0 (hosts wave modules up to API level 3)": what --version prints.
std::string versionLine();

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
// places; empty when there is none. The one search for it: every tool and test asks here.
std::string findJackLibrary();

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_MODULEOPTIONS_H
