#ifndef QEL_TOOLS_VALIDATE_VALIDATEOPTIONS_H
#define QEL_TOOLS_VALIDATE_VALIDATEOPTIONS_H

#include <ModuleOptions.h>
#include <OptionTable.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qelvalidate {

enum ExitStatus {
    EXIT_ALL_PASSED = 0,
    EXIT_CHECK_FAILED = 1,
    EXIT_USAGE = 2,
    // The run could not be set up: the module not installed below the root, the JACK server
    // named by --server does not answer, or the validator's own server does not start.
    EXIT_SETUP = 3,
};

// One rate and period size the audio and realtime checks run at.
struct JackSetting {
    unsigned rate;
    unsigned frames;
    std::string text() const;  // "48000 Hz, 256 frames"
};

// The settings of a run without --settings.
const std::vector<JackSetting>& defaultSettings();

// One shared memory request of --request.
struct RequestSpec {
    std::string name;
    long size;
};

// What the command line asked for. Filled by parseValidateOptions, read by the whole run. An
// empty jackLibrary leaves the root as it is; with --install it becomes the machine's.
struct ValidateOptions : qeltool::ModuleOptions {
    bool list = false;
    bool seedGiven = false;
    bool expectSound = false;     // silence of the module's output fails the audio check
    bool onlyFailed = false;      // the report shows the failing checks only
    bool inProcess = false;       // the checks run in this process (for a debugger)
    bool strict = false;          // a skipped check fails the run
    bool failFast = false;        // the run stops at the first failing check
    std::string target = "host";  // "android": the device rules of the device check fail
    uint64_t seed = 0;
    int timeoutSeconds = 30;            // per check
    std::vector<std::string> filters;   // --check patterns; empty: every check
    std::vector<std::string> skips;     // --skip patterns: checks left out
    std::vector<RequestSpec> requests;  // --request; empty: the validator's own name and sizes
    std::vector<JackSetting> settings = defaultSettings();  // the private server's, in order
    bool settingsGiven = false;
    std::vector<std::string> commands;  // the module's own commands, sent as they are
    std::string startArgs;              // the words after "start_client"
    std::string package;
    std::string library;

    // Set by the run for each check's child, not by the command line.
    pid_t serverPid = -1;       // the private server's process; -1 with --server
    JackSetting setting{0, 0};  // what the server runs at; 0 when unknown (--server)
};

// False with a message in `error` for a command line that cannot run. argv[0] is the program and
// argv[1] the word "validate". Options take "--name value" and "--name=value" (getopt_long).
bool parseValidateOptions(int argc, char** argv, ValidateOptions* options, std::string* error);

// The command as people read it: the usage text, the man page, the completion.
qeltool::CommandDoc validateCommand();

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_VALIDATEOPTIONS_H
