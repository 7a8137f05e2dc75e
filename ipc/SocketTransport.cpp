#include <android/log.h>
#include <binder/FlatBinderObject.h>
#include <binder/Parcel.h>
#include <errno.h>
#include <ipc/FrameCodec.h>
#include <ipc/RefGuard.h>
#include <ipc/SocketTransport.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <utility>

namespace android {

namespace {

const char* const kTag = "SocketTransport";

using frame::kRootNode;

// Data of a frame is taken in pieces as it arrives: a first piece of this size (a frame of a
// usual size comes in one), then as much as has arrived so far, so memory never runs more than
// about twice ahead of the bytes.
constexpr size_t kFirstDataPiece = size_t{256} * 1024;
// A refused frame's bytes are read into a buffer of this size, or into one on the stack when
// even that cannot be had.
constexpr size_t kDiscardPiece = size_t{64} * 1024;

// How long the watching thread may be held up in a transaction before an idle thread takes
// over watching; how often idle threads (and a watcher kept off the socket while callers read)
// look in meanwhile, rather than be woken for every frame; and how long the connection counts
// as busy after a frame. Each look-in is a wake-up of its own, as dear as a frame's: at 1 ms
// they cost a ping-pong of 20 us round trips about 2% where 200 us cost about 10%.
constexpr int64_t kWatchSliceNs = int64_t{200} * 1000;
constexpr int64_t kLookInNs = int64_t{1000} * 1000;
constexpr int64_t kBusyNs = int64_t{50} * 1000 * 1000;
// How long a caller looks for its reply before it blocks in the read: about one wake-up of a
// thread on another processor, which the blocking read would pay once the reply is there. It
// spins only while that pays, as adaptive mutexes do: while one of the connection's last four
// spins found its frame in time, otherwise once in kSpinProbeEvery waits to look again; and
// never on a thread that can run on one processor only, where it would only hold off the peer.
constexpr int64_t kReplySpinNs = int64_t{10} * 1000;
constexpr uint32_t kSpinHistoryMask = 0xf;
constexpr uint32_t kSpinProbeEvery = 32;
// A thread's processors are looked up again after this long: they may be changed under it.
constexpr int64_t kAffinityCheckNs = int64_t{100} * 1000 * 1000;

// The log's word for why a connection is dropped, for a status of readAndDispatch.
const char* dropReason(status_t err) {
    switch (err) {
        case DEAD_OBJECT:
            return nullptr;  // the peer went: nothing to say
        case TIMED_OUT:
            return "frame not completed in time";
        case NO_MEMORY:
            return "no memory for a frame";
        default:
            return "malformed frame";
    }
}

int64_t monotonicNs() {
    return ConnectionPolicy::nowNs();
}

// Milliseconds to wait for `deadlineNs`, rounded up; 0 once it has passed.
int msUntil(int64_t deadlineNs) {
    const int64_t left = deadlineNs - monotonicNs();
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

// The calling thread may run on one processor only.
bool onOneCpu(int64_t now) {
    thread_local int64_t tCheckedNs = 0;
    thread_local bool tOne = false;
    if (tCheckedNs == 0 || now - tCheckedNs >= kAffinityCheckNs) {
        cpu_set_t set;
        CPU_ZERO(&set);
        tOne = sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) == 1;
        tCheckedNs = now;
    }
    return tOne;
}

// The calls a thread is serving, innermost first, so a call it makes back to the same peer can
// name the call it is made within.
struct CallContext {
    const SocketTransport* connection;
    uint64_t id;
    CallContext* outer;
};
thread_local CallContext* tCurrentCall = nullptr;

// Counts a call running or waiting on a connection while it lives.
class BusyMark {
public:
    explicit BusyMark(std::atomic<int>* busy) : mBusy(busy) { mBusy->fetch_add(1); }
    ~BusyMark() { mBusy->fetch_sub(1); }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    std::atomic<int>* const mBusy;
};

}  // namespace

// A frame as it comes in: the header, the entries and the descriptors until they go into a
// parcel. Takes no memory but its entries'. Descriptors still here when it goes are closed, and
// what they were charged is given back.
struct SocketTransport::Frame {
    explicit Frame(ConnectionPolicy* policy) : policy(policy) {}
    ~Frame() {
        for (size_t i = 0; i < fdCount; ++i) {
            if (fds[i] >= 0) close(fds[i]);
        }
        policy->giveFds(fdsCharged);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    ConnectionPolicy* const policy;
    frame::Header header;
    std::unique_ptr<frame::Object[]> objects;
    int fds[frame::kMaxFds];
    size_t fdCount = 0;
    size_t fdsCharged = 0;
    bool tooManyFds = false;     // more than a frame may carry: malformed
    bool fdsOverBudget = false;  // beyond what the peer or the process may hold: refused
    // The peer's nodes that came in the frame and were not taken, when it is dropped: the peer
    // counted each as sent, so each is given back (giveBack).
    uint32_t untaken[frame::kMaxObjects];
    size_t untakenCount = 0;

    void noteUntaken(const frame::Object* entries, size_t from, size_t count) {
        for (size_t i = from; i < count && untakenCount < frame::kMaxObjects; ++i) {
            if (entries[i].kind == frame::kSenderNode) untaken[untakenCount++] = entries[i].node;
        }
    }
};

// Reads a frame's bytes from the socket, gathering the descriptors that come along. Until the
// frame's first byte it waits as long as it takes (a caller waiting for its reply reads this
// way); from then on the whole frame must come by the frame deadline (and a served
// connection's first frame by its first-frame deadline too).
class SocketTransport::FrameReader {
public:
    FrameReader(int fd, const ConnectionPolicy& policy, int64_t firstDeadlineNs, Frame* frame,
                std::atomic<int64_t>* begunNs)
        : mFd(fd),
          mPolicy(policy),
          mFirstDeadlineNs(firstDeadlineNs),
          mFrame(frame),
          mBegunNs(begunNs) {}

    // Exactly the bytes the iovecs describe. DEAD_OBJECT on end of stream or error, TIMED_OUT
    // past the deadline, BAD_VALUE for descriptors beyond a frame's (those the kernel could not
    // deliver it closed itself).
    status_t read(struct iovec* iov, int iovcnt) {
        constexpr size_t kControl = CMSG_SPACE(sizeof(int) * (frame::kMaxFds + 1));
        alignas(struct cmsghdr) char control[kControl];
        while (iovcnt > 0) {
            if (iov->iov_len == 0) {
                frame::advance(&iov, &iovcnt, 0);
                continue;
            }
            // Once the frame has begun the read never blocks: bytes already there cost no poll,
            // and only a read that would block waits, for what is left of the deadline.
            const bool begun = mDeadlineNs != 0;
            if (begun && monotonicNs() >= mDeadlineNs) return TIMED_OUT;
            const int flags = MSG_CMSG_CLOEXEC | (begun ? MSG_DONTWAIT : 0);
            struct msghdr msg;
            memset(&msg, 0, sizeof(msg));
            msg.msg_iov = iov;
            msg.msg_iovlen = iovcnt;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            ssize_t n = recvmsg(mFd, &msg, flags);
            while (n < 0 && begun && errno == EAGAIN) {
                const status_t ready = waitForInput();
                if (ready != NO_ERROR) return ready;
                msg.msg_controllen = sizeof(control);
                n = recvmsg(mFd, &msg, flags);
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return DEAD_OBJECT;
            if (mDeadlineNs == 0) {
                const int64_t now = monotonicNs();
                mDeadlineNs = mPolicy.frameDeadline(now);
                if (mFirstDeadlineNs != 0) mDeadlineNs = std::min(mDeadlineNs, mFirstDeadlineNs);
                mBegunNs->store(now, std::memory_order_relaxed);
            }
            takeDescriptors(&msg);
            if ((msg.msg_flags & MSG_CTRUNC) != 0 || mFrame->tooManyFds) return BAD_VALUE;
            frame::advance(&iov, &iovcnt, static_cast<size_t>(n));
        }
        return NO_ERROR;
    }

private:
    status_t waitForInput() {
        for (;;) {
            const int ms = msUntil(mDeadlineNs);
            if (ms == 0) return TIMED_OUT;
            struct pollfd p = {mFd, POLLIN, 0};
            const int ready = poll(&p, 1, ms);
            if (ready > 0) return NO_ERROR;
            if (ready < 0 && errno != EINTR) return DEAD_OBJECT;
        }
    }

    // Keeps what a frame may carry and the budgets allow; closes the rest at once.
    void takeDescriptors(struct msghdr* msg) {
        for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (size_t i = 0; i < count; ++i) {
                int received;
                memcpy(&received, in + i, sizeof(int));
                Frame* f = mFrame;
                if (f->fdCount >= frame::kMaxFds) {
                    f->tooManyFds = true;
                    close(received);
                } else if (f->fdsOverBudget || !f->policy->takeFds(1)) {
                    // Kept in place as -1, so the objects still find theirs, and refused.
                    f->fdsOverBudget = true;
                    close(received);
                    f->fds[f->fdCount++] = -1;
                } else {
                    ++f->fdsCharged;
                    f->fds[f->fdCount++] = received;
                }
            }
        }
    }

    const int mFd;
    const ConnectionPolicy& mPolicy;
    const int64_t mFirstDeadlineNs;  // 0: none
    Frame* const mFrame;
    std::atomic<int64_t>* const mBegunNs;
    int64_t mDeadlineNs = 0;  // 0 until the frame's first byte
};

// A transaction of the peer, to be run on some thread of this process. It is charged to the
// connection's policy (a call, its data and its descriptors) while it lives.
struct SocketTransport::Incoming {
    Incoming(SocketTransport* owner, size_t charged) : owner(owner), charged(charged) {}
    ~Incoming() {
        owner->mPolicy.giveCall(charged);
        owner->mPolicy.giveFds(fdsCharged);
    }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    SocketTransport* const owner;  // outlives its records: they are run or dropped first
    const size_t charged;
    size_t fdsCharged = 0;
    sp<IBinder> target;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint64_t id = 0;
    Parcel data;
    Incoming* next = nullptr;  // in an IncomingQueue
};

SocketTransport::IncomingQueue::~IncomingQueue() {
    while (!empty()) pop();
}

void SocketTransport::IncomingQueue::push(std::unique_ptr<Incoming> in) {
    Incoming* record = in.release();
    record->next = nullptr;
    if (mTail != nullptr) {
        mTail->next = record;
    } else {
        mHead = record;
    }
    mTail = record;
}

std::unique_ptr<SocketTransport::Incoming> SocketTransport::IncomingQueue::pop() {
    Incoming* record = mHead;
    if (record == nullptr) return nullptr;
    mHead = record->next;
    if (mHead == nullptr) mTail = nullptr;
    record->next = nullptr;
    return std::unique_ptr<Incoming>(record);
}

void SocketTransport::IncomingQueue::moveTo(IncomingQueue* to) {
    while (!empty()) to->push(pop());
}

// Where a frame's data goes once its header is read.
struct SocketTransport::Destination {
    Waiter* waiter = nullptr;            // a reply: the call waiting for it, taken out of the list
    std::unique_ptr<Incoming> incoming;  // a transaction
    bool refused = false;                // beyond a budget, or no memory: read and thrown away
    bool noMemory = false;               // refused for a lack of memory
    size_t replyCharged = 0;             // a reply's bytes, charged while it is read
    Parcel scratch;                      // a reply nobody keeps, a release
    Parcel* parcel = &scratch;
};

// A call of this process waiting for its reply. Lives on the caller's stack, in the list of
// mWaiters until its reply is read or the connection dies; the frame reader completes it under
// mLock.
struct SocketTransport::Waiter {
    uint64_t id = 0;
    Waiter* next = nullptr;
    std::condition_variable cond;
    bool done = false;
    status_t status = NO_ERROR;
    Parcel* reply = nullptr;
    bool sleeping = false;  // waiting while another thread reads
    IncomingQueue nested;   // the peer's calls made within this one
};

// A frame as it goes out. `data` points into the parcel, or into `scrubbed`, a copy without
// the sender's pointers when the parcel holds binders.
struct SocketTransport::OutFrame {
    OutFrame() { memset(&header, 0, sizeof(header)); }
    frame::Header header;
    std::unique_ptr<frame::Object[]> objects;
    int fds[frame::kMaxFds];  // still the parcel's
    size_t fdCount = 0;
    const uint8_t* data = nullptr;
    std::unique_ptr<uint8_t[]> scrubbed;
};

sp<SocketTransport> SocketTransport::create(int fd, const sp<IBinder>& root,
                                            const TransportLimits& limits) {
    if (fd < 0) return nullptr;
    sp<SocketTransport> transport = RefGuard::newSocketTransport(fd, root, limits);
    if (transport == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "connection refused: no memory for it");
        close(fd);
        return nullptr;
    }
    if (root != nullptr && transport->mObjects.setRoot(root) != NO_ERROR) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "connection refused: no memory for it");
        transport->mDead = true;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(transport->mLock);
    if (!transport->startThreadLocked()) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "connection refused: no thread for it (%zu in the process)",
                            ConnectionPolicy::processUsage().threads);
        transport->mDead = true;
        return nullptr;
    }
    return transport;
}

SocketTransport::SocketTransport(int fd, const sp<IBinder>& root, const TransportLimits& limits)
    : mFd(fd), mServing(root != nullptr), mCreatedNs(monotonicNs()), mPolicy(limits) {}

SocketTransport::~SocketTransport() {
    close(mFd);
}

sp<IBinder> SocketTransport::rootBinder() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return nullptr;
    }
    return mObjects.importNode(kRootNode, this);
}

bool SocketTransport::isAlive() const {
    std::lock_guard<std::mutex> lock(mLock);
    return !mDead;
}

void SocketTransport::shutdown() {
    die(nullptr);
}

ConnectionPolicy::Activity SocketTransport::activity() const {
    ConnectionPolicy::Activity a;
    a.busy = mBusy.load() > 0;
    a.spoke = mSpoke.load();
    const int64_t begun = mFrameBegunNs.load();
    a.framePending = begun != 0;
    a.sinceNs = !a.spoke ? mCreatedNs : begun != 0 ? begun : mLastActiveNs.load();
    return a;
}

bool SocketTransport::startThreadLocked() {
    if (mThreads >= kMaxThreads + 1 || !mPolicy.takeThread()) return false;
    incStrong(this);  // the thread's reference, dropped as it ends
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&thread, &attr, threadMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        mPolicy.giveThread();
        decStrong(this);
        return false;
    }
    ++mThreads;
    return true;
}

void* SocketTransport::threadMain(void* arg) {
    pthread_setname_np(pthread_self(), "binder:sock");
    sp<SocketTransport> self = static_cast<SocketTransport*>(arg);
    self->decStrong(arg);
    self->serve();
    self->mPolicy.giveThread();
    return nullptr;
}

void SocketTransport::serve() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        if (mDead) break;
        if (!mPoolReading) {
            mPoolReading = true;
            watch(lock, ++mWatchTurn);
            continue;
        }
        if (!mWork.empty() && mRunning < kMaxThreads && mWritesWaiting.load() == 0) {
            std::unique_ptr<Incoming> in = mWork.pop();
            ++mRunning;
            lock.unlock();
            runIncoming(std::move(in));
            lock.lock();
            --mRunning;
            continue;
        }
        // While the connection is busy, look in now and then rather than be woken for every
        // transaction: the watching thread runs short transactions itself.
        const bool timed = mUnwatched || monotonicNs() - mLastFrameNs < kBusyNs;
        ++mIdle;
        if (timed) {
            ++mTimedIdle;
            mIdleCond.wait_for(lock, std::chrono::nanoseconds(kLookInNs));
            --mTimedIdle;
        } else {
            mIdleCond.wait(lock);
        }
        --mIdle;
        if (mUnwatched && monotonicNs() - mUnwatchedSince >= kWatchSliceNs) {
            // The watching thread is held up in a transaction: watch in its place.
            mUnwatched = false;
            mPoolReading = false;
        }
    }
    --mThreads;
}

void SocketTransport::watch(std::unique_lock<std::mutex>& lock, uint64_t turn) {
    while (!mDead && mWatchTurn == turn) {
        const bool callersRead = mWaiters != nullptr || monotonicNs() - mCallerReadNs < kLookInNs;
        if (mReading || (callersRead && mWritesWaiting.load() == 0)) {
            // Callers are reading (for their replies), will once their calls are out, or did so
            // a moment ago: they dispatch whatever comes meanwhile, and a watcher in poll would
            // only be woken by their replies, one more wake-up each. Not while a write waits for
            // the peer, which may itself wait for us to read. Looked at again shortly, so
            // nothing waits long once they stop.
            mTokenCond.wait_for(lock, std::chrono::nanoseconds(kLookInNs));
            continue;
        }
        // A served connection whose peer has not spoken yet waits only until its first-frame
        // deadline.
        const bool silent = mServing && !mSpoke.load(std::memory_order_relaxed);
        const int64_t firstDeadline = silent ? mPolicy.firstFrameDeadline(mCreatedNs) : 0;
        lock.unlock();
        struct pollfd p = {mFd, POLLIN, 0};
        const int ready = poll(&p, 1, silent ? msUntil(firstDeadline) : -1);
        if (ready < 0 && errno != EINTR) {
            die("cannot wait for input");
            lock.lock();
            return;
        }
        if (ready == 0 && silent && msUntil(firstDeadline) == 0) {
            die("no first frame in time");
            lock.lock();
            return;
        }
        lock.lock();
        if (ready <= 0 || mDead || mReading) continue;
        mReading = true;
        lock.unlock();
        std::unique_ptr<Incoming> run;
        const status_t err = readAndDispatch(&run, true);
        if (err != NO_ERROR) die(dropReason(err));
        lock.lock();
        if (run == nullptr) continue;
        if (mRunning >= kMaxThreads || mWritesWaiting.load() > 0 || mDead) {
            // Every serving thread is busy, or a write waits for the peer to read (its replies
            // are stuck): the call waits its turn, within the peer's budgets, and this thread
            // goes on reading (replies, releases, the peer's end and refusals; and a peer that
            // is itself stuck writing to us can go on).
            if (mDead) {
                lock.unlock();
                run.reset();
                lock.lock();
            } else {
                mWork.push(std::move(run));
            }
            continue;
        }
        // Run here, the socket unwatched meanwhile: callers read their own replies, and an idle
        // thread takes over watching when this takes long.
        ++mRunning;
        mUnwatched = true;
        mUnwatchedSince = monotonicNs();
        if (mTimedIdle == 0) {
            if (mIdle > 0) {
                mIdleCond.notify_one();
            } else {
                startThreadLocked();
            }
        }
        lock.unlock();
        runIncoming(std::move(run));
        lock.lock();
        --mRunning;
        if (mWatchTurn != turn) return;  // watched by another thread now
        mUnwatched = false;
    }
}

void SocketTransport::releaseReadingLocked() {
    mReading = false;
    mLastFrameNs = monotonicNs();
    // A caller that found the socket taken reads next.
    for (Waiter* w = mWaiters; w != nullptr; w = w->next) {
        if (w->sleeping) {
            w->cond.notify_one();
            break;
        }
    }
}

SocketTransport::Waiter* SocketTransport::findWaiterLocked(uint64_t id) const {
    for (Waiter* w = mWaiters; w != nullptr; w = w->next) {
        if (w->id == id) return w;
    }
    return nullptr;
}

SocketTransport::Waiter* SocketTransport::takeWaiterLocked(uint64_t id) {
    for (Waiter** at = &mWaiters; *at != nullptr; at = &(*at)->next) {
        Waiter* w = *at;
        if (w->id == id) {
            *at = w->next;
            w->next = nullptr;
            return w;
        }
    }
    return nullptr;
}

// ---- reading and routing a frame ------------------------------------------------------------

status_t SocketTransport::readAndDispatch(std::unique_ptr<Incoming>* run, bool pool) {
    Frame in(&mPolicy);
    const frame::Header& h = in.header;
    const bool first = mServing && !mSpoke.load(std::memory_order_relaxed);
    FrameReader reader(mFd, mPolicy, first ? mPolicy.firstFrameDeadline(mCreatedNs) : 0, &in,
                       &mFrameBegunNs);
    struct iovec iov = {&in.header, sizeof(in.header)};
    status_t err = reader.read(&iov, 1);
    // Everything from here on is the peer's word: sizes are checked before anything is taken.
    if (err == NO_ERROR && !frame::headerHoldsUp(h)) err = BAD_VALUE;
    Destination dest;
    if (err == NO_ERROR) err = claimDestination(in, &dest);
    if (err == NO_ERROR) {
        bool noMemory = false;
        err = dest.refused ? discardBody(&reader, &in)
                           : readBody(&reader, &in, dest.parcel, &noMemory);
        if (noMemory) {
            dest.refused = true;
            dest.noMemory = true;
        }
    }
    // Descriptors beyond the budgets refuse the frame, as bytes beyond it do.
    const bool fdsRefused = err == NO_ERROR && !dest.refused && in.fdsOverBudget;
    if (fdsRefused) {
        dest.refused = true;
        in.noteUntaken(in.objects.get(), 0, h.objectCount);
    }
    if (err == NO_ERROR && !dest.refused) {
        err = fromFrame(&in, dest.parcel);
        if (err == NO_MEMORY) {
            // A proxy or a parcel's room could not be had: the frame goes, not the connection.
            err = NO_ERROR;
            dest.refused = true;
            dest.noMemory = true;
        }
    }
    if (dest.incoming != nullptr) {
        // What the descriptors were charged goes with the record that holds them now.
        dest.incoming->fdsCharged = in.fdsCharged;
        in.fdsCharged = 0;
    }
    if (dest.replyCharged != 0) mPolicy.giveReplyBytes(dest.replyCharged);
    const int64_t now = monotonicNs();
    mFrameBegunNs.store(0, std::memory_order_relaxed);
    if (err == NO_ERROR) {
        mSpoke.store(true, std::memory_order_relaxed);
        mLastActiveNs.store(now, std::memory_order_relaxed);
    }

    // The reader's part is done: another thread may read while this one goes on.
    std::unique_lock<std::mutex> lock(mLock);
    releaseReadingLocked();
    if (dest.waiter != nullptr) {
        Waiter* w = dest.waiter;
        w->status = err != NO_ERROR ? err
                    : dest.noMemory ? NO_MEMORY
                    : dest.refused  ? FAILED_TRANSACTION
                                    : static_cast<status_t>(h.code);
        w->done = true;
        w->cond.notify_one();
        lock.unlock();
        if (err == NO_ERROR) giveBack(in);
        if (dest.noMemory) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "reply of %u bytes dropped: no memory",
                                h.dataSize);
        } else if (fdsRefused) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "reply of %u bytes with %zu descriptors refused: %zu descriptors "
                                "held already",
                                h.dataSize, in.fdCount, mPolicy.fdsHeld());
        }
        return err;
    }
    if (err != NO_ERROR) {
        // A transaction whose objects do not hold up is refused before the connection goes.
        lock.unlock();
        if (dest.incoming != nullptr && err == BAD_VALUE && (h.flags & IBinder::FLAG_ONEWAY) == 0) {
            sendReply(h.id, BAD_VALUE, nullptr);
        }
        return err;
    }
    if (dest.refused) {
        lock.unlock();
        dest.incoming.reset();
        giveBack(in);
        if (dest.noMemory) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "transaction of %u bytes dropped: no memory", h.dataSize);
        } else if (fdsRefused) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "transaction with %zu descriptors refused: %zu descriptors held "
                                "already",
                                in.fdCount, mPolicy.fdsHeld());
        } else if (h.kind == frame::kTransaction) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "transaction of %u bytes refused: %zu calls and %zu bytes in "
                                "flight already (%zu bytes in the process)",
                                h.dataSize, mPolicy.callsHeld(), mPolicy.bytesHeld(),
                                ConnectionPolicy::processUsage().bytes);
        }
        if (h.kind == frame::kTransaction && (h.flags & IBinder::FLAG_ONEWAY) == 0) {
            sendReply(h.id, dest.noMemory ? NO_MEMORY : FAILED_TRANSACTION, nullptr);
        }
        return NO_ERROR;
    }
    if (h.kind == frame::kRelease) {
        lock.unlock();
        return applyRelease(h);
    }
    return routeTransactionLocked(lock, h, std::move(dest.incoming), run, pool);
}

status_t SocketTransport::claimDestination(const Frame& in, Destination* dest) {
    const frame::Header& h = in.header;
    if (h.kind == frame::kReply) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            // Taken out, so that only this thread completes it from now on.
            dest->waiter = takeWaiterLocked(h.id);
        }
        if (dest->waiter == nullptr) return BAD_VALUE;
        if (!mPolicy.takeReplyBytes(h.dataSize)) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "reply of %u bytes refused: %zu bytes of frames in the process "
                                "already",
                                h.dataSize, ConnectionPolicy::processUsage().bytes);
            dest->refused = true;
            return NO_ERROR;
        }
        dest->replyCharged = h.dataSize;
        if (dest->waiter->reply != nullptr) dest->parcel = dest->waiter->reply;
        return NO_ERROR;
    }
    if (h.kind != frame::kTransaction) return NO_ERROR;
    if (!mPolicy.takeCall(h.dataSize)) {
        dest->refused = true;
        return NO_ERROR;
    }
    dest->incoming.reset(new (std::nothrow) Incoming(this, h.dataSize));
    if (dest->incoming == nullptr) {
        mPolicy.giveCall(h.dataSize);
        dest->refused = true;
        dest->noMemory = true;
        return NO_ERROR;
    }
    dest->incoming->code = h.code;
    dest->incoming->flags = h.flags;
    dest->incoming->id = h.id;
    dest->parcel = &dest->incoming->data;
    return NO_ERROR;
}

status_t SocketTransport::readBody(FrameReader* reader, Frame* in, Parcel* parcel, bool* noMemory) {
    const frame::Header& h = in->header;
    const size_t entries = frame::entriesSize(h);
    if (h.objectCount != 0) {
        in->objects.reset(new (std::nothrow) frame::Object[h.objectCount]);
        if (in->objects == nullptr) {
            *noMemory = true;
            const status_t err = skipEntries(reader, in);
            return err != NO_ERROR ? err : skip(reader, h.dataSize);
        }
    }
    // The entries with the data's first piece, then the data in pieces that grow with what has
    // come.
    size_t got = 0;
    size_t piece = std::min<size_t>(h.dataSize, kFirstDataPiece);
    struct iovec iov[2];
    iov[0].iov_base = in->objects.get();
    iov[0].iov_len = entries;
    int iovcnt = 1;
    do {
        if (piece != 0) {
            void* at = parcel->writeInplace(piece);
            if (at == nullptr) {
                // What is left of the frame, the entries too on the first piece.
                *noMemory = true;
                if (iovcnt == 1) {
                    const status_t err = skipEntries(reader, in);
                    if (err != NO_ERROR) return err;
                } else {
                    in->noteUntaken(in->objects.get(), 0, h.objectCount);
                }
                return skip(reader, h.dataSize - got);
            }
            iov[iovcnt].iov_base = at;
            iov[iovcnt].iov_len = piece;
            ++iovcnt;
        }
        const status_t err = reader->read(iov, iovcnt);
        if (err != NO_ERROR) return err;
        got += piece;
        piece = std::min(h.dataSize - got, std::max(got, kFirstDataPiece));
        iovcnt = 0;
    } while (got < h.dataSize);
    return NO_ERROR;
}

status_t SocketTransport::discardBody(FrameReader* reader, Frame* in) {
    const status_t err = skipEntries(reader, in);
    return err != NO_ERROR ? err : skip(reader, in->header.dataSize);
}

status_t SocketTransport::skipEntries(FrameReader* reader, Frame* in) {
    frame::Object entries[64];
    size_t left = in->header.objectCount;
    while (left > 0) {
        const size_t n = std::min(left, sizeof(entries) / sizeof(entries[0]));
        struct iovec iov = {entries, n * sizeof(entries[0])};
        const status_t err = reader->read(&iov, 1);
        if (err != NO_ERROR) return err;
        in->noteUntaken(entries, 0, n);
        left -= n;
    }
    return NO_ERROR;
}

void SocketTransport::giveBack(const Frame& in) {
    for (size_t i = 0; i < in.untakenCount; ++i) {
        // One release per node, for as many references as came.
        const uint32_t node = in.untaken[i];
        bool done = false;
        for (size_t j = 0; j < i && !done; ++j) done = in.untaken[j] == node;
        if (done) continue;
        uint64_t count = 0;
        for (size_t j = i; j < in.untakenCount; ++j) count += in.untaken[j] == node ? 1 : 0;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mDead) return;
        }
        if (!sendRelease(node, count)) return;
    }
}

bool SocketTransport::sendRelease(uint32_t node, uint64_t count) {
    OutFrame out;
    out.header = frame::releaseHeader(node, count);
    const status_t err = sendFrame(out);
    if (err != NO_ERROR) sendFailed(err);
    return err == NO_ERROR;
}

status_t SocketTransport::skip(FrameReader* reader, size_t left) {
    uint8_t small[4096];
    std::unique_ptr<uint8_t[]> sink;
    size_t sinkSize = sizeof(small);
    if (left > sizeof(small)) {
        sink.reset(new (std::nothrow) uint8_t[kDiscardPiece]);
        if (sink != nullptr) sinkSize = kDiscardPiece;
    }
    uint8_t* into = sink != nullptr ? sink.get() : small;
    status_t err = NO_ERROR;
    while (err == NO_ERROR && left > 0) {
        struct iovec iov = {into, std::min(left, sinkSize)};
        left -= iov.iov_len;
        err = reader->read(&iov, 1);
    }
    return err;  // its descriptors are closed with the frame
}

status_t SocketTransport::applyRelease(const frame::Header& h) {
    sp<IBinder> last;
    const status_t err = mObjects.release(h.target, h.id, &mPolicy, &last);
    if (err != NO_ERROR || last == nullptr) return err;
    last.clear();
    if (idle()) die(nullptr);
    return NO_ERROR;
}

status_t SocketTransport::routeTransactionLocked(std::unique_lock<std::mutex>& lock,
                                                 const frame::Header& h,
                                                 std::unique_ptr<Incoming> incoming,
                                                 std::unique_ptr<Incoming>* run, bool pool) {
    if (mDead) {
        // Dropped while this frame was read: nobody would run or free it later. Its objects go
        // with no lock held.
        lock.unlock();
        incoming.reset();
        return DEAD_OBJECT;
    }
    // For an object of ours, or the peer holds a handle it was never given. The table's lock
    // comes after mLock, and the reference taken here drops with the record, later.
    incoming->target = mObjects.exportedObject(h.target);
    if (incoming->target == nullptr) {
        lock.unlock();
        incoming.reset();
        if ((h.flags & IBinder::FLAG_ONEWAY) == 0) sendReply(h.id, BAD_VALUE, nullptr);
        return BAD_VALUE;
    }
    if (h.parent != 0) {
        // Made within one of our calls: the thread waiting for that call runs it.
        Waiter* w = findWaiterLocked(h.parent);
        if (w != nullptr) {
            w->nested.push(std::move(incoming));
            w->cond.notify_one();
            return NO_ERROR;
        }
    }
    // The watching thread runs it itself (watch). A caller reading for its own reply passes it
    // to the connection threads; with all of them busy it waits for the first that is free.
    if (!pool) {
        mWork.push(std::move(incoming));
        if (mIdle > 0) {
            mIdleCond.notify_one();
        } else {
            startThreadLocked();
        }
        return NO_ERROR;
    }
    *run = std::move(incoming);
    return NO_ERROR;
}

status_t SocketTransport::fromFrame(Frame* frame, Parcel* parcel) {
    const frame::Header& h = frame->header;
    size_t nextFd = 0;
    size_t end = 0;  // of the previous object: objects are in order and do not overlap
    status_t err = NO_ERROR;
    for (size_t i = 0; i < h.objectCount; ++i) {
        const frame::Object& e = frame->objects[i];
        if (!frame::objectHoldsUp(h, e, &end)) return BAD_VALUE;
        parcel->setDataPosition(e.offset);
        switch (e.kind) {
            case frame::kFd: {
                if (nextFd >= frame->fdCount) return BAD_VALUE;
                const int fd = frame->fds[nextFd];
                frame->fds[nextFd++] = -1;
                err = parcel->writeFileDescriptor(fd, true);
                break;
            }
            case frame::kSenderNode:
            case frame::kReceiverNode: {
                sp<IBinder> binder = e.kind == frame::kSenderNode
                                             ? mObjects.importNode(e.node, this)
                                             : mObjects.exportedObject(e.node);
                if (binder == nullptr) {
                    std::lock_guard<std::mutex> lock(mLock);
                    if (mDead) return DEAD_OBJECT;
                    // A node of the peer's own is always taken; only memory can fail it.
                    if (e.kind != frame::kSenderNode) return BAD_VALUE;
                    frame->noteUntaken(frame->objects.get(), i, h.objectCount);
                    return NO_MEMORY;
                }
                // Once imported, its proxy gives the reference back when it goes.
                err = parcel->writeStrongBinder(binder);
                break;
            }
            default:
                return BAD_VALUE;
        }
        if (err != NO_ERROR) {
            frame->noteUntaken(frame->objects.get(), i + 1, h.objectCount);
            return err;
        }
    }
    // Every descriptor must belong to an object.
    if (nextFd != frame->fdCount) return BAD_VALUE;
    parcel->setDataPosition(0);
    return NO_ERROR;
}

bool SocketTransport::idle() const {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mServing || mDead) return false;
    }
    return mObjects.holdsNothing();
}

// ---- writing --------------------------------------------------------------------------------

status_t SocketTransport::toFrame(const Parcel& parcel, OutFrame* out) {
    const size_t count = parcel.objectsCount();
    if (parcel.dataSize() > frame::kMaxDataSize || count > frame::kMaxObjects) return BAD_VALUE;
    out->data = parcel.data();
    out->header.dataSize = static_cast<uint32_t>(parcel.dataSize());
    out->header.objectCount = static_cast<uint32_t>(count);
    if (count == 0) return NO_ERROR;

    // The sender's pointers stay here: the peer gets zeros where the objects were.
    out->scrubbed.reset(new (std::nothrow) uint8_t[parcel.dataSize()]);
    out->objects.reset(new (std::nothrow) frame::Object[count]);
    if (out->scrubbed == nullptr || out->objects == nullptr) return NO_MEMORY;
    memcpy(out->scrubbed.get(), parcel.data(), parcel.dataSize());
    out->data = out->scrubbed.get();
    const size_t savedPos = parcel.dataPosition();
    status_t err = NO_ERROR;
    for (size_t i = 0; i < count && err == NO_ERROR; ++i) {
        const size_t off = parcel.objects()[i];
        flat_binder_object flat;
        memcpy(&flat, parcel.data() + off, sizeof(flat));
        memset(out->scrubbed.get() + off, 0, sizeof(flat));
        frame::Object& e = out->objects[i];
        e.offset = static_cast<uint32_t>(off);
        e.reserved = 0;
        e.node = 0;
        parcel.setDataPosition(off);
        if (flat.type == BINDER_TYPE_FD) {
            const int fd = parcel.readFileDescriptor();
            if (fd < 0 || out->fdCount >= frame::kMaxFds) {
                err = BAD_VALUE;
                break;
            }
            e.kind = frame::kFd;
            out->fds[out->fdCount++] = fd;
            continue;
        }
        sp<IBinder> binder = parcel.readStrongBinder();
        if (binder == nullptr) {
            err = BAD_VALUE;
            break;
        }
        BpBinder* proxy = binder->remoteBinder();
        if (proxy != nullptr && proxy->transport().get() == this) {
            e.kind = frame::kReceiverNode;
            if (!mObjects.nodeOfHandle(proxy->handle(), &e.node)) err = BAD_VALUE;
        } else {
            // Ours, or a proxy of another connection, which the peer then calls through us.
            e.kind = frame::kSenderNode;
            err = mObjects.exportObject(binder, &mPolicy, &e.node);
            if (err == FAILED_TRANSACTION) {
                __android_log_print(ANDROID_LOG_WARN, kTag,
                                    "heap not sent: the peer holds as many heaps as it may");
            }
        }
    }
    parcel.setDataPosition(savedPos);
    return err;
}

status_t SocketTransport::sendFrame(const OutFrame& out) {
    struct iovec iov[3];
    iov[0].iov_base = const_cast<frame::Header*>(&out.header);
    iov[0].iov_len = sizeof(out.header);
    iov[1].iov_base = out.objects.get();
    iov[1].iov_len = frame::entriesSize(out.header);
    iov[2].iov_base = const_cast<uint8_t*>(out.data);
    iov[2].iov_len = out.header.dataSize;
    struct iovec* next = iov;
    int left = 3;

    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * frame::kMaxFds)];
    std::lock_guard<std::mutex> lock(mWriteLock);
    bool first = true;
    int64_t deadline = 0;  // set once a write would block
    while (left > 0) {
        if (next->iov_len == 0) {
            frame::advance(&next, &left, 0);
            continue;
        }
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = next;
        msg.msg_iovlen = left;
        if (first && out.fdCount != 0) {
            // The descriptors go with the first bytes of the frame, where the reader expects them.
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * out.fdCount);
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * out.fdCount);
            memcpy(CMSG_DATA(c), out.fds, sizeof(int) * out.fdCount);
        }
        // Never blocks in the write: a peer that does not read is waited for until the write
        // deadline only, and meanwhile no more of its calls are run (watch, serve).
        ssize_t n = sendmsg(mFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (deadline == 0) deadline = mPolicy.writeDeadline(monotonicNs());
            const int ms = msUntil(deadline);
            if (ms == 0) return TIMED_OUT;
            mWritesWaiting.fetch_add(1);
            struct pollfd p = {mFd, POLLOUT, 0};
            const int ready = poll(&p, 1, ms);
            mWritesWaiting.fetch_sub(1);
            if (ready < 0 && errno != EINTR) return DEAD_OBJECT;
            continue;
        }
        if (n <= 0) return DEAD_OBJECT;
        first = false;
        frame::advance(&next, &left, static_cast<size_t>(n));
    }
    mLastActiveNs.store(monotonicNs(), std::memory_order_relaxed);
    if (deadline != 0) {
        // Calls held back while this write waited may run now.
        std::lock_guard<std::mutex> state(mLock);
        if (!mWork.empty() && mIdle == 0) startThreadLocked();
        mIdleCond.notify_all();
    }
    return NO_ERROR;
}

void SocketTransport::sendFailed(status_t err) {
    die(err == TIMED_OUT ? "the peer reads nothing" : nullptr);
}

status_t SocketTransport::sendReply(uint64_t id, status_t status, const Parcel* reply) {
    OutFrame out;
    if (status == NO_ERROR && reply != nullptr) {
        // A reply that cannot travel fails the call rather than arriving short.
        if (toFrame(*reply, &out) != NO_ERROR) {
            out.objects.reset();
            out.scrubbed.reset();
            out.fdCount = 0;
            memset(&out.header, 0, sizeof(out.header));
            status = FAILED_TRANSACTION;
        }
    }
    const frame::Header h = frame::replyHeader(id, status);
    out.header.kind = h.kind;
    out.header.code = h.code;
    out.header.id = h.id;
    const status_t err = sendFrame(out);
    if (err != NO_ERROR) sendFailed(err);
    return err;
}

void SocketTransport::runIncoming(std::unique_ptr<Incoming> in) {
    BusyMark busy(&mBusy);
    CallContext context{this, in->id, tCurrentCall};
    tCurrentCall = &context;
    Parcel reply;
    const status_t status = in->target->transact(in->code, in->data, &reply, in->flags);
    tCurrentCall = context.outer;
    if ((in->flags & IBinder::FLAG_ONEWAY) == 0) sendReply(in->id, status, &reply);
    // The request's objects go after the reply, with no lock held.
    in.reset();
}

status_t SocketTransport::transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) {
    if (reply != nullptr) reply->freeData();
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    OutFrame out;
    int depth = 0;
    for (CallContext* c = tCurrentCall; c != nullptr; c = c->outer) {
        if (c->connection == this && out.header.parent == 0) out.header.parent = c->id;
        ++depth;
    }
    if (!oneway && depth >= kMaxNestingDepth) {
        // A peer answering every call with a call back would otherwise run this thread's stack
        // out.
        __android_log_print(ANDROID_LOG_WARN, kTag, "call refused: %d calls deep already", depth);
        return FAILED_TRANSACTION;
    }
    BusyMark busy(&mBusy);
    Waiter waiter;
    waiter.reply = reply;
    if (!mObjects.nodeOfHandle(handle, &out.header.target)) return DEAD_OBJECT;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return DEAD_OBJECT;
        out.header.id = mNextCallId++;
    }
    status_t err = toFrame(data, &out);
    if (err != NO_ERROR) return err;
    out.header.kind = frame::kTransaction;
    out.header.code = code;
    out.header.flags = flags;
    if (!oneway) {
        // Registered before it goes, so the reply always finds it.
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return DEAD_OBJECT;
        waiter.id = out.header.id;
        waiter.next = mWaiters;
        mWaiters = &waiter;
    }
    err = sendFrame(out);
    if (err != NO_ERROR) sendFailed(err);
    if (oneway) return err == NO_ERROR ? NO_ERROR : DEAD_OBJECT;

    waitForReply(&waiter);
    // On failure the caller gets the status alone.
    if (waiter.status != NO_ERROR && reply != nullptr) reply->freeData();
    return waiter.status;
}

void SocketTransport::waitForReply(Waiter* waiter) {
    std::unique_lock<std::mutex> lock(mLock);
    // The peer's calls made within this one come before its reply and are all run, even those
    // that came while this thread ran an earlier one.
    while (!waiter->done || !waiter->nested.empty()) {
        if (!waiter->nested.empty()) {
            std::unique_ptr<Incoming> in = waiter->nested.pop();
            lock.unlock();
            runIncoming(std::move(in));
            lock.lock();
            continue;
        }
        if (!mReading && !mDead) {
            // Nobody holds the socket: read the reply here rather than be handed it.
            mReading = true;
            lock.unlock();
            // Polled without blocking for a short while first, while that pays (kReplySpinNs);
            // the read below then finds the frame there instead of sleeping for it.
            const uint32_t hits = mSpinHits.load(std::memory_order_relaxed);
            const bool probe =
                    hits == 0 &&
                    mSpinSkipped.fetch_add(1, std::memory_order_relaxed) % kSpinProbeEvery == 0;
            const int64_t start = monotonicNs();
            if ((hits != 0 || probe) && !onOneCpu(start)) {
                struct pollfd p = {mFd, POLLIN, 0};
                bool found = false;
                for (int64_t t = start; !found && t - start < kReplySpinNs; t = monotonicNs()) {
                    found = poll(&p, 1, 0) != 0;
                }
                mSpinHits.store(((hits << 1) | (found ? 1 : 0)) & kSpinHistoryMask,
                                std::memory_order_relaxed);
            }
            std::unique_ptr<Incoming> none;
            const status_t readErr = readAndDispatch(&none, false);
            if (readErr != NO_ERROR) die(dropReason(readErr));
            lock.lock();
            mCallerReadNs = monotonicNs();
            continue;
        }
        waiter->sleeping = true;
        waiter->cond.wait(lock);
        waiter->sleeping = false;
    }
}

void SocketTransport::releaseHandle(int32_t handle) {
    uint32_t node = 0;
    uint64_t count = 0;
    if (!mObjects.forgetHandle(handle, &node, &count)) return;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return;
    }
    if (idle()) {
        // Nothing left on either side: the connection is done. The peer learns it from the
        // socket closing; no release needed.
        die(nullptr);
        return;
    }
    if (node == kRootNode && count == 0) return;
    sendRelease(node, count);
}

void SocketTransport::die(const char* why) {
    IncomingQueue dropped;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return;
        mDead = true;
        for (Waiter* w = mWaiters; w != nullptr; w = w->next) {
            w->nested.moveTo(&dropped);
            w->status = DEAD_OBJECT;
            w->done = true;
            w->cond.notify_one();
        }
        mWaiters = nullptr;
        mWork.moveTo(&dropped);
        mIdleCond.notify_all();
        mTokenCond.notify_all();
    }
    ObjectTable::Closed closed;
    mObjects.close(&mPolicy, &closed);
    if (why != nullptr) __android_log_print(ANDROID_LOG_ERROR, kTag, "connection dropped: %s", why);
    // Wakes the thread reading; the descriptor itself is closed with the last reference.
    ::shutdown(mFd, SHUT_RDWR);
    while (!dropped.empty()) dropped.pop();
    closed.finish();
}

}  // namespace android
