#define LOG_TAG "binderdriver"

#include "Broker.h"

#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "MessageSocket.h"
#include "RateLimitedLog.h"

namespace android::binderdriver {

namespace {

// Each warning of the broker is of a client's doing (a bad command, a peer that went): every
// ALOGW below goes through this limit, the kernel's default for its rate-limited messages (10
// lines in 5 s).
RateLimitedLog gWarnings(LOG_TAG, 10, std::chrono::seconds(5));
#undef ALOGW
#define ALOGW(...) gWarnings.warn(__VA_ARGS__)

// What one process may have the broker hold: descriptors waiting for it (four messages' worth),
// threads (libbinder's pool is 15 and a few of the process's own).
constexpr size_t kMaxHeldFds = 1024;
constexpr size_t kMaxThreads = 256;
// Opened devices: all processes, one uid's (a quarter, so that a uid that fills its own leaves
// the rest to the others), and one process's (a platform process opens each of the three devices
// once; 32 leaves a test's raw clients room, and no process alone takes its uid's share).
constexpr size_t kMaxProcs = 4096;
constexpr size_t kMaxProcsPerUid = kMaxProcs / 4;
constexpr size_t kMaxOpensPerPid = 32;
// Of the broker's descriptors, what one uid's connections may take, and as much again held for
// its processes: a quarter each, so that one uid, however hostile, leaves half to the others.
constexpr size_t kUidShare = 4;
// Descriptors the broker keeps for itself besides the budget: those that one message brings
// and one reply hands on, the buffer and area memfds it makes, its epoll, listening and spare
// descriptors, its log.
constexpr size_t kReservedFds = 2 * kMaxFdsPerMessage + 64;
// Mappings: each thread's exchange area and each process's buffer is one of the broker's, and
// the kernel allows a process vm.max_map_count of them (most often 65530); past that every new
// thread and buffer of every client would fail. The broker keeps some for itself (its libraries,
// heap and stack, a sanitizer's; natively some 50); of the rest, its clients' areas and buffers
// take half, as a thread may besides have the broker hold a copied write stream large enough
// for the heap to map it on its own. One uid takes a share of that as of the descriptors.
constexpr const char* kMaxMapCountPath = "/proc/sys/vm/max_map_count";
constexpr size_t kDefaultMaxMapCount = 65530;
constexpr size_t kReservedMappings = 4096;
// How long a new connection may stay silent before it says what it is: the interposer sends its
// first request right after it connects, so 5 s is ample on a loaded machine, and a flood of
// connections that send nothing is given back within seconds.
constexpr auto kSilentDeadline = std::chrono::seconds(5);
// How many connections one turn of the loop takes in, so that a stream of newcomers does not
// hold up the connected; and how long accepting pauses when not even the spare descriptor is
// left (new ones wait in the backlog meanwhile, and the loop does not spin on a ready socket).
constexpr int kAcceptsPerTurn = 64;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What the loop takes of one process's write streams (all its threads) in one turn before it
// serves the others: a command each, and a transaction besides its bytes (a unit a page) and its
// objects (a unit each). 1024 cheap commands take some 50 us here, so a flood of them delays
// another pair's round trip by a few such slices, not by whole megabyte streams.
constexpr size_t kTurnWork = 1024;
// References all processes of one uid may have: each costs the broker some 1.1 KB with the node
// it holds, and a process that speaks the protocol itself holds them at no cost of its own, so a
// uid is held to some 72 MB of them; a platform process holds some hundreds (libbinder itself
// warns of a uid's proxies at 2500).
constexpr size_t kMaxRefsPerUid = 1u << 16;
// writeStream(): the stream goes on in a later turn.
constexpr int32_t kUnfinished = 1;
// What one thread may have waiting to be read before the broker takes no more of its commands
// (its write stops short, as the kernel's stops at an unread error): an honest thread reads
// each BR_TRANSACTION_COMPLETE before its next call, so this is far deeper than any pipeline,
// and 256 items of about 100 bytes bound a thread that never reads to some 25 KB.
constexpr size_t kMaxThreadTodo = 256;
// What each one-way buffer costs of the receiver's one-way space besides its bytes: the
// broker's own record of the call (transaction, buffer, queue entries), as the kernel charges
// its struct binder_buffer. A receiver that never reads then holds the broker to about its
// one-way space (half its mapping) however small the calls.
constexpr size_t kAsyncBookkeeping =
        sizeof(BinderTransaction) + sizeof(BinderBuffer) + sizeof(BinderWork) + 128;
// How long the loop looks for more work before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(20);
constexpr auto kSpinCheck = std::chrono::milliseconds(100);

template <typename T>
void put(std::vector<uint8_t>& out, const T& value) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(value));
}

// Copies at most the payload's length into a zeroed value, so a payload shorter than T leaves the
// remaining fields zero and nothing past it is read.
template <typename T>
T payloadAs(const BinderCommandDecoder::Command& command) {
    T value{};
    memcpy(&value, command.payload, std::min(sizeof(value), command.payloadSize));
    return value;
}

// A memfd of `size` bytes made here and sealed so that it never shrinks or grows (no client can
// make the broker's mapping a SIGBUS) and takes no more seals; `readOnly`: once mapped here, no
// one else can write it (nor map it writable). The descriptor, or -1 with errno; `*map` the
// broker's writable mapping of it.
int sealedMemory(const char* name, size_t size, bool readOnly, uint8_t** map) {
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    void* mapped = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0 &&
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0) {
        mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (mapped == MAP_FAILED ||
        fcntl(fd, F_ADD_SEALS, (readOnly ? F_SEAL_FUTURE_WRITE : 0) | F_SEAL_SEAL) != 0) {
        int error = errno;
        if (mapped != MAP_FAILED) munmap(mapped, size);
        close(fd);
        errno = error;
        return -1;
    }
    *map = static_cast<uint8_t*>(mapped);
    return fd;
}

// Receives one request and the descriptors with it: 1, 2 when there is none yet, 0 at the end
// of the stream, -1 on an error or a message that is not a whole request.
int receive(int fd, BrokerRequest* request, std::vector<int>* fds) {
    int flags = 0;
    ssize_t n = MessageSocket::receive(fd, request, sizeof(*request), fds, MSG_DONTWAIT, &flags);
    if (n < 0 && errno == EAGAIN) return 2;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;  // the peer went
    if (n < 0) return -1;
    // The socket keeps message borders, so one read gives one whole request or a wrong size. The
    // two flags mean that data or descriptors were cut off. Descriptors that did arrive are in
    // fds, which the caller's FdQueue closes.
    if (n != sizeof(*request) || (flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return -1;
    return 1;
}

// Whether a broker listens at `address`: it accepts, or its backlog is full. A socket file that
// refuses is a dead broker's.
bool listenerAt(const sockaddr_un& address) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool live = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
                errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return live;
}

// With one allowed processor, spinning would keep the very process the broker waits for from
// running. A failed affinity call counts as one processor.
bool canSpin() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
}

// When the process `pid` started (in clock ticks since boot), 0 when it cannot be had.
uint64_t startTimeOf(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char line[1024];
    ssize_t n = read(fd, line, sizeof(line) - 1);
    close(fd);
    if (n <= 0) return 0;
    line[n] = '\0';
    // The fields after the name (which may hold anything, ')' too): the start time is the 20th.
    const char* at = strrchr(line, ')');
    for (int field = 0; at != nullptr && field < 20; field++) at = strchr(at + 1, ' ');
    return at == nullptr ? 0 : strtoull(at + 1, nullptr, 10);
}

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// The inode number of the pid descriptor `pidfd` (closed here), 0 when there is none.
uint64_t pidFileOf(int pidfd) {
    if (pidfd < 0) return 0;
    struct stat st {};
    uint64_t file = fstat(pidfd, &st) == 0 ? st.st_ino : 0;
    close(pidfd);
    return file;
}

// Whether the process `pid` is still the one of `proc` (see mStartTime): never for one that
// cannot be told.
bool sameProcess(const BinderProc* proc) {
    if (proc->mStartTime == 0 || startTimeOf(proc->mPid) != proc->mStartTime) return false;
    return proc->mPidFile == 0 ||
           pidFileOf(static_cast<int>(syscall(SYS_pidfd_open, proc->mPid, 0))) == proc->mPidFile;
}

uint64_t newToken() {
    uint64_t token = 0;
    while (token == 0) {
        if (getrandom(&token, sizeof(token), 0) != sizeof(token)) {
            token = static_cast<uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count());
        }
    }
    return token;
}

}  // namespace

BinderTransaction::~BinderTransaction() {
    for (int fd : mFds) close(fd);
    if (mHeldFds) *mHeldFds -= mFds.size();
    if (mUidHeldFds) *mUidHeldFds -= mFds.size();
}

bool BinderTransaction::oneWay() const {
    return !mIsReply && (mFlags & TF_ONE_WAY) != 0;
}

Broker::FdQueue::FdQueue(FdQueue&& other) noexcept
    : mFds(std::move(other.mFds)), mNext(other.mNext), mMissing(other.mMissing) {
    other.mFds.clear();
}

// take() passes ownership to its caller by moving mNext on, so closing starts there. With five
// descriptors received and two taken, the last three are closed here.
Broker::FdQueue::~FdQueue() {
    for (size_t i = mNext; i < mFds.size(); i++) close(mFds[i]);
}

int Broker::FdQueue::take() {
    return mNext < mFds.size() ? mFds[mNext++] : -1;
}

Broker::~Broker() {
    while (!mConnections.empty()) drop(mConnections.begin()->first);
    reapDoomed();
    if (mEpollFd >= 0) close(mEpollFd);
    if (mSpareFd >= 0) close(mSpareFd);
    if (mListenFd >= 0) {
        close(mListenFd);
        unlink(mOptions.socketPath.c_str());
    }
}

bool Broker::listen(const Options& options) {
    mOptions = options;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options.socketPath.empty() || options.socketPath.size() >= sizeof(address.sun_path)) {
        ALOGE("socket path \"%s\" is empty or too long", options.socketPath.c_str());
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address.sun_path, options.socketPath.c_str(), options.socketPath.size());
    mListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    mEpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (mListenFd < 0 || mEpollFd < 0) return false;
    // The path stays a live broker's; only a dead one's socket file is replaced.
    struct stat st {};
    if (lstat(options.socketPath.c_str(), &st) == 0) {
        int error = !S_ISSOCK(st.st_mode) ? EEXIST : listenerAt(address) ? EADDRINUSE : 0;
        if (error != 0) {
            ALOGE("%s: %s", options.socketPath.c_str(),
                  error == EEXIST ? "not a socket" : "another broker serves it");
            close(mListenFd);
            mListenFd = -1;
            errno = error;
            return false;
        }
        unlink(options.socketPath.c_str());
    }
    if (bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListenFd, SOMAXCONN) != 0) {
        int error = errno;
        ALOGE("cannot listen on %s: %s", options.socketPath.c_str(), strerror(error));
        close(mListenFd);
        mListenFd = -1;
        errno = error;
        return false;
    }
    rlimit limit{};
    size_t fds = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    mFdBudget = fds > 2 * kReservedFds ? fds - kReservedFds : fds / 2;
    mUidConnections = mFdBudget / kUidShare;
    mUidHeldFds = mFdBudget / kUidShare;
    size_t maps = kDefaultMaxMapCount;
    if (FILE* file = fopen(kMaxMapCountPath, "re")) {
        unsigned long long value = 0;
        if (fscanf(file, "%llu", &value) == 1 && value > 0) maps = value;
        fclose(file);
    }
    mMapBudget = (maps > 2 * kReservedMappings ? maps - kReservedMappings : maps / 2) / 2;
    if (options.mapBudget != 0) mMapBudget = std::min(mMapBudget, options.mapBudget);
    mUidMappings = mMapBudget / kUidShare;
    mSpareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = mListenFd;
    return epoll_ctl(mEpollFd, EPOLL_CTL_ADD, mListenFd, &event) == 0;
}

int Broker::run() {
    auto idleSince = std::chrono::steady_clock::now();
    // Whether the broker has more than one processor, looked at again now and then (not at
    // every wake-up: it is a system call).
    bool spin = canSpin();
    auto spinCheckedAt = idleSince;
    epoll_event events[64];
    for (;;) {
        mTurn++;
        // Right after work, the next request (a reply, the next read) is most often a wake-up
        // away: look without sleeping for a few microseconds before blocking, unless the broker
        // shares its one processor with the processes it waits for.
        int n = 0;
        bool unfinished = !mUnfinished.empty();
        auto now = std::chrono::steady_clock::now();
        if (now - spinCheckedAt > kSpinCheck) {
            spin = canSpin();
            spinCheckedAt = now;
        }
        auto spinUntil = now + (spin && !unfinished ? kSpin : std::chrono::microseconds(0));
        while (n == 0 && std::chrono::steady_clock::now() < spinUntil) {
            n = epoll_wait(mEpollFd, events, 64, 0);
        }
        if (n == 0) {
            n = epoll_wait(mEpollFd, events, 64, unfinished ? 0 : mAcceptPaused ? 10 : 1000);
        }
        if (n < 0 && errno != EINTR) {
            ALOGE("epoll_wait: %s", strerror(errno));
            return 1;
        }
        for (int i = 0; i < n; i++) {
            if (events[i].data.fd == mListenFd) {
                acceptConnection();
            } else {
                onEvent(events[i].data.fd, events[i].events);
            }
            reapDoomed();
            for (uint64_t token : mReadyDirty) {
                auto proc = mProcs.find(token);
                if (proc != mProcs.end()) settleReady(proc->second.get(), nullptr);
            }
            mReadyDirty.clear();
        }
        continueWrites();
        closeSilent();
        if (mAcceptPaused && std::chrono::steady_clock::now() >= mAcceptResume) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = mListenFd;
            mAcceptPaused = epoll_ctl(mEpollFd, EPOLL_CTL_ADD, mListenFd, &event) != 0;
        }
        if (!mOptions.exitWhenIdle || !mConnections.empty()) {
            idleSince = std::chrono::steady_clock::now();
            continue;
        }
        if (mHadClient) return 0;
        if (std::chrono::steady_clock::now() - idleSince >
            std::chrono::seconds(mOptions.idleSeconds)) {
            return 0;
        }
    }
}

void Broker::acceptConnection() {
    for (int i = 0; i < kAcceptsPerTurn; i++) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            if ((errno == EMFILE || errno == ENFILE) && refuseOneConnection()) continue;
            if (errno == EAGAIN) return;  // none was waiting
            ALOGW("accept: %s; accepting pauses", strerror(errno));
            pauseAccepting();
            return;
        }
        ucred cred{};
        socklen_t length = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            close(fd);
            continue;
        }
        UidUsage& usage = mUsage[cred.uid];
        if (usage.mConnections >= mUidConnections || mConnections.size() + mLaneFds >= mFdBudget) {
            ALOGW("pid %d: uid %u has %zu connections (at most %zu), the broker %zu: refused one",
                  cred.pid, cred.uid, usage.mConnections, mUidConnections, mConnections.size());
            close(fd);
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            continue;
        }
        Connection& conn = mConnections[fd];
        conn = Connection();
        conn.mUid = cred.uid;
        conn.mPid = cred.pid;
        conn.mSerial = ++mNextSerial;
        usage.mConnections++;
        mSilent.push_back({std::chrono::steady_clock::now() + kSilentDeadline, fd, conn.mSerial});
    }
}

// Out of descriptors (accept fails so before it looks at the backlog): the spare one lets the
// next newcomer in to be closed at once. False when it cannot (or none waits): then the caller
// stops accepting for now.
bool Broker::refuseOneConnection() {
    if (mSpareFd < 0) return false;
    close(mSpareFd);
    int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    int error = errno;
    if (fd >= 0) close(fd);
    mSpareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ALOGW("out of descriptors: refused a connection");
    errno = fd >= 0 ? EMFILE : error;
    return fd >= 0 && mSpareFd >= 0;
}

void Broker::pauseAccepting() {
    if (mAcceptPaused) return;
    mAcceptPaused = epoll_ctl(mEpollFd, EPOLL_CTL_DEL, mListenFd, nullptr) == 0;
    mAcceptResume = std::chrono::steady_clock::now() + kAcceptPause;
    if (mSpareFd < 0) mSpareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Broker::closeSilent() {
    auto now = std::chrono::steady_clock::now();
    while (!mSilent.empty() && mSilent.front().mDeadline <= now) {
        Silent silent = mSilent.front();
        mSilent.pop_front();
        auto it = mConnections.find(silent.mFd);
        if (it == mConnections.end() || it->second.mSerial != silent.mSerial ||
            it->second.mKind != ConnKind::kPending) {
            continue;
        }
        ALOGW("pid %d: connection silent for %lld s; closed", it->second.mPid,
              static_cast<long long>(kSilentDeadline.count()));
        drop(silent.mFd);
    }
    reapDoomed();
}

void Broker::forgetConnection(int fd) {
    auto it = mConnections.find(fd);
    if (it == mConnections.end()) return;
    UidUsage& usage = mUsage[it->second.mUid];
    if (usage.mConnections > 0) usage.mConnections--;
    mConnections.erase(it);
}

void Broker::onEvent(int fd, uint32_t events) {
    auto it = mConnections.find(fd);
    if (it == mConnections.end()) return;
    // EPOLLIN is off while a read is parked (see setReading), so such a socket reports just
    // hang-ups and errors. When EPOLLIN is set, the message is read first even if the peer has
    // already hung up.
    if ((events & EPOLLIN) == 0) {  // a parked reader's peer went
        drop(fd);
        return;
    }
    BrokerRequest request;
    FdQueue fds;
    int status = receive(fd, &request, &fds.mFds);
    if (status == 2) return;
    if (status <= 0) {
        if (status < 0) ALOGW("malformed message on connection %d; dropped", fd);
        drop(fd);
        return;
    }
    dispatch(fd, it->second, request, fds);
}

void Broker::dispatch(int fd, Connection& conn, BrokerRequest& request, FdQueue& fds) {
    switch (conn.mKind) {
        case ConnKind::kPending:
            if (request.kind == kOpenProcess) {
                openProcess(fd, conn, request, fds);
            } else if (request.kind == kOpenThread) {
                openThread(fd, conn, request);
            } else {
                drop(fd);
            }
            return;
        case ConnKind::kProc:
            control(conn.mProc, request, fds);
            return;
        case ConnKind::kThread: {
            BinderThread* thread = conn.mThread;
            thread->mKickSent = false;
            // Whatever comes ends a poll first.
            if (thread->mPolling) answerPoll(thread, false);
            if (request.kind == kPoll) {
                BinderProc* proc = thread->mProc;
                if (thread->hasWork(!proc->mTodo.empty())) {
                    thread->mPolling = true;
                    answerPoll(thread, true);
                } else {
                    thread->mPolling = true;
                }
            } else if (request.kind == kPollCancel) {
                sendReply(fd, BrokerReply());
            } else if (request.kind == kWriteRead) {
                // Its answer is on its way: no kick for what this request queues for it.
                mCurrent = thread;
                writeRead(thread, request, fds);
                mCurrent = nullptr;
            } else if (request.kind == kFixFds) {
                fixFds(thread, request);
            } else if (request.kind == kWatch) {
                thread->mWatching = true;
                BrokerReply reply;
                settleReady(thread->mProc, &reply);
                sendReply(fd, reply);
            } else {
                BrokerReply reply;
                reply.status = -EINVAL;
                sendReply(fd, reply);
            }
            return;
        }
    }
}

void Broker::openProcess(int fd, Connection& conn, const BrokerRequest& request, FdQueue& fds) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    std::string device(request.device, strnlen(request.device, sizeof(request.device)));
    bool known = std::any_of(std::begin(kDevices), std::end(kDevices),
                             [&](const char* name) { return device == name; });
    if (!known || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        drop(fd);
        return;
    }
    UidUsage& usage = mUsage[cred.uid];
    size_t& opens = mOpensByPid[cred.pid];
    if (mProcs.size() >= kMaxProcs || usage.mProcs >= kMaxProcsPerUid || opens >= kMaxOpensPerPid) {
        ALOGW("pid %d: device open refused (%zu of the process's, %zu of uid %u's, %zu in all)",
              cred.pid, opens, usage.mProcs, cred.uid, mProcs.size());
        if (opens == 0) mOpensByPid.erase(cred.pid);
        drop(fd);
        return;
    }
    usage.mProcs++;
    opens++;
    auto& context = mContexts[device];
    if (!context) {
        context = std::make_unique<BinderContext>();
        context->mName = device;
    }
    auto proc = std::make_unique<BinderProc>();
    proc->mFd = fd;
    proc->mPid = cred.pid;
    proc->mStartTime = startTimeOf(cred.pid);
    int pidfd = -1;
    socklen_t pidfdLength = sizeof(pidfd);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) == 0) {
        proc->mPidFile = pidFileOf(pidfd);
    }
    proc->mEuid = cred.uid;
    proc->mUidHeldFds = usage.mHeldFds;
    proc->mUidRefs = usage.mRefs;
    proc->mContext = context.get();
    proc->mReadyFd = fds.take();
    do {
        proc->mToken = newToken();
    } while (mProcs.count(proc->mToken) != 0);
    conn.mKind = ConnKind::kProc;
    conn.mProc = proc.get();
    BrokerReply reply;
    reply.token = proc->mToken;
    mProcs[proc->mToken] = std::move(proc);
    mHadClient = true;
    sendReply(fd, reply);
}

void Broker::openThread(int fd, Connection& conn, const BrokerRequest& request) {
    auto it = mProcs.find(request.token);
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (it == mProcs.end() || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        cred.pid != it->second->mPid || it->second->mThreads.size() >= kMaxThreads) {
        drop(fd);
        return;
    }
    BinderProc* proc = it->second.get();
    auto thread = std::make_unique<BinderThread>();
    int area = -1;
    if (!mayMap(proc->mEuid, proc->mPid, "a thread's exchange area")) {
        errno = ENOMEM;
    } else if ((area = sealedMemory("binder-thread", kAreaSize, false, &thread->mArea)) < 0) {
        unmapped(proc->mEuid);
        ALOGW("pid %d: no exchange area for a thread: %s", proc->mPid, strerror(errno));
    }
    if (area < 0) {
        BrokerReply reply;
        reply.status = -ENOMEM;
        sendReply(fd, reply);
        drop(fd);
        return;
    }
    const uint32_t noop = BR_NOOP;
    memcpy(thread->mArea + kAreaNoopOffset, &noop, sizeof(noop));
    thread->mFd = fd;
    thread->mProc = proc;
    thread->mTid = request.tid;
    conn.mKind = ConnKind::kThread;
    conn.mProc = proc;
    conn.mThread = thread.get();
    proc->mThreads[fd] = std::move(thread);
    sendReply(fd, BrokerReply(), {area});
    close(area);
}

void Broker::control(BinderProc* proc, const BrokerRequest& request, FdQueue& fds) {
    BrokerReply reply;
    int memfd = -1;  // kMap: the buffer, handed to the process
    switch (request.kind) {
        case kSetMaxThreads:
            proc->mMaxThreads = static_cast<uint32_t>(std::min<uint64_t>(request.value, 1024));
            break;
        case kSetContextMgr: {
            BinderContext* context = proc->mContext;
            if (context->mManager && context->mManager->mOwner != nullptr) {
                reply.status = -EBUSY;
                break;
            }
            if (context->mManagerClaimed && context->mManagerUid != proc->mEuid) {
                ALOGW("pid %d: uid %u may not become %s's context manager (uid %u's)", proc->mPid,
                      proc->mEuid, context->mName.c_str(), context->mManagerUid);
                reply.status = -EPERM;
                break;
            }
            auto node = std::make_shared<BinderNode>();
            node->mOwner = proc;
            node->mPinned = true;
            node->mHasStrong = node->mHasWeak = true;
            if (proc->mNodes.count(0) != 0) {
                reply.status = -EBUSY;
                break;
            }
            proc->mNodes[0] = node;
            context->mManager = node;
            context->mManagerClaimed = true;
            context->mManagerUid = proc->mEuid;
            break;
        }
        case kMap: {
            // The buffer is memory of the broker's own, which the process may only read: what
            // the broker wrote and checked there stays as it was.
            size_t size = std::min<uint64_t>(request.value, kMaxMapSize) & ~size_t{7};
            uint8_t* map = nullptr;
            if (proc->mMap != nullptr) {
                reply.status = -EBUSY;
            } else if (!fds.mFds.empty() || size < 8 || request.address == 0) {
                reply.status = -EINVAL;
            } else if (!mayMap(proc->mEuid, proc->mPid, "a buffer")) {
                reply.status = -ENOMEM;
            } else if ((memfd = sealedMemory("binder", size, true, &map)) < 0) {
                unmapped(proc->mEuid);
                ALOGW("pid %d: no buffer of %zu bytes: %s", proc->mPid, size, strerror(errno));
                reply.status = -ENOMEM;
            } else {
                proc->mMap = map;
                proc->mMapSize = size;
                proc->mClientAddress = request.address;
                proc->mAllocator.reset(size);
                proc->mAsyncFree = size / 2;
            }
            break;
        }
        case kUnmap:
            // Buffers already handed out stay in the broker's view; nothing new goes there.
            proc->mClientAddress = 0;
            break;
        case kFlush:
            for (auto& [threadFd, thread] : proc->mThreads) {
                thread->mNeedReturn = true;
                if (thread->mReading && tryRead(thread.get())) setReading(threadFd, false);
                if (thread->mPolling) answerPoll(thread.get(), true);
                if (!thread->mReading) kick(thread.get());
            }
            break;
        default:
            reply.status = -EINVAL;
            break;
    }
    if (memfd >= 0) {
        sendReply(proc->mFd, reply, {memfd});
        close(memfd);
    } else {
        sendReply(proc->mFd, reply);
    }
}

void Broker::writeRead(BinderThread* thread, const BrokerRequest& request, FdQueue& fds) {
    laneRequest(thread, request);
    thread->mRequest = request;
    thread->mWriteConsumed = request.bwr.write_consumed;
    thread->mFixups.clear();
    fds.mMissing = (request.flags & kFdsMissing) != 0;
    const binder_write_read& bwr = request.bwr;
    int32_t status = 0;
    size_t size = bwr.write_size - bwr.write_consumed;
    // A read of nothing leaves its counts as they are, whatever they say (the kernel looks at
    // neither).
    if (bwr.write_consumed > bwr.write_size ||
        (bwr.read_size > 0 && bwr.read_consumed > bwr.read_size) || size > kMaxWriteSize) {
        status = -EINVAL;
    } else if (size > 0) {
        UnfinishedWrite write;
        write.mSize = size;
        status = writeStream(thread, write, fds);
        if (status == kUnfinished) {
            // Nothing more is read from the thread until its request is done.
            write.mFds.mFds = std::move(fds.mFds);
            write.mFds.mNext = fds.mNext;
            write.mFds.mMissing = fds.mMissing;
            fds.mFds.clear();
            mUnfinished.emplace(thread, std::move(write));
            mUnfinishedOrder.push_back(thread);
            setReading(thread->mFd, true);
            return;
        }
    }
    finishWriteRead(thread, status, false);
}

void Broker::finishWriteRead(BinderThread* thread, int32_t status, bool parked) {
    binder_write_read& bwr = thread->mRequest.bwr;
    if (status < 0 || bwr.read_size == 0) {
        BrokerReply reply;
        reply.status = status;
        reply.writeConsumed = thread->mWriteConsumed;
        reply.readConsumed = bwr.read_consumed;
        reply.schedRestore = std::exchange(thread->mSchedRestores, 0);
        reply.idleStack = thread->mStack == nullptr;
        if (thread->mLaneAnswered != 0)
            reply.laneReplySeq = std::exchange(thread->mLaneAnswered, 0);
        thread->mNeedReturn = false;
        settleReady(thread->mProc, &reply);
        std::vector<int> fds;
        attachLane(thread, reply, fds);
        sendReply(thread->mFd, reply, fds);
        for (int fd : fds) close(fd);
        if (parked) setReading(thread->mFd, false);
        kickIfPending(thread);
        return;
    }
    // A read gives at most what the area takes.
    if (bwr.read_size - bwr.read_consumed > kAreaReadSize) {
        bwr.read_size = bwr.read_consumed + kAreaReadSize;
    }
    if (!tryRead(thread)) {
        thread->mReading = true;
        if (!parked) setReading(thread->mFd, true);
    } else if (parked) {
        setReading(thread->mFd, false);
    }
}

void Broker::continueWrites() {
    for (size_t i = mUnfinishedOrder.size(); i > 0 && !mUnfinishedOrder.empty(); i--) {
        BinderThread* thread = mUnfinishedOrder.front();
        mUnfinishedOrder.pop_front();
        auto it = mUnfinished.find(thread);
        if (it == mUnfinished.end()) continue;  // the thread went
        int32_t status = writeStream(thread, it->second, it->second.mFds);
        if (status == kUnfinished) {
            mUnfinishedOrder.push_back(thread);
        } else {
            mUnfinished.erase(it);
            finishWriteRead(thread, status, true);
        }
        reapDoomed();
    }
}

int32_t Broker::writeStream(BinderThread* thread, UnfinishedWrite& write, FdQueue& fds) {
    const binder_write_read& bwr = thread->mRequest.bwr;
    const std::vector<uint8_t>& stream = write.mStream;
    BinderProc* proc = thread->mProc;
    if (proc->mTurn != mTurn) {
        proc->mTurn = mTurn;
        proc->mTurnWork = 0;
    }
    if (stream.size() != write.mSize) {
        // Copied once, when its turn comes (a unit a page): the process may change its area
        // while the broker works.
        if (proc->mTurnWork >= kTurnWork) return kUnfinished;
        write.mStream.assign(thread->mArea + kAreaSendOffset,
                             thread->mArea + kAreaSendOffset + write.mSize);
        thread->mSendCursor = kAreaSendOffset + alignSent(write.mSize);
        proc->mTurnWork += write.mSize / 4096;
    }
    for (;;) {
        // An unread error or a full queue: the rest waits until the thread has read.
        if (thread->mReturnErrors > 0 || thread->mTodo.size() >= kMaxThreadTodo) return 0;
        if (proc->mTurnWork >= kTurnWork) return kUnfinished;
        BinderCommandDecoder::Command cmd;
        auto result = BinderCommandDecoder::next(stream.data(), stream.size(), &write.mPos, &cmd);
        if (result == BinderCommandDecoder::Result::kEnd) return 0;
        if (result != BinderCommandDecoder::Result::kOk) {
            ALOGW("pid %d: %s command in its write stream", thread->mProc->mPid,
                  result == BinderCommandDecoder::Result::kUnknown ? "unknown" : "truncated");
            return -EINVAL;
        }
        proc->mTurnWork++;
        if (BinderCommandDecoder::isTransaction(cmd.code)) {
            uint64_t extra = 0;
            binder_transaction_data tr = BinderCommandDecoder::transactionOf(cmd, &extra);
            proc->mTurnWork += tr.data_size / 4096 + tr.offsets_size / sizeof(binder_size_t);
        }
        int32_t status = command(thread, cmd, fds);
        if (status < 0) return status;
        thread->mWriteConsumed = bwr.write_consumed + write.mPos;
    }
}

int32_t Broker::command(BinderThread* thread, const BinderCommandDecoder::Command& cmd,
                        FdQueue& fds) {
    BinderProc* proc = thread->mProc;
    switch (cmd.code) {
        case BC_INCREFS:
        case BC_ACQUIRE:
        case BC_RELEASE:
        case BC_DECREFS:
            refCommand(proc, cmd.code, payloadAs<uint32_t>(cmd));
            return 0;
        case BC_INCREFS_DONE:
        case BC_ACQUIRE_DONE:
            nodeDone(proc, cmd.code, payloadAs<binder_ptr_cookie>(cmd));
            return 0;
        case BC_FREE_BUFFER:
            freeBuffer(proc, payloadAs<binder_uintptr_t>(cmd));
            return 0;
        case BC_TRANSACTION:
        case BC_REPLY:
        case BC_TRANSACTION_SG:
        case BC_REPLY_SG: {
            uint64_t extra = 0;
            binder_transaction_data tr = BinderCommandDecoder::transactionOf(cmd, &extra);
            // Its bytes follow those of the stream's transactions before it, in the area.
            const uint8_t* sent = nullptr;
            uint64_t span = sentSpan(tr.data_size, tr.offsets_size);
            uint64_t at = thread->mSendCursor;
            if (span <= kAreaSize && at <= kAreaSize - span) {
                uint64_t copied = 1;
                memcpy(&copied, thread->mArea + at, sizeof(copied));
                if (copied == 0) sent = thread->mArea + at + sizeof(copied);
                thread->mSendCursor = at + span;
            } else {
                thread->mSendCursor = kAreaSize;
            }
            transact(thread, tr, sent, extra, BinderCommandDecoder::isReply(cmd.code), fds);
            return 0;
        }
        case BC_REGISTER_LOOPER:
            if ((thread->mLooper & BinderThread::kEntered) != 0 || proc->mRequestedThreads == 0) {
                ALOGW("pid %d: BC_REGISTER_LOOPER not asked for", proc->mPid);
            } else {
                proc->mRequestedThreads--;
                proc->mStartedThreads++;
                thread->mSpawned = true;
            }
            thread->mLooper |= BinderThread::kRegistered;
            return 0;
        case BC_ENTER_LOOPER:
            thread->mLooper |= BinderThread::kEntered;
            return 0;
        case BC_EXIT_LOOPER:
            thread->mLooper |= BinderThread::kExited;
            return 0;
        case BC_REQUEST_DEATH_NOTIFICATION:
            requestDeath(thread, payloadAs<binder_handle_cookie>(cmd));
            return 0;
        case BC_CLEAR_DEATH_NOTIFICATION:
            clearDeath(thread, payloadAs<binder_handle_cookie>(cmd));
            return 0;
        case BC_DEAD_BINDER_DONE:
            deadBinderDone(thread, payloadAs<binder_uintptr_t>(cmd));
            return 0;
        default:
            return -EINVAL;
    }
}

BinderRef* Broker::lookupRef(BinderProc* proc, uint32_t desc) {
    auto it = proc->mRefs.find(desc);
    return it == proc->mRefs.end() ? nullptr : it->second.get();
}

BinderRef* Broker::refFor(BinderProc* proc, const std::shared_ptr<BinderNode>& node) {
    auto it = proc->mRefsByNode.find(node.get());
    if (it != proc->mRefsByNode.end()) return it->second;
    if (*proc->mUidRefs >= kMaxRefsPerUid) {
        ALOGW("pid %d: uid %u has %zu references, the most it may: refused another", proc->mPid,
              proc->mEuid, *proc->mUidRefs);
        return nullptr;
    }
    uint32_t desc = 0;
    if (node != proc->mContext->mManager) {
        if (!proc->mFreeDescs.empty()) {
            desc = *proc->mFreeDescs.begin();
            proc->mFreeDescs.erase(proc->mFreeDescs.begin());
        } else {
            desc = proc->mNextDesc++;
        }
    } else if (proc->mRefs.count(0) != 0) {
        return nullptr;
    }
    auto ref = std::make_unique<BinderRef>();
    ref->mProc = proc;
    ref->mDesc = desc;
    ref->mNode = node;
    BinderRef* raw = ref.get();
    proc->mRefs[desc] = std::move(ref);
    proc->mRefsByNode[node.get()] = raw;
    node->mRefs.insert(raw);
    ++*proc->mUidRefs;
    return raw;
}

void Broker::incRef(BinderRef* ref, bool strong, BinderThread* queueTo) {
    if (strong) {
        // mRefsHoldingStrong counts references that have a strong count, not the counts
        // themselves, so it moves on 0 to 1 here and on 1 to 0 in decRef.
        if (ref->mStrong++ == 0) ref->mNode->mRefsHoldingStrong++;
    } else {
        ref->mWeak++;
    }
    updateNode(ref->mNode, queueTo);
}

bool Broker::decRef(BinderRef* ref, bool strong) {
    uint32_t& count = strong ? ref->mStrong : ref->mWeak;
    if (count == 0) return false;
    std::shared_ptr<BinderNode> node = ref->mNode;
    if (--count == 0 && strong) {
        node->mRefsHoldingStrong--;
        revokeLanes(ref->mProc, ref->mDesc);
    }
    if (ref->mStrong == 0 && ref->mWeak == 0) removeRef(ref);
    updateNode(node, nullptr);
    return true;
}

void Broker::removeRef(BinderRef* ref) {
    BinderProc* proc = ref->mProc;
    std::shared_ptr<BinderNode> node = ref->mNode;
    if (ref->mStrong > 0) node->mRefsHoldingStrong--;
    node->mRefs.erase(ref);
    proc->mRefsByNode.erase(node.get());
    uint32_t desc = ref->mDesc;
    proc->mRefs.erase(desc);  // destroys ref
    if (desc != 0) proc->mFreeDescs.insert(desc);
    --*proc->mUidRefs;
}

void Broker::refCommand(BinderProc* proc, uint32_t code, uint32_t desc) {
    BinderRef* ref = lookupRef(proc, desc);
    bool increment = code == BC_INCREFS || code == BC_ACQUIRE;
    bool strong = code == BC_ACQUIRE || code == BC_RELEASE;
    // Handle 0 needs no earlier transaction: the first BC_INCREFS or BC_ACQUIRE on it makes the
    // reference to the manager. The manager's own process gets none this way.
    if (ref == nullptr && desc == 0 && increment && proc->mContext->mManager &&
        proc->mContext->mManager->mOwner != proc) {
        ref = refFor(proc, proc->mContext->mManager);
    }
    if (ref == nullptr) {
        ALOGW("pid %d: reference count change of handle %u, which it does not have", proc->mPid,
              desc);
        return;
    }
    if (increment) {
        incRef(ref, strong, nullptr);
    } else if (!decRef(ref, strong)) {
        ALOGW("pid %d: %s of handle %u released more often than taken", proc->mPid,
              strong ? "strong reference" : "weak reference", desc);
    }
}

void Broker::updateNode(const std::shared_ptr<BinderNode>& node, BinderThread* queueTo) {
    BinderProc* owner = node->mOwner;
    if (owner == nullptr) return;
    bool strong = node->wantsStrong();
    bool weak = node->wantsWeak();
    if (strong != node->mHasStrong || weak != node->mHasWeak) {
        if (node->mWorkQueued) return;
        node->mWorkQueued = true;
        BinderWork work;
        work.mKind = BinderWork::kNode;
        work.mNode = node;
        if (queueTo != nullptr && queueTo->mProc == owner) {
            queue(queueTo, std::move(work));
        } else {
            queue(owner, std::move(work));
        }
    } else if (node->unused()) {
        owner->mNodes.erase(node->mPtr);
    }
}

// Brings the owner up to date with at most two commands. Weak is taken before strong and given up
// after it. A reference stays pending until the process sends the matching DONE, and a release
// waits for that: if the last strong user goes before BC_ACQUIRE_DONE, no BR_RELEASE is written
// here, and nodeDone() queues the node again.
void Broker::emitNode(BinderNode* node, std::vector<uint8_t>& out) {
    if (node->mOwner == nullptr) return;
    bool strong = node->wantsStrong();
    bool weak = node->wantsWeak();
    binder_ptr_cookie pc{node->mPtr, node->mCookie};
    if (weak && !node->mHasWeak) {
        put(out, static_cast<uint32_t>(BR_INCREFS));
        put(out, pc);
        node->mHasWeak = node->mPendingWeak = true;
    }
    if (strong && !node->mHasStrong) {
        put(out, static_cast<uint32_t>(BR_ACQUIRE));
        put(out, pc);
        node->mHasStrong = node->mPendingStrong = true;
    }
    if (!strong && node->mHasStrong && !node->mPendingStrong) {
        put(out, static_cast<uint32_t>(BR_RELEASE));
        put(out, pc);
        node->mHasStrong = false;
    }
    if (!weak && node->mHasWeak && !node->mPendingWeak && !node->mHasStrong) {
        put(out, static_cast<uint32_t>(BR_DECREFS));
        put(out, pc);
        node->mHasWeak = false;
    }
    if (node->unused()) node->mOwner->mNodes.erase(node->mPtr);
}

void Broker::nodeDone(BinderProc* proc, uint32_t code, const binder_ptr_cookie& pc) {
    auto it = proc->mNodes.find(pc.ptr);
    if (it == proc->mNodes.end() || it->second->mCookie != pc.cookie) {
        ALOGW("pid %d: %s for a node it does not have", proc->mPid,
              code == BC_ACQUIRE_DONE ? "BC_ACQUIRE_DONE" : "BC_INCREFS_DONE");
        return;
    }
    // The copy outlasts the map entry, which updateNode may erase. Once the pending flag is
    // cleared, updateNode finds a held-back release as a difference and queues it.
    std::shared_ptr<BinderNode> node = it->second;
    bool& pending = code == BC_ACQUIRE_DONE ? node->mPendingStrong : node->mPendingWeak;
    if (!pending) {
        ALOGW("pid %d: acknowledgement not asked for", proc->mPid);
        return;
    }
    pending = false;
    updateNode(node, nullptr);
}

void Broker::releaseBuffer(BinderProc* proc, BinderBuffer* buffer) {
    for (BufferHold& hold : buffer->mHolds) {
        if (hold.mKind == BufferHold::kLocalNode) {
            (hold.mStrong ? hold.mNode->mLocalStrong : hold.mNode->mLocalWeak)--;
            updateNode(hold.mNode, nullptr);
        } else if (BinderRef* ref = lookupRef(proc, hold.mDesc)) {
            decRef(ref, hold.mStrong);
        }
    }
    buffer->mHolds.clear();
    if (buffer->mAsync) proc->mAsyncFree += buffer->mSize + kAsyncBookkeeping;
    proc->mAllocator.release(buffer->mOffset);
    if (std::shared_ptr<BinderNode> node = std::move(buffer->mAsyncNode)) {
        // The node's next one-way call may run now.
        if (node->mAsyncQueue.empty() || node->mOwner == nullptr) {
            node->mAsyncBusy = false;
        } else {
            BinderWork work;
            work.mKind = BinderWork::kTransaction;
            work.mTransaction = std::move(node->mAsyncQueue.front());
            node->mAsyncQueue.pop_front();
            queue(node->mOwner, std::move(work));
        }
    }
}

void Broker::freeBuffer(BinderProc* proc, uint64_t address) {
    if (address == 0) return;  // a lane's buffer, freed in the process itself (the interposer's)
    auto it = address >= proc->mClientAddress && proc->mClientAddress != 0
                      ? proc->mBuffers.find(address - proc->mClientAddress)
                      : proc->mBuffers.end();
    if (it == proc->mBuffers.end()) {
        ALOGW("pid %d: BC_FREE_BUFFER of %#llx, which is no buffer of its own", proc->mPid,
              static_cast<unsigned long long>(address));
        return;
    }
    std::unique_ptr<BinderBuffer> buffer = std::move(it->second);
    proc->mBuffers.erase(it);
    releaseBuffer(proc, buffer.get());
}

void Broker::transact(BinderThread* thread, const binder_transaction_data& tr, const uint8_t* sent,
                      uint64_t extra, bool reply, FdQueue& fds) {
    BinderProc* proc = thread->mProc;
    std::shared_ptr<BinderTransaction> inReplyTo;
    BinderThread* targetThread = nullptr;
    BinderProc* targetProc = nullptr;
    std::shared_ptr<BinderNode> target;
    bool acceptFds = false;
    if (reply) {
        inReplyTo = thread->mStack;
        if (!inReplyTo || inReplyTo->mToThread != thread) {
            ALOGW("pid %d: BC_REPLY with no transaction to answer", proc->mPid);
            returnError(thread, BR_FAILED_REPLY);
            return;
        }
        thread->mStack = inReplyTo->mToParent;
        inReplyTo->mToThread = nullptr;
        if (inReplyTo->mLaneSeq != 0) thread->mLaneAnswered = inReplyTo->mLaneSeq;
        if (inReplyTo->mSchedLent) thread->mSchedRestores++;
        targetThread = inReplyTo->mFrom;
        if (targetThread == nullptr || targetThread->mStack != inReplyTo) {
            returnError(thread, BR_DEAD_REPLY);
            return;
        }
        targetProc = targetThread->mProc;
        acceptFds = (inReplyTo->mFlags & TF_ACCEPT_FDS) != 0;
    } else {
        if (tr.target.handle == 0) {
            target = proc->mContext->mManager;
        } else if (BinderRef* ref = lookupRef(proc, tr.target.handle)) {
            target = ref->mNode;
        }
        if (!target) {
            returnError(thread, proc->mContext->mManager || tr.target.handle != 0 ? BR_FAILED_REPLY
                                                                                  : BR_DEAD_REPLY);
            return;
        }
        targetProc = target->mOwner;
        if (targetProc == nullptr || targetProc->mClientAddress == 0) {
            returnError(thread, BR_DEAD_REPLY);
            return;
        }
        acceptFds = target->mAcceptsFds;
        if ((tr.flags & TF_ONE_WAY) == 0 && thread->mStack) {
            if (thread->mStack->mToThread != thread) {
                ALOGW("pid %d: transaction while its stack is not its own", proc->mPid);
                returnError(thread, BR_FAILED_REPLY);
                return;
            }
            // A call made while serving one goes back to the thread of the target process
            // that waits in this chain of calls.
            for (auto t = thread->mStack; t; t = t->mFromParent) {
                if (t->mFrom != nullptr && t->mFrom->mProc == targetProc) {
                    targetThread = t->mFrom;
                    break;
                }
            }
        }
    }
    if (extra != 0) {  // scatter-gather buffers: not taken by this driver
        returnError(thread, BR_FAILED_REPLY);
        return;
    }

    auto t = std::make_shared<BinderTransaction>();
    t->mIsReply = reply;
    t->mCode = tr.code;
    t->mFlags = tr.flags;
    t->mSenderPid = proc->mPid;
    t->mSenderEuid = proc->mEuid;
    if (!reply && (tr.flags & TF_ONE_WAY) == 0) callerSched(thread, t.get());
    if (reply) t->mLaneSeq = inReplyTo->mLaneSeq;
    // A plain call, from a thread that serves none, at the default scheduling (a lane lends
    // none) may have its caller and server given a lane by the reply.
    t->mHandle = tr.target.handle;
    t->mLaneable = !reply && (tr.flags & ~static_cast<uint32_t>(TF_ACCEPT_FDS)) == 0 &&
                   tr.offsets_size == 0 && tr.data_size <= kLaneMaxData && !thread->mStack &&
                   targetThread == nullptr && t->mSchedPolicy == SCHED_OTHER &&
                   t->mSchedPriority == 0 && (thread->mRequest.flags & kNonBlocking) == 0;
    t->mToProc = targetProc;
    t->mTarget = target;
    if (!fillBuffer(proc, thread, targetProc, tr, sent, acceptFds, t.get(), fds)) {
        returnError(thread, BR_FAILED_REPLY);
        if (reply) {
            // The caller waits for this reply: it fails there too, as the kernel's does.
            targetThread->mStack = inReplyTo->mFromParent;
            inReplyTo->mFrom = nullptr;
            returnError(targetThread, BR_FAILED_REPLY, inReplyTo->mLaneSeq);
        }
        return;
    }
    BinderWork complete;
    complete.mKind = BinderWork::kTransactionComplete;
    // A two-way call's completion waits for its reply (or whatever else comes first), as the
    // kernel's does: the caller returns to user space once, not twice.
    complete.mCode = !reply && !t->oneWay() ? BinderWork::kDeferred : 0;
    queue(thread, std::move(complete));

    BinderWork work;
    work.mKind = BinderWork::kTransaction;
    work.mTransaction = t;
    if (reply) {
        targetThread->mStack = inReplyTo->mFromParent;
        inReplyTo->mFrom = nullptr;
        if (inReplyTo->mLaneable) offerLane(thread, targetThread, *inReplyTo);
        queue(targetThread, std::move(work));
    } else if (!t->oneWay()) {
        t->mFrom = thread;
        t->mFromParent = thread->mStack;
        thread->mStack = t;
        if (targetThread != nullptr) {
            queue(targetThread, std::move(work));
        } else {
            queue(targetProc, std::move(work));
        }
    } else {
        t->mBuffer->mAsyncNode = target;
        if (target->mAsyncBusy) {
            target->mAsyncQueue.push_back(std::move(t));
        } else {
            target->mAsyncBusy = true;
            queue(targetProc, std::move(work));
        }
    }
}

bool Broker::fillBuffer(BinderProc* from, BinderThread* thread, BinderProc* to,
                        const binder_transaction_data& tr, const uint8_t* sent, bool acceptFds,
                        BinderTransaction* t, FdQueue& fds) {
    if (sent == nullptr) {
        ALOGW("pid %d: transaction whose bytes could not be had", from->mPid);
        return false;
    }
    if (tr.data_size > to->mMapSize || tr.offsets_size > to->mMapSize ||
        tr.offsets_size % sizeof(binder_size_t) != 0) {
        ALOGW("pid %d: transaction of %llu bytes, %llu of offsets: refused", from->mPid,
              static_cast<unsigned long long>(tr.data_size),
              static_cast<unsigned long long>(tr.offsets_size));
        return false;
    }
    auto buffer = std::make_unique<BinderBuffer>();
    buffer->mDataSize = tr.data_size;
    buffer->mOffsetsSize = tr.offsets_size;
    size_t dataSpace = BufferAllocator::align(tr.data_size);
    size_t size = dataSpace + tr.offsets_size;
    buffer->mAsync = t->oneWay();
    if (buffer->mAsync &&
        BufferAllocator::align(size == 0 ? 1 : size) + kAsyncBookkeeping > to->mAsyncFree) {
        ALOGW("pid %d: one-way transaction of %zu bytes: no room left for one-way calls",
              from->mPid, size);
        return false;
    }
    if (!to->mAllocator.allocate(size, &buffer->mOffset)) {
        ALOGW("pid %d: transaction of %zu bytes: no room in pid %d's buffer", from->mPid, size,
              to->mPid);
        return false;
    }
    buffer->mSize = to->mAllocator.sizeAt(buffer->mOffset);
    if (buffer->mAsync) to->mAsyncFree -= buffer->mSize + kAsyncBookkeeping;
    uint8_t* data = to->mMap + buffer->mOffset;
    // The one copy of the sender's bytes, into memory that neither it nor the receiver can
    // change: everything below reads only there (the offsets from a copy of the broker's own).
    memcpy(data, sent, tr.data_size);
    std::vector<uint8_t> offsets(sent + alignSent(tr.data_size),
                                 sent + alignSent(tr.data_size) + tr.offsets_size);
    if (!offsets.empty()) memcpy(data + dataSpace, offsets.data(), offsets.size());
    std::vector<uint32_t> types;
    bool ok =
            BinderCommandDecoder::checkObjects(data, tr.data_size, offsets.data(), offsets.size(),
                                               &types) == BinderCommandDecoder::ObjectsResult::kOk;
    if (!ok) ALOGW("pid %d: transaction with malformed objects", from->mPid);
    for (size_t i = 0; ok && i < types.size(); i++) {
        binder_size_t offset;
        memcpy(&offset, offsets.data() + i * sizeof(offset), sizeof(offset));
        ok = translate(from, thread, to, buffer.get(), offset, types[i], acceptFds, t, fds);
    }
    if (!ok) {
        releaseBuffer(to, buffer.get());
        return false;
    }
    t->mBuffer = std::move(buffer);
    t->mHeldFds = to->mHeldFds;
    *t->mHeldFds += t->mFds.size();
    t->mUidHeldFds = to->mUidHeldFds;
    *t->mUidHeldFds += t->mFds.size();
    return true;
}

bool Broker::translate(BinderProc* from, BinderThread* thread, BinderProc* to, BinderBuffer* buffer,
                       size_t offset, uint32_t type, bool acceptFds, BinderTransaction* t,
                       FdQueue& fds) {
    uint8_t* at = to->mMap + buffer->mOffset + offset;
    switch (type) {
        case BINDER_TYPE_BINDER:
        case BINDER_TYPE_WEAK_BINDER: {
            flat_binder_object fp;
            memcpy(&fp, at, sizeof(fp));
            bool strong = type == BINDER_TYPE_BINDER;
            std::shared_ptr<BinderNode>& node = from->mNodes[fp.binder];
            if (!node) {
                node = std::make_shared<BinderNode>();
                node->mOwner = from;
                node->mPtr = fp.binder;
                node->mCookie = fp.cookie;
                node->mAcceptsFds = (fp.flags & FLAT_BINDER_FLAG_ACCEPTS_FDS) != 0;
            } else if (node->mCookie != fp.cookie) {
                ALOGW("pid %d: binder %#llx sent with another cookie", from->mPid,
                      static_cast<unsigned long long>(fp.binder));
                return false;
            }
            std::shared_ptr<BinderNode> held = node;
            BinderRef* ref = refFor(to, held);
            if (ref == nullptr) return false;
            incRef(ref, strong, thread);
            buffer->mHolds.push_back({BufferHold::kRef, strong, nullptr, ref->mDesc});
            fp.hdr.type = strong ? BINDER_TYPE_HANDLE : BINDER_TYPE_WEAK_HANDLE;
            fp.binder = 0;
            fp.handle = ref->mDesc;
            fp.cookie = 0;
            memcpy(at, &fp, sizeof(fp));
            return true;
        }
        case BINDER_TYPE_HANDLE:
        case BINDER_TYPE_WEAK_HANDLE: {
            flat_binder_object fp;
            memcpy(&fp, at, sizeof(fp));
            bool strong = type == BINDER_TYPE_HANDLE;
            BinderRef* ref = lookupRef(from, fp.handle);
            if (ref == nullptr) {
                ALOGW("pid %d: transaction sends handle %u, which it does not have", from->mPid,
                      fp.handle);
                return false;
            }
            // A strong object only of a handle held strongly: the node of a weak one may be gone
            // from its owner, which would be told to acquire what it destroyed.
            if (strong && ref->mStrong == 0) {
                ALOGW("pid %d: transaction sends handle %u as strong, which it holds weakly",
                      from->mPid, fp.handle);
                return false;
            }
            std::shared_ptr<BinderNode> node = ref->mNode;
            if (node->mOwner == to) {
                (strong ? node->mLocalStrong : node->mLocalWeak)++;
                buffer->mHolds.push_back({BufferHold::kLocalNode, strong, node, 0});
                updateNode(node, nullptr);
                fp.hdr.type = strong ? BINDER_TYPE_BINDER : BINDER_TYPE_WEAK_BINDER;
                fp.binder = node->mPtr;
                fp.cookie = node->mCookie;
            } else {
                BinderRef* theirs = refFor(to, node);
                if (theirs == nullptr) return false;
                incRef(theirs, strong, nullptr);
                buffer->mHolds.push_back({BufferHold::kRef, strong, nullptr, theirs->mDesc});
                fp.binder = 0;
                fp.handle = theirs->mDesc;
                fp.cookie = 0;
            }
            memcpy(at, &fp, sizeof(fp));
            return true;
        }
        case BINDER_TYPE_FD: {
            if (!acceptFds) {
                ALOGW("pid %d: descriptor sent to a receiver that takes none", from->mPid);
                return false;
            }
            if (fds.mMissing || *to->mHeldFds + t->mFds.size() >= kMaxHeldFds ||
                *to->mUidHeldFds + t->mFds.size() >= mUidHeldFds) {
                ALOGW("pid %d: descriptor missing or too many held for pid %d", from->mPid,
                      to->mPid);
                return false;
            }
            int fd = fds.take();
            if (fd < 0) return false;
            t->mFds.push_back(fd);
            t->mFdFixups.push_back(buffer->mOffset + offset + offsetof(binder_fd_object, fd));
            binder_fd_object fo;
            memcpy(&fo, at, sizeof(fo));
            fo.pad_binder = 0;
            fo.fd = static_cast<uint32_t>(-1);
            memcpy(at, &fo, sizeof(fo));
            return true;
        }
        default:
            ALOGW("pid %d: object type %#x not taken by this driver", from->mPid, type);
            return false;
    }
}

void Broker::requestDeath(BinderThread* thread, const binder_handle_cookie& hc) {
    BinderProc* proc = thread->mProc;
    BinderRef* ref = lookupRef(proc, hc.handle);
    auto queued = ref == nullptr ? nullptr : ref->mQueuedDeath.lock();
    bool unread = queued && queued->mState == BinderDeath::kDeadQueued;
    if (ref == nullptr || ref->mDeath || unread) {
        ALOGW("pid %d: death notification for handle %u %s", proc->mPid, hc.handle,
              ref == nullptr ? "which it does not have"
              : unread       ? "asked for again before its death was read"
                             : "asked for twice");
        return;
    }
    ref->mDeath = std::make_shared<BinderDeath>();
    ref->mDeath->mCookie = hc.cookie;
    if (ref->mNode->mOwner == nullptr) {
        ref->mDeath->mState = BinderDeath::kDeadQueued;
        ref->mQueuedDeath = ref->mDeath;
        BinderWork work;
        work.mKind = BinderWork::kDeadBinder;
        work.mDeath = ref->mDeath;
        // For the process, as a death that comes later: the requester may be blocked elsewhere
        // (in the call that brought it the handle), and any looper may take it.
        queue(proc, std::move(work));
    }
}

void Broker::clearDeath(BinderThread* thread, const binder_handle_cookie& hc) {
    BinderProc* proc = thread->mProc;
    BinderRef* ref = lookupRef(proc, hc.handle);
    if (ref == nullptr || !ref->mDeath || ref->mDeath->mCookie != hc.cookie) {
        ALOGW("pid %d: clearing a death notification of handle %u it did not ask for", proc->mPid,
              hc.handle);
        return;
    }
    std::shared_ptr<BinderDeath> death = std::move(ref->mDeath);
    if (death->mState != BinderDeath::kArmed) {
        death->mClearRequested = true;
        return;
    }
    BinderWork work;
    work.mKind = BinderWork::kClearDeathDone;
    work.mCookie = hc.cookie;
    queueAnswer(thread, std::move(work));
}

void Broker::deadBinderDone(BinderThread* thread, uint64_t cookie) {
    BinderProc* proc = thread->mProc;
    auto& deaths = proc->mDeliveredDeaths;
    auto it = deaths.lower_bound(cookie);
    if (it == deaths.end() || it->first != cookie) {
        ALOGW("pid %d: BC_DEAD_BINDER_DONE for no death it was told of", proc->mPid);
        return;
    }
    std::shared_ptr<BinderDeath> death = std::move(it->second);
    deaths.erase(it);
    if (death->mClearRequested) {
        BinderWork work;
        work.mKind = BinderWork::kClearDeathDone;
        work.mCookie = cookie;
        queueAnswer(thread, std::move(work));
    }
}

void Broker::queueAnswer(BinderThread* thread, BinderWork work) {
    if (thread->isLooper()) {
        queue(thread, std::move(work));
    } else {
        queue(thread->mProc, std::move(work));
    }
}

void Broker::fixFds(BinderThread* thread, const BrokerRequest& request) {
    BinderProc* proc = thread->mProc;
    size_t count = std::min<size_t>(request.fdCount, thread->mFixups.size());
    count = std::min(count, kMaxFdsPerMessage);
    int32_t numbers[kMaxFdsPerMessage];
    memcpy(numbers, thread->mArea + kAreaFdsOffset, count * sizeof(int32_t));
    // Only into the buffer that brought them, while the process still has it.
    if (proc->mBuffers.count(thread->mFixBuffer) != 0) {
        for (size_t i = 0; i < count; i++) {
            uint64_t at = thread->mFixups[i];
            if (at <= proc->mMapSize - sizeof(int32_t)) {
                memcpy(proc->mMap + at, &numbers[i], sizeof(int32_t));
            }
        }
    }
    thread->mFixups.clear();
    sendReply(thread->mFd, BrokerReply());
}

void Broker::answerPoll(BinderThread* thread, bool ready) {
    thread->mPolling = false;
    BrokerReply reply;
    reply.value = ready ? 1 : 0;
    sendReply(thread->mFd, reply);
}

void Broker::callerSched(BinderThread* thread, BinderTransaction* t) {
    const BrokerRequest& request = thread->mRequest;
    int policy = request.schedPolicy & ~SCHED_RESET_ON_FORK;
    int priority = request.schedPriority;
    bool realTime = policy == SCHED_FIFO || policy == SCHED_RR;
    if (!realTime && policy != SCHED_OTHER && policy != SCHED_BATCH && policy != SCHED_IDLE) {
        return;  // none the driver lends (SCHED_DEADLINE)
    }
    // What the caller says it runs at is taken as it is unless it raises the server above the
    // default; then only what the kernel says of the calling thread counts (a thread of the
    // caller's process, looked up again after it was asked), and only while the process that
    // has the pid is still the one that opened: its connections may be another's now.
    if (realTime || priority < 0) {
        const BinderProc* proc = thread->mProc;
        pid_t tid = thread->mTid;
        std::string task = "/proc/" + std::to_string(proc->mPid) + "/task/" + std::to_string(tid);
        sched_param param{};
        errno = 0;
        policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
        realTime = policy == SCHED_FIFO || policy == SCHED_RR;
        priority = realTime ? (sched_getparam(tid, &param) == 0 ? param.sched_priority : 0)
                            : getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (policy < 0 || errno != 0 || access(task.c_str(), F_OK) != 0 || !sameProcess(proc)) {
            return;
        }
    }
    t->mSchedPolicy = policy;
    t->mSchedPriority = priority;
}

void Broker::settleReadyLater(BinderProc* proc) {
    if (proc->mReadyFd >= 0) mReadyDirty.push_back(proc->mToken);
}

void Broker::settleReady(BinderProc* proc, BrokerReply* reply) {
    if (proc->mReadyFd < 0) return;
    bool ready = false;
    for (auto& [fd, thread] : proc->mThreads) {
        if (thread->mWatching && !thread->mReading && thread->hasWork(!proc->mTodo.empty())) {
            ready = true;
            break;
        }
    }
    if (ready && !proc->mReadySignalled) {
        uint64_t seq = ++proc->mReadySeq;
        // Never waits: a process that leaves its messages there has one at most, and one that
        // reads them itself misleads only itself.
        send(proc->mReadyFd, &seq, sizeof(seq), MSG_DONTWAIT | MSG_NOSIGNAL);
        proc->mReadySignalled = true;
    } else if (!ready && proc->mReadySignalled && reply != nullptr) {
        reply->readyTaken = proc->mReadySeq;
        proc->mReadySignalled = false;
    }
}

void Broker::queue(BinderThread* thread, BinderWork work) {
    settleReadyLater(thread->mProc);
    bool counts = !work.deferred();
    thread->mTodo.push_back(std::move(work));
    if (thread->mReading && tryRead(thread)) {
        thread->mReading = false;
        setReading(thread->mFd, false);
    } else if (thread->mPolling && counts) {
        answerPoll(thread, true);
    } else if (!thread->mReading && counts) {
        kick(thread);
    }
}

void Broker::queue(BinderProc* proc, BinderWork work) {
    settleReadyLater(proc);
    proc->mTodo.push_back(std::move(work));
    for (auto& [fd, thread] : proc->mThreads) {
        if (proc->mTodo.empty()) return;
        if (!thread->mReading || !thread->availableForProcWork()) continue;
        if (tryRead(thread.get())) {
            thread->mReading = false;
            setReading(fd, false);
        }
    }
    for (auto& [fd, thread] : proc->mThreads) {
        if (proc->mTodo.empty()) return;
        if (thread->mPolling && thread->availableForProcWork()) answerPoll(thread.get(), true);
    }
    // No thread takes it now: the servers that wait on their lanes come back to the driver.
    for (auto& [fd, thread] : proc->mThreads) {
        if (thread->mLane != nullptr && thread->mLane->mServer == thread.get()) kick(thread.get());
    }
}

void Broker::returnError(BinderThread* thread, uint32_t code, uint64_t laneSeq) {
    thread->mReturnErrors++;
    BinderWork work;
    work.mKind = BinderWork::kReturnError;
    work.mCode = code;
    work.mCookie = laneSeq;
    queue(thread, std::move(work));
}

void Broker::deadReply(const std::shared_ptr<BinderTransaction>& t) {
    BinderThread* from = t->mFrom;
    if (from == nullptr) return;
    t->mFrom = nullptr;
    if (from->mStack == t) from->mStack = t->mFromParent;
    returnError(from, BR_DEAD_REPLY, t->mLaneSeq);
}

bool Broker::hasIdleThread(BinderProc* proc, BinderThread* except) const {
    for (auto& [fd, thread] : proc->mThreads) {
        if (thread.get() != except && thread->mReading && thread->availableForProcWork()) {
            return true;
        }
    }
    return false;
}

bool Broker::deliver(BinderThread* thread, BinderWork& work, std::vector<uint8_t>& out,
                     BrokerReply& reply, std::vector<int>& fds) {
    size_t room = thread->mRequest.bwr.read_size - thread->mRequest.bwr.read_consumed - out.size();
    BinderProc* proc = thread->mProc;
    switch (work.mKind) {
        case BinderWork::kTransactionComplete:
        case BinderWork::kReturnError:
            if (room < sizeof(uint32_t)) return false;
            if (work.mKind == BinderWork::kReturnError) {
                thread->mReturnErrors--;
                if (work.mCookie != 0) reply.laneReplySeq = work.mCookie;
            }
            put(out, work.mKind == BinderWork::kReturnError
                             ? work.mCode
                             : static_cast<uint32_t>(BR_TRANSACTION_COMPLETE));
            return true;
        case BinderWork::kNode:
            if (room < 2 * (sizeof(uint32_t) + sizeof(binder_ptr_cookie))) return false;
            work.mNode->mWorkQueued = false;
            emitNode(work.mNode.get(), out);
            return true;
        case BinderWork::kDeadBinder:
        case BinderWork::kClearDeathDone: {
            if (room < sizeof(uint32_t) + sizeof(binder_uintptr_t)) return false;
            bool dead = work.mKind == BinderWork::kDeadBinder;
            put(out,
                static_cast<uint32_t>(dead ? BR_DEAD_BINDER : BR_CLEAR_DEATH_NOTIFICATION_DONE));
            put(out, static_cast<binder_uintptr_t>(dead ? work.mDeath->mCookie : work.mCookie));
            if (dead) {
                work.mDeath->mState = BinderDeath::kDeadDelivered;
                proc->mDeliveredDeaths.emplace(work.mDeath->mCookie, work.mDeath);
            }
            return true;
        }
        case BinderWork::kTransaction: {
            if (room < sizeof(uint32_t) + sizeof(binder_transaction_data)) return false;
            std::shared_ptr<BinderTransaction> t = work.mTransaction;
            BinderBuffer* buffer = t->mBuffer.get();
            binder_transaction_data tr{};
            if (!t->mIsReply) {
                tr.target.ptr = t->mTarget->mPtr;
                tr.cookie = t->mTarget->mCookie;
            }
            tr.code = t->mCode;
            tr.flags = t->mFlags;
            tr.sender_pid = t->mSenderPid;
            tr.sender_euid = t->mSenderEuid;
            tr.data_size = buffer->mDataSize;
            tr.offsets_size = buffer->mOffsetsSize;
            tr.data.ptr.buffer = proc->mClientAddress + buffer->mOffset;
            tr.data.ptr.offsets = tr.data.ptr.buffer + BufferAllocator::align(buffer->mDataSize);
            put(out, static_cast<uint32_t>(t->mIsReply ? BR_REPLY : BR_TRANSACTION));
            put(out, tr);
            if (t->mIsReply && t->mLaneSeq != 0) reply.laneReplySeq = t->mLaneSeq;
            reply.fdCount = static_cast<uint32_t>(t->mFds.size());
            thread->mFixBuffer = buffer->mOffset;
            thread->mFixups = std::move(t->mFdFixups);
            t->mFdFixups.clear();
            fds = std::move(t->mFds);
            t->mFds.clear();
            if (t->mHeldFds) *t->mHeldFds -= fds.size();
            if (t->mUidHeldFds) *t->mUidHeldFds -= fds.size();
            proc->mBuffers[buffer->mOffset] = std::move(t->mBuffer);
            if (!t->mIsReply && !t->oneWay()) {
                if (t->mSchedPolicy >= 0) {
                    reply.schedTake = 1;
                    reply.schedPolicy = t->mSchedPolicy;
                    reply.schedPriority = t->mSchedPriority;
                    t->mSchedLent = true;
                }
                t->mToThread = thread;
                t->mToParent = thread->mStack;
                thread->mStack = t;
            }
            return true;
        }
    }
    return false;
}

bool Broker::tryRead(BinderThread* thread) {
    BinderProc* proc = thread->mProc;
    const binder_write_read& bwr = thread->mRequest.bwr;
    std::vector<uint8_t> out;
    BrokerReply reply;
    std::vector<int> fds;
    bool noop = bwr.read_consumed == 0 && bwr.read_size >= sizeof(uint32_t);
    if (noop) put(out, static_cast<uint32_t>(BR_NOOP));
    bool delivered = false;
    int deferred = 0;
    // Whether this read may take its process's work is decided once, before it takes any: a
    // read that delivers its own thread's work takes no incoming call after it.
    const bool procWork = thread->availableForProcWork();
    for (;;) {
        std::deque<BinderWork>* todo = nullptr;
        if (!thread->mTodo.empty()) {
            todo = &thread->mTodo;
        } else if (procWork && !proc->mTodo.empty()) {
            todo = &proc->mTodo;
        } else {
            break;
        }
        BinderWork work = std::move(todo->front());
        todo->pop_front();
        size_t before = out.size();
        if (!deliver(thread, work, out, reply, fds)) {
            // No room: what is there goes back now, so that a small buffer never blocks.
            todo->push_front(std::move(work));
            delivered = true;
            break;
        }
        if (work.deferred()) {
            deferred++;
        } else if (out.size() > before) {
            delivered = true;
        }
        if (work.mKind == BinderWork::kTransaction) break;
    }
    if (!delivered) {
        for (; deferred > 0; deferred--) {
            BinderWork complete;
            complete.mKind = BinderWork::kTransactionComplete;
            complete.mCode = BinderWork::kDeferred;
            thread->mTodo.push_front(std::move(complete));
        }
        if (thread->mNeedReturn) {
            // Flushed: back with what it has, blocking or not.
        } else if ((thread->mRequest.flags & kNonBlocking) == 0) {
            return false;
        } else {
            reply.status = -EAGAIN;
            out.clear();
        }
    }
    if (noop && delivered && proc->mRequestedThreads == 0 &&
        proc->mStartedThreads < proc->mMaxThreads && thread->isLooper() &&
        !hasIdleThread(proc, thread)) {
        uint32_t spawn = BR_SPAWN_LOOPER;
        memcpy(out.data(), &spawn, sizeof(spawn));
        proc->mRequestedThreads++;
    }
    if (!out.empty()) memcpy(thread->mArea + kAreaReadOffset, out.data(), out.size());
    reply.writeConsumed = thread->mWriteConsumed;
    reply.readConsumed = bwr.read_consumed + out.size();
    reply.schedRestore = std::exchange(thread->mSchedRestores, 0);
    reply.idleStack = thread->mStack == nullptr;
    if (thread->mLaneAnswered != 0) reply.laneReplySeq = std::exchange(thread->mLaneAnswered, 0);
    // Back in its process now: what it left unread (a read too small for all) counts.
    thread->mReading = false;
    thread->mNeedReturn = false;
    settleReady(proc, &reply);
    attachLane(thread, reply, fds);
    sendReply(thread->mFd, reply, fds);
    for (int fd : fds) close(fd);
    kickIfPending(thread);
    return true;
}

void Broker::sendReply(int fd, const BrokerReply& reply, const std::vector<int>& fds) {
    if (MessageSocket::send(fd, &reply, sizeof(reply), fds, MSG_DONTWAIT) < 0) {
        ALOGW("connection %d takes no reply (%s); dropped", fd, strerror(errno));
        mDoomed.push_back(fd);
    }
}

// While a read is parked EPOLLIN is off, so a further request stays in the socket and cannot
// overwrite mRequest. Once it is on again, level-triggered epoll reports what arrived meanwhile.
void Broker::setReading(int fd, bool reading) {
    epoll_event event{};
    event.events = reading ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    epoll_ctl(mEpollFd, EPOLL_CTL_MOD, fd, &event);
}

void Broker::drop(int fd) {
    mDoomed.push_back(fd);
}

void Broker::reapDoomed() {
    while (!mDoomed.empty()) {
        int fd = mDoomed.back();
        mDoomed.pop_back();
        auto it = mConnections.find(fd);
        if (it == mConnections.end()) continue;
        Connection conn = it->second;
        if (conn.mKind == ConnKind::kProc) {
            destroyProc(conn.mProc);
        } else if (conn.mKind == ConnKind::kThread) {
            destroyThread(conn.mThread);
        } else {
            epoll_ctl(mEpollFd, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            forgetConnection(fd);
        }
    }
}

bool Broker::mayMap(uid_t uid, pid_t pid, const char* what) {
    UidUsage& usage = mUsage[uid];
    if (usage.mMappings >= mUidMappings || mMappings >= mMapBudget) {
        ALOGW("pid %d: uid %u has %zu mappings (at most %zu), the broker %zu: refused %s", pid, uid,
              usage.mMappings, mUidMappings, mMappings, what);
        return false;
    }
    usage.mMappings++;
    mMappings++;
    return true;
}

void Broker::unmapped(uid_t uid) {
    UidUsage& usage = mUsage[uid];
    if (usage.mMappings > 0) usage.mMappings--;
    if (mMappings > 0) mMappings--;
}

void Broker::destroyThread(BinderThread* thread) {
    BinderProc* proc = thread->mProc;
    int fd = thread->mFd;
    mUnfinished.erase(thread);
    if (BinderLane* lane = thread->mLane) {
        if (lane->mServer == thread) {
            closeLane(lane);
        } else {
            clientGone(lane);
        }
    }
    if (thread->mLaneOfferFd >= 0) close(thread->mLaneOfferFd);
    thread->mLaneOfferFd = -1;
    // Calls it was serving fail back to their callers; calls it made lose their caller.
    for (auto t = thread->mStack; t;) {
        if (t->mToThread == thread) {
            t->mToThread = nullptr;
            auto next = t->mToParent;
            deadReply(t);
            t = next;
        } else if (t->mFrom == thread) {
            t->mFrom = nullptr;
            t = t->mFromParent;
        } else {
            break;
        }
    }
    thread->mStack.reset();
    std::vector<std::shared_ptr<BinderNode>> nodes;  // their news go to the process instead
    // What was sent to it and never read: its buffer (room in the mapping, the references it
    // holds) is given back, as if the thread had freed it.
    std::vector<std::unique_ptr<BinderBuffer>> unread;
    for (BinderWork& work : thread->mTodo) {
        if (work.mKind == BinderWork::kTransaction) {
            if (!work.mTransaction->mIsReply) deadReply(work.mTransaction);
            if (work.mTransaction->mBuffer) unread.push_back(std::move(work.mTransaction->mBuffer));
        } else if (work.mKind == BinderWork::kNode) {
            work.mNode->mWorkQueued = false;
            nodes.push_back(std::move(work.mNode));
        }
    }
    thread->mTodo.clear();
    if (thread->mSpawned && proc->mStartedThreads > 0) proc->mStartedThreads--;
    munmap(thread->mArea, kAreaSize);
    unmapped(proc->mEuid);
    epoll_ctl(mEpollFd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    forgetConnection(fd);
    proc->mThreads.erase(fd);
    for (auto& buffer : unread) releaseBuffer(proc, buffer.get());
    for (auto& node : nodes) updateNode(node, nullptr);
}

void Broker::destroyProc(BinderProc* proc) {
    while (!proc->mThreads.empty()) destroyThread(proc->mThreads.begin()->second.get());
    for (BinderWork& work : proc->mTodo) {
        if (work.mKind == BinderWork::kTransaction && !work.mTransaction->mIsReply) {
            deadReply(work.mTransaction);
        } else if (work.mKind == BinderWork::kNode) {
            work.mNode->mWorkQueued = false;
        }
    }
    proc->mTodo.clear();
    // Its references go, as if released.
    while (!proc->mRefs.empty()) {
        BinderRef* ref = proc->mRefs.begin()->second.get();
        std::shared_ptr<BinderNode> node = ref->mNode;
        removeRef(ref);
        updateNode(node, nullptr);
    }
    // Its nodes die: whoever asked is told.
    std::map<uint64_t, std::shared_ptr<BinderNode>> nodes = std::move(proc->mNodes);
    for (auto& [ptr, node] : nodes) {
        node->mOwner = nullptr;
        for (auto& waiting : node->mAsyncQueue) deadReply(waiting);
        node->mAsyncQueue.clear();
        for (BinderRef* ref : node->mRefs) {
            if (!ref->mDeath || ref->mDeath->mState != BinderDeath::kArmed) continue;
            ref->mDeath->mState = BinderDeath::kDeadQueued;
            BinderWork work;
            work.mKind = BinderWork::kDeadBinder;
            work.mDeath = ref->mDeath;
            queue(ref->mProc, std::move(work));
        }
    }
    if (proc->mContext->mManager && proc->mContext->mManager->mOwner == nullptr) {
        proc->mContext->mManager.reset();
    }
    proc->mBuffers.clear();
    if (proc->mMap != nullptr) {
        munmap(proc->mMap, proc->mMapSize);
        unmapped(proc->mEuid);
    }
    if (proc->mReadyFd >= 0) close(proc->mReadyFd);
    int fd = proc->mFd;
    epoll_ctl(mEpollFd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    forgetConnection(fd);
    UidUsage& usage = mUsage[proc->mEuid];
    if (usage.mProcs > 0) usage.mProcs--;
    auto opens = mOpensByPid.find(proc->mPid);
    if (opens != mOpensByPid.end() && --opens->second == 0) mOpensByPid.erase(opens);
    mProcs.erase(proc->mToken);
}

void Broker::kick(BinderThread* thread) {
    // Only a thread with a lane waits anywhere but in a read; it is told once per request.
    BinderLane* lane = thread->mLane;
    if (lane == nullptr || thread->mKickSent || thread->mReading || thread == mCurrent ||
        mUnfinished.count(thread) != 0) {
        return;
    }
    sendKick(thread);
}

void Broker::kickIfPending(BinderThread* thread) {
    // A thread with a lane may wait on it as soon as it has this answer: work that came while
    // it was not reading, and that no kick told it of, must not wait for it there, nor may a
    // server wait on a lane whose client let go of its handle meanwhile.
    BinderLane* lane = thread->mLane;
    if (lane == nullptr || thread->mKickSent) return;
    bool server = lane->mServer == thread;
    if (!thread->hasCountedWork() && !(server && lane->mRevoked) &&
        !(server && !thread->mProc->mTodo.empty() && thread->availableForProcWork())) {
        return;
    }
    sendKick(thread);
}

void Broker::sendKick(BinderThread* thread) {
    BinderLane* lane = thread->mLane;
    int fd = lane->mServer == thread ? lane->mToServer : lane->mToClient;
    if (fd < 0) return;
    thread->mKickSent = true;
    LaneHeader kick;
    kick.kind = kLaneKick;
    kick.seq = 1;
    // Never waits: a thread that leaves its lane unread has one waiting there already.
    send(fd, &kick, sizeof(kick), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Broker::offerLane(BinderThread* server, BinderThread* client, const BinderTransaction& call) {
    // The server: a looper that serves nothing else now and waits in blocking reads (a thread
    // that polls the device would not see a lane's calls); the client: back at the top of its
    // stack. One lane a thread: the first it is given.
    const std::shared_ptr<BinderNode>& node = call.mTarget;
    if (server->mLane != nullptr || client->mLane != nullptr || server->mLaneOfferFd >= 0 ||
        client->mLaneOfferFd >= 0 || !server->isLooper() || server->mStack || client->mStack ||
        server->mWatching || server->mPolling || client->mProc == server->mProc || !node ||
        node->mOwner != server->mProc || (server->mRequest.flags & kNonBlocking) != 0) {
        return;
    }
    // None to the context manager: a thread looks services up there at its start and seldom
    // after, and its one lane is better spent on the service it then calls.
    BinderRef* ref = call.mHandle == 0 ? nullptr : lookupRef(client->mProc, call.mHandle);
    if (ref == nullptr || ref->mNode != node || ref->mStrong == 0 ||
        node == client->mProc->mContext->mManager) {
        return;
    }
    // Its two copies of the ends are the client uid's connections (and the broker's budget's).
    UidUsage& usage = mUsage[client->mProc->mEuid];
    if (usage.mConnections + 2 > mUidConnections ||
        mConnections.size() + mLaneFds + 2 > mFdBudget) {
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    int toServer = fcntl(pair[1], F_DUPFD_CLOEXEC, 0);
    int toClient = toServer < 0 ? -1 : fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
    if (toClient < 0) {
        for (int fd : {pair[0], pair[1], toServer}) {
            if (fd >= 0) close(fd);
        }
        return;
    }
    usage.mConnections += 2;
    mLaneFds += 2;
    auto lane = std::make_unique<BinderLane>();
    lane->mToServer = toServer;
    lane->mToClient = toClient;
    lane->mUid = client->mProc->mEuid;
    lane->mId = ++mNextLaneId;
    lane->mClient = client;
    lane->mServer = server;
    lane->mNode = node;
    lane->mHandle = call.mHandle;
    node->mLocalStrong++;
    server->mLane = client->mLane = lane.get();
    server->mLaneOfferFd = pair[0];
    client->mLaneOfferFd = pair[1];
    mLanes[lane->mId] = std::move(lane);
}

void Broker::attachLane(BinderThread* thread, BrokerReply& reply, std::vector<int>& fds) {
    BinderLane* lane = thread->mLane;
    if (thread->mLaneOfferFd < 0 || lane == nullptr || fds.size() >= kMaxFdsPerMessage) return;
    bool server = lane->mServer == thread;
    reply.laneOffer = server ? kLaneServer : kLaneClient;
    reply.laneHandle = lane->mHandle;
    // The server's calls come from the client's process; the client's replies from the server's.
    BinderThread* peer = server ? lane->mClient : lane->mServer;
    if (peer != nullptr) {
        reply.lanePid = server ? peer->mProc->mPid : 0;
        reply.laneEuid = peer->mProc->mEuid;
    }
    if (server) {
        reply.lanePtr = lane->mNode->mPtr;
        reply.laneCookie = lane->mNode->mCookie;
    }
    fds.push_back(thread->mLaneOfferFd);  // closed once sent
    thread->mLaneOfferFd = -1;
}

void Broker::closeLane(BinderLane* lane) {
    for (BinderThread* thread : {lane->mClient, lane->mServer}) {
        if (thread == nullptr || thread->mLane != lane) continue;
        thread->mLane = nullptr;
        if (thread->mLaneOfferFd >= 0) close(thread->mLaneOfferFd);
        thread->mLaneOfferFd = -1;
    }
    for (int fd : {lane->mToServer, lane->mToClient}) {
        if (fd < 0) continue;
        close(fd);
        UidUsage& usage = mUsage[lane->mUid];
        if (usage.mConnections > 0) usage.mConnections--;
        mLaneFds--;
    }
    std::shared_ptr<BinderNode> node = std::move(lane->mNode);
    mLanes.erase(lane->mId);  // destroys lane
    node->mLocalStrong--;
    updateNode(node, nullptr);
}

void Broker::clientGone(BinderLane* lane) {
    BinderThread* client = lane->mClient;
    lane->mClient = nullptr;
    if (client != nullptr) {
        client->mLane = nullptr;
        if (client->mLaneOfferFd >= 0) close(client->mLaneOfferFd);
        client->mLaneOfferFd = -1;
    }
    // Its end closes with the broker's copy: the server sees the lane end, and lets go.
    if (lane->mToServer < 0) return;
    close(lane->mToServer);
    lane->mToServer = -1;
    UidUsage& usage = mUsage[lane->mUid];
    if (usage.mConnections > 0) usage.mConnections--;
    mLaneFds--;
}

void Broker::revokeLanes(BinderProc* proc, uint32_t handle) {
    for (auto& [fd, thread] : proc->mThreads) {
        BinderLane* lane = thread->mLane;
        if (lane == nullptr || lane->mClient != thread.get() || lane->mHandle != handle) continue;
        lane->mRevoked = true;
        if (lane->mServer != nullptr) kick(lane->mServer);
    }
}

void Broker::laneRequest(BinderThread* thread, const BrokerRequest& request) {
    BinderLane* lane = thread->mLane;
    if ((request.flags & kLaneClosed) != 0 && lane != nullptr) {
        if (lane->mServer == thread) {
            closeLane(lane);
        } else {
            clientGone(lane);
        }
        lane = nullptr;
    }
    // A client had its lane call's reply on the lane after all: the call the server made the
    // broker's (and then answered on the lane too) is no longer waited for.
    std::shared_ptr<BinderTransaction> top = thread->mStack;
    if (request.laneDone != 0 && top && top->mLaneSeq != 0 && top->mFrom == thread &&
        top->mLaneSeq <= request.laneDone) {
        thread->mStack = top->mFromParent;
        top->mFrom = nullptr;
    }
    if ((request.flags & kLaneEnded) != 0) {
        top = thread->mStack;
        if (!top || top->mFrom != thread || top->mLaneSeq != request.laneSeq) {
            returnError(thread, BR_DEAD_REPLY, request.laneSeq);
        }
    }
    if ((request.flags & kLaneMaterialize) == 0) return;
    // The server makes the lane call it serves the broker's, so that what it does next (a call
    // back into the client's process, a reply with objects) goes as if the call had come this
    // way: only the lane's server, for the call its client says it waits for, once. Refused, the
    // call is over for the lane (the server's reply fails, as to a caller that went).
    thread->mLaneAnswered = request.laneSeq;
    if (lane == nullptr || lane->mServer != thread || lane->mRevoked || lane->mClient == nullptr ||
        request.laneSeq <= lane->mLastSeq || !lane->mNode || lane->mNode->mOwner != thread->mProc) {
        return;
    }
    BinderThread* client = lane->mClient;
    uint64_t waiting = 0;
    memcpy(&waiting, client->mArea + kAreaLaneOffset, sizeof(waiting));
    if (waiting != request.laneSeq || client->mStack) return;
    thread->mLaneAnswered = 0;
    lane->mLastSeq = request.laneSeq;
    auto t = std::make_shared<BinderTransaction>();
    t->mFlags = static_cast<uint32_t>(request.value) & TF_ACCEPT_FDS;
    t->mSenderPid = client->mProc->mPid;
    t->mSenderEuid = client->mProc->mEuid;
    t->mFrom = client;
    t->mToProc = thread->mProc;
    t->mToThread = thread;
    t->mTarget = lane->mNode;
    t->mLaneSeq = request.laneSeq;
    client->mStack = t;
    t->mToParent = thread->mStack;
    thread->mStack = t;
}

}  // namespace android::binderdriver
