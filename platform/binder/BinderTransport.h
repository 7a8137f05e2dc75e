#ifndef BINDER_BINDERTRANSPORT_H
#define BINDER_BINDERTRANSPORT_H

#include <binder/IBinder.h>

namespace android {

// Carries transactions of BpBinder proxies to objects in another process, named there by
// handles. A transport translates the objects table on the way: binders of the sending side
// become handles (or the receiver's own objects again), file descriptors are duplicated.
class BinderTransport : public virtual RefBase {
public:
    // Called by BpBinder::transact on the caller's thread. For a two-way call it blocks until
    // the reply is in `reply` (emptied first; stays empty when the status is not NO_ERROR).
    // DEAD_OBJECT once the other side is gone.
    virtual status_t transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags) = 0;

    // The last proxy for `handle` in this process is being destroyed (from its destructor).
    virtual void releaseHandle(int32_t handle) = 0;

protected:
    ~BinderTransport() override {}
};

}  // namespace android

#endif  // BINDER_BINDERTRANSPORT_H
