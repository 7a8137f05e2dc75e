#ifndef QELHOST_HOSTOPTIONS_H
#define QELHOST_HOSTOPTIONS_H

#include <string>
#include <vector>

namespace qelhost {

// What the command line asked for. Filled by parseHostOptions, read by the session.
struct HostOptions {
    std::string root;         // stands in for the Android file system; empty: real paths
    std::string installFile;  // module library to copy under root before loading
    std::string jackLibrary;  // the machine's JACK library for --install; empty: search
    std::string server;       // JACK server the module's client joins by default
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
