/*
 * Answers a help request by picking a qeltool page maker and writing its text to standard output.
 * The usage text and the markdown table are made from the one command passed in, the man page and
 * the bash completion from allCommands(). The man page's section on tool lines is built from
 * kToolLines, the table hostCommand() also reads.
 */
#include "HelpPages.h"

#include <QELValidate.h>
#include <stdio.h>

#include "HostOptions.h"

namespace qelhost {

namespace {

// The man page's sections beyond the commands: the tool lines, the files.
std::string extraSections() {
    std::string out =
            ".SH \"TOOL LINES\"\nLines beginning with @ among the commands or at the "
            "prompt are the tool's own:\n";
    for (size_t i = 0; i < kToolLineCount; ++i) {
        // Both texts go into the roff source unescaped, so a backslash in them, or a help text
        // beginning with a dot, would be read as markup.
        out += ".TP\n.B " + std::string(kToolLines[i].words) + "\n" + kToolLines[i].help + "\n";
    }
    out += ".SH EXAMPLES\n"
           "Install a module below a device root and host it on the JACK server myserver:\n"
           ".PP\n.nf\n"
           "qelhost \\-\\-root /tmp/dev \\-\\-install build/libwave_mine.so mine_1 mine "
           "libwave_mine.so \\e\n"
           "    \"start_client server=myserver\" activate status tear_down\n"
           ".fi\n.PP\nList what is installed there, and check the module:\n.PP\n.nf\n"
           "qelhost list \\-\\-root /tmp/dev\n"
           "qelhost validate \\-\\-root /tmp/dev mine libwave_mine.so\n.fi\n";
    out += ".SH FILES\n.TP\n.I ~/.qelhost_history\nthe prompt's history ($QELHOST_HISTORY "
           "elsewhere, empty for none)\n";
    return out;
}

}  // namespace

std::vector<qeltool::CommandDoc> allCommands() {
    return {hostCommand(), listCommand(), QELValidate::command()};
}

int printHelp(const std::string& format, const qeltool::CommandDoc& command) {
    std::string text;
    if (format.empty()) {
        text = qeltool::usageText(command);
    } else if (format == "markdown") {
        text = qeltool::markdownTable(command);
    } else if (format == "man") {
        text = qeltool::manPage(allCommands(), QELHOST_VERSION, extraSections());
    } else {
        // Any format not matched above ends here; printHelp() itself refuses none.
        text = qeltool::bashCompletion(allCommands(), "qelhost validate --list",
                                       "qelhost list --packages");
    }
    fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace qelhost
