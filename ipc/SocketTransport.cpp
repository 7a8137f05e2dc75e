#include <android/log.h>
#include <binder/FlatBinderObject.h>
#include <binder/Parcel.h>
#include <errno.h>
#include <ipc/SocketTransport.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace android {

namespace {

const char* const kTag = "SocketTransport";

using frame::kRootNode;

// Data of a frame is taken in pieces as it arrives: a first piece of this size (a frame of a
// usual size comes in one), then as much as has arrived so far, so memory never runs more than
// about twice ahead of the bytes.
constexpr size_t kFirstDataPiece = size_t{256} * 1024;

// How often idle connection threads look in while the connection is busy, and how long it
// counts as busy after a frame.
constexpr int64_t kWatchSliceNs = int64_t{200} * 1000;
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
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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

void closeAll(std::vector<int>* fds) {
    for (int fd : *fds) {
        if (fd >= 0) close(fd);
    }
    fds->clear();
}

// Moves past `n` bytes done of the iovecs: the one loop for reads and writes alike.
void advance(struct iovec** iov, int* count, size_t n) {
    while (*count > 0 && n >= (*iov)->iov_len) {
        n -= (*iov)->iov_len;
        ++*iov;
        --*count;
    }
    if (n > 0) {
        (*iov)->iov_base = static_cast<uint8_t*>((*iov)->iov_base) + n;
        (*iov)->iov_len -= n;
    }
}

}  // namespace

// A frame as it comes in: the header, the entries and the descriptors until they go into a
// parcel. Descriptors still here when it goes are closed.
struct SocketTransport::Frame {
    frame::Header header;
    std::vector<frame::Object> objects;
    std::vector<int> fds;
    ~Frame() { closeAll(&fds); }
};

// Reads a frame's bytes from the socket, gathering the descriptors that come along. Until the
// frame's first byte it waits as long as it takes (a caller waiting for its reply reads this
// way); from then on the rest must come within the frame deadline.
class SocketTransport::FrameReader {
public:
    FrameReader(int fd, int timeoutMs, std::vector<int>* fds)
        : mFd(fd), mTimeoutNs(int64_t{timeoutMs} * 1000 * 1000), mFds(fds) {}

    // Exactly the bytes the iovecs describe. DEAD_OBJECT on end of stream or error, TIMED_OUT
    // past the deadline, BAD_VALUE for descriptors beyond the limit (those the kernel could not
    // deliver it closed itself).
    status_t read(struct iovec* iov, int iovcnt) {
        constexpr size_t kControl = CMSG_SPACE(sizeof(int) * (frame::kMaxFds + 1));
        alignas(struct cmsghdr) char control[kControl];
        while (iovcnt > 0) {
            if (iov->iov_len == 0) {
                advance(&iov, &iovcnt, 0);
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
            if (mDeadlineNs == 0) mDeadlineNs = monotonicNs() + mTimeoutNs;
            takeDescriptors(&msg);
            if ((msg.msg_flags & MSG_CTRUNC) != 0 || mFds->size() > frame::kMaxFds) {
                return BAD_VALUE;
            }
            advance(&iov, &iovcnt, static_cast<size_t>(n));
        }
        return NO_ERROR;
    }

    // The frame has begun.
    bool started() const { return mDeadlineNs != 0; }

private:
    status_t waitForInput() {
        for (;;) {
            const int64_t left = mDeadlineNs - monotonicNs();
            if (left <= 0) return TIMED_OUT;
            struct pollfd p = {mFd, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
            if (ready > 0) return NO_ERROR;
            if (ready < 0 && errno != EINTR) return DEAD_OBJECT;
        }
    }

    void takeDescriptors(struct msghdr* msg) {
        for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (size_t i = 0; i < count; ++i) {
                int received;
                memcpy(&received, in + i, sizeof(int));
                mFds->push_back(received);
            }
        }
    }

    const int mFd;
    const int64_t mTimeoutNs;
    std::vector<int>* const mFds;
    int64_t mDeadlineNs = 0;  // 0 until the frame's first byte
};

// A transaction of the peer, to be run on some thread of this process. Its data counts against
// the connection's bytes in flight while it lives.
struct SocketTransport::Incoming {
    explicit Incoming(SocketTransport* owner, size_t charged) : owner(owner), charged(charged) {}
    ~Incoming() { owner->mBytesInFlight -= charged; }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    SocketTransport* const owner;  // outlives its records: they are run or dropped first
    const size_t charged;
    sp<IBinder> target;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint64_t id = 0;
    Parcel data;
};

// Where a frame's data goes once its header is read.
struct SocketTransport::Destination {
    Waiter* waiter = nullptr;            // a reply: the call waiting for it, taken out of mWaiters
    std::unique_ptr<Incoming> incoming;  // a transaction
    bool refused = false;                // a transaction beyond the bytes in flight
    Parcel scratch;                      // a reply nobody keeps, a release
    Parcel* parcel = &scratch;
};

// A call of this process waiting for its reply. Lives on the caller's stack; the frame reader
// completes it under mLock.
struct SocketTransport::Waiter {
    std::condition_variable cond;
    bool done = false;
    status_t status = NO_ERROR;
    Parcel* reply = nullptr;
    bool sleeping = false;                         // waiting while another thread reads
    std::deque<std::unique_ptr<Incoming>> nested;  // the peer's calls made within this one
};

// A frame as it goes out. `data` points into the parcel, or into `scrubbed`, a copy without
// the sender's pointers when the parcel holds binders.
struct SocketTransport::OutFrame {
    frame::Header header;
    std::vector<frame::Object> objects;
    std::vector<int> fds;  // still the parcel's
    const uint8_t* data = nullptr;
    std::vector<uint8_t> scrubbed;
};

sp<SocketTransport> SocketTransport::create(int fd, const sp<IBinder>& root,
                                            const TransportLimits& limits) {
    if (fd < 0) return nullptr;
    sp<SocketTransport> transport = new SocketTransport(fd, root, limits);
    std::lock_guard<std::mutex> lock(transport->mLock);
    if (!transport->startThreadLocked()) {
        transport->mDead = true;
        return nullptr;
    }
    return transport;
}

SocketTransport::SocketTransport(int fd, const sp<IBinder>& root, const TransportLimits& limits)
    : mFd(fd), mServing(root != nullptr), mLimits(limits) {
    if (root != nullptr) {
        mExports[kRootNode] = Export{root, 0};
        mExportIds[root.get()] = kRootNode;
    }
}

SocketTransport::~SocketTransport() {
    close(mFd);
}

sp<IBinder> SocketTransport::rootBinder() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mDead) return nullptr;
    return importLocked(kRootNode);
}

bool SocketTransport::isAlive() const {
    std::lock_guard<std::mutex> lock(mLock);
    return !mDead;
}

void SocketTransport::shutdown() {
    die(nullptr);
}

bool SocketTransport::startThreadLocked() {
    if (mThreads >= kMaxThreads) return false;
    incStrong(this);  // the thread's reference, dropped as it ends
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&thread, &attr, threadMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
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
        if (!mWork.empty()) {
            std::unique_ptr<Incoming> in = std::move(mWork.front());
            mWork.pop_front();
            lock.unlock();
            runIncoming(std::move(in));
            lock.lock();
            continue;
        }
        // While the connection is busy, look in now and then rather than be woken for every
        // transaction: the watching thread runs short transactions itself.
        const bool timed = mUnwatched || monotonicNs() - mLastFrameNs < kBusyNs;
        ++mIdle;
        if (timed) {
            ++mTimedIdle;
            mIdleCond.wait_for(lock, std::chrono::nanoseconds(kWatchSliceNs));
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
        if (mReading) {
            // A caller is reading (for its reply): it dispatches whatever comes meanwhile.
            // Looked at again shortly, so nothing waits long once it stops.
            mTokenCond.wait_for(lock, std::chrono::nanoseconds(kWatchSliceNs));
            continue;
        }
        lock.unlock();
        struct pollfd p = {mFd, POLLIN, 0};
        const int ready = poll(&p, 1, -1);
        if (ready < 0 && errno != EINTR) {
            die("cannot wait for input");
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
        // Run here, the socket unwatched meanwhile: callers read their own replies, and an idle
        // thread takes over watching when this takes long.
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
        if (mWatchTurn != turn) return;  // watched by another thread now
        mUnwatched = false;
    }
}

void SocketTransport::releaseReadingLocked() {
    mReading = false;
    mLastFrameNs = monotonicNs();
    // A caller that found the socket taken reads next.
    for (auto& entry : mWaiters) {
        if (entry.second->sleeping) {
            entry.second->cond.notify_one();
            break;
        }
    }
}

// ---- reading and routing a frame ------------------------------------------------------------

status_t SocketTransport::readAndDispatch(std::unique_ptr<Incoming>* run, bool pool) {
    std::unique_ptr<Frame> in(new Frame);
    const frame::Header& h = in->header;
    FrameReader reader(mFd, mLimits.frameTimeoutMs, &in->fds);
    struct iovec iov = {&in->header, sizeof(in->header)};
    status_t err = reader.read(&iov, 1);
    // Everything from here on is the peer's word: sizes are checked before anything is taken.
    if (err == NO_ERROR && !headerHoldsUp(h)) err = BAD_VALUE;
    Destination dest;
    if (err == NO_ERROR) err = claimDestination(*in, &dest);
    if (err == NO_ERROR) {
        err = dest.refused ? discardBody(&reader, in.get())
                           : readBody(&reader, in.get(), dest.parcel);
    }
    if (err == NO_ERROR && !dest.refused) err = fromFrame(in.get(), dest.parcel);

    // The reader's part is done: another thread may read while this one goes on.
    std::unique_lock<std::mutex> lock(mLock);
    releaseReadingLocked();
    if (dest.waiter != nullptr) {
        completeReplyLocked(dest.waiter, err, static_cast<status_t>(h.code));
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
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "transaction of %u bytes refused: %zu bytes in flight already",
                            h.dataSize, mBytesInFlight.load());
        if ((h.flags & IBinder::FLAG_ONEWAY) == 0) sendReply(h.id, FAILED_TRANSACTION, nullptr);
        return NO_ERROR;
    }
    if (h.kind == frame::kRelease) return applyReleaseLocked(lock, h);
    return routeTransactionLocked(lock, h, std::move(dest.incoming), run, pool);
}

bool SocketTransport::headerHoldsUp(const frame::Header& h) {
    const bool sizes = h.dataSize <= frame::kMaxDataSize && h.objectCount <= frame::kMaxObjects &&
                       h.objectCount <= h.dataSize / sizeof(flat_binder_object);
    switch (h.kind) {
        case frame::kTransaction:
            return sizes;
        case frame::kReply:
            return sizes && (h.code == NO_ERROR || (h.dataSize == 0 && h.objectCount == 0));
        case frame::kRelease:
            return sizes && h.dataSize == 0 && h.objectCount == 0;
        default:
            return false;
    }
}

status_t SocketTransport::claimDestination(const Frame& in, Destination* dest) {
    const frame::Header& h = in.header;
    if (h.kind == frame::kReply) {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mWaiters.find(h.id);
        if (it == mWaiters.end()) return BAD_VALUE;
        // Taken out, so that only this thread completes it from now on.
        dest->waiter = it->second;
        mWaiters.erase(it);
        if (dest->waiter->reply != nullptr) dest->parcel = dest->waiter->reply;
        return NO_ERROR;
    }
    if (h.kind != frame::kTransaction) return NO_ERROR;
    // Only this thread charges; others only give back, so the check cannot be overtaken.
    if (mBytesInFlight.load() + h.dataSize > mLimits.maxBytesInFlight) {
        dest->refused = true;
        return NO_ERROR;
    }
    mBytesInFlight += h.dataSize;
    dest->incoming.reset(new (std::nothrow) Incoming(this, h.dataSize));
    if (dest->incoming == nullptr) {
        mBytesInFlight -= h.dataSize;
        return NO_MEMORY;
    }
    dest->incoming->code = h.code;
    dest->incoming->flags = h.flags;
    dest->incoming->id = h.id;
    dest->parcel = &dest->incoming->data;
    return NO_ERROR;
}

status_t SocketTransport::readBody(FrameReader* reader, Frame* in, Parcel* parcel) {
    const frame::Header& h = in->header;
    in->objects.resize(h.objectCount);
    // The entries with the data's first piece, then the data in pieces that grow with what has
    // come.
    size_t got = 0;
    size_t piece = std::min<size_t>(h.dataSize, kFirstDataPiece);
    struct iovec iov[2];
    iov[0].iov_base = in->objects.data();
    iov[0].iov_len = h.objectCount * sizeof(frame::Object);
    int iovcnt = 1;
    do {
        if (piece != 0) {
            void* at = parcel->writeInplace(piece);
            if (at == nullptr) return NO_MEMORY;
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
    const frame::Header& h = in->header;
    in->objects.resize(h.objectCount);
    struct iovec entries = {in->objects.data(), h.objectCount * sizeof(frame::Object)};
    status_t err = reader->read(&entries, 1);
    std::vector<uint8_t> sink(std::min<size_t>(h.dataSize, kFirstDataPiece));
    for (size_t left = h.dataSize; err == NO_ERROR && left > 0;) {
        struct iovec iov = {sink.data(), std::min(left, sink.size())};
        left -= iov.iov_len;
        err = reader->read(&iov, 1);
    }
    return err;  // its descriptors are closed with the frame
}

void SocketTransport::completeReplyLocked(Waiter* waiter, status_t err, status_t status) {
    waiter->status = err == NO_ERROR ? status : err;
    waiter->done = true;
    waiter->cond.notify_one();
}

status_t SocketTransport::applyReleaseLocked(std::unique_lock<std::mutex>& lock,
                                             const frame::Header& h) {
    if (h.target == kRootNode && mServing) return NO_ERROR;  // the root stays
    auto it = mExports.find(h.target);
    if (it == mExports.end() || h.id > it->second.sent) return BAD_VALUE;
    it->second.sent -= h.id;
    if (it->second.sent > 0) return NO_ERROR;
    sp<IBinder> object = std::move(it->second.object);
    mExportIds.erase(object.get());
    mExports.erase(it);
    const bool idle = idleLocked();
    lock.unlock();
    object.clear();
    if (idle) die(nullptr);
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
    // For an object of ours, or the peer holds a handle it was never given.
    auto target = mExports.find(h.target);
    if (target == mExports.end()) {
        lock.unlock();
        if ((h.flags & IBinder::FLAG_ONEWAY) == 0) sendReply(h.id, BAD_VALUE, nullptr);
        return BAD_VALUE;
    }
    incoming->target = target->second.object;
    if (h.parent != 0) {
        // Made within one of our calls: the thread waiting for that call runs it.
        auto w = mWaiters.find(h.parent);
        if (w != mWaiters.end()) {
            w->second->nested.push_back(std::move(incoming));
            w->second->cond.notify_one();
            return NO_ERROR;
        }
    }
    // The watching thread runs it itself (watch). A caller reading for its own reply passes it
    // to the connection threads; with all of them busy it waits for the first that is free.
    if (!pool) {
        mWork.push_back(std::move(incoming));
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
    for (const frame::Object& e : frame->objects) {
        if (e.offset % 4 != 0 || e.offset < end || e.offset > h.dataSize ||
            h.dataSize - e.offset < sizeof(flat_binder_object)) {
            return BAD_VALUE;
        }
        end = e.offset + sizeof(flat_binder_object);
        parcel->setDataPosition(e.offset);
        switch (e.kind) {
            case frame::kFd: {
                if (nextFd >= frame->fds.size()) return BAD_VALUE;
                const int fd = frame->fds[nextFd];
                frame->fds[nextFd++] = -1;
                err = parcel->writeFileDescriptor(fd, true);
                break;
            }
            case frame::kSenderNode:
            case frame::kReceiverNode: {
                sp<IBinder> binder;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    if (mDead) return DEAD_OBJECT;
                    if (e.kind == frame::kSenderNode) {
                        binder = importLocked(e.node);
                    } else {
                        auto it = mExports.find(e.node);
                        if (it != mExports.end()) binder = it->second.object;
                    }
                }
                if (binder == nullptr) return BAD_VALUE;
                err = parcel->writeStrongBinder(binder);
                break;
            }
            default:
                return BAD_VALUE;
        }
        if (err != NO_ERROR) return err;
    }
    // Every descriptor must belong to an object.
    if (nextFd != frame->fds.size()) return BAD_VALUE;
    parcel->setDataPosition(0);
    return NO_ERROR;
}

sp<IBinder> SocketTransport::importLocked(uint32_t node) {
    auto known = mImportByNode.find(node);
    if (known != mImportByNode.end()) {
        Import& import = mImports[known->second];
        sp<BpBinder> proxy = import.proxy.promote();
        if (proxy != nullptr) {
            ++import.received;
            return proxy;
        }
        // That proxy is on its way out; its release will give back its own count.
    }
    // A handle per proxy, never reused, so a late release names only its own proxy.
    const int32_t handle = mNextHandle++;
    sp<BpBinder> proxy = new BpBinder(sp<BinderTransport>(this), handle);
    mImports[handle] = Import{node, 1, proxy};
    mImportByNode[node] = handle;
    return proxy;
}

uint32_t SocketTransport::exportLocked(const sp<IBinder>& object) {
    auto known = mExportIds.find(object.get());
    if (known != mExportIds.end()) {
        ++mExports[known->second].sent;
        return known->second;
    }
    const uint32_t node = mNextNode++;
    mExports[node] = Export{object, 1};
    mExportIds[object.get()] = node;
    return node;
}

bool SocketTransport::idleLocked() const {
    return !mServing && !mDead && mImports.empty() && mExports.empty();
}

status_t SocketTransport::toFrame(const Parcel& parcel, OutFrame* out) {
    const size_t count = parcel.objectsCount();
    if (parcel.dataSize() > frame::kMaxDataSize || count > frame::kMaxObjects) return BAD_VALUE;
    out->data = parcel.data();
    out->header.dataSize = static_cast<uint32_t>(parcel.dataSize());
    out->header.objectCount = static_cast<uint32_t>(count);
    if (count == 0) return NO_ERROR;

    // The sender's pointers stay here: the peer gets zeros where the objects were.
    out->scrubbed.assign(parcel.data(), parcel.data() + parcel.dataSize());
    out->data = out->scrubbed.data();
    out->objects.resize(count);
    const size_t savedPos = parcel.dataPosition();
    status_t err = NO_ERROR;
    for (size_t i = 0; i < count && err == NO_ERROR; ++i) {
        const size_t off = parcel.objects()[i];
        flat_binder_object flat;
        memcpy(&flat, parcel.data() + off, sizeof(flat));
        memset(out->scrubbed.data() + off, 0, sizeof(flat));
        frame::Object& e = out->objects[i];
        e.offset = static_cast<uint32_t>(off);
        e.reserved = 0;
        e.node = 0;
        parcel.setDataPosition(off);
        if (flat.type == BINDER_TYPE_FD) {
            const int fd = parcel.readFileDescriptor();
            if (fd < 0) {
                err = BAD_VALUE;
                break;
            }
            e.kind = frame::kFd;
            out->fds.push_back(fd);
            continue;
        }
        sp<IBinder> binder = parcel.readStrongBinder();
        if (binder == nullptr) {
            err = BAD_VALUE;
            break;
        }
        BpBinder* proxy = binder->remoteBinder();
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) {
            err = DEAD_OBJECT;
        } else if (proxy != nullptr && proxy->transport().get() == this) {
            auto it = mImports.find(proxy->handle());
            if (it == mImports.end()) {
                err = BAD_VALUE;
            } else {
                e.kind = frame::kReceiverNode;
                e.node = it->second.node;
            }
        } else {
            // Ours, or a proxy of another connection, which the peer then calls through us.
            e.kind = frame::kSenderNode;
            e.node = exportLocked(binder);
        }
    }
    parcel.setDataPosition(savedPos);
    if (err == NO_ERROR && out->fds.size() > frame::kMaxFds) err = BAD_VALUE;
    return err;
}

status_t SocketTransport::sendFrame(const OutFrame& out) {
    struct iovec iov[3];
    iov[0].iov_base = const_cast<frame::Header*>(&out.header);
    iov[0].iov_len = sizeof(out.header);
    iov[1].iov_base = const_cast<frame::Object*>(out.objects.data());
    iov[1].iov_len = out.objects.size() * sizeof(frame::Object);
    iov[2].iov_base = const_cast<uint8_t*>(out.data);
    iov[2].iov_len = out.header.dataSize;
    struct iovec* next = iov;
    int left = 3;

    std::vector<char> control;
    if (!out.fds.empty()) {
        control.resize(CMSG_SPACE(sizeof(int) * out.fds.size()));
    }
    std::lock_guard<std::mutex> lock(mWriteLock);
    bool first = true;
    while (left > 0) {
        if (next->iov_len == 0) {
            advance(&next, &left, 0);
            continue;
        }
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = next;
        msg.msg_iovlen = left;
        if (first && !control.empty()) {
            // The descriptors go with the first bytes of the frame, where the reader expects them.
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * out.fds.size());
            memcpy(CMSG_DATA(c), out.fds.data(), sizeof(int) * out.fds.size());
        }
        ssize_t n = sendmsg(mFd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return DEAD_OBJECT;
        first = false;
        advance(&next, &left, static_cast<size_t>(n));
    }
    return NO_ERROR;
}

status_t SocketTransport::sendReply(uint64_t id, status_t status, const Parcel* reply) {
    OutFrame out;
    memset(&out.header, 0, sizeof(out.header));
    if (status == NO_ERROR && reply != nullptr) {
        // A reply that cannot travel fails the call rather than arriving short.
        if (toFrame(*reply, &out) != NO_ERROR) {
            out = OutFrame();
            memset(&out.header, 0, sizeof(out.header));
            status = FAILED_TRANSACTION;
        }
    }
    out.header.kind = frame::kReply;
    out.header.code = static_cast<uint32_t>(status);
    out.header.id = id;
    const status_t err = sendFrame(out);
    if (err != NO_ERROR) die(nullptr);
    return err;
}

void SocketTransport::runIncoming(std::unique_ptr<Incoming> in) {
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
    memset(&out.header, 0, sizeof(out.header));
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
    Waiter waiter;
    waiter.reply = reply;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return DEAD_OBJECT;
        auto it = mImports.find(handle);
        if (it == mImports.end()) return DEAD_OBJECT;
        out.header.target = it->second.node;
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
        mWaiters[out.header.id] = &waiter;
    }
    err = sendFrame(out);
    if (err != NO_ERROR) die(nullptr);
    if (oneway) return err;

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
            std::unique_ptr<Incoming> in = std::move(waiter->nested.front());
            waiter->nested.pop_front();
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
            continue;
        }
        waiter->sleeping = true;
        waiter->cond.wait(lock);
        waiter->sleeping = false;
    }
}

void SocketTransport::releaseHandle(int32_t handle) {
    std::unique_lock<std::mutex> lock(mLock);
    auto it = mImports.find(handle);
    if (it == mImports.end()) return;
    const uint32_t node = it->second.node;
    const uint64_t count = it->second.received;
    mImports.erase(it);
    auto byNode = mImportByNode.find(node);
    if (byNode != mImportByNode.end() && byNode->second == handle) mImportByNode.erase(byNode);
    if (mDead) return;
    const bool idle = idleLocked();
    lock.unlock();
    if (idle) {
        // Nothing left on either side: the connection is done. The peer learns it from the
        // socket closing; no release needed.
        die(nullptr);
        return;
    }
    if (node == kRootNode && count == 0) return;
    OutFrame out;
    memset(&out.header, 0, sizeof(out.header));
    out.header.kind = frame::kRelease;
    out.header.target = node;
    out.header.id = count;
    if (sendFrame(out) != NO_ERROR) die(nullptr);
}

void SocketTransport::die(const char* why) {
    std::map<uint32_t, Export> exports;
    std::vector<sp<BpBinder>> proxies;
    std::vector<std::unique_ptr<Incoming>> dropped;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return;
        mDead = true;
        exports.swap(mExports);
        mExportIds.clear();
        for (auto& entry : mImports) {
            sp<BpBinder> proxy = entry.second.proxy.promote();
            if (proxy != nullptr) proxies.push_back(proxy);
        }
        for (auto& entry : mWaiters) {
            Waiter* w = entry.second;
            for (auto& in : w->nested) dropped.push_back(std::move(in));
            w->nested.clear();
            w->status = DEAD_OBJECT;
            w->done = true;
            w->cond.notify_one();
        }
        mWaiters.clear();
        for (auto& in : mWork) dropped.push_back(std::move(in));
        mWork.clear();
        mIdleCond.notify_all();
        mTokenCond.notify_all();
    }
    if (why != nullptr) __android_log_print(ANDROID_LOG_ERROR, kTag, "connection dropped: %s", why);
    // Wakes the thread reading; the descriptor itself is closed with the last reference.
    ::shutdown(mFd, SHUT_RDWR);
    dropped.clear();
    exports.clear();
    for (const sp<BpBinder>& proxy : proxies) proxy->sendObituary();
}

}  // namespace android
