#ifndef QELHOST_HELPPAGES_H
#define QELHOST_HELPPAGES_H

#include <OptionTable.h>

#include <string>
#include <vector>

namespace qelhost {

// Every command of the tool (qelhost, qelhost list, qelhost validate), for the pages made of all.
std::vector<qeltool::CommandDoc> allCommands();

// --help[=FORMAT] of `command` on standard output: the usage text (empty format), its option
// table in markdown, or the tool's man page or bash completion (all commands). Returns the exit
// status.
int printHelp(const std::string& format, const qeltool::CommandDoc& command);

}  // namespace qelhost

#endif  // QELHOST_HELPPAGES_H
