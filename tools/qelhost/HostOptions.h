#ifndef QELHOST_HOSTOPTIONS_H
#define QELHOST_HOSTOPTIONS_H

#include <ModuleOptions.h>
#include <OptionTable.h>

#include <string>
#include <vector>

namespace qelhost {

// What the command line asked for. Filled by parseHostOptions, read by the session. An empty
// jackLibrary: --install searches for the machine's.
struct HostOptions : qeltool::ModuleOptions {
    bool quiet = false;
    int settleMs = 50;          // quiet time after each command before the next one is sent
    double timeoutSeconds = 0;  // wall-clock limit of each call into the client; 0: none
    std::string recordFile;     // WAV file of the module's JACK output; empty: no recording
    std::string plotFile;       // PNG picture of the recording; empty: none
    double plotStart = 0;       // the part of the recording drawn, in seconds; plotEnd 0: all
    double plotEnd = 0;
    std::string midiFile;  // standard MIDI file played into the module's MIDI inputs; empty: none

    std::string clientName;
    std::string package;
    std::string library;
    std::vector<std::string> commands;  // given on the command line; empty: read standard input
    std::vector<std::string> trailing;  // tool lines from --stream and --request
};

// `qelhost list`: where to look and how to print.
struct ListOptions : qeltool::ToolOptions {
    std::string root;
    bool packages = false;  // only the package names, one a line
};

// A line of the tool's own ("@stream FILE [ID]") at the prompt or among the commands.
struct ToolLine {
    const char* words;  // how it is written
    const char* help;
};
extern const ToolLine kToolLines[];
extern const size_t kToolLineCount;

// False with one line in `error` for a command line that cannot run. Both read argv from the
// first word after the program's name (parseListOptions: after "list") with getopt_long, so
// options may also be written --name=value. Main thread only (getopt_long keeps global state).
bool parseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);
bool parseListOptions(int argc, char** argv, ListOptions* options, std::string* error);

// The commands as people read them: usage texts, the man page, the completion.
qeltool::CommandDoc hostCommand();
qeltool::CommandDoc listCommand();

}  // namespace qelhost

#endif  // QELHOST_HOSTOPTIONS_H
