// IQELClient, its proxy BpQELClient and its stub BnQELClient: the wire format of the five
// transactions. Holds no state of QELClient and reads none; a serving object forwards to it.
#include <IQELClient.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "client/GuardedNew.h"
#include "client/QELLog.h"

namespace android {

namespace {

// Transaction codes; they do not follow the order of the operations.
enum {
    SEND_COMMAND = 8535,
    SEND_STREAM = 8536,
    CONNECT = 8537,
    REQUEST = 8538,
    GET_JACK_CLIENT_NAME = 8539,
};

// The most shared memory a caller may ask for in one request.
constexpr int64_t kMaxRequestSize = 10000000;

// Never sent as a null string: the stub would read it as missing.
inline const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// strerror_r comes in two shapes: the GNU one returns the text, the XSI one fills the buffer.
// Only one of the two is used on a given C library.
[[maybe_unused]] inline const char* errorText(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] inline const char* errorText(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

// The text of the negated status. The negation is taken in 64 bits, since UNKNOWN_ERROR is the
// smallest int32 and has no int32 negation; such a value is spelled as the C library spells
// numbers it has no text for. strerror_r, as proxies are called from many threads at once.
struct StatusText {
    explicit StatusText(status_t status) {
        const int64_t negated = -static_cast<int64_t>(status);
        if (negated < INT32_MIN || negated > INT32_MAX) {
            (void)snprintf(mBuffer, sizeof(mBuffer), "Unknown error %lld",
                           static_cast<long long>(negated));
            mText = mBuffer;
        } else {
            mText = errorText(strerror_r(static_cast<int>(negated), mBuffer, sizeof(mBuffer)),
                              mBuffer);
        }
    }
    const char* get() const { return mText; }

    char mBuffer[128];
    const char* mText;
};

}  // namespace

IMPLEMENT_META_INTERFACE(QELClient, "com.korvash.android.orv.IQELClient")

// ---- proxy -------------------------------------------------------------------------------------

BpQELClient::BpQELClient(const sp<IBinder>& impl) : BpInterface<IQELClient>(impl) {}

int32_t BpQELClient::sendCommand(const char* command) {
    Parcel data, reply;
    data.writeInterfaceToken(IQELClient::getInterfaceDescriptor());
    data.writeCString(orEmpty(command));
    status_t status = remote()->transact(SEND_COMMAND, data, &reply, 0);
    if (status != NO_ERROR) {
        QEL_LOGE("print sendCommand error: %s", StatusText(status).get());
        // The reply is empty and would read as 0, which the caller takes for success.
        return 1;
    }
    return reply.readInt32();
}

int32_t BpQELClient::sendStream(const void* data, int64_t size, int32_t id) {
    if (data == nullptr) {
        QEL_LOGE("The stream is null.");
        return 1;
    }
    Parcel request, reply;
    request.writeInterfaceToken(IQELClient::getInterfaceDescriptor());
    request.writeInt32(id);
    request.writeInt64(size);
    // A negative or oversized count writes nothing; the stub then finds the bytes missing.
    request.write(data, static_cast<size_t>(size));
    status_t status = remote()->transact(SEND_STREAM, request, &reply, 0);
    if (status != NO_ERROR) {
        QEL_LOGE("print sendStream error: %s", StatusText(status).get());
        return 1;
    }
    return reply.readInt32();
}

char* BpQELClient::getJackClientName(const char* arg) {
    Parcel data, reply;
    data.writeInterfaceToken(IQELClient::getInterfaceDescriptor());
    data.writeCString(orEmpty(arg));
    status_t status = remote()->transact(GET_JACK_CLIENT_NAME, data, &reply, 0);
    if (status != NO_ERROR) return nullptr;
    const char* name = reply.readCString();
    if (name == nullptr) return nullptr;
    // The reply goes away with this frame: the caller gets a copy of its own.
    const size_t length = strlen(name);
    char* copy = new (std::nothrow) char[length + 1];
    if (copy != nullptr) memcpy(copy, name, length + 1);
    return copy;
}

int32_t BpQELClient::connect(const sp<IQELUser>& user, const char* name) {
    Parcel data, reply;
    data.writeInterfaceToken(IQELClient::getInterfaceDescriptor());
    data.writeStrongBinder(IInterface::asBinder(user));
    data.writeCString(orEmpty(name));
    status_t status = remote()->transact(CONNECT, data, &reply, 0);
    if (status != NO_ERROR) {
        QEL_LOGE("connect error: %s", StatusText(status).get());
        return status;
    }
    return reply.readInt32();
}

sp<IMemoryHeap> BpQELClient::request(const char* name, int64_t param, int64_t size,
                                     size_t& outSize) {
    Parcel data, reply;
    data.writeInterfaceToken(IQELClient::getInterfaceDescriptor());
    data.writeCString(orEmpty(name));
    data.writeInt64(param);
    data.writeInt64(size);
    status_t status = remote()->transact(REQUEST, data, &reply, 0);
    if (status != NO_ERROR) {
        QEL_LOGE("request error: %s", StatusText(status).get());
        return nullptr;
    }
    int32_t obtained = 0;
    if (reply.readInt32(&obtained) != NO_ERROR) return nullptr;
    sp<IMemoryHeap> heap = interface_cast<IMemoryHeap>(reply.readStrongBinder());
    // The host's heap is made of the size asked for, in whole pages: a larger one is not what
    // was asked for (a sparse heap of any size maps for free on the host's side), and it goes
    // at once.
    if (heap != nullptr) {
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        const uint64_t asked = size > 0 ? static_cast<uint64_t>(size) : 0;
        const uint64_t most = (asked + page - 1) / page * page;
        const size_t got = heap->getSize();
        if (got > most) {
            QEL_LOGE("request refused: a heap of %zu bytes for %lld bytes asked", got,
                     static_cast<long long>(size));
            return nullptr;
        }
    }
    // Sign extension: -1 from the host reads as the largest size.
    outSize = static_cast<size_t>(static_cast<int64_t>(obtained));
    return heap;
}

// ---- stub --------------------------------------------------------------------------------------

status_t BnQELClient::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    switch (code) {
        case SEND_COMMAND: {
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            // Points into the request; null when the request holds no string.
            const char* command = data.readCString();
            reply->writeInt32(sendCommand(command));
            return NO_ERROR;
        }
        case SEND_STREAM: {
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            const int32_t id = data.readInt32();
            const int64_t size = data.readInt64();
            // Only what the request really holds is allocated, so a short request cannot make
            // this process reserve a size it names.
            if (size < 0 || static_cast<uint64_t>(size) > data.dataAvail()) {
                reply->writeInt32(1);
                return UNKNOWN_ERROR;
            }
            std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
            if (buffer == nullptr ||
                data.read(buffer.get(), static_cast<size_t>(size)) != NO_ERROR) {
                reply->writeInt32(1);
                return UNKNOWN_ERROR;
            }
            const int32_t result = sendStream(buffer.get(), size, id);
            buffer.reset();
            reply->writeInt32(result);
            return NO_ERROR;
        }
        case CONNECT: {
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            // The stub's reference to `user` ends with this block.
            sp<IQELUser> user;
            if (!guarded::asUser(data.readStrongBinder(), &user)) {
                QEL_LOGE("connect refused: no memory for the user's proxy");
                reply->writeInt32(1);
                return NO_MEMORY;
            }
            const char* name = data.readCString();
            reply->writeInt32(connect(user, name));
            return NO_ERROR;
        }
        case REQUEST: {
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            const char* name = data.readCString();
            const int64_t param = data.readInt64();
            int64_t size = data.readInt64();
            if (size > kMaxRequestSize) size = kMaxRequestSize;
            size_t outSize = 0;
            sp<IMemoryHeap> heap = request(name, param, size, outSize);
            reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(outSize)));
            if (heap == nullptr) {
                reply->writeStrongBinder(nullptr);
                return UNKNOWN_ERROR;
            }
            reply->writeStrongBinder(IInterface::asBinder(heap));
            return NO_ERROR;
        }
        case GET_JACK_CLIENT_NAME: {
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            const char* arg = data.readCString();
            // Ours to release once written.
            std::unique_ptr<char[]> name(getJackClientName(arg));
            if (name == nullptr) return BAD_VALUE;
            reply->writeCString(name.get());
            return NO_ERROR;
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace android
