/*
 * Publishes binders as Unix sockets in one directory and connects to them by name. Publishing
 * binds and listens on a socket, then starts an accepting thread that checks each peer's uid,
 * finds it a place in the listener's table and hands the descriptor to a SocketTransport. Looking
 * up a name runs the other end: a non-blocking connect under a deadline, the same uid check, then
 * a transport whose root binder must answer a ping. mLock guards the map of listeners and the
 * allowed uids, and is never held while an accepting thread is joined, since that thread takes it
 * too.
 */
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <ipc/ServiceRegistry.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

namespace android {

namespace {

const char* const kTag = "ServiceRegistry";

// The terminating zero must fit as well: with the 108 bytes Linux gives sun_path, a path of 107
// characters passes and one of 108 is refused rather than cut to another name.
bool fillAddress(const std::string& path, struct sockaddr_un* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Deadlines are measured on this clock because setting the wall clock does not move it.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// `ms` must stay below 1000, as nanosleep refuses a nanosecond field of a full second. A signal
// may end the pause early, which is harmless here: the callers look at the clock again.
void pauseMs(long ms) {
    struct timespec pause = {0, ms * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// Starts a connection to `addr` without waiting: 0 connected, EINPROGRESS or EAGAIN (a Unix
// server whose backlog is full) still pending, else the errno.
int startConnect(int fd, const struct sockaddr_un& addr) {
    // Not waiting depends on the caller having made `fd` with SOCK_NONBLOCK; on a blocking socket
    // this call could sleep on a full backlog.
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
    return errno;
}

}  // namespace

// One published name. publish makes it, and whoever takes it out of mListeners frees it, after
// joining `thread`. The plain `registry` pointer holds because the registry's destructor joins the
// remaining threads first.
struct ServiceRegistry::Listener {
    std::string path;
    int fd;
    sp<IBinder> binder;
    pthread_t thread;
    ServiceRegistry* registry;
    // The connections served, `served` of the `maxConnections` places, and room for what each
    // is doing; made at publish, so that accepting takes no memory. Only the accepting thread
    // touches them.
    std::unique_ptr<wp<SocketTransport>[]> connections;
    // Entry i describes connections[i], but only within one makeRoom call, which fills it afresh
    // before choosing.
    std::unique_ptr<ConnectionPolicy::Activity[]> activities;
    size_t served = 0;
};

ServiceRegistry::ServiceRegistry(const std::string& dir, const TransportLimits& limits)
    : mDir(dir), mLimits(limits) {}

ServiceRegistry::~ServiceRegistry() {
    std::map<std::string, Listener*> listeners;
    {
        // The map is emptied under the lock and the threads are joined outside it: an accepting
        // thread may be waiting for mLock in peerAllowed, and joining it with the lock held would
        // deadlock.
        std::lock_guard<std::mutex> lock(mLock);
        listeners.swap(mListeners);
    }
    for (auto& entry : listeners) {
        Listener* l = entry.second;
        ::shutdown(l->fd, SHUT_RDWR);  // wakes accept
        // The descriptor is closed only after the join; closed earlier, its number could be reused
        // and the thread would accept on an unrelated file.
        pthread_join(l->thread, nullptr);
        unlink(l->path.c_str());
        close(l->fd);
        delete l;
    }
}

void ServiceRegistry::allowUid(uid_t uid) {
    std::lock_guard<std::mutex> lock(mLock);
    mAllowed.insert(uid);
}

// Neither '/' nor a leading '.' gets through, so a name such as "../x" cannot lead out of the
// directory once pathOf has joined the two.
bool ServiceRegistry::isValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string ServiceRegistry::pathOf(const std::string& name) const {
    return mDir + "/" + name;
}

bool ServiceRegistry::checkDirectory() {
    // A directory that exists already is not a failure here; the checks below judge it just as
    // they judge a new one.
    if (mkdir(mDir.c_str(), 0700) != 0 && errno != EEXIST) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot make %s: %s", mDir.c_str(),
                            strerror(errno));  // NOLINT(concurrency-mt-unsafe): per thread in libc
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link in the directory's place is refused. The
    // mask covers group and others: mode 0700 passes, while 0750 leaves 050 and fails.
    if (lstat(mDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "%s is not a directory of this user closed to others", mDir.c_str());
        return false;
    }
    return true;
}

// Used by both ends: the server on an accepted socket, the client on a connected one. Takes mLock,
// which is not recursive, so callers must not hold it.
bool ServiceRegistry::peerAllowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return false;
    }
    if (cred.uid == geteuid()) return true;
    std::lock_guard<std::mutex> lock(mLock);
    if (mAllowed.count(cred.uid) != 0) return true;
    __android_log_print(ANDROID_LOG_WARN, kTag, "peer pid %d of uid %u refused", cred.pid,
                        static_cast<unsigned>(cred.uid));
    return false;
}

status_t ServiceRegistry::publish(const std::string& name, const sp<IBinder>& binder) {
    if (!isValidName(name) || binder == nullptr) return BAD_VALUE;
    if (!checkDirectory()) return PERMISSION_DENIED;
    const std::string path = pathOf(name);
    struct sockaddr_un addr;
    if (!fillAddress(path, &addr)) return BAD_VALUE;
    {
        // An early answer only. The lock is released for the socket work below, so the name is
        // looked up again before the listener goes into the map.
        std::lock_guard<std::mutex> lock(mLock);
        if (mListeners.count(name) != 0) return ALREADY_EXISTS;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EADDRINUSE) {
            const status_t err = -errno;
            close(fd);
            return err;
        }
        // Left by a process that is gone, or served by a live one: somebody listens when the
        // connection is taken or waits in a full backlog. Never waits for it.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int probed = probe >= 0 ? startConnect(probe, addr) : ECONNREFUSED;
        const bool live = probed == 0 || probed == EAGAIN || probed == EINPROGRESS;
        if (probe >= 0) close(probe);
        struct stat st;
        // Only a socket file nobody answers on is replaced; a regular file or directory of that
        // name stays and makes the name count as taken.
        if (live || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            close(fd);
            return ALREADY_EXISTS;
        }
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
            const status_t err = -errno;
            close(fd);
            return err;
        }
    }
    // The mode is narrowed before listen: until then connects are refused, so no peer gets in
    // under the wider mode the umask may have left.
    if (chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        const status_t err = -errno;
        unlink(path.c_str());
        close(fd);
        return err;
    }
    // From here on failure must also undo the socket file and descriptor by hand; the unique_ptr
    // frees only the Listener and its arrays.
    std::unique_ptr<Listener> made(
            new (std::nothrow) Listener{path, fd, binder, pthread_t(), this, nullptr, nullptr, 0});
    if (made != nullptr) {
        made->connections.reset(new (std::nothrow) wp<SocketTransport>[mLimits.maxConnections]);
        made->activities.reset(new (std::nothrow)
                                       ConnectionPolicy::Activity[mLimits.maxConnections]);
    }
    if (made == nullptr || made->connections == nullptr || made->activities == nullptr) {
        unlink(path.c_str());
        close(fd);
        return NO_MEMORY;
    }
    Listener* l = made.release();
    // Held over both the thread's start and the map entry, so unpublish cannot see one without the
    // other. The new thread may already accept, but waits in peerAllowed if it needs the lock.
    std::lock_guard<std::mutex> lock(mLock);
    if (mListeners.count(name) != 0 || pthread_create(&l->thread, nullptr, acceptMain, l) != 0) {
        unlink(path.c_str());
        close(fd);
        delete l;
        return ALREADY_EXISTS;
    }
    mListeners[name] = l;
    return NO_ERROR;
}

status_t ServiceRegistry::unpublish(const std::string& name) {
    Listener* l = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mListeners.find(name);
        if (it == mListeners.end()) return NAME_NOT_FOUND;
        l = it->second;
        // Erasing it under the lock makes this caller its sole owner: a second unpublish of the
        // same name gets NAME_NOT_FOUND instead of joining the thread twice.
        mListeners.erase(it);
    }
    ::shutdown(l->fd, SHUT_RDWR);
    pthread_join(l->thread, nullptr);
    unlink(l->path.c_str());
    close(l->fd);
    // Drops just weak references to the connections, which is why those already made go on.
    delete l;
    return NO_ERROR;
}

void* ServiceRegistry::acceptMain(void* arg) {
    pthread_setname_np(pthread_self(), "binder:accept");
    Listener* l = static_cast<Listener*>(arg);
    l->registry->acceptLoop(l);
    return nullptr;
}

void ServiceRegistry::acceptLoop(Listener* l) {
    for (;;) {
        int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal, or a client that gave up before it was accepted, says nothing about the
            // listening socket.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: try again shortly rather than stop serving.
                struct timespec pause = {0, 10L * 1000 * 1000};
                // The waiting connection stays in the backlog, so without the pause accept4 would
                // fail again at once and this loop would spin.
                nanosleep(&pause, nullptr);
                continue;
            }
            return;  // shut down
        }
        // Comes before makeRoom, so a peer that is not allowed never costs a served connection its
        // place.
        if (!peerAllowed(fd)) {
            close(fd);
            continue;
        }
        if (!makeRoom(l)) {
            close(fd);
            continue;
        }
        // The connection lives on its own threads; only a weak reference is kept here.
        sp<SocketTransport> t = SocketTransport::create(fd, l->binder, mLimits);
        // create owns `fd` even when it fails, so it is not closed here. makeRoom has just left at
        // least one place free, which keeps the index in range.
        if (t != nullptr) l->connections[l->served++] = t;
    }
}

// Sweeps out dead connections first and drops a live one only if the table is still full. Served
// entries stay packed at the front, in no particular order.
bool ServiceRegistry::makeRoom(Listener* l) {
    wp<SocketTransport>* served = l->connections.get();
    for (size_t i = 0; i < l->served;) {
        sp<SocketTransport> t = served[i].promote();
        if (t == nullptr || !t->isAlive()) {
            // The last entry fills the gap and `i` stays put so that it is examined too. With
            // three served and entry 0 dead, entry 2 moves to 0, `served` becomes 2 and slot 0 is
            // looked at again.
            served[i] = served[--l->served];
            served[l->served].clear();
        } else {
            l->activities[i] = t->activity();
            ++i;
        }
    }
    if (l->served < mLimits.maxConnections) return true;
    // Full: a place is kept for a peer that speaks. The one silent, incomplete or idle longest
    // goes; only when every one runs or waits for a call is the new one refused.
    const int chosen = ConnectionPolicy::pickToDrop(l->activities.get(), l->served);
    sp<SocketTransport> dropped = chosen >= 0 ? served[chosen].promote() : nullptr;
    if (dropped == nullptr) {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "connection to %s refused: %zu connections served already",
                            l->path.c_str(), l->served);
        return false;
    }
    const ConnectionPolicy::Activity& a = l->activities[chosen];
    // Tested in the order in which SocketTransport::activity picks sinceNs, so the word matches
    // the time logged with it.
    const char* what = !a.spoke ? "silent" : a.framePending ? "incomplete" : "idle";
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "connection to %s: the one %s longest (%lld ms) dropped for a new one",
                        l->path.c_str(), what,
                        static_cast<long long>((ConnectionPolicy::nowNs() - a.sinceNs) / 1000000));
    dropped->shutdown();
    served[chosen] = served[--l->served];
    served[l->served].clear();
    return true;
}

int ServiceRegistry::connectWithin(const std::string& name, int timeoutMs) {
    if (!isValidName(name)) return -1;
    struct stat st;
    // The same conditions as in checkDirectory, but a lookup never makes the directory.
    if (lstat(mDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        return -1;
    }
    struct sockaddr_un addr;
    if (!fillAddress(pathOf(name), &addr)) return -1;
    // A zero or negative timeout puts the deadline at now; one attempt is still made, and it
    // succeeds if the connect completes at once.
    const int64_t deadline = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        int err = startConnect(fd, addr);
        if (err == EINPROGRESS) {
            const int64_t left = deadline - monotonicMs();
            struct pollfd p = {fd, POLLOUT, 0};
            socklen_t len = sizeof(err);
            // poll reports writable for a failed connect too. SO_ERROR tells them apart,
            // overwriting `err` with 0 when connected.
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 ||
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = ETIMEDOUT;
            }
        }
        if (err == 0) {
            // The transport reads and writes blocking.
            const int fl = fcntl(fd, F_GETFL);
            if (fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0 && peerAllowed(fd)) return fd;
            close(fd);
            return -1;
        }
        // Each attempt starts with a fresh socket, so this one goes whether or not another
        // follows.
        close(fd);
        // A Unix server's full backlog: the kernel does not say when it frees, so look again
        // shortly.
        if (err != EAGAIN || monotonicMs() >= deadline) return -1;
        pauseMs(10);
    }
}

sp<IBinder> ServiceRegistry::getWithin(const std::string& name, int timeoutMs) {
    const int fd = connectWithin(name, timeoutMs);
    if (fd < 0) return nullptr;
    // The null root marks this end as a client that serves no object of its own. As on the
    // accepting side, `fd` now belongs to create.
    sp<SocketTransport> transport = SocketTransport::create(fd, nullptr, mLimits);
    if (transport == nullptr) return nullptr;
    sp<IBinder> root = transport->rootBinder();
    // A server that is full closes the connection at once: only an answer shows that it serves
    // this one (and it is the first frame the server waits for).
    if (root == nullptr || root->pingBinder() != NO_ERROR) return nullptr;
    return root;
}

sp<IBinder> ServiceRegistry::get(const std::string& name) {
    return getWithin(name, kConnectTimeoutMs);
}

// Also covers a name not published yet: the connect then fails at once and the pause sets the pace
// of retries. The first attempt comes before the deadline check, so a timeout of 0 still tries
// once.
sp<IBinder> ServiceRegistry::waitFor(const std::string& name, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        // Each attempt gets only what is left: with 1000 ms asked for and 300 gone, connecting may
        // take 700.
        sp<IBinder> binder = getWithin(name, static_cast<int>(std::max<int64_t>(left, 0)));
        if (binder != nullptr) return binder;
        if (monotonicMs() >= deadline) return nullptr;
        pauseMs(10);
    }
}

}  // namespace android
