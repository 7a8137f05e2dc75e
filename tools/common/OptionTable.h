#ifndef QEL_TOOLS_COMMON_OPTIONTABLE_H
#define QEL_TOOLS_COMMON_OPTIONTABLE_H

#include <getopt.h>

#include <string>
#include <vector>

namespace qeltool {

// What an option's value completes to in the shell.
enum class ValueKind { kNone, kFile, kDirectory, kWord, kCheck };

// One option as people read it. Every text about an option (the usage text, the man page, the
// shell completion, the README's tables) is made from these.
struct OptionDoc {
    const char* name;   // the long name, without "--"
    char letter;        // the short form, '\0' for none
    const char* value;  // what it takes ("DIR"), nullptr for nothing
    const char* help;   // the usage text's line
    const char* more;   // what the man page and the README add to it; nullptr for nothing
    ValueKind kind;     // what the value completes to
    bool optional;      // the value is optional: --name[=VALUE]
    int extraWords;     // words after the value that belong to it (--request NAME SIZE)
};

// One command of the tool ("qelhost", "qelhost list", "qelhost validate").
struct CommandDoc {
    std::string name;
    std::string operands;     // what follows the options: "<package> <library>"
    std::string description;  // paragraphs (filled to the usage text's width); lines beginning
                              // with two spaces stay as written
    std::vector<OptionDoc> options;
    std::string footer;  // after the options: the exit status
    // What the shell completes after the named operands (the tool's commands); empty: nothing.
    std::vector<std::string> commandWords;
};

// One row of a tool's option table: the text, and what taking the option does to `Options`.
// `values` holds the value (when the option takes one, else nullptr) and then doc.extraWords more.
// False, with the message in `error`, for a value that cannot be taken.
template <typename Options>
struct Option {
    OptionDoc doc;
    bool (*take)(Options& options, const char* const* values, std::string* error);
};

// The takes of the plain rows: a value into a string field, a switch into a bool (`Field` a member
// of Options or of a base of it).
template <auto Field, typename Options>
bool takeText(Options& options, const char* const* values, std::string*) {
    options.*Field = values[0];
    return true;
}

template <auto Field, typename Options>
bool takeFlag(Options& options, const char* const*, std::string*) {
    options.*Field = true;
    return true;
}

template <typename Options>
std::vector<OptionDoc> docsOf(const std::vector<Option<Options>>& rows) {
    std::vector<OptionDoc> docs;
    for (const Option<Options>& row : rows) docs.push_back(row.doc);
    return docs;
}

// The getopt_long table and short-option string of `docs` (codes: kOptionCodeBase + index).
constexpr int kOptionCodeBase = 0x1000;
std::vector<struct option> longOptions(const std::vector<OptionDoc>& docs, std::string* letters);
// The index of the row that getopt_long's `code` stands for, or -1.
int optionIndex(const std::vector<OptionDoc>& docs, int code);
// The option word getopt_long stopped at, for messages: "--name" without "=value", or "-c".
std::string optionWord(char** argv, int optopt);

// Reads argv (argv[0] is the command's name; the options end at the first operand) into
// `options`. False with one line naming what is wrong in `error`. On success `*operands` is the
// index of the first operand. Main thread only (getopt's state is global).
template <typename Options>
bool readOptions(int argc, char** argv, const std::vector<Option<Options>>& rows, Options& options,
                 int* operands, std::string* error) {
    const std::vector<OptionDoc> docs = docsOf(rows);
    std::string letters;
    const std::vector<struct option> table = longOptions(docs, &letters);
    optind = 0;  // starts getopt afresh, also after an earlier scan
    opterr = 0;
    for (;;) {
        const int code = getopt_long(argc, argv, letters.c_str(), table.data(), nullptr);
        if (code == -1) break;
        if (code == '?') {
            *error = "unknown option " + optionWord(argv, optopt);
            return false;
        }
        if (code == ':') {
            *error = optionWord(argv, optopt) + " needs a value";
            return false;
        }
        const int index = optionIndex(docs, code);
        if (index < 0) {
            *error = "unknown option " + optionWord(argv, optopt);
            return false;
        }
        const OptionDoc& doc = docs[index];
        std::vector<const char*> values = {optarg};
        for (int i = 0; i < doc.extraWords; ++i) {
            if (optind >= argc) {
                *error = std::string("--") + doc.name + " needs " + doc.value;
                return false;
            }
            values.push_back(argv[optind++]);
        }
        if (!rows[index].take(options, values.data(), error)) return false;
    }
    *operands = optind;
    return true;
}

// GNU order for a command whose operands take no options of their own: the options of `args`
// (args[0] is the command's name) moved before its operands, each with its value and extra words,
// so that readOptions sees them wherever they stood. "--" ends the options; a word that is no
// option of `docs` stays where getopt_long will name it.
std::vector<char*> optionsFirst(int argc, char** argv, const std::vector<OptionDoc>& docs);

// The texts made from the docs. `width`: of the usage text's lines.
std::string usageText(const CommandDoc& command, int width = 80);
// One markdown table of the options ("| Option | Effect |"), as the README has them.
std::string markdownTable(const CommandDoc& command);
// A man page for the commands (the first is the tool, the others its subcommands).
std::string manPage(const std::vector<CommandDoc>& commands, const std::string& version,
                    const std::string& extraSections);
// A bash completion script for the tool. `checks`: the command printing one check name at the
// start of each line; `packages`: the command printing the package names (both given the root
// option of the command line, when it has one).
std::string bashCompletion(const std::vector<CommandDoc>& commands, const std::string& checks,
                           const std::string& packages);
// "-v, --verbose" or "--root DIR": how an option is written.
std::string optionLabel(const OptionDoc& doc);

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_OPTIONTABLE_H
