#ifndef QELHOST_HOSTOPTIONS_H
#define QELHOST_HOSTOPTIONS_H

#include <ModuleOptions.h>

#include <string>
#include <vector>

namespace qelhost {

// What the command line asked for. Filled by parseHostOptions, read by the session. An empty
// jackLibrary: --install searches for the machine's.
struct HostOptions : qeltool::ModuleOptions {
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    int settleMs = 50;  // quiet time after each command before the next one is sent

    std::string clientName;
    std::string package;
    std::string library;
    std::vector<std::string> commands;  // given on the command line; empty: read standard input
    std::vector<std::string> trailing;  // tool directives from --stream and --request
};

// False with a message in `error` for a command line that cannot run.
bool parseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);

const char* hostUsage();

}  // namespace qelhost

#endif  // QELHOST_HOSTOPTIONS_H
