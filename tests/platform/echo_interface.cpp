/*
 * Carries an addition across a binder: the proxy packs an interface token and two integers, and
 * the stub checks the token, reads the integers in the same order and replies with the sum.
 */
#include "echo_interface.h"

namespace android {

BpEcho::BpEcho(const sp<IBinder>& impl) : BpInterface<IEcho>(impl) {}

int32_t BpEcho::add(int32_t a, int32_t b) {
    Parcel data, reply;
    data.writeInterfaceToken(IEcho::getInterfaceDescriptor());
    data.writeInt32(a);
    data.writeInt32(b);
    if (remote()->transact(ADD, data, &reply) != NO_ERROR) return -1;
    return reply.readInt32();
}

status_t BnEcho::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    switch (code) {
        case ADD: {
            // Also moves the position past the token, so the next read yields a.
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            int32_t a = data.readInt32();
            int32_t b = data.readInt32();
            reply->writeInt32(add(a, b));
            return NO_ERROR;
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

IMPLEMENT_META_INTERFACE(Echo, "test.platform.IEcho")

}  // namespace android
