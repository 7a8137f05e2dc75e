#ifndef IPC_REMOTEBINDER_H
#define IPC_REMOTEBINDER_H

#include <binder/BpBinder.h>

namespace android {

// Loopback transport for tests: a proxy that makes `target`, an object of this process, behave
// as if it lived in another process. Each transaction is copied into a fresh parcel (data,
// binders, duplicated file descriptors) and run by target->transact on a thread of its own, as
// a binder thread would; the reply is copied back the same way. Binders crossing over turn into
// proxies of this link (or back into the receiving side's own objects), so asInterface on this
// binder, or on any binder that crossed, gives the interface's proxy. One-way calls run in
// order on a worker thread and return at once.
class RemoteBinder : public BpBinder {
public:
    explicit RemoteBinder(const sp<IBinder>& target);

    // The other process dies: every transaction on this link, in both directions, fails with
    // DEAD_OBJECT from now on (a call in flight too, once its target returns), the proxies of
    // its objects send their obituaries on this thread, and the link drops its references to
    // both sides' objects. Queued one-way calls are dropped.
    void markDead();

protected:
    ~RemoteBinder() override;
};

}  // namespace android

#endif  // IPC_REMOTEBINDER_H
