#ifndef BINDERDRIVER_BINDERWORK_H
#define BINDERDRIVER_BINDERWORK_H

#include <stdint.h>

#include <memory>

namespace android::binderdriver {

class BinderNode;
struct BinderDeath;
struct BinderTransaction;

// One item of a process's or a thread's queue of things to read.
struct BinderWork {
    enum Kind {
        kTransaction,          // BR_TRANSACTION or BR_REPLY
        kTransactionComplete,  // BR_TRANSACTION_COMPLETE; mCode kDeferred: not worth a return alone
        kReturnError,          // mCode: BR_DEAD_REPLY or BR_FAILED_REPLY
        kNode,                 // whatever BR_INCREFS/ACQUIRE/RELEASE/DECREFS the node needs now
        kDeadBinder,           // BR_DEAD_BINDER
        kClearDeathDone,       // BR_CLEAR_DEATH_NOTIFICATION_DONE, mCookie
    };
    // mCode of a BR_TRANSACTION_COMPLETE that waits for more to read: the thread is not woken,
    // and its device not readable, for it alone.
    static constexpr uint32_t kDeferred = 1;

    Kind mKind = kTransactionComplete;
    uint32_t mCode = 0;
    uint64_t mCookie = 0;
    std::shared_ptr<BinderTransaction> mTransaction;
    std::shared_ptr<BinderNode> mNode;
    std::shared_ptr<BinderDeath> mDeath;

    bool deferred() const { return mKind == kTransactionComplete && mCode == kDeferred; }
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERWORK_H
