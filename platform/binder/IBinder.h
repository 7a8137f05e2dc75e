#ifndef BINDER_IBINDER_H
#define BINDER_IBINDER_H

#include <stdint.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

#ifndef B_PACK_CHARS
#define B_PACK_CHARS(c1, c2, c3, c4) ((((c1) << 24)) | (((c2) << 16)) | (((c3) << 8)) | (c4))
#endif

namespace android {

class BBinder;
class BpBinder;
class IInterface;
class Parcel;

// A binder object: local (BBinder) or a proxy for an object elsewhere (BpBinder). Reference
// counted; every operation may be called from any thread.
class IBinder : public virtual RefBase {
public:
    enum {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x00ffffff,

        PING_TRANSACTION = B_PACK_CHARS('_', 'P', 'N', 'G'),
        DUMP_TRANSACTION = B_PACK_CHARS('_', 'D', 'M', 'P'),
        INTERFACE_TRANSACTION = B_PACK_CHARS('_', 'N', 'T', 'F'),

        // Do not wait for the reply; the reply parcel stays untouched.
        FLAG_ONEWAY = 0x00000001
    };

    IBinder();

    // The interface object behind this binder when it lives in this process and answers to
    // `descriptor`; null otherwise (always null for a proxy).
    virtual sp<IInterface> queryLocalInterface(const String16& descriptor);

    // The descriptor of the interface the object serves (a proxy asks the object once).
    virtual const String16& getInterfaceDescriptor() const = 0;

    virtual bool isBinderAlive() const = 0;
    virtual status_t pingBinder() = 0;

    // Sends one transaction. Two-way calls block the calling thread until the reply is in
    // `reply`, positioned at 0; `reply` may be null when no answer is wanted.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0) = 0;

    // Told once, on some thread, when the object behind a proxy has gone away.
    class DeathRecipient : public virtual RefBase {
    public:
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    // Only proxies can die: local binders answer INVALID_OPERATION. The recipient is held
    // weakly; the caller keeps it alive. DEAD_OBJECT when the object is already gone.
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0) = 0;
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                   uint32_t flags = 0,
                                   wp<DeathRecipient>* outRecipient = nullptr) = 0;

    // This object as a local binder or as a proxy; null when it is not that kind.
    virtual BBinder* localBinder();
    virtual BpBinder* remoteBinder();

protected:
    virtual ~IBinder();
};

}  // namespace android

#endif  // BINDER_IBINDER_H
