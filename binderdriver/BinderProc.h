#ifndef BINDERDRIVER_BINDERPROC_H
#define BINDERDRIVER_BINDERPROC_H

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BinderBuffer.h"
#include "BinderNode.h"
#include "BinderRef.h"
#include "BinderThread.h"
#include "BinderWork.h"
#include "BufferAllocator.h"

namespace android::binderdriver {

struct BinderContext;

// One opened device of one process: its nodes, its handles, its threads, its queue and its
// mapped buffer (a memfd the process handed over, mapped here too).
class BinderProc {
public:
    int mFd = -1;  // the control socket (the process's device descriptor)
    uint64_t mToken = 0;
    pid_t mPid = 0;
    uid_t mEuid = 0;
    BinderContext* mContext = nullptr;

    uint8_t* mMap = nullptr;  // the broker's view of the process's mapping
    size_t mMapSize = 0;
    uint64_t mClientAddress = 0;  // where the process sees it
    BufferAllocator mAllocator;
    size_t mAsyncFree = 0;  // what one-way buffers may still take (half the buffer)
    std::map<size_t, std::unique_ptr<BinderBuffer>> mBuffers;  // delivered, by offset
    // Descriptors the broker holds for this process's queued work (shared with the work, which
    // may outlive the process).
    std::shared_ptr<size_t> mHeldFds = std::make_shared<size_t>(0);
    std::shared_ptr<size_t> mUidHeldFds;  // the same for all processes of its uid
    // What its threads' write streams took of the broker's loop turn mTurn (kTurnWork).
    uint64_t mTurn = 0;
    size_t mTurnWork = 0;

    // The broker's end of the pair whose other end is the process's device descriptor: a
    // message (its sequence number) waits there while a thread that waits on that descriptor
    // (BinderThread::mWatching) and is not reading would find something to read, so that select
    // and epoll of the device see it. mReadySignalled:
    // one was sent that the process was not yet told to take back.
    int mReadyFd = -1;
    uint64_t mReadySeq = 0;
    bool mReadySignalled = false;

    std::map<uint64_t, std::shared_ptr<BinderNode>> mNodes;  // by ptr
    std::map<uint32_t, std::unique_ptr<BinderRef>> mRefs;    // by handle
    std::map<BinderNode*, BinderRef*> mRefsByNode;
    std::vector<std::shared_ptr<BinderDeath>> mDeliveredDeaths;

    std::map<int, std::unique_ptr<BinderThread>> mThreads;  // by socket
    std::deque<BinderWork> mTodo;
    uint32_t mMaxThreads = 0;
    uint32_t mRequestedThreads = 0;  // BR_SPAWN_LOOPER sent, BC_REGISTER_LOOPER not yet
    uint32_t mStartedThreads = 0;
};

// A device name's world: its processes share one context manager. The first uid that claims
// the manager keeps the claim for the broker's life, as the kernel's driver does: once its
// manager dies, only a process of that uid may become the next one.
struct BinderContext {
    std::string mName;
    std::shared_ptr<BinderNode> mManager;
    bool mManagerClaimed = false;
    uid_t mManagerUid = 0;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERPROC_H
