#ifndef BINDER_BPBINDER_H
#define BINDER_BPBINDER_H

#include <binder/BinderTransport.h>
#include <binder/IBinder.h>

#include <mutex>
#include <vector>

namespace android {

// A proxy for a binder object in another process: `handle` names the object for `transport`.
// asInterface on it gives the interface's proxy class. Thread-safe.
class BpBinder : public IBinder {
public:
    BpBinder(const sp<BinderTransport>& transport, int32_t handle);

    int32_t handle() const;
    const sp<BinderTransport>& transport() const;

    // Asked of the object once (INTERFACE_TRANSACTION) and kept; empty while it cannot be had.
    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    // DEAD_OBJECT once the object is known to be gone; a DEAD_OBJECT from the transport sends
    // the obituaries.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) override;
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;
    BpBinder* remoteBinder() override;

    // Called by the transport (any thread, no transport lock held) when the object has gone
    // away: marks the proxy dead and tells each linked recipient once, on the calling thread.
    void sendObituary();

protected:
    ~BpBinder() override;

private:
    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    const sp<BinderTransport> mTransport;
    const int32_t mHandle;

    // Guards everything below.
    mutable std::mutex mLock;
    bool mDead = false;
    bool mObitsSent = false;
    std::vector<Obituary> mObituaries;
    mutable bool mHaveDescriptor = false;
    mutable String16 mDescriptorCache;
};

}  // namespace android

#endif  // BINDER_BPBINDER_H
