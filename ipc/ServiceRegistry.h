#ifndef IPC_SERVICEREGISTRY_H
#define IPC_SERVICEREGISTRY_H

#include <binder/IBinder.h>
#include <ipc/SocketTransport.h>
#include <ipc/TransportLimits.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace android {

// Names for binders across the processes of one user, without a daemon: a published name is a
// Unix socket "<dir>/<name>" on which this process accepts connections, and get(name) connects
// to it and yields a proxy for the published object (SocketTransport).
//
// Only this user's processes are trusted: the directory must be this user's own and closed to
// everyone else (it is made with mode 0700 when missing, and refused when it is not), sockets
// are made 0600, and both ends check the other's credentials (SO_PEERCRED), refusing peers of
// another uid unless allowUid() lets them in. Names are plain file names: letters, digits, '.',
// '_' and '-', not beginning with '.'. Each published name serves at most
// `limits.maxConnections` connections at once: when they are all taken, the one silent,
// incomplete or idle longest is dropped for a new one, and only when every one is busy is the
// new one refused. Connecting never waits past its time, even on a server that does not accept.
// Thread-safe.
class ServiceRegistry : public virtual RefBase {
public:
    explicit ServiceRegistry(const std::string& dir,
                             const TransportLimits& limits = TransportLimits());

    const std::string& directory() const { return mDir; }

    // Peers running as `uid` are accepted too, on both ends.
    void allowUid(uid_t uid);

    // Serves `binder` under `name` until unpublish or this registry goes. BAD_VALUE for a bad
    // name or a null binder, ALREADY_EXISTS when a live process serves the name,
    // PERMISSION_DENIED for a directory that is not safe, else -errno.
    status_t publish(const std::string& name, const sp<IBinder>& binder);
    // Stops accepting connections for `name`; connections made stay. NAME_NOT_FOUND if not ours.
    status_t unpublish(const std::string& name);

    // A proxy for the object published under `name`, which has answered a ping; null when
    // nobody serves it (or the server is not trusted, does not take the connection within
    // kConnectTimeoutMs, or refuses it). Each call makes a connection of its own.
    sp<IBinder> get(const std::string& name);
    // As get, retrying until `timeoutMs` have passed; never blocks past them.
    sp<IBinder> waitFor(const std::string& name, int timeoutMs);

    static bool isValidName(const std::string& name);

    // How long get() waits for a server whose backlog is full.
    static constexpr int kConnectTimeoutMs = 1000;

protected:
    ~ServiceRegistry() override;

private:
    struct Listener;

    static void* acceptMain(void* arg);
    void acceptLoop(Listener* listener);
    // The directory exists (made when missing), is ours and closed to others.
    bool checkDirectory();
    bool peerAllowed(int fd);
    // Room in `listener`'s table for one more connection, a served one dropped for it when the
    // table is full (ConnectionPolicy::pickToDrop); false when every one is busy. Accepting
    // thread only.
    bool makeRoom(Listener* listener);
    // A connection to `name` within `timeoutMs`, its peer checked; -1 when none.
    int connectWithin(const std::string& name, int timeoutMs);
    sp<IBinder> getWithin(const std::string& name, int timeoutMs);
    std::string pathOf(const std::string& name) const;

    const std::string mDir;
    const TransportLimits mLimits;

    // Guards everything below.
    std::mutex mLock;
    std::set<uid_t> mAllowed;
    std::map<std::string, Listener*> mListeners;
};

}  // namespace android

#endif  // IPC_SERVICEREGISTRY_H
