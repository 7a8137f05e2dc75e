/*
 * Keeps a JACK client of the tool's own connected to the module's ports. open() sets the client up
 * and starts the connecting thread; follow() and the port registration callback only set mPending
 * under mLock and wake that thread, which then calls the subclass's connectTo() without the lock.
 * close() undoes it all in reverse, and open() may be called again later.
 */
#include "JackPeer.h"

#include <string.h>
#include <unistd.h>

namespace qelhost {

namespace {

// "^<name>:" with the name's regular-expression characters escaped, for jack_get_ports.
std::string portPattern(const std::string& client) {
    // For the client "tone (2)" this gives "^tone \(2\):". The colon at the end keeps tone_1 from
    // also matching the ports of tone_10.
    std::string out = "^";
    for (char c : client) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
        out += c;
    }
    return out + ":";
}

}  // namespace

// A failed bind is only remembered here; open() reports it.
JackPeer::JackPeer(void* jackLibrary, const std::string& clientPrefix) : mPrefix(clientPrefix) {
    mBound = mJack.bind(jackLibrary, &mBindError);
}

JackPeer::~JackPeer() {
    close();
}

bool JackPeer::open(const std::string& server, std::string* error) {
    if (mClient != nullptr) return true;
    if (!mBound) {
        *error = mBindError;
        return false;
    }
    // JACK must not launch a server by itself here, and it reads the server name argument only
    // when JackServerName is set.
    int options = JackNoStartServer | (server.empty() ? 0 : JackServerName);
    jack_status_t status;
    // JACK client names clash between servers (their sockets are named after the client alone),
    // so hosts side by side on servers of their own name theirs by process.
    const std::string name = mPrefix + std::to_string(getpid());
    mClient = mJack.clientOpen(name.c_str(), static_cast<jack_options_t>(options), &status,
                               server.c_str());
    if (mClient == nullptr) return true;  // no server yet: tried again after the next command
    // Ports and callbacks have to be in place before activate(), after which process() may run at
    // any time.
    if (!setUp(error) || mJack.setProcessCallback(mClient, processCallback, this) != 0 ||
        mJack.setPortRegistrationCallback(mClient, registrationCallback, this) != 0 ||
        mJack.activate(mClient) != 0) {
        if (error->empty()) *error = "cannot start the JACK client " + name;
        mJack.clientClose(mClient);
        mClient = nullptr;
        return false;
    }
    {
        // An earlier close() leaves mStop true, which would end the new thread at once. mPending
        // is kept, so a follow() made before the client opened is served immediately.
        std::lock_guard<std::mutex> guard(mLock);
        mStop = false;
    }
    mConnector = std::thread(&JackPeer::connectLoop, this);
    return true;
}

void JackPeer::follow(const std::string& moduleClient) {
    std::lock_guard<std::mutex> guard(mLock);
    mModuleClient = moduleClient;
    mPending = true;
    mWake.notify_all();
}

void JackPeer::close() {
    if (mClient == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStop = true;
        mWake.notify_all();
    }
    // Joined before the client is closed, because connectTo() may still be using it, and outside
    // the lock, which the thread needs in order to wake and see mStop.
    if (mConnector.joinable()) mConnector.join();
    mJack.deactivate(mClient);
    mJack.clientClose(mClient);
    mClient = nullptr;
}

std::vector<std::string> JackPeer::modulePorts(const std::string& moduleClient, const char* type,
                                               unsigned long flags) const {
    std::vector<std::string> names;
    if (mClient == nullptr || moduleClient.empty()) return names;
    const char** ports = mJack.getPorts(mClient, portPattern(moduleClient).c_str(), type, flags);
    for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) names.push_back(ports[i]);
    mJack.free(ports);
    return names;
}

int JackPeer::processCallback(jack_nframes_t frames, void* self) {
    return static_cast<JackPeer*>(self)->process(frames);
}

// JACK's notification thread: no JACK calls here, only the connecting thread woken.
void JackPeer::registrationCallback(jack_port_id_t, int registered, void* self) {
    JackPeer* peer = static_cast<JackPeer*>(self);
    if (!registered) return;
    std::lock_guard<std::mutex> guard(peer->mLock);
    peer->mPending = true;
    peer->mWake.notify_all();
}

void JackPeer::connectLoop() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mWake.wait(lock, [this] { return mStop || mPending; });
        if (mStop) return;
        // Cleared before the lock is released, so a port that registers during connectTo() sets it
        // again and causes another pass.
        mPending = false;
        const std::string module = mModuleClient;
        lock.unlock();
        if (!module.empty()) connectTo(module);
        lock.lock();
    }
}

}  // namespace qelhost
