/*
 * Derives from one table of option rows everything that has to agree with it: the input of
 * getopt_long, the usage text, a Markdown table, a man page and a bash completion script. For
 * parsing, optionsFirst() moves the options before the operands, longOptions() builds the table
 * and letter string for getopt_long, and optionIndex() maps the code it returns back to a row. The
 * writers build their text with shared wrapping and escaping helpers. In a list of commands the
 * first entry is the tool itself and the later ones are its subcommands.
 */
#include "OptionTable.h"

#include <algorithm>
#include <sstream>

namespace qeltool {

namespace {

constexpr int kHelpColumn = 22;  // where the usage text's option lines put their help

// Splits at runs of white space, newlines included, and gives no empty words.
std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// `text` filled into lines of `width`, each after `indent` spaces; the first line goes on after
// `first` (which is already `column` characters wide).
std::string wrapped(const std::string& first, size_t column, const std::string& text, size_t indent,
                    size_t width) {
    std::string out = first;
    size_t at = column;
    // True even after `first`, so the first word gets neither a break nor a space before it: a
    // label passed in is already padded to the help column.
    bool lineEmpty = true;
    for (const std::string& word : splitWords(text)) {
        // The 1 is the space before the word. With width 10, "aaaa bbbb cc" stands at 9 after
        // bbbb, and 9 + 1 + 2 exceeds 10, so cc starts a new line. A word wider than the line is
        // kept whole.
        if (!lineEmpty && at + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            at = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++at;
        }
        out += word;
        at += word.size();
        lineEmpty = false;
    }
    return out + "\n";
}

// Paragraphs (lines up to an empty one) filled to `width`; lines that begin with two spaces stay as
// they are (lists, examples).
std::string filled(const std::string& text, size_t width) {
    std::istringstream in(text);
    std::string out;
    std::string paragraph;
    // Does nothing without pending text, so it can run before each line that is kept as it is.
    auto flush = [&] {
        if (!paragraph.empty()) out += wrapped("", 0, paragraph, 0, width);
        paragraph.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.compare(0, 2, "  ") == 0) {
            flush();
            out += line + "\n";
        } else {
            paragraph += (paragraph.empty() ? "" : " ") + line;
        }
    }
    // The last paragraph has no empty line after it that would write it out.
    flush();
    return out;
}

std::string fullHelp(const OptionDoc& doc) {
    std::string text = doc.help;
    if (doc.more != nullptr) text += std::string(" ") + doc.more;
    return text;
}

// An optional value is shown as "[=FORMAT]" because getopt_long takes one only when it is
// attached; a required one is shown as " DIR".
std::string valueWords(const OptionDoc& doc) {
    if (doc.value == nullptr) return "";
    return doc.optional ? std::string("[=") + doc.value + "]" : std::string(" ") + doc.value;
}

// Roff text: backslashes and hyphens escaped, no line read as a request.
std::string roff(const std::string& text) {
    std::string out;
    // Starts true because the text may land at the start of an output line, where a leading dot or
    // quote would be a request. The \& put before it has no width and prevents that.
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

// Paragraphs (separated by empty lines) as roff paragraphs; lines beginning with two spaces stay
// as they are (examples, lists).
std::string roffParagraphs(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    // True between .nf and .fi, where roff keeps line breaks. A request is written only when the
    // state changes, and an empty line closes the block before its .PP.
    bool literal = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (literal) out += ".fi\n";
            literal = false;
            out += ".PP\n";
            continue;
        }
        const bool indented = line.compare(0, 2, "  ") == 0;
        if (indented && !literal) out += ".nf\n";
        if (!indented && literal) out += ".fi\n";
        literal = indented;
        out += roff(line) + "\n";
    }
    if (literal) out += ".fi\n";
    return out;
}

// A bare bar would end the table cell.
std::string markdownCell(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// The second word of "qelhost list": how the subcommand is typed.
std::string subcommandWord(const CommandDoc& command) {
    size_t space = command.name.find(' ');
    return space == std::string::npos ? "" : command.name.substr(space + 1);
}

std::string joined(const std::vector<std::string>& words, const char* between = " ") {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : between) + word;
    return out;
}

}  // namespace

// Overwrites `letters` with the short option string that goes with the returned table. The table
// points at the names in `docs` instead of copying them, so they must outlive it.
std::vector<struct option> longOptions(const std::vector<OptionDoc>& docs, std::string* letters) {
    std::vector<struct option> table;
    // "+": the options end at the first operand; ":": a missing value is reported, not printed.
    *letters = "+:";
    for (size_t i = 0; i < docs.size(); ++i) {
        const OptionDoc& doc = docs[i];
        const int has = doc.value == nullptr ? no_argument
                        : doc.optional       ? optional_argument
                                             : required_argument;
        // getopt_long returns this code for the long form, which optionIndex() turns back into the
        // row; the short form comes back as its letter.
        table.push_back({doc.name, has, nullptr, kOptionCodeBase + static_cast<int>(i)});
        if (doc.letter != '\0') {
            *letters += doc.letter;
            if (has == required_argument) *letters += ':';
            // Two colons: the value counts only in the same word, as in -hman.
            if (has == optional_argument) *letters += "::";
        }
    }
    // getopt_long finds the end of the table by this row.
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// Accepts both codes of a row, so -v and --verbose give the same index; -1 means that no row has
// the code.
int optionIndex(const std::vector<OptionDoc>& docs, int code) {
    for (size_t i = 0; i < docs.size(); ++i) {
        if (code == kOptionCodeBase + static_cast<int>(i) ||
            (docs[i].letter != '\0' && code == docs[i].letter)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Names the option for an error message. An `optopt` from 1 to 255 is a short letter; otherwise
// the word just before optind is used without its value, so --root=x gives --root. Call it before
// getopt_long runs again, since that moves optind.
std::string optionWord(char** argv, int optopt) {
    if (optopt > 0 && optopt < 0x100) return std::string("-") + static_cast<char>(optopt);
    const std::string word = argv[optind - 1];
    return word.substr(0, word.find('='));
}

namespace {

// The row a long option word ("--name" or "--name=value", without the dashes) stands for: an exact
// name, or a prefix of one name only (as getopt_long takes it); null otherwise.
const OptionDoc* longOption(const std::vector<OptionDoc>& docs, const std::string& word) {
    const std::string name = word.substr(0, word.find('='));
    const OptionDoc* found = nullptr;
    for (const OptionDoc& doc : docs) {
        if (name == doc.name) return &doc;
        if (std::string(doc.name).compare(0, name.size(), name) == 0) {
            // With rows verbose and version, "verb" finds verbose, while "ver" fits both and gives
            // null.
            if (found != nullptr) return nullptr;
            found = &doc;
        }
    }
    return found;
}

}  // namespace

// The "+" from longOptions() makes getopt_long stop at the first operand, so the words are
// regrouped here, each group in its own order: "tool a --root d b --json" becomes "tool --root d
// --json -- a b". The result holds argv's own pointers, so those strings must outlive it, and its
// closing null is not part of the argument count.
std::vector<char*> optionsFirst(int argc, char** argv, const std::vector<OptionDoc>& docs) {
    std::vector<char*> options;
    std::vector<char*> operands;
    if (argc > 0) options.push_back(argv[0]);
    int i = 1;
    // Takes the words that belong to the option at argv[i]: its value when separate, its extras.
    auto take = [&](const OptionDoc* doc, bool valueAttached) {
        options.push_back(argv[i++]);
        // Nothing goes along with an unknown or ambiguous long option, or with a cluster that has
        // no letter taking a value.
        if (doc == nullptr) return;
        int words = doc->extraWords;
        // An optional value is never a separate word: in "--help man", man stays an operand.
        if (doc->value != nullptr && !doc->optional && !valueAttached) ++words;
        // The words are taken whatever they look like, even with a leading dash, and fewer are
        // taken when argv ends first.
        for (; words > 0 && i < argc; --words) options.push_back(argv[i++]);
    };
    while (i < argc) {
        const std::string word = argv[i];
        if (word == "--") {
            // The separator itself is dropped here, as one is added below whenever there are
            // operands.
            for (++i; i < argc; ++i) operands.push_back(argv[i]);
            break;
        }
        // A dash alone is an operand too.
        if (word.size() < 2 || word[0] != '-') {
            operands.push_back(argv[i++]);
        } else if (word[1] == '-') {
            take(longOption(docs, word.substr(2)), word.find('=') != std::string::npos);
        } else {
            // A cluster of letters: the first that takes a value ends it.
            const OptionDoc* valued = nullptr;
            bool attached = false;
            for (size_t at = 1; at < word.size() && valued == nullptr; ++at) {
                for (const OptionDoc& doc : docs) {
                    if (doc.letter != word[at] || doc.value == nullptr) continue;
                    valued = &doc;
                    // Text after the letter in the same word is its value; with nothing after it,
                    // the next word is, unless the value is optional.
                    attached = at + 1 < word.size() || doc.optional;
                }
            }
            take(valued, attached);
        }
    }
    // The operands after "--", so that one that begins with a dash stays an operand.
    static char endOfOptions[] = "--";
    // The array is static because the returned list points at it.
    if (!operands.empty()) options.push_back(endOfOptions);
    options.insert(options.end(), operands.begin(), operands.end());
    options.push_back(nullptr);
    return options;
}

// Gives, for example, "-h, --help[=FORMAT]", or "--root DIR" for a row without a letter.
std::string optionLabel(const OptionDoc& doc) {
    std::string label = doc.letter != '\0' ? std::string("-") + doc.letter + ", " : "";
    return label + "--" + doc.name + valueWords(doc);
}

// Shows only the short `help` of each row; the man page and the Markdown table add `more` through
// fullHelp().
std::string usageText(const CommandDoc& command, int width) {
    std::string out = "usage: " + command.name + " [options] " + command.operands + "\n\n" +
                      filled(command.description, width);
    out += "\nOptions (also as --name=value):\n";
    for (const OptionDoc& doc : command.options) {
        std::string label = "  " + optionLabel(doc);
        // At least two spaces must separate label and help. "  --root DIR" has 12 characters and
        // shares its line; "  -h, --help[=FORMAT]" has 21, so it stands alone and its help starts
        // on the next line after 22 spaces.
        if (label.size() + 2 > kHelpColumn) {
            out += label + "\n";
            label.clear();
        }
        label.resize(kHelpColumn, ' ');
        out += wrapped(label, kHelpColumn, doc.help, kHelpColumn, width);
    }
    if (!command.footer.empty()) out += "\n" + filled(command.footer, width);
    return out;
}

std::string markdownTable(const CommandDoc& command) {
    std::string out = "| Option | Effect |\n|---|---|\n";
    for (const OptionDoc& doc : command.options) {
        std::string label = "`--" + std::string(doc.name) + valueWords(doc) + "`";
        if (doc.letter != '\0') label = "`-" + std::string(1, doc.letter) + "`, " + label;
        out += "| " + markdownCell(label) + " | " + markdownCell(fullHelp(doc)) + " |\n";
    }
    return out;
}

// The first command fills the main sections; each later one gets a section under its own name,
// with subsections for its options and exit status. `extraSections` is appended as it is, so it
// must already be roff.
std::string manPage(const std::vector<CommandDoc>& commands, const std::string& version,
                    const std::string& extraSections) {
    if (commands.empty()) return "";
    const CommandDoc& tool = commands.front();
    std::string out = ".TH " + roff(tool.name) + " 1 \"\" \"" + roff(tool.name + " " + version) +
                      "\" \"User Commands\"\n";
    out += ".SH NAME\n" + roff(tool.name) + " \\- host, list and validate wave modules\n";
    out += ".SH SYNOPSIS\n";
    for (const CommandDoc& command : commands) {
        // The .br keeps each command's form on a line of its own.
        out += ".B " + roff(command.name) + "\n" + roff("[options] " + command.operands) +
               "\n.br\n";
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        const CommandDoc& command = commands[i];
        out += i == 0 ? std::string(".SH DESCRIPTION\n") : ".SH \"" + roff(command.name) + "\"\n";
        out += roffParagraphs(command.description);
        out += i == 0 ? std::string(".SH OPTIONS\n") : ".SS Options\n";
        for (const OptionDoc& doc : command.options) {
            // .TP takes the next line as the tag and the text after it as the indented body, so
            // the whole label is built without a newline.
            out += ".TP\n";
            if (doc.letter != '\0') out += "\\fB\\-" + std::string(1, doc.letter) + "\\fR, ";
            out += "\\fB" + roff(std::string("--") + doc.name) + "\\fR";
            if (doc.value != nullptr) {
                out += doc.optional ? "[=\\fI" + roff(doc.value) + "\\fR]"
                                    : " \\fI" + roff(doc.value) + "\\fR";
            }
            std::string help = fullHelp(doc);
            // Backticks are Markdown's code marks and would be printed as characters on the page.
            help.erase(std::remove(help.begin(), help.end(), '`'), help.end());
            out += "\n" + roff(help) + "\n";
        }
        if (!command.footer.empty()) {
            out += i == 0 ? ".SH \"EXIT STATUS\"\n" : ".SS \"Exit status\"\n";
            out += roffParagraphs(command.footer);
        }
    }
    return out + extraSections;
}

// `checks` and `packages` are shell commands that the script runs at completion time with the
// typed --root added; their output supplies the words to offer. The generated function tries
// option values first, then option names, then operands by position.
std::string bashCompletion(const std::vector<CommandDoc>& commands, const std::string& checks,
                           const std::string& packages) {
    if (commands.empty()) return "";
    const std::string tool = commands.front().name;
    const std::string fn = "_" + tool;
    std::vector<std::string> subcommands;
    for (size_t i = 1; i < commands.size(); ++i) subcommands.push_back(subcommandWord(commands[i]));

    std::string out =
            "# bash completion for " + tool + " (written by " + tool + " --help=bash)\n\n";
    // The --root of the command line: the checks and packages are those below it.
    out += fn +
           "_root() {\n"
           "    local i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        if [[ ${COMP_WORDS[i]} == --root ]]; then\n"
           "            if [[ ${COMP_WORDS[i + 1]} == = ]]; then\n"
           "                echo \"--root=${COMP_WORDS[i + 2]}\"\n"
           "            else\n"
           "                echo \"--root=${COMP_WORDS[i + 1]}\"\n"
           "            fi\n"
           "            return\n"
           "        fi\n"
           "    done\n"
           "}\n\n";
    // `command` starts as the tool's name and becomes "tool word" when the first word typed is a
    // subcommand; `first` is then 2, so that the subcommand is not counted as an operand. Without
    // subcommands, __none__ fills the case pattern, which bash does not allow to be empty.
    out += fn +
           "() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
           "    local command=" +
           tool +
           " first=1 valued opts\n"
           "    case ${COMP_WORDS[1]} in\n"
           "        " +
           (subcommands.empty() ? std::string("__none__") : joined(subcommands, "|")) +
           ") command=\"" + tool +
           " ${COMP_WORDS[1]}\"; first=2 ;;\n"
           "    esac\n"
           "    # --name=value comes as three words: the name, \"=\" and the value.\n"
           "    [[ $cur == = ]] && cur=\n"
           "    if [[ $prev == = ]]; then prev=${COMP_WORDS[COMP_CWORD - 2]}; fi\n"
           "    if [[ ${COMP_WORDS[COMP_CWORD - 1]} == = ]] ||\n"
           "       [[ $cur != -* ]]; then\n"
           "        case \"$command $prev\" in\n";
    for (const CommandDoc& command : commands) {
        for (const OptionDoc& doc : command.options) {
            if (doc.value == nullptr || doc.optional) continue;
            std::string reply;
            switch (doc.kind) {
                case ValueKind::kFile:
                    reply = "COMPREPLY=($(compgen -f -- \"$cur\"))";
                    break;
                case ValueKind::kDirectory:
                    reply = "COMPREPLY=($(compgen -d -- \"$cur\"))";
                    break;
                case ValueKind::kCheck:
                    // Only the first word of each output line is offered, and error output is
                    // dropped to keep it off the user's prompt.
                    reply = "COMPREPLY=($(compgen -W \"$(" + checks + " $(" + fn +
                            "_root) 2>/dev/null | cut -d' ' -f1)\" -- \"$cur\"))";
                    break;
                default:
                    // The empty reply and the return after it keep the operand rules further down
                    // from offering words for a value that cannot be listed.
                    reply = "COMPREPLY=()";
                    break;
            }
            out += "            \"" + command.name + " --" + doc.name + "\") " + reply +
                   "; return ;;\n";
        }
    }
    out += "        esac\n"
           "    fi\n"
           "    case $command in\n";
    // `opts` holds what a word with a leading dash can complete to, `valued` the options whose
    // next word is a value.
    for (const CommandDoc& command : commands) {
        std::vector<std::string> all;
        std::vector<std::string> withValue;
        for (const OptionDoc& doc : command.options) {
            all.push_back(std::string("--") + doc.name);
            if (doc.letter != '\0') all.push_back(std::string("-") + doc.letter);
            if (doc.value != nullptr && !doc.optional) {
                withValue.push_back(std::string("--") + doc.name);
            }
        }
        // The spaces around the list let the script search for " --root " as a whole word, so a
        // name that merely begins alike does not match.
        out += "        \"" + command.name + "\") opts=\"" + joined(all) + "\"; valued=\" " +
               joined(withValue) + " \" ;;\n";
    }
    // A word with a leading dash returns before the packages command is run. In "tool --root = d
    // x", the count skips --root, = and d, so only x counts and the next word is at position 1,
    // where packages are offered.
    out += "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    # The operands before this word: options and their values are not counted.\n"
           "    local n=0 i word\n"
           "    for ((i = first; i < COMP_CWORD; i++)); do\n"
           "        word=${COMP_WORDS[i]}\n"
           "        if [[ $word == -* ]]; then\n"
           "            if [[ $valued == *\" $word \"* ]]; then\n"
           "                ((i++))\n"
           "                [[ ${COMP_WORDS[i]} == = ]] && ((i++))\n"
           "            fi\n"
           "            continue\n"
           "        fi\n"
           "        ((n++))\n"
           "    done\n"
           "    local packages=\"$(" +
           packages + " $(" + fn +
           "_root) 2>/dev/null)\"\n"
           "    case \"$command:$n\" in\n"
           "        \"" +
           tool + ":0\") COMPREPLY=($(compgen -W \"" + joined(subcommands) +
           "\" -- \"$cur\")) ;;\n"
           "        \"" +
           tool + ":1\") COMPREPLY=($(compgen -W \"$packages\" -- \"$cur\")) ;;\n";
    // After the tool's named operands (<client-name> <package> <library>): its command words.
    const CommandDoc& first = commands.front();
    if (!first.commandWords.empty()) {
        size_t named = 0;
        // Counts the operands in angle brackets. With three of them, position 2 gets an empty
        // reply and the command words start at position 3; positions 0 and 1 have their cases
        // above.
        for (const std::string& word : splitWords(first.operands)) named += word[0] == '<';
        for (size_t n = 2; n < named; ++n) {
            out += "        \"" + tool + ":" + std::to_string(n) + "\") COMPREPLY=() ;;\n";
        }
        // bash takes the first pattern that matches, so this glob must come after the numbered
        // positions.
        out += "        \"" + tool + ":\"*) COMPREPLY=($(compgen -W \"" +
               joined(first.commandWords) + "\" -- \"$cur\")) ;;\n";
    }
    for (size_t i = 1; i < commands.size(); ++i) {
        // The 9 is the length of "<package>". A subcommand whose operands begin otherwise reaches
        // the catch-all below and is offered nothing.
        if (commands[i].operands.compare(0, 9, "<package>") == 0) {
            out += "        \"" + commands[i].name +
                   ":0\") COMPREPLY=($(compgen -W \"$packages\" -- \"$cur\")) ;;\n";
        }
    }
    out += "        *) COMPREPLY=() ;;\n"
           "    esac\n"
           "}\n\n"
           "complete -F " +
           fn + " " + tool + "\n";
    return out;
}

}  // namespace qeltool
