#include <android/log.h>
#include <binder/FlatBinderObject.h>
#include <binder/Parcel.h>
#include <errno.h>
#include <ipc/SocketTransport.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace android {

namespace {

const char* const kTag = "SocketTransport";

// What travels, per frame: a header, the object entries, the parcel's data bytes; the file
// descriptors of the objects ride along with SCM_RIGHTS on the first bytes of the frame.
enum FrameKind : uint32_t {
    kTransaction = 1,  // code, flags, target node, call id, parent call id
    kReply = 2,        // code = status, id = the call's id
    kRelease = 3,      // target = a node of the receiver, id = how many references go back
};

struct FrameHeader {
    uint32_t kind;
    uint32_t code;
    uint32_t flags;
    uint32_t target;
    uint64_t id;
    uint64_t parent;  // the receiver's call that this one is made within, 0 for none
    uint32_t dataSize;
    uint32_t objectCount;
};
static_assert(sizeof(FrameHeader) == 40, "frame headers are 40 bytes");

enum ObjectKind : uint32_t {
    kSenderNode = 1,    // an object of the sender: the receiver gets a proxy
    kReceiverNode = 2,  // an object of the receiver, coming home
    kFd = 3,            // the next descriptor of the frame's SCM_RIGHTS
};

struct ObjectEntry {
    uint32_t offset;  // of the flat object in the data
    uint32_t kind;
    uint32_t node;
    uint32_t reserved;
};
static_assert(sizeof(ObjectEntry) == 16, "object entries are 16 bytes");

constexpr uint32_t kRootNode = 0;

// How often idle connection threads look in while the connection is busy, and how long it
// counts as busy after a frame.
constexpr int64_t kWatchSliceNs = int64_t{200} * 1000;
constexpr int64_t kBusyNs = int64_t{50} * 1000 * 1000;
// How long a caller looks for its reply before it blocks in the read: about one wake-up of a
// thread on another processor, which the blocking read would pay once the reply is there.
constexpr int64_t kReplySpinNs = int64_t{10} * 1000;

int64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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

// Reads exactly the bytes the iovecs describe, gathering any descriptors that come along.
// False on end of stream, error, or descriptors beyond the limit (those the kernel could not
// deliver are closed by it).
bool readFully(int fd, struct iovec* iov, int iovcnt, std::vector<int>* fds) {
    constexpr size_t kControl = CMSG_SPACE(sizeof(int) * (SocketTransport::kMaxFds + 1));
    alignas(struct cmsghdr) char control[kControl];
    while (iovcnt > 0) {
        if (iov->iov_len == 0) {
            ++iov;
            --iovcnt;
            continue;
        }
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = iov;
        msg.msg_iovlen = iovcnt;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (size_t i = 0; i < count; ++i) {
                int received;
                memcpy(&received, in + i, sizeof(int));
                fds->push_back(received);
            }
        }
        if ((msg.msg_flags & MSG_CTRUNC) != 0 || fds->size() > SocketTransport::kMaxFds) {
            return false;
        }
        size_t left = static_cast<size_t>(n);
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (left > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

// A frame as it comes in: the header, the entries and the descriptors until they go into a
// parcel. Descriptors still here when it goes are closed.
struct SocketTransport::Frame {
    FrameHeader header;
    std::vector<ObjectEntry> objects;
    std::vector<int> fds;
    ~Frame() { closeAll(&fds); }
};

// A transaction of the peer, to be run on some thread of this process.
struct SocketTransport::Incoming {
    sp<IBinder> target;
    uint32_t code;
    uint32_t flags;
    uint64_t id;
    Parcel data;
};

// A call of this process waiting for its reply. Lives on the caller's stack; the frame reader
// completes it under mLock.
struct SocketTransport::Waiter {
    std::condition_variable cond;
    bool done = false;
    status_t status = NO_ERROR;
    Parcel* reply = nullptr;
    bool sleeping = false;         // waiting while another thread reads
    std::deque<Incoming*> nested;  // the peer's calls made within this one
};

// A frame as it goes out. `data` points into the parcel, or into `scrubbed`, a copy without
// the sender's pointers when the parcel holds binders.
struct SocketTransport::OutFrame {
    FrameHeader header;
    std::vector<ObjectEntry> objects;
    std::vector<int> fds;  // still the parcel's
    const uint8_t* data = nullptr;
    std::vector<uint8_t> scrubbed;
};

sp<SocketTransport> SocketTransport::create(int fd, const sp<IBinder>& root) {
    if (fd < 0) return nullptr;
    sp<SocketTransport> transport = new SocketTransport(fd, root);
    std::lock_guard<std::mutex> lock(transport->mLock);
    if (!transport->startThreadLocked()) {
        transport->mDead = true;
        return nullptr;
    }
    return transport;
}

SocketTransport::SocketTransport(int fd, const sp<IBinder>& root)
    : mFd(fd), mServing(root != nullptr) {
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
            Incoming* in = mWork.front();
            mWork.pop_front();
            lock.unlock();
            runIncoming(in);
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
        Incoming* run = nullptr;
        const status_t err = readAndDispatch(&run, true);
        if (err != NO_ERROR) die(err == DEAD_OBJECT ? nullptr : "malformed frame");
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
        runIncoming(run);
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

status_t SocketTransport::readAndDispatch(Incoming** run, bool pool) {
    std::unique_ptr<Frame> frame(new Frame);
    FrameHeader& h = frame->header;
    struct iovec iov[2];
    iov[0].iov_base = &h;
    iov[0].iov_len = sizeof(h);
    if (!readFully(mFd, iov, 1, &frame->fds)) {
        std::lock_guard<std::mutex> lock(mLock);
        releaseReadingLocked();
        return frame->fds.size() > kMaxFds ? BAD_VALUE : DEAD_OBJECT;
    }
    // Everything from here on is the peer's word: sizes are checked before anything is taken.
    bool valid = h.dataSize <= kMaxDataSize && h.objectCount <= kMaxObjects &&
                 h.objectCount <= h.dataSize / sizeof(flat_binder_object);
    switch (h.kind) {
        case kTransaction:
            break;
        case kReply:
            valid = valid && (h.code == NO_ERROR || (h.dataSize == 0 && h.objectCount == 0));
            break;
        case kRelease:
            valid = valid && h.dataSize == 0 && h.objectCount == 0;
            break;
        default:
            valid = false;
    }
    if (!valid) {
        std::lock_guard<std::mutex> lock(mLock);
        releaseReadingLocked();
        return BAD_VALUE;
    }

    // Where the data goes: the waiting caller's reply, or a new incoming transaction.
    Waiter* waiter = nullptr;
    std::unique_ptr<Incoming> incoming;
    Parcel scratch;
    Parcel* parcel = &scratch;
    if (h.kind == kReply) {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mWaiters.find(h.id);
        if (it == mWaiters.end()) {
            releaseReadingLocked();
            return BAD_VALUE;
        }
        // Taken out, so that only this thread completes it from now on.
        waiter = it->second;
        mWaiters.erase(it);
        if (waiter->reply != nullptr) parcel = waiter->reply;
    } else if (h.kind == kTransaction) {
        incoming.reset(new Incoming);
        incoming->code = h.code;
        incoming->flags = h.flags;
        incoming->id = h.id;
        parcel = &incoming->data;
    }

    // The rest of the frame, the data straight into its parcel.
    frame->objects.resize(h.objectCount);
    void* dataAt = h.dataSize != 0 ? parcel->writeInplace(h.dataSize) : nullptr;
    status_t err = (h.dataSize != 0 && dataAt == nullptr) ? NO_MEMORY : NO_ERROR;
    if (err == NO_ERROR) {
        iov[0].iov_base = frame->objects.data();
        iov[0].iov_len = h.objectCount * sizeof(ObjectEntry);
        iov[1].iov_base = dataAt;
        iov[1].iov_len = h.dataSize;
        if (!readFully(mFd, iov, 2, &frame->fds)) err = DEAD_OBJECT;
    }
    if (err == NO_ERROR) err = fromFrame(frame.get(), parcel);
    // The reader's part is done: another thread may read while this one goes on.
    std::unique_lock<std::mutex> lock(mLock);
    releaseReadingLocked();

    if (waiter != nullptr) {
        waiter->status = err == NO_ERROR ? static_cast<status_t>(h.code) : err;
        waiter->done = true;
        waiter->cond.notify_one();
        return err;
    }
    if (err != NO_ERROR) {
        // A transaction whose objects do not hold up is refused before the connection goes.
        lock.unlock();
        if (incoming != nullptr && err == BAD_VALUE && (h.flags & IBinder::FLAG_ONEWAY) == 0) {
            sendReply(h.id, BAD_VALUE, nullptr);
        }
        return err;
    }

    if (h.kind == kRelease) {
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

    // A transaction: for an object of ours, or the peer holds a handle it was never given.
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
            w->second->nested.push_back(incoming.release());
            w->second->cond.notify_one();
            return NO_ERROR;
        }
    }
    // The watching thread runs it itself (watch). A caller reading for its own reply passes it
    // to the connection threads; with all of them busy it waits for the first that is free.
    if (!pool) {
        mWork.push_back(incoming.release());
        if (mIdle > 0) {
            mIdleCond.notify_one();
        } else {
            startThreadLocked();
        }
        return NO_ERROR;
    }
    *run = incoming.release();
    return NO_ERROR;
}

status_t SocketTransport::fromFrame(Frame* frame, Parcel* parcel) {
    const FrameHeader& h = frame->header;
    size_t nextFd = 0;
    size_t end = 0;  // of the previous object: objects are in order and do not overlap
    status_t err = NO_ERROR;
    for (const ObjectEntry& e : frame->objects) {
        if (e.offset % 4 != 0 || e.offset < end || e.offset > h.dataSize ||
            h.dataSize - e.offset < sizeof(flat_binder_object)) {
            return BAD_VALUE;
        }
        end = e.offset + sizeof(flat_binder_object);
        parcel->setDataPosition(e.offset);
        switch (e.kind) {
            case kFd: {
                if (nextFd >= frame->fds.size()) return BAD_VALUE;
                const int fd = frame->fds[nextFd];
                frame->fds[nextFd++] = -1;
                err = parcel->writeFileDescriptor(fd, true);
                break;
            }
            case kSenderNode:
            case kReceiverNode: {
                sp<IBinder> binder;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    if (mDead) return DEAD_OBJECT;
                    if (e.kind == kSenderNode) {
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
    if (parcel.dataSize() > kMaxDataSize || count > kMaxObjects) return BAD_VALUE;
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
        ObjectEntry& e = out->objects[i];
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
            e.kind = kFd;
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
                e.kind = kReceiverNode;
                e.node = it->second.node;
            }
        } else {
            // Ours, or a proxy of another connection, which the peer then calls through us.
            e.kind = kSenderNode;
            e.node = exportLocked(binder);
        }
    }
    parcel.setDataPosition(savedPos);
    if (err == NO_ERROR && out->fds.size() > kMaxFds) err = BAD_VALUE;
    return err;
}

status_t SocketTransport::sendFrame(const OutFrame& out) {
    struct iovec iov[3];
    iov[0].iov_base = const_cast<FrameHeader*>(&out.header);
    iov[0].iov_len = sizeof(out.header);
    iov[1].iov_base = const_cast<ObjectEntry*>(out.objects.data());
    iov[1].iov_len = out.objects.size() * sizeof(ObjectEntry);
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
            ++next;
            --left;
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
        size_t sent = static_cast<size_t>(n);
        while (left > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --left;
        }
        if (sent > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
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
    out.header.kind = kReply;
    out.header.code = static_cast<uint32_t>(status);
    out.header.id = id;
    const status_t err = sendFrame(out);
    if (err != NO_ERROR) die(nullptr);
    return err;
}

void SocketTransport::runIncoming(Incoming* in) {
    CallContext context{this, in->id, tCurrentCall};
    tCurrentCall = &context;
    Parcel reply;
    const status_t status = in->target->transact(in->code, in->data, &reply, in->flags);
    tCurrentCall = context.outer;
    if ((in->flags & IBinder::FLAG_ONEWAY) == 0) sendReply(in->id, status, &reply);
    // The request's objects go after the reply, with no lock held.
    delete in;
}

status_t SocketTransport::transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) {
    if (reply != nullptr) reply->freeData();
    OutFrame out;
    memset(&out.header, 0, sizeof(out.header));
    Waiter waiter;
    waiter.reply = reply;
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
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
    out.header.kind = kTransaction;
    out.header.code = code;
    out.header.flags = flags;
    for (CallContext* c = tCurrentCall; c != nullptr; c = c->outer) {
        if (c->connection == this) {
            out.header.parent = c->id;
            break;
        }
    }
    if (!oneway) {
        // Registered before it goes, so the reply always finds it.
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return DEAD_OBJECT;
        mWaiters[out.header.id] = &waiter;
    }
    err = sendFrame(out);
    if (err != NO_ERROR) die(nullptr);
    if (oneway) return err;

    std::unique_lock<std::mutex> lock(mLock);
    while (!waiter.done) {
        if (!waiter.nested.empty()) {
            Incoming* in = waiter.nested.front();
            waiter.nested.pop_front();
            lock.unlock();
            runIncoming(in);
            lock.lock();
            continue;
        }
        if (!mReading && !mDead) {
            // Nobody holds the socket: read the reply here rather than be handed it.
            mReading = true;
            lock.unlock();
            // Polled without blocking for a short while first; the read below then finds the
            // frame there instead of sleeping for it.
            const int64_t spinEnd = monotonicNs() + kReplySpinNs;
            struct pollfd p = {mFd, POLLIN, 0};
            while (poll(&p, 1, 0) == 0 && monotonicNs() < spinEnd) {
            }
            Incoming* none = nullptr;
            const status_t readErr = readAndDispatch(&none, false);
            if (readErr != NO_ERROR) die(readErr == DEAD_OBJECT ? nullptr : "malformed frame");
            lock.lock();
            continue;
        }
        waiter.sleeping = true;
        waiter.cond.wait(lock);
        waiter.sleeping = false;
    }
    const status_t status = waiter.status;
    lock.unlock();
    // On failure the caller gets the status alone.
    if (status != NO_ERROR && reply != nullptr) reply->freeData();
    return status;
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
    out.header.kind = kRelease;
    out.header.target = node;
    out.header.id = count;
    if (sendFrame(out) != NO_ERROR) die(nullptr);
}

void SocketTransport::die(const char* why) {
    std::map<uint32_t, Export> exports;
    std::vector<sp<BpBinder>> proxies;
    std::vector<Incoming*> dropped;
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
            dropped.insert(dropped.end(), w->nested.begin(), w->nested.end());
            w->nested.clear();
            w->status = DEAD_OBJECT;
            w->done = true;
            w->cond.notify_one();
        }
        mWaiters.clear();
        dropped.insert(dropped.end(), mWork.begin(), mWork.end());
        mWork.clear();
        mIdleCond.notify_all();
        mTokenCond.notify_all();
    }
    if (why != nullptr) __android_log_print(ANDROID_LOG_ERROR, kTag, "connection dropped: %s", why);
    // Wakes the thread reading; the descriptor itself is closed with the last reference.
    ::shutdown(mFd, SHUT_RDWR);
    for (Incoming* in : dropped) delete in;
    exports.clear();
    for (const sp<BpBinder>& proxy : proxies) proxy->sendObituary();
}

}  // namespace android
