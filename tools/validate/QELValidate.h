#ifndef QEL_TOOLS_VALIDATE_QELVALIDATE_H
#define QEL_TOOLS_VALIDATE_QELVALIDATE_H

// "qelhost validate": loads one wave module through the library and exercises its whole
// contract, one check per child process. The executable must carry the loader path map
// (qel_pathmap) and exports the validator's interposed functions (interpose.list).
#include <OptionTable.h>

#include <string>

class QELValidate {
public:
    // Prints --help[=FORMAT] of a command (qelhost's, which knows every command) and returns the
    // exit status.
    using HelpPrinter = int (*)(const std::string& format, const qeltool::CommandDoc& command);

    // Called by qelhost's main with argv[1] == "validate" (argv[0] is the program). Single-
    // threaded caller; returns the exit status. May re-execute the program to preload the
    // sanitizer runtime a module was built with.
    static int run(int argc, char** argv, HelpPrinter printHelp);
    // The command line it takes, as people read it.
    static qeltool::CommandDoc command();

private:
    QELValidate() = delete;
};

#endif  // QEL_TOOLS_VALIDATE_QELVALIDATE_H
