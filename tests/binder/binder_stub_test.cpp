// The stub's side of the wire: hand-built requests go to BnQELClient through BBinder::transact,
// and a recording serving class shows what the operations were handed.
#include <IQELClient.h>
#include <binder/MemoryHeapBase.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "RecordingService.h"

using namespace android;
using qeltest::RecordingService;

namespace {

// Requests written field by field are sent to a RecordingService in the same process, then the
// status, the reply and the recorded calls are compared with what each code requires. The tests
// share the fixture's send, which empties the reply first, so a reply must be read before the next
// send. Loops over case tables clear the recording before each request where they expect exactly
// one call. Together the cases pin down the token check, the argument limits and the reply layout
// of codes 8535 to 8539.
const char16_t kDescriptor[] = u"com.korvash.android.orv.IQELClient";

class UserObject : public BnQELUser {};

class Stub : public ::testing::Test {
protected:
    void SetUp() override { service = new RecordingService(); }

    status_t send(uint32_t code, const Parcel& data) {
        // Without this a second send would append to the earlier answer, and the size checks would
        // count both. It also ends the life of strings read from the reply.
        reply.freeData();
        return service->transact(code, data, &reply, 0);
    }
    static void token(Parcel& data) { data.writeInterfaceToken(String16(kDescriptor)); }

    sp<RecordingService> service;
    Parcel reply;
    qeltest::LogCapture log;
};

// Arguments that fit every code, after the token.
void writeArguments(uint32_t code, Parcel& data) {
    switch (code) {
        case 8536:
            data.writeInt32(1);
            data.writeInt64(4);
            // Supplies the four raw bytes that the size above announces; their values do not
            // matter.
            data.writeInt32(0x01020304);
            break;
        case 8537:
            data.writeStrongBinder(nullptr);
            data.writeCString("name");
            break;
        case 8538:
            data.writeCString("name");
            data.writeInt64(1);
            data.writeInt64(64);
            break;
        default:
            data.writeCString("text");
            break;
    }
}

TEST_F(Stub, EveryCodeChecksTheTokenFirst) {
    // Near misses matter most here: one character short, one too many, and the right text written
    // as a plain string instead of a token.
    const std::vector<std::function<void(Parcel&)>> badTokens = {
            [](Parcel&) {},  // no token at all
            [](Parcel& d) { d.writeInterfaceToken(String16(u"com.korvash.android.orv.IQELUser")); },
            [](Parcel& d) {
                d.writeInterfaceToken(String16(u"com.korvash.android.orv.IQELClien"));
            },
            [](Parcel& d) {
                d.writeInterfaceToken(String16(u"com.korvash.android.orv.IQELClientX"));
            },
            [](Parcel& d) { d.writeCString("com.korvash.android.orv.IQELClient"); },  // not a token
    };
    // Code 8538 answers UNKNOWN_ERROR when the operation returns no heap, which would spoil the
    // check with the right token.
    service->heap = new MemoryHeapBase(4096);
    for (uint32_t code = 8535; code <= 8539; ++code) {
        for (size_t t = 0; t < badTokens.size(); ++t) {
            SCOPED_TRACE(testing::Message() << "code " << code << ", token " << t);
            Parcel data;
            badTokens[t](data);
            // The arguments are valid, so the token is the sole reason for the refusal.
            writeArguments(code, data);
            EXPECT_EQ(send(code, data), PERMISSION_DENIED);
            EXPECT_EQ(reply.dataSize(), 0u);
        }
        // The same arguments with the right token reach the operation.
        Parcel data;
        token(data);
        writeArguments(code, data);
        EXPECT_EQ(send(code, data), NO_ERROR) << code;
    }
    // One call per code from the right tokens; the 25 requests with bad ones added none.
    EXPECT_EQ(service->calls().size(), 5u);
    EXPECT_TRUE(log.orv().empty());  // the stub logs nothing
}

TEST_F(Stub, OtherCodesGoToTheBase) {
    // The two direct neighbours of the served range, then the smallest and the largest code.
    for (uint32_t code : {8534u, 8540u, 0u, 0xffffffffu}) {
        Parcel data;
        token(data);
        data.writeCString("text");
        EXPECT_EQ(send(code, data), UNKNOWN_TRANSACTION) << code;
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    // The base's own codes still work.
    Parcel data;
    // This parcel is empty: the base class answers its own codes without a token.
    EXPECT_EQ(send(IBinder::INTERFACE_TRANSACTION, data), NO_ERROR);
    EXPECT_EQ(reply.readString16(), String16(kDescriptor));
    EXPECT_EQ(send(IBinder::PING_TRANSACTION, data), NO_ERROR);
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(Stub, SendCommand) {
    service->result = 42;
    Parcel data;
    token(data);
    data.writeCString("host_1!activate");
    EXPECT_EQ(send(8535, data), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 42);
    // The reply is the result alone, with nothing before or after it.
    EXPECT_EQ(reply.dataAvail(), 0u);

    // A request without the string hands over null; the result still travels with status 0.
    Parcel bare;
    token(bare);
    service->result = 1;
    EXPECT_EQ(send(8535, bare), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 1);

    auto calls = service->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "sendCommand");
    EXPECT_EQ(calls[0].text, "host_1!activate");
    EXPECT_TRUE(calls[1].nullText);
}

TEST_F(Stub, SendStreamSizes) {
    const uint8_t bytes[] = {9, 8, 7, 6, 5, 4, 3};
    // The stated size and the bytes present vary independently, so both a short request and an
    // absurd size can be described.
    struct Case {
        const char* what;
        int64_t size;    // as stated in the request
        size_t present;  // raw bytes really there
        bool called;
    } cases[] = {
            {"exact", 7, 7, true},
            {"zero", 0, 0, true},
            {"fewer bytes than stated", 7, 3, false},
            {"one byte short", 5, 4, false},
            {"negative", -1, 7, false},
            {"most negative", INT64_MIN, 0, false},
            {"huge", int64_t{1} << 40, 7, false},
            {"largest", INT64_MAX, 7, false},
    };
    service->result = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing here lets each case expect either exactly one call or none.
        service->clear();
        Parcel data;
        token(data);
        data.writeInt32(-12);
        data.writeInt64(c.size);
        data.write(bytes, c.present);
        status_t status = send(8536, data);
        auto calls = service->calls();
        if (c.called) {
            EXPECT_EQ(status, NO_ERROR);
            EXPECT_EQ(reply.readInt32(), 5);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_FALSE(calls[0].nullText);  // a valid buffer, also for size 0
            EXPECT_EQ(calls[0].size, c.size);
            EXPECT_EQ(calls[0].id, -12);
            EXPECT_EQ(calls[0].bytes, std::string(reinterpret_cast<const char*>(bytes), c.size));
        } else {
            EXPECT_EQ(status, UNKNOWN_ERROR);
            // A refused stream still writes 1 as its result, which is visible here because no
            // remote drops the reply of a failed transaction.
            EXPECT_EQ(reply.readInt32(), 1);
            EXPECT_EQ(reply.dataAvail(), 0u);
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(Stub, Connect) {
    sp<UserObject> user = new UserObject();
    service->result = 3;
    Parcel data;
    token(data);
    data.writeStrongBinder(user);
    data.writeCString("svc");
    EXPECT_EQ(send(8537, data), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 3);

    Parcel nullUser;
    token(nullUser);
    nullUser.writeStrongBinder(nullptr);
    nullUser.writeCString("svc2");
    EXPECT_EQ(send(8537, nullUser), NO_ERROR);

    auto calls = service->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].user.get(), static_cast<IQELUser*>(user.get()));  // same process: itself
    EXPECT_EQ(calls[0].text, "svc");
    // A null user is a legal argument: the operation runs and receives null instead of the request
    // being refused.
    EXPECT_EQ(calls[1].user, nullptr);
    EXPECT_EQ(calls[1].text, "svc2");
}

// The weak pointer does not keep the object alive, so promote succeeds only while someone still
// holds a strong reference.
TEST_F(Stub, ConnectKeepsNoReferenceToTheUser) {
    wp<UserObject> weak;
    {
        sp<UserObject> user = new UserObject();
        weak = user;
        Parcel data;
        token(data);
        data.writeStrongBinder(user);
        data.writeCString("svc");
        EXPECT_EQ(send(8537, data), NO_ERROR);
        service->clear();  // the recording's own reference
    }
    // The local pointer and the parcel ended with the block and the recording was cleared, so a
    // successful promote would reveal a reference left in the stub.
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST_F(Stub, RequestSizeCap) {
    // The cap works from above only: 10000001 is lowered to 10000000, 9999999 stays, and negative
    // sizes down to INT64_MIN reach the operation unchanged.
    struct Case {
        int64_t sent;
        int64_t seen;
    } cases[] = {{10000001, 10000000},
                 {20000000, 10000000},
                 {INT64_MAX, 10000000},
                 {10000000, 10000000},
                 {9999999, 9999999},
                 {0, 0},
                 {-5, -5},
                 {INT64_MIN, INT64_MIN}};
    service->heap = new MemoryHeapBase(4096);
    for (const Case& c : cases) {
        service->clear();
        Parcel data;
        token(data);
        data.writeCString("shm");
        data.writeInt64(-99);
        data.writeInt64(c.sent);
        EXPECT_EQ(send(8538, data), NO_ERROR);
        auto calls = service->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].size, c.seen) << c.sent;
        // A negative value that differs from the sizes shows that the two 64-bit fields are not
        // swapped.
        EXPECT_EQ(calls[0].param, -99);
        EXPECT_EQ(calls[0].text, "shm");
    }
}

TEST_F(Stub, RequestReplies) {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
    // The size travels as an int32, so SIZE_MAX arrives as -1. The last two rows show that a null
    // heap changes the status, while the size and a null binder are still written.
    struct Case {
        bool withHeap;
        bool setOutSize;
        size_t outSize;
        status_t status;
        int32_t replySize;
    } cases[] = {
            {true, false, 0, NO_ERROR, 0},  // left at 0 by the operation
            {true, true, 4096, NO_ERROR, 4096},
            {true, true, 0x100000005ull, NO_ERROR, 5},  // low 32 bits
            {true, true, SIZE_MAX, NO_ERROR, -1},
            {false, false, 0, UNKNOWN_ERROR, 0},
            {false, true, 77, UNKNOWN_ERROR, 77},
    };
    for (const Case& c : cases) {
        service->clear();
        service->heap = c.withHeap ? sp<IMemoryHeap>(heap) : nullptr;
        service->setOutSize = c.setOutSize;
        service->outSize = c.outSize;
        Parcel data;
        token(data);
        data.writeCString("shm");
        data.writeInt64(0);
        data.writeInt64(4096);
        EXPECT_EQ(send(8538, data), c.status);
        int32_t replySize = 0;
        EXPECT_EQ(reply.readInt32(&replySize), NO_ERROR);
        EXPECT_EQ(replySize, c.replySize);
        // Starts as a real object, so ending up null proves that the read stored a null binder and
        // did not leave the variable alone.
        sp<IBinder> binder = new BBinder();
        EXPECT_EQ(reply.readNullableStrongBinder(&binder), NO_ERROR);
        EXPECT_EQ(binder, c.withHeap ? sp<IBinder>(heap) : nullptr);
        EXPECT_EQ(reply.dataAvail(), 0u);
        auto calls = service->calls();
        ASSERT_EQ(calls.size(), 1u);
        // The operation must find 0 on entry; in the first row, which leaves it alone, that same 0
        // is what goes into the reply.
        EXPECT_EQ(calls[0].outSizeIn, 0u);
    }
}

TEST_F(Stub, GetJackClientName) {
    struct Case {
        bool null;
        const char* name;
        status_t status;
    } cases[] = {{false, "client-3", NO_ERROR}, {false, "", NO_ERROR}, {true, "", BAD_VALUE}};
    for (const Case& c : cases) {
        service->nameIsNull = c.null;
        service->name = c.name;
        Parcel data;
        token(data);
        data.writeCString("arg");
        EXPECT_EQ(send(8539, data), c.status);
        if (c.null) {
            EXPECT_EQ(reply.dataSize(), 0u);
        } else {
            // The pointer leads into the reply's own data, so it is valid only until the next
            // send.
            const char* name = reply.readCString();
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
            EXPECT_EQ(reply.dataAvail(), 0u);
        }
    }
    auto calls = service->calls();
    // The operation ran in all three cases, so BAD_VALUE comes from its null result and not from a
    // rejected request.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].text, "arg");
}

}  // namespace
