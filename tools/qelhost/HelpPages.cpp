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
        out += ".TP\n.B " + std::string(kToolLines[i].words) + "\n" + kToolLines[i].help + "\n";
    }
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
        text = qeltool::bashCompletion(allCommands(), "qelhost validate --list",
                                       "qelhost list --packages");
    }
    fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace qelhost
