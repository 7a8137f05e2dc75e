#ifndef BINDER_BINDER_H
#define BINDER_BINDER_H

#include <binder/IBinder.h>
#include <utils/Vector.h>

namespace android {

// A binder object that lives in this process. Subclasses answer transactions in onTransact.
class BBinder : public IBinder {
public:
    BBinder();

    // An empty descriptor unless a subclass serves an interface.
    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;

    // Rewinds `data`, calls onTransact on the caller's thread with the flags unchanged and
    // rewinds `reply` for reading. A null `reply` is replaced by a scratch parcel.
    // PING_TRANSACTION is answered here: pingBinder()'s status as an int32 in the reply.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) override;

    // A local object cannot die under its own process: INVALID_OPERATION.
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;

    BBinder* localBinder() override;

    // Answers DUMP_TRANSACTION with its descriptor and arguments: nothing to say, NO_ERROR.
    virtual status_t dump(int fd, const Vector<String16>& args);

protected:
    ~BBinder() override;

    // Answers INTERFACE_TRANSACTION (the descriptor as a String16) and DUMP_TRANSACTION (with
    // dump()); UNKNOWN_TRANSACTION for every other code. Runs on whichever thread delivers the
    // call.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags = 0);

private:
    BBinder(const BBinder&) = delete;
    BBinder& operator=(const BBinder&) = delete;
};

// Base of the proxy side of an interface: holds the remote binder strongly for its lifetime.
class BpRefBase : public virtual RefBase {
protected:
    explicit BpRefBase(const sp<IBinder>& o);
    ~BpRefBase() override;

    inline IBinder* remote() { return mRemote.get(); }
    inline IBinder* remote() const { return mRemote.get(); }

private:
    BpRefBase(const BpRefBase&) = delete;
    BpRefBase& operator=(const BpRefBase&) = delete;

    const sp<IBinder> mRemote;
};

}  // namespace android

#endif  // BINDER_BINDER_H
