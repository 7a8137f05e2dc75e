#ifndef IPC_CONNECTIONPOLICY_H
#define IPC_CONNECTIONPOLICY_H

#include <ipc/TransportLimits.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace android {

// The one place where the transport's limits are applied: what a connection may hold (calls,
// bytes, descriptors, heaps, threads), what the whole process may hold across connections, the
// deadlines of frames and writes, and which connection goes when a server's table is full.
//
// Each take either charges all it names and returns true, or charges nothing and returns false;
// whoever took gives back the same amount once. Lock-free: any thread may take and give.
class ConnectionPolicy {
public:
    explicit ConnectionPolicy(const TransportLimits& limits);
    ConnectionPolicy(const ConnectionPolicy&) = delete;
    ConnectionPolicy& operator=(const ConnectionPolicy&) = delete;

    const TransportLimits& limits() const { return mLimits; }

    // A transaction of the peer with `bytes` of data: one call and its bytes for the connection,
    // its bytes for the process.
    bool takeCall(size_t bytes);
    void giveCall(size_t bytes);
    // A reply's data while it is read (the process's bytes only: the call is ours).
    bool takeReplyBytes(size_t bytes);
    void giveReplyBytes(size_t bytes);
    // Descriptors received from the peer and held here.
    bool takeFds(size_t count);
    void giveFds(size_t count);
    // A heap of this process the peer holds.
    bool takeHeap();
    void giveHeap();
    // A connection thread.
    bool takeThread();
    void giveThread();

    // What this connection holds now, for the log lines of refusals.
    size_t callsHeld() const { return mCalls.load(std::memory_order_relaxed); }
    size_t bytesHeld() const { return mBytes.load(std::memory_order_relaxed); }
    size_t fdsHeld() const { return mFds.load(std::memory_order_relaxed); }

    // Deadlines on the monotonic clock (nowNs), from the moment named.
    int64_t firstFrameDeadline(int64_t createdNs) const;
    int64_t frameDeadline(int64_t begunNs) const;
    int64_t writeDeadline(int64_t startNs) const;

    // What a connection is doing, for choosing one to drop.
    struct Activity {
        bool busy;          // runs or waits for a call: never dropped for another
        bool spoke;         // a whole frame has come from the peer
        bool framePending;  // a frame has begun and not ended
        int64_t sinceNs;    // since when it is silent (accepted), incomplete or idle
    };
    // Of `count` connections, the one to drop so that a new one can be served: the silent one
    // first, then the incomplete one, then the idle one, the longest so within each; -1 when
    // every one is busy.
    static int pickToDrop(const Activity* all, size_t count);

    // The whole process's holdings, for tests and tools.
    struct ProcessUsage {
        size_t bytes;
        size_t fds;
        size_t heaps;
        size_t threads;
    };
    static ProcessUsage processUsage();

    static int64_t nowNs();

private:
    const TransportLimits mLimits;
    std::atomic<size_t> mCalls{0};
    std::atomic<size_t> mBytes{0};
    std::atomic<size_t> mFds{0};
    std::atomic<size_t> mHeaps{0};
    std::atomic<size_t> mThreads{0};
};

}  // namespace android

#endif  // IPC_CONNECTIONPOLICY_H
