#ifndef BINDERDRIVER_BINDERTHREAD_H
#define BINDERDRIVER_BINDERTHREAD_H

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <memory>
#include <vector>

#include "BinderWork.h"
#include "BrokerMessages.h"

namespace android::binderdriver {

class BinderProc;
struct BinderLane;
struct BinderTransaction;

// One thread of a connected process: its socket, its exchange area (BrokerMessages.h), its
// looper state, its transaction stack and its own queue. A read that finds nothing to do is
// parked (mReading) until work comes.
class BinderThread {
public:
    enum Looper { kRegistered = 1, kEntered = 2, kExited = 4 };

    int mFd = -1;
    uint8_t* mArea = nullptr;  // kAreaSize bytes, the broker's mapping
    BinderProc* mProc = nullptr;
    pid_t mTid = 0;
    unsigned mLooper = 0;
    bool mSpawned = false;  // came from a BR_SPAWN_LOOPER (BC_REGISTER_LOOPER)
    std::shared_ptr<BinderTransaction> mStack;
    std::deque<BinderWork> mTodo;
    uint32_t mReturnErrors = 0;  // kReturnError items in mTodo

    bool mReading = false;     // a read waits in mRequest
    bool mPolling = false;     // a kPoll waits for something to read
    bool mWatching = false;    // waits on the device's descriptor (kWatch)
    bool mNeedReturn = false;  // kFlush: its read returns even with nothing to read
    BrokerRequest mRequest;
    uint64_t mWriteConsumed = 0;
    uint32_t mSchedRestores = 0;  // replies sent whose lent scheduling the thread gives back
    uint64_t mSendCursor = 0;     // where the next transaction's bytes are in the area
    // The descriptor objects of the buffer (at mFixBuffer of the mapping) last delivered, whose
    // numbers the process sends next (kFixFds): where each number goes in the mapping.
    size_t mFixBuffer = 0;
    std::vector<uint64_t> mFixups;
    // Its lane, either role (BinderLane.h); the lane's descriptor not yet handed to it (-1: none).
    BinderLane* mLane = nullptr;
    int mLaneOfferFd = -1;
    bool mKickSent = false;      // a BrokerReply::kick since its last request
    uint64_t mLaneAnswered = 0;  // the lane call it served is over (BrokerReply::laneReplySeq)

    // Only a looper thread (BC_ENTER_LOOPER, BC_REGISTER_LOOPER) takes its process's work.
    bool isLooper() const { return (mLooper & (kRegistered | kEntered)) != 0; }
    // Takes work of the process's queue (a looper, not inside a call, nothing of its own to
    // read), as decided at the start of each read.
    bool availableForProcWork() const { return isLooper() && !mStack && mTodo.empty(); }
    // Has work of its own that counts (a deferred BR_TRANSACTION_COMPLETE alone does not).
    bool hasCountedWork() const {
        for (const BinderWork& work : mTodo) {
            if (!work.deferred()) return true;
        }
        return false;
    }
    // Has something to read now, of its own or (`procWork`: its process has some) of its
    // process's.
    bool hasWork(bool procWork) const {
        return hasCountedWork() || (procWork && availableForProcWork());
    }
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERTHREAD_H
