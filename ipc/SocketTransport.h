#ifndef IPC_SOCKETTRANSPORT_H
#define IPC_SOCKETTRANSPORT_H

#include <binder/BinderTransport.h>
#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <ipc/ConnectionPolicy.h>
#include <ipc/ObjectTable.h>
#include <ipc/TransportFrame.h>
#include <ipc/TransportLimits.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace android {

// Carries binder transactions between this process and one other over a connected Unix stream
// socket. Both ends are alike: either side may call the objects the other has handed it, with
// data, binder objects and file descriptors (SCM_RIGHTS), as two-way or one-way calls.
//
// Three jobs, apart as in the platform's binder: the frame codec (FrameCodec.h, pure functions),
// the object table (ObjectTable, its own lock) and the connection policy (ConnectionPolicy:
// limits, budgets, deadlines). This class is the thread policy: who reads, who serves, who
// waits, under mLock.
//
// Threads: each connection has up to kMaxThreads threads of its own ("binder:sock") running the
// peer's calls and one more watching, within the process's bound. One watches the socket and runs
// what it reads itself; when a transaction takes long, an idle thread takes over watching, so a
// call blocks only its own thread. A caller reads its own reply while no other thread reads, and a
// call made while serving the peer's call is run by the peer's thread waiting for it, as on the
// platform, so callbacks nest without needing free threads.
//
// Objects: local binders sent out stay alive while the peer holds proxies for them (the peer
// tells how many it received when its last proxy goes); coming back they are the original object
// again. A connection without a root closes once it holds no proxies and exports nothing.
//
// When the peer goes away, sends anything malformed, misses a deadline or reads nothing of what
// goes out for too long, the connection is dropped: calls in flight and later fail with
// DEAD_OBJECT and the proxies send their obituaries. What one peer, and all together, may hold
// is bounded (TransportLimits.h, the frame limits of TransportFrame.h and kMaxNestingDepth);
// beyond a budget a call is refused with FAILED_TRANSACTION and the connection stays. A lack
// of memory drops the frame (a call then fails) or the connection, with a log line; nothing
// is thrown. Thread-safe.
class SocketTransport : public BinderTransport {
public:
    // Takes `fd`, a connected SOCK_STREAM Unix socket, and starts serving it. `root` is what the
    // peer reaches through its rootBinder() (null: nothing); a connection with a root waits at
    // most limits.firstFrameTimeoutMs for the peer's first frame. Null when no thread can be
    // started or no memory had (the fd is closed then).
    static sp<SocketTransport> create(int fd, const sp<IBinder>& root,
                                      const TransportLimits& limits = TransportLimits());

    // A proxy for the peer's root object; the same proxy while one is held. Null once dead.
    sp<IBinder> rootBinder();

    // The connection is up (not dropped, peer not gone).
    bool isAlive() const;

    // Drops the connection now, as if the peer had gone.
    void shutdown();

    // What the connection is doing now, for a server choosing one to drop (ServiceRegistry).
    ConnectionPolicy::Activity activity() const;

    status_t transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags) override;
    void releaseHandle(int32_t handle) override;

    // Threads per connection that run the peer's calls, besides one that watches the socket
    // while they all run (so replies, releases, refusals and the peer's end are still read): a
    // peer that keeps them all busy, or stuck writing to it, holds no more; its further calls
    // wait in line, within its calls in flight.
    static constexpr int kMaxThreads = 4;
    // Calls a thread may be serving, one within the other, when it makes a two-way call: a
    // deeper call fails with FAILED_TRANSACTION and is not sent. Each level costs the thread a
    // few KiB of stack (more with the serving object's own frames), so 32 levels stay well
    // inside the 1 MiB stack of a platform binder thread; callbacks in practice nest one or two
    // deep.
    static constexpr int kMaxNestingDepth = 32;

protected:
    ~SocketTransport() override;

private:
    friend class RefGuard;
    struct Frame;
    class FrameReader;
    struct Destination;
    struct Incoming;
    struct Waiter;
    // Transactions in order, linked through their records: queuing takes no memory. Owns them.
    class IncomingQueue {
    public:
        IncomingQueue() = default;
        IncomingQueue(const IncomingQueue&) = delete;
        IncomingQueue& operator=(const IncomingQueue&) = delete;
        ~IncomingQueue();
        bool empty() const { return mHead == nullptr; }
        void push(std::unique_ptr<Incoming> in);
        std::unique_ptr<Incoming> pop();
        // Moves every record to the end of `to`.
        void moveTo(IncomingQueue* to);

    private:
        Incoming* mHead = nullptr;
        Incoming* mTail = nullptr;
    };
    struct OutFrame;

    SocketTransport(int fd, const sp<IBinder>& root, const TransportLimits& limits);

    static void* threadMain(void* arg);
    // mLock held. False when no thread could be started (or the bounds allow none).
    bool startThreadLocked();
    // A connection thread: watches the socket or runs the transactions that come.
    void serve();
    // mLock held. Waits for input and reads it while this thread holds watch `turn`; runs the
    // transactions it reads itself.
    void watch(std::unique_lock<std::mutex>& lock, uint64_t turn);
    // Reads one whole frame and routes it; the transaction to run on this thread, if any, in
    // `run`. mLock is not held. An error drops the connection (the caller's part).
    // `pool`: called by a connection thread, which may take the transaction it reads.
    status_t readAndDispatch(std::unique_ptr<Incoming>* run, bool pool);
    // The steps of readAndDispatch, in order. mLock not held unless the name says so.
    // Where the frame's data goes: a waiting call's reply or a new transaction, which is
    // charged to the policy (or refused when a budget is spent).
    status_t claimDestination(const Frame& in, Destination* dest);
    // The objects and data of the frame, the data taken as its bytes arrive. Memory that cannot
    // be had sets `noMemory`: the rest of the frame is then read and thrown away.
    status_t readBody(FrameReader* reader, Frame* in, Parcel* parcel, bool* noMemory);
    // A refused frame's bytes, read and thrown away.
    status_t discardBody(FrameReader* reader, Frame* in);
    // The frame's object entries, read and thrown away but for the peer's nodes among them.
    status_t skipEntries(FrameReader* reader, Frame* in);
    // `left` bytes of the frame, read and thrown away.
    status_t skip(FrameReader* reader, size_t left);
    // The peer's nodes in a dropped frame that were not taken: released back to the peer, which
    // counted each as sent. Drops the connection when that cannot be sent.
    void giveBack(const Frame& in);
    // A release of `count` references to the peer's `node`; false when it could not be sent (the
    // connection is then dropped).
    bool sendRelease(uint32_t node, uint64_t count);
    status_t applyRelease(const frame::Header& h);
    // May unlock `lock` (it is mLock).
    status_t routeTransactionLocked(std::unique_lock<std::mutex>& lock, const frame::Header& h,
                                    std::unique_ptr<Incoming> incoming,
                                    std::unique_ptr<Incoming>* run, bool pool);
    // mLock held: gives up the socket after a frame.
    void releaseReadingLocked();
    void runIncoming(std::unique_ptr<Incoming> in);
    // The calling thread's side of a two-way call, from the moment its frame went out until its
    // reply is there and every call the peer made within it has run.
    void waitForReply(Waiter* waiter);
    status_t toFrame(const Parcel& parcel, OutFrame* out);
    // Rebuilds the objects of `frame` into `parcel`, whose data is already read. On a failure
    // the peer's nodes not taken into `parcel` are noted in `frame`.
    status_t fromFrame(Frame* frame, Parcel* parcel);
    // The whole frame, within the write deadline. DEAD_OBJECT, TIMED_OUT. Takes mLock after
    // mWriteLock once it had to wait (never the other way round).
    status_t sendFrame(const OutFrame& out);
    status_t sendReply(uint64_t id, status_t status, const Parcel* reply);
    // Drops the connection after a failed write.
    void sendFailed(status_t err);
    // mLock held: the waiting call `id`, taken out of the list; null when none waits.
    Waiter* takeWaiterLocked(uint64_t id);
    Waiter* findWaiterLocked(uint64_t id) const;
    // Nothing left to serve or to call on a connection that was opened to a peer.
    bool idle() const;
    // Drops the connection (once): fails the waiting calls, forgets the objects of both sides
    // and sends the obituaries. mLock not held.
    void die(const char* why);

    const int mFd;
    const bool mServing;  // has a root object of its own
    const int64_t mCreatedNs;
    ConnectionPolicy mPolicy;
    ObjectTable mObjects;
    // Whether the reply spin pays (waitForReply): one bit for each of the last spins, set when
    // it found the frame; and the waits that did not spin since. Any caller updates them.
    std::atomic<uint32_t> mSpinHits{1};
    std::atomic<uint32_t> mSpinSkipped{0};
    // What the connection is doing (activity()): a whole frame has come; since when a frame
    // is begun (0: none); the last whole frame in or out; calls running or waiting; writes
    // waiting for the peer to read.
    std::atomic<bool> mSpoke{false};
    std::atomic<int64_t> mFrameBegunNs{0};
    std::atomic<int64_t> mLastActiveNs{0};
    std::atomic<int> mBusy{0};
    std::atomic<int> mWritesWaiting{0};

    // Whole frames go out under it, one at a time.
    std::mutex mWriteLock;

    // Guards everything below. Never held while a binder reference may drop (their destructors
    // come back through releaseHandle) nor during socket input or output.
    mutable std::mutex mLock;
    std::condition_variable mIdleCond;   // idle connection threads
    std::condition_variable mTokenCond;  // the watching thread while a caller reads
    bool mDead = false;
    bool mReading = false;      // a thread (connection thread or caller) is reading a frame
    bool mPoolReading = false;  // a connection thread watches the socket for input
    uint64_t mWatchTurn = 0;    // which thread watches, taken over by number
    bool mUnwatched = false;    // the watching thread runs a transaction
    int64_t mUnwatchedSince = 0;
    int64_t mLastFrameNs = 0;
    int64_t mCallerReadNs = 0;  // when a caller last read a frame for its reply
    int mTimedIdle = 0;         // idle threads that look in by themselves
    int mThreads = 0;
    int mRunning = 0;  // connection threads running the peer's calls (at most kMaxThreads)
    int mIdle = 0;
    uint64_t mNextCallId = 1;
    Waiter* mWaiters = nullptr;  // calls waiting for their replies, a list through Waiter::next
    IncomingQueue mWork;         // transactions no thread could take yet
};

}  // namespace android

#endif  // IPC_SOCKETTRANSPORT_H
