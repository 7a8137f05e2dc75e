#ifndef BINDERDRIVER_BINDERTRANSACTION_H
#define BINDERDRIVER_BINDERTRANSACTION_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "BinderBuffer.h"

namespace android::binderdriver {

class BinderNode;
class BinderProc;
class BinderThread;

// One transaction or reply on its way or being served. Sync transactions sit on two threads'
// stacks: the sender's (mFromParent links the sender's earlier stack) and the server's
// (mToParent).
struct BinderTransaction {
    bool mIsReply = false;
    uint32_t mCode = 0;
    uint32_t mFlags = 0;
    pid_t mSenderPid = 0;
    uid_t mSenderEuid = 0;
    // A synchronous call's caller's scheduling (BrokerRequest::schedPolicy), lent to its server.
    int32_t mSchedPolicy = -1;  // -1: none to lend
    int32_t mSchedPriority = 0;
    bool mSchedLent = false;        // the server took it, and gives it back with its reply
    BinderThread* mFrom = nullptr;  // the waiting sender (sync transactions); null once it went
    BinderProc* mToProc = nullptr;
    BinderThread* mToThread = nullptr;  // the serving thread, once delivered
    std::shared_ptr<BinderNode> mTarget;
    std::shared_ptr<BinderTransaction> mFromParent;
    std::shared_ptr<BinderTransaction> mToParent;
    std::unique_ptr<BinderBuffer> mBuffer;
    // Descriptors the broker holds for the receiver, and where their numbers go in its mapping.
    std::vector<int> mFds;
    std::vector<uint64_t> mFdFixups;
    std::shared_ptr<size_t> mHeldFds;     // the receiver's count of descriptors held for it
    std::shared_ptr<size_t> mUidHeldFds;  // its uid's
    // A two-way call whose caller and server may be given a lane for it (Broker::offerLane), on
    // the caller's handle mHandle.
    bool mLaneable = false;
    uint32_t mHandle = 0;
    // A lane call made the broker's (kLaneMaterialize), or the reply to one: its number.
    uint64_t mLaneSeq = 0;

    ~BinderTransaction();
    bool oneWay() const;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERTRANSACTION_H
