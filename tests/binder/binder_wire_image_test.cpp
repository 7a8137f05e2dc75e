// Whole parcels byte for byte: the proxy's requests and the stub's replies against images built by
// hand here from the platform's layout (little-endian, every item padded to 4 bytes), never read
// back through Parcel. A change of field order, padding or object layout shows up here even when
// both ends would still agree with each other.
#include <IQELClient.h>
#include <binder/MemoryHeapBase.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "BinderBuild.h"
#include "RecordingService.h"

using namespace android;
using Bytes = std::vector<uint8_t>;

namespace {

// The image of one parcel, written field by field.
class Image {
public:
    // Copies the value's memory as it lies, so the image is little-endian because the host is.
    // Items of 4 or 8 bytes keep the length a multiple of 4 and need no pad().
    Image& int32(int32_t v) { return raw(&v, 4); }
    Image& int64(int64_t v) { return raw(&v, 8); }
    Image& uint64(uint64_t v) { return raw(&v, 8); }
    // The build's API level's header words (no strict-mode policy), then the descriptor as a
    // String16: unit count, the units, a NUL unit, padding.
    Image& token() {
        for (int32_t word : qeltest::interfaceTokenHeader()) int32(word);
        const char descriptor[] = "com.korvash.android.orv.IQELClient";
        const size_t units = strlen(descriptor);
        // The count leaves out the NUL: this descriptor has 34 units, but 35 are written, 70
        // bytes, which pad() brings to 72.
        int32(static_cast<int32_t>(units));
        // The `<=` takes in the terminator. Each ASCII character becomes one UTF-16 unit by a zero
        // high byte, which comes second in little-endian order.
        for (size_t i = 0; i <= units; ++i) {
            mBytes.push_back(static_cast<uint8_t>(descriptor[i]));
            mBytes.push_back(0);
        }
        return pad();
    }
    // The bytes, their NUL, padding.
    Image& cString(const std::string& s) {
        // No length goes ahead of the characters. "abcd" takes 5 bytes and grows to 8; an empty
        // string is its NUL and three zeros, 4 bytes.
        mBytes.insert(mBytes.end(), s.begin(), s.end());
        mBytes.push_back(0);
        return pad();
    }
    // Writes no length either, so the caller puts it in front where the layout has one. Five bytes
    // grow to 8, and an empty vector adds nothing.
    Image& bytes(const Bytes& b) {
        mBytes.insert(mBytes.end(), b.begin(), b.end());
        return pad();
    }
    // A flat binder object: type "sb*\x85", the priority bits with accepts-fds, the local
    // object's weak refs and the object itself (both 0 for a null binder).
    Image& localBinder(const sp<IBinder>& binder) {
        // The word is 0x73622a85, so in memory the 0x85 comes first and the 's' last.
        const uint32_t type = ('s' << 24) | ('b' << 16) | ('*' << 8) | 0x85;
        const uint32_t flags = qeltest::kBinderObjectFlags;
        raw(&type, 4);
        raw(&flags, 4);
        IBinder* local = binder != nullptr ? binder->localBinder() : nullptr;
        // These are addresses of this process, so an image matches only a parcel written here,
        // about the same object, while that object lives.
        uint64(local != nullptr ? reinterpret_cast<uintptr_t>(local->getWeakRefs()) : 0);
        return uint64(reinterpret_cast<uintptr_t>(local));
    }
    const Bytes& get() const { return mBytes; }

private:
    Image& raw(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        mBytes.insert(mBytes.end(), b, b + n);
        return *this;
    }
    // Rounds up the length of the whole image, not of the last item. The two agree because each
    // item starts on a multiple of 4.
    Image& pad() {
        while (mBytes.size() % 4 != 0) mBytes.push_back(0);
        return *this;
    }
    Bytes mBytes;
};

Bytes contents(const Parcel& parcel) {
    return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

// Keeps the request it is sent and answers with nothing.
class CapturingBinder : public BBinder {
public:
    Bytes request;
    uint32_t code = 0;

protected:
    // The request is copied during the call, since the parcel belongs to the caller. The reply
    // stays empty, so what the proxy's methods return says nothing here; the tests look at `code`
    // and `request` alone.
    status_t onTransact(uint32_t c, const Parcel& data, Parcel*, uint32_t) override {
        code = c;
        request = contents(data);
        return NO_ERROR;
    }
};

// Adds nothing to the stub: the test needs only a local object whose addresses connect writes into
// the parcel.
class UserObject : public BnQELUser {};

// The wire is a local binder, so a call runs onTransact on this thread and the request is there
// once the proxy's method returns.
TEST(WireImage, ProxyRequests) {
    sp<CapturingBinder> wire = new CapturingBinder();
    sp<IQELClient> proxy = new BpQELClient(wire);
    sp<UserObject> user = new UserObject();
    // Five bytes, so three of padding must follow, and a leading 0 that would end the data at once
    // if it were handled as a string.
    const Bytes stream = {0, 171, 16, 255, 1};
    unsigned long outSize = 0;

    struct Case {
        const char* what;
        std::function<void()> call;
        uint32_t code;
        Bytes image;
    } cases[] = {
            {"sendCommand", [&] { proxy->sendCommand("host_1!activate"); }, 8535,
             Image().token().cString("host_1!activate").get()},
            {"sendCommand null", [&] { proxy->sendCommand(nullptr); }, 8535,
             Image().token().cString("").get()},
            {"sendStream", [&] { proxy->sendStream(stream.data(), 5, -3); }, 8536,
             Image().token().int32(-3).int64(5).bytes(stream).get()},
            {"sendStream empty", [&] { proxy->sendStream(stream.data(), 0, 9); }, 8536,
             Image().token().int32(9).int64(0).get()},
            {"connect", [&] { proxy->connect(user, "svc"); }, 8537,
             Image().token().localBinder(IInterface::asBinder(user)).cString("svc").get()},
            {"connect null", [&] { proxy->connect(nullptr, nullptr); }, 8537,
             Image().token().localBinder(nullptr).cString("").get()},
            {"request", [&] { proxy->request("heap", -2, 20000000, outSize); }, 8538,
             Image().token().cString("heap").int64(-2).int64(20000000).get()},
            {"getJackClientName", [&] { delete[] proxy->getJackClientName("abcd"); }, 8539,
             Image().token().cString("abcd").get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a call that never reached the wire would be compared with the request of
        // the case before.
        wire->request.clear();
        c.call();
        EXPECT_EQ(wire->code, c.code);
        EXPECT_EQ(wire->request, c.image);
    }
}

// One service answers all the cases and each script sets only the fields it names, so their order
// matters: "request without a heap" does not set setOutSize itself but follows a case that did.
TEST(WireImage, StubReplies) {
    sp<qeltest::RecordingService> service = new qeltest::RecordingService();
    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
    auto send = [&](uint32_t code, const std::function<void(Parcel&)>& args, Parcel* reply) {
        Parcel data;
        // The token goes ahead of the arguments, as in the proxy's requests above.
        data.writeInterfaceToken(IQELClient::descriptor);
        args(data);
        return service->transact(code, data, reply, 0);
    };

    struct Case {
        const char* what;
        std::function<void()> script;
        uint32_t code;
        std::function<void(Parcel&)> args;
        status_t status;
        Bytes image;
    } cases[] = {
            {"sendCommand", [&] { service->result = 7; }, 8535,
             [](Parcel& d) { d.writeCString("x"); }, NO_ERROR, Image().int32(7).get()},
            {"sendStream", [&] { service->result = -4; }, 8536,
             [](Parcel& d) {
                 d.writeInt32(1);
                 d.writeInt64(2);
                 d.write("ab", 2);
             },
             NO_ERROR, Image().int32(-4).get()},
            {"sendStream short", [] {}, 8536,
             [](Parcel& d) {
                 // Announces 9 bytes and supplies none. The call has to fail, yet the reply still
                 // carries an int32 of 1.
                 d.writeInt32(1);
                 d.writeInt64(9);
             },
             UNKNOWN_ERROR, Image().int32(1).get()},
            {"connect", [&] { service->result = 3; }, 8537,
             [](Parcel& d) {
                 d.writeStrongBinder(nullptr);
                 d.writeCString("n");
             },
             NO_ERROR, Image().int32(3).get()},
            {"request",
             [&] {
                 service->heap = heap;
                 service->setOutSize = true;
                 service->outSize = 0x100000005ul;  // only the low 32 bits travel
             },
             8538,
             [](Parcel& d) {
                 d.writeCString("h");
                 d.writeInt64(0);
                 d.writeInt64(64);
             },
             NO_ERROR, Image().int32(5).localBinder(IInterface::asBinder(heap)).get()},
            {"request without a heap",
             [&] {
                 // With no heap the size still travels, followed by a null object with both
                 // pointers 0, and the failure shows in the status.
                 service->heap = nullptr;
                 service->outSize = 12;
             },
             8538,
             [](Parcel& d) {
                 d.writeCString("h");
                 d.writeInt64(0);
                 d.writeInt64(64);
             },
             UNKNOWN_ERROR, Image().int32(12).localBinder(nullptr).get()},
            {"getJackClientName", [&] { service->name = "jack-name"; }, 8539,
             [](Parcel& d) { d.writeCString("a"); }, NO_ERROR, Image().cString("jack-name").get()},
            {"getJackClientName null", [&] { service->nameIsNull = true; }, 8539,
             [](Parcel& d) { d.writeCString("a"); }, BAD_VALUE, Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.script();
        // A new parcel for each case, so that its contents are this reply alone. Status and bytes
        // are compared separately because a failed call may have written a reply too.
        Parcel reply;
        EXPECT_EQ(send(c.code, c.args, &reply), c.status);
        EXPECT_EQ(contents(reply), c.image);
    }
}

}  // namespace
