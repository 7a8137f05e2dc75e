#ifndef BINDERDRIVER_BINDERREF_H
#define BINDERDRIVER_BINDERREF_H

#include <stdint.h>

#include <memory>

namespace android::binderdriver {

class BinderNode;
class BinderProc;

// A death notification of one reference (BC_REQUEST_DEATH_NOTIFICATION), until the process says
// it is done with it.
struct BinderDeath {
    enum State { kArmed, kDeadQueued, kDeadDelivered };
    uint64_t mCookie = 0;
    State mState = kArmed;
    bool mClearRequested = false;  // BC_CLEAR_DEATH_NOTIFICATION came after the death
};

// One process's handle for a node, with the process's strong and weak counts of it.
class BinderRef {
public:
    BinderProc* mProc = nullptr;
    uint32_t mDesc = 0;
    std::shared_ptr<BinderNode> mNode;
    uint32_t mStrong = 0;
    uint32_t mWeak = 0;
    std::shared_ptr<BinderDeath> mDeath;
    // The last death told of a dead node, while the process has not read it: one at a time.
    std::weak_ptr<BinderDeath> mQueuedDeath;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERREF_H
