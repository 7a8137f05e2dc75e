/*
 * Delivers calls to binder objects that live in the caller's own process. transact prepares both
 * parcels, answers a ping itself and passes the other codes to the virtual onTransact, whose base
 * version serves the descriptor and dump requests. A subclass that overrides onTransact keeps
 * those two answers only if it hands the codes it does not know on to the base version.
 */
#include <binder/Binder.h>
#include <binder/Parcel.h>

namespace android {

BBinder::BBinder() {}

BBinder::~BBinder() {}

const String16& BBinder::getInterfaceDescriptor() const {
    // Never destroyed: static destructors of other libraries may still ask.
    static const String16* sEmptyDescriptor = new String16();
    return *sEmptyDescriptor;
}

bool BBinder::isBinderAlive() const {
    return true;
}

status_t BBinder::pingBinder() {
    return NO_ERROR;
}

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // The caller's writes may have left the position at the end.
    data.setDataPosition(0);
    Parcel scratch;
    Parcel* out = reply != nullptr ? reply : &scratch;
    // As on the platform, a ping never reaches onTransact: its answer is the reply.
    status_t err = NO_ERROR;
    if (code == PING_TRANSACTION) {
        out->writeInt32(pingBinder());
    } else {
        err = onTransact(code, data, out, flags);
    }
    // Done after a failure too, so the reply reads from its start whatever the status.
    out->setDataPosition(0);
    return err;
}

status_t BBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                              uint32_t /*flags*/) {
    return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                                uint32_t /*flags*/, wp<DeathRecipient>* /*outRecipient*/) {
    return INVALID_OPERATION;
}

BBinder* BBinder::localBinder() {
    return this;
}

status_t BBinder::dump(int /*fd*/, const Vector<String16>& /*args*/) {
    return NO_ERROR;
}

status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/) {
    switch (code) {
        case INTERFACE_TRANSACTION:
            if (reply != nullptr) return reply->writeString16(getInterfaceDescriptor());
            return NO_ERROR;
        case DUMP_TRANSACTION: {
            int fd = data.readFileDescriptor();
            int32_t argc = data.readInt32();
            Vector<String16> args;
            // Both bounds matter, as the count comes from the parcel: a count of 5 with two
            // strings behind it stops after two, and a negative count adds none.
            for (int32_t i = 0; i < argc && data.dataAvail() > 0; ++i)
                args.add(data.readString16());
            return dump(fd, args);
        }
        default:
            return UNKNOWN_TRANSACTION;
    }
}

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemote(o) {}

BpRefBase::~BpRefBase() {}

}  // namespace android
