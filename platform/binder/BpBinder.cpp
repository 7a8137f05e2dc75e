/*
 * Forwards calls on a remote object to its transport and keeps track of that object's death. A
 * transaction first passes the dead check, then goes out under the proxy's handle, and a
 * DEAD_OBJECT result sets off the obituaries. mLock guards the death state, the recipient list and
 * the cached descriptor, but is not held while the transport or a recipient runs, since either may
 * come back into this proxy.
 */
#include <binder/BpBinder.h>
#include <binder/Parcel.h>

namespace android {

BpBinder::BpBinder(const sp<BinderTransport>& transport, int32_t handle)
    : mTransport(transport), mHandle(handle) {}

BpBinder::~BpBinder() {
    if (mTransport != nullptr) mTransport->releaseHandle(mHandle);
}

int32_t BpBinder::handle() const {
    return mHandle;
}

const sp<BinderTransport>& BpBinder::transport() const {
    return mTransport;
}

const String16& BpBinder::getInterfaceDescriptor() const {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mHaveDescriptor) return mDescriptorCache;
    }
    // No lock across the call: the object may call back into this process.
    Parcel data, reply;
    status_t err = const_cast<BpBinder*>(this)->transact(INTERFACE_TRANSACTION, data, &reply);
    // Two threads may both have asked by now. The first to get here fills the cache and nothing
    // writes it again, so the returned reference stays valid after the lock is gone.
    std::lock_guard<std::mutex> lock(mLock);
    if (!mHaveDescriptor && err == NO_ERROR) {
        mDescriptorCache = reply.readString16();
        mHaveDescriptor = true;
    }
    if (mHaveDescriptor) return mDescriptorCache;
    // A failed request is not remembered: the next call asks the object again.
    static const String16* sEmptyDescriptor = new String16();
    return *sEmptyDescriptor;
}

bool BpBinder::isBinderAlive() const {
    std::lock_guard<std::mutex> lock(mLock);
    return !mDead;
}

status_t BpBinder::pingBinder() {
    Parcel data, reply;
    return transact(PING_TRANSACTION, data, &reply);
}

status_t BpBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return DEAD_OBJECT;
    }
    if (mTransport == nullptr) return DEAD_OBJECT;
    status_t err = mTransport->transact(mHandle, code, data, reply, flags);
    if (err == DEAD_OBJECT) sendObituary();
    return err;
}

status_t BpBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    std::lock_guard<std::mutex> lock(mLock);
    if (mDead) return DEAD_OBJECT;
    // Duplicates are kept: a recipient linked twice is told twice, and one unlink removes only the
    // earlier matching entry.
    mObituaries.push_back(Obituary{recipient, cookie, flags});
    return NO_ERROR;
}

status_t BpBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t flags,
                                 wp<DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mObitsSent) return DEAD_OBJECT;
    for (auto it = mObituaries.begin(); it != mObituaries.end(); ++it) {
        // A null recipient matches by cookie alone, as on the platform.
        if ((recipient == nullptr || it->recipient == recipient) && it->cookie == cookie) {
            if (outRecipient != nullptr) *outRecipient = it->recipient;
            mObituaries.erase(it);
            return NO_ERROR;
        }
    }
    (void)flags;
    return NAME_NOT_FOUND;
}

BpBinder* BpBinder::remoteBinder() {
    return this;
}

void BpBinder::sendObituary() {
    std::vector<Obituary> obits;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Set in the same locked section as the swap below: linkToDeath refuses once this is true,
        // so no recipient can join the list afterwards and be missed.
        mDead = true;
        if (mObitsSent) return;
        mObitsSent = true;
        obits.swap(mObituaries);
    }
    // Recipients run without the lock: they may drop or query this proxy.
    wp<IBinder> who(this);
    for (const Obituary& ob : obits) {
        // The list holds recipients weakly, so one that is already destroyed fails to promote and
        // is skipped.
        sp<DeathRecipient> recipient = ob.recipient.promote();
        if (recipient != nullptr) recipient->binderDied(who);
    }
}

}  // namespace android
