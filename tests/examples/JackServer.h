#ifndef QEL_TESTS_JACKSERVER_H
#define QEL_TESTS_JACKSERVER_H

#include <sys/types.h>

#include <string>

namespace qeltest {

// A private jackd with the dummy backend (non-realtime, 48 kHz, 256 frames), started and stopped
// by one test. Names are unique per process and call, since JACK names collide across servers.
class JackServer {
public:
    JackServer();
    ~JackServer();  // stops the server if it still runs

    // Starts "jackd --no-realtime -n <name> -p 64 -d dummy -r 48000 -p 256" and waits (up to
    // 10 s) until a client can join it, waiting for a free place while JACK's limit of servers per
    // machine is reached (and giving back the places of killed servers meanwhile), and trying a
    // server that ends by itself at start-up again. False, with the reason in error(), if it
    // never comes up.
    bool start();
    // SIGTERM, up to 15 s grace, then SIGKILL and removal of what a killed server leaves in
    // /dev/shm and in JACK's registry.
    void stop();

    const std::string& name() const { return mName; }
    const std::string& error() const { return mError; }
    bool running() const { return mPid > 0; }

    // "<prefix><pid>x<n>": a fresh name for a server or client.
    static std::string uniqueName(const std::string& prefix);
    // Where jackd and jack_lsp live on this machine.
    static bool available();
    // Whether a client can join the server `name` now (jack_lsp, up to 5 s).
    static bool answers(const std::string& name);

private:
    enum class Failure { kOther, kFull, kExitedEarly };
    bool startOnce(Failure* failure);
    bool ready();
    void removeLeftovers();

    std::string mName;
    std::string mError;
    std::string mLog;
    pid_t mPid;
};

}  // namespace qeltest

#endif  // QEL_TESTS_JACKSERVER_H
