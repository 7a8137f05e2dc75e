#ifndef BINDERDRIVER_BINDERNODE_H
#define BINDERDRIVER_BINDERNODE_H

#include <stdint.h>

#include <deque>
#include <memory>
#include <set>

namespace android::binderdriver {

class BinderProc;
class BinderRef;
struct BinderTransaction;

// A local object of one process, as the driver knows it: what its owner was told
// (BR_INCREFS/BR_ACQUIRE and their releases) and what holds it (the references of other
// processes, buffers in flight). Owned by shared_ptr: references and queued work keep a node
// whose owner has gone.
class BinderNode {
public:
    BinderProc* mOwner = nullptr;  // null once the owner has gone (a dead node)
    uint64_t mPtr = 0;
    uint64_t mCookie = 0;
    bool mAcceptsFds = false;
    bool mPinned = false;  // the context manager's node: held for the owner's life

    std::set<BinderRef*> mRefs;  // every reference to it (each holds it weakly at least)
    int mRefsHoldingStrong = 0;  // of mRefs, those with a strong count
    int mLocalStrong = 0;        // buffers of the owner holding it as a local object
    int mLocalWeak = 0;

    bool mHasStrong = false;  // the owner was told BR_ACQUIRE (and not BR_RELEASE since)
    bool mHasWeak = false;
    bool mPendingStrong = false;  // awaiting BC_ACQUIRE_DONE
    bool mPendingWeak = false;
    // A kNode item for it waits in a queue: it says the node's state when read, so one is
    // enough however often the counts change meanwhile.
    bool mWorkQueued = false;

    // One-way transactions: one runs at a time, the rest wait here in order.
    bool mAsyncBusy = false;
    std::deque<std::shared_ptr<BinderTransaction>> mAsyncQueue;

    bool wantsStrong() const { return mPinned || mRefsHoldingStrong > 0 || mLocalStrong > 0; }
    bool wantsWeak() const { return wantsStrong() || !mRefs.empty() || mLocalWeak > 0; }
    // Nothing holds it and its owner holds nothing for it.
    bool unused() const { return !wantsWeak() && !mHasStrong && !mHasWeak; }
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERNODE_H
