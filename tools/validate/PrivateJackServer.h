#ifndef QEL_TOOLS_VALIDATE_PRIVATEJACKSERVER_H
#define QEL_TOOLS_VALIDATE_PRIVATEJACKSERVER_H

#include <sys/types.h>

#include <string>

#include "ValidateOptions.h"

namespace qelvalidate {

// The run's own JACK server when --server names none: Debian's jackd2 with the dummy driver,
// without real-time scheduling, under a name of its own. It ends with the run: stop() (also from
// the destructor, and after SIGINT, SIGTERM or SIGHUP once the check under way is killed), and
// the kernel's parent-death signal should the validator be killed outright. Parent's main
// thread, one server at a time.
class PrivateJackServer {
public:
    PrivateJackServer();
    ~PrivateJackServer();
    PrivateJackServer(const PrivateJackServer&) = delete;
    PrivateJackServer& operator=(const PrivateJackServer&) = delete;

    // Starts "jackd --no-realtime -n <name> -t 5000 -d dummy -r <rate> -p <frames>". True once
    // the process runs; whether it answers is for a client to find out. False with the reason.
    bool start(const JackSetting& setting, std::string* error);
    // Whether it still runs; once it ended, `why` gets its exit and its last line.
    bool running(std::string* why);
    // SIGTERM, a few seconds of grace, then SIGKILL; jackd's own output is removed.
    void stop();

    const std::string& name() const { return mName; }
    pid_t pid() const { return mPid; }
    // The command line, for the report.
    static std::string commandLine(const JackSetting& setting);

private:
    std::string lastWords() const;

    pid_t mPid;
    std::string mName;
    std::string mLog;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_PRIVATEJACKSERVER_H
