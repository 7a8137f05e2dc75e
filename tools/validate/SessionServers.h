#ifndef QEL_TOOLS_VALIDATE_SESSIONSERVERS_H
#define QEL_TOOLS_VALIDATE_SESSIONSERVERS_H

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "CheckResult.h"
#include "CheckRunner.h"
#include "PrivateJackServer.h"
#include "ValidateOptions.h"

namespace qelvalidate {

// The JACK servers the checks run on: the one --server names, or one private server for each
// setting (rate and period size), in a /dev/shm of the run's own where the machine allows it.
// Each check gets a clean server: one that a check crashed, was killed or hung on, or that a
// check stopped, is replaced by a new one (with a fresh /dev/shm) before the next check, so no
// check meets what another left. Parent's main thread.
class SessionServers {
public:
    // `interrupted`: set by the run's signal handlers; waits for a server end there.
    SessionServers(const ValidateOptions& options, CheckRunner& runner,
                   const volatile sig_atomic_t* interrupted);
    ~SessionServers();  // stops the private servers

    // Asks the server of --server, or starts the private ones; `preflight` says which and how
    // they answer. False when the run cannot go on.
    bool prepare(CheckResult* preflight);
    // How many settings the checks that run per setting run at: 1 with --server or without a
    // JACK server at all.
    size_t settings() const { return mSettings.size(); }
    // Readies setting `index` for a check: running and clean (a new server otherwise); sets
    // JACK_DEFAULT_SERVER and the options' server fields for the check's child. False with why.
    bool ready(size_t index, ValidateOptions* options, std::string* why);
    // After a check on setting `index`: a server the check did not leave cleanly, or `stopped`,
    // is replaced; true then.
    bool after(size_t index, const CheckResult& result, bool stopped);
    // Stops the private servers (each after a client's round trip).
    void stop();

    // What the machine allowed for the run's /dev/shm, for the report ("" with --server).
    const std::string& shmNote() const { return mShmNote; }

private:
    bool startPrivate(size_t index, CheckResult* preflight);
    // `roundTrip`: a client's round trip first (not for a server told to stop already).
    void stopOne(size_t index, bool roundTrip = true);

    const ValidateOptions& mOptions;
    CheckRunner& mRunner;
    const volatile sig_atomic_t* mInterrupted;
    bool mJack = false;  // a JACK client library: servers are asked at all
    std::vector<JackSetting> mSettings;
    std::vector<std::unique_ptr<PrivateJackServer>> mServers;  // one per setting; empty: --server
    std::vector<bool> mDirty;
    std::vector<bool> mStopped;  // a check stopped it
    std::string mShmNote;
};

// In a check's child: does the server named by JACK_DEFAULT_SERVER answer? `server` names it in
// the verdict.
void jackPreflight(ResultChannel& out, const std::string& server);

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_SESSIONSERVERS_H
