#ifndef QELHOST_JACKPEER_H
#define QELHOST_JACKPEER_H

#include <JackApi.h>
#include <jack/jack.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelhost {

// A JACK client of the tool's own beside the module's: the recorder and the MIDI player. It
// reaches JACK through the library the host opened for the module (its functions looked up in
// `jackLibrary`, a dlopen handle that stays loaded), so both clients share one JACK library.
//
// It joins before the module's client does and connects to the module's ports as they register
// (JACK announces a client's ports when the client activates): a thread of its own, woken by
// JACK's port registration callback and by follow(), calls connectTo(). So the connections exist
// from the module's first periods on.
//
// Threads: open(), follow() and close() on the command thread; process() on JACK's process
// thread; connectTo() on the connecting thread (never at the same time as open or close).
class JackPeer {
public:
    JackPeer(void* jackLibrary, const std::string& clientPrefix);
    virtual ~JackPeer();

    // Opens and activates the client on `server` (empty: the default one) unless it is open.
    // No server is no failure (the module cannot join one either): false, with the reason in
    // `error`, only when the client cannot be set up.
    bool open(const std::string& server, std::string* error);
    // The module's JACK client, whose ports to connect (now, and whenever they register again).
    void follow(const std::string& moduleClient);
    bool isOpen() const { return mClient != nullptr; }

protected:
    const qeltool::JackApi& jack() const { return mJack; }
    jack_client_t* client() const { return mClient; }
    // The module's ports of `type` with `flags` (JackPortIsOutput ...), full names.
    std::vector<std::string> modulePorts(const std::string& moduleClient, const char* type,
                                         unsigned long flags) const;
    // Deactivates and closes the client and stops the connecting thread. Subclasses call it
    // first in their destructor (process() and connectTo() use their members).
    void close();

    // Registers the client's ports; before activation. False with `error` set.
    virtual bool setUp(std::string* error) = 0;
    virtual int process(jack_nframes_t frames) = 0;
    virtual void connectTo(const std::string& moduleClient) = 0;

private:
    static int processCallback(jack_nframes_t frames, void* self);
    static void registrationCallback(jack_port_id_t port, int registered, void* self);
    void connectLoop();

    qeltool::JackApi mJack;
    bool mBound = false;
    std::string mBindError;
    const std::string mPrefix;
    jack_client_t* mClient = nullptr;
    std::thread mConnector;
    std::mutex mLock;  // guards the three below
    std::condition_variable mWake;
    std::string mModuleClient;
    bool mPending = false;
    bool mStop = false;
};

}  // namespace qelhost

#endif  // QELHOST_JACKPEER_H
