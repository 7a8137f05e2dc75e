// The proxy's side of the wire: a test binder reads each request field by field and answers with
// a reply and a status of the test's choice.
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

namespace {

// Spelled out rather than taken from IQELClient::descriptor, so that a changed descriptor fails
// here instead of agreeing with itself.
const char16_t kDescriptor[] = u"com.korvash.android.orv.IQELClient";

// Stands for the far end: `answer` reads the request and writes the reply.
class WireBinder : public BBinder {
public:
    using Answer = std::function<status_t(uint32_t code, const Parcel& data, Parcel* reply)>;
    // Left unset, each transaction succeeds with an empty reply. It runs inside the proxy's call,
    // on the caller's thread, which is why the tests' lambdas may capture locals by reference.
    Answer answer;
    int transactions = 0;
    // Starts non-zero so that a check for flags 0 cannot pass before a transaction has arrived.
    uint32_t lastFlags = 0xffffffff;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        ++transactions;
        lastFlags = flags;
        return answer ? answer(code, data, reply) : NO_ERROR;
    }
};

class UserObject : public BnQELUser {};

class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        wire = new WireBinder();
        proxy = new BpQELClient(wire);
    }
    // Answers with `status`, and with `fill` written to the reply beforehand.
    void answerWith(status_t status, std::function<void(Parcel*)> fill = nullptr) {
        // Captures by copy because the lambda outlives this call. Whatever `fill` itself refers to
        // must still live at the next transaction.
        wire->answer = [status, fill](uint32_t, const Parcel&, Parcel* reply) {
            // The reply is filled whatever the status, so a test can pair a failure with a reply
            // that looks good.
            if (fill) fill(reply);
            return status;
        };
    }

    sp<WireBinder> wire;
    sp<IQELClient> proxy;
    qeltest::LogCapture log;
};

// Reads the token the way the platform's stubs do.
void expectToken(const Parcel& data) {
    // Reading the token also moves the position to the first argument, so this comes before every
    // other read of the request.
    EXPECT_TRUE(data.enforceInterface(String16(kDescriptor)));
}

// The next C string of the request; "(missing)" when there is none.
std::string readText(const Parcel& data) {
    const char* text = data.readCString();
    // The C string points into the request parcel; returning a std::string copies it before the
    // parcel goes.
    return text != nullptr ? text : "(missing)";
}

TEST(IQELClientMeta, DescriptorAndAsInterface) {
    EXPECT_EQ(IQELClient::descriptor, String16(kDescriptor));
    EXPECT_EQ(IQELClient::asInterface(nullptr), nullptr);

    // A stub of this process is returned itself: no parcels.
    sp<qeltest::RecordingService> stub = new qeltest::RecordingService();
    sp<IQELClient> local = IQELClient::asInterface(stub);
    EXPECT_EQ(local.get(), static_cast<IQELClient*>(stub.get()));
    EXPECT_EQ(IInterface::asBinder(local), sp<IBinder>(stub));
    EXPECT_EQ(stub->getInterfaceDescriptor(), IQELClient::descriptor);

    // Any other binder gets a new proxy each time, which hands back that binder.
    sp<WireBinder> other = new WireBinder();
    sp<IQELClient> a = IQELClient::asInterface(other);
    sp<IQELClient> b = IQELClient::asInterface(other);
    ASSERT_NE(a, nullptr);
    // Both proxies are alive here, so different addresses prove two objects.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(IInterface::asBinder(a), sp<IBinder>(other));
    EXPECT_EQ(a->getInterfaceDescriptor(), IQELClient::descriptor);
    // Neither wrapping the binder nor asking the proxy for its descriptor reaches the far end.
    EXPECT_EQ(other->transactions, 0);
}

TEST_F(Proxy, SendCommandLayout) {
    // The cast gives the null the same type as the decayed literals; with a bare nullptr the
    // list's element type could not be deduced.
    for (const char* command : {"host_1!activate", "", static_cast<const char*>(nullptr)}) {
        // Differs from both "" and "(missing)", so the null case passes only if an empty string
        // was really written and read.
        std::string seen = "(unset)";
        uint32_t code = 0;
        wire->answer = [&](uint32_t c, const Parcel& data, Parcel* reply) {
            code = c;
            expectToken(data);
            seen = readText(data);
            EXPECT_EQ(data.dataAvail(), 0u);
            // Neither 0 nor 1, so the result can only have come from the reply, not from a default
            // or the proxy's own failure value.
            reply->writeInt32(7);
            return NO_ERROR;
        };
        EXPECT_EQ(proxy->sendCommand(command), 7);
        EXPECT_EQ(code, 8535u);
        EXPECT_EQ(seen, command != nullptr ? command : "");  // null travels as ""
        // Flags of 0 mean an ordinary two-way call; a one-way call would bring back no reply to
        // read the result from.
        EXPECT_EQ(wire->lastFlags, 0u);
    }
}

// On the wire the id comes first, then the 64-bit size, then the raw bytes, which is not the order
// of the arguments.
TEST_F(Proxy, SendStreamLayout) {
    // The leading 0 and the 255 show that the bytes travel as binary and are not cut at a NUL.
    const uint8_t bytes[] = {0, 171, 16, 255, 1};
    // The sizes cover the padding: 5 bytes take 8 in the parcel, 1 takes 4, 4 takes 4 and 0 takes
    // none.
    struct Case {
        int64_t size;
        int32_t id;
    } cases[] = {{5, -3}, {1, 0}, {4, 7}, {0, 9}};
    for (const Case& c : cases) {
        std::vector<uint8_t> seen;
        int64_t size = -1;
        int32_t id = -1;
        uint32_t code = 0;
        wire->answer = [&](uint32_t cd, const Parcel& data, Parcel* reply) {
            code = cd;
            expectToken(data);
            EXPECT_EQ(data.readInt32(&id), NO_ERROR);
            EXPECT_EQ(data.readInt64(&size), NO_ERROR);
            // Sized from the test's case and not from the size just read, so a wrong size word
            // shows up as a mismatch below rather than as a huge allocation.
            seen.resize(c.size);
            EXPECT_EQ(data.read(seen.data(), seen.size()), NO_ERROR);
            EXPECT_EQ(data.dataAvail(), 0u);  // padded to 4, nothing after
            reply->writeInt32(9);
            return NO_ERROR;
        };
        EXPECT_EQ(proxy->sendStream(bytes, c.size, c.id), 9);
        EXPECT_EQ(code, 8536u);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(seen, std::vector<uint8_t>(bytes, bytes + c.size));
    }
}

TEST_F(Proxy, NullStreamMakesNoTransaction) {
    // The null check does not depend on the size: even an empty stream needs a non-null pointer.
    for (int64_t size : {int64_t{0}, int64_t{5}, int64_t{-1}}) {
        log.clear();
        EXPECT_EQ(proxy->sendStream(nullptr, size, 3), 1);
        EXPECT_EQ(log.orv(), std::vector<std::string>{"6:The stream is null."});
    }
    EXPECT_EQ(wire->transactions, 0);
}

// The user's binder goes ahead of the name, and nothing follows the name.
TEST_F(Proxy, ConnectLayout) {
    sp<UserObject> user = new UserObject();
    struct Case {
        sp<IQELUser> user;
        const char* name;
        const char* sent;
    } cases[] = {{user, "svc", "svc"}, {nullptr, "svc", "svc"}, {user, nullptr, ""}};
    for (const Case& c : cases) {
        sp<IBinder> binder = new WireBinder();  // overwritten with what arrives
        std::string name = "(unset)";
        uint32_t code = 0;
        wire->answer = [&](uint32_t cd, const Parcel& data, Parcel* reply) {
            code = cd;
            expectToken(data);
            EXPECT_EQ(data.readStrongBinder(&binder), NO_ERROR);
            name = readText(data);
            EXPECT_EQ(data.dataAvail(), 0u);
            reply->writeInt32(4);
            return NO_ERROR;
        };
        EXPECT_EQ(proxy->connect(c.user, c.name), 4);
        EXPECT_EQ(code, 8537u);
        EXPECT_EQ(binder, IInterface::asBinder(c.user));  // null user: null binder
        EXPECT_EQ(name, c.sent);
    }
}

TEST_F(Proxy, RequestLayout) {
    std::string name;
    // Declared outside the lambda because both requests below fill them through the same answer.
    int64_t param = 0, size = 0;
    uint32_t code = 0;
    wire->answer = [&](uint32_t cd, const Parcel& data, Parcel* reply) {
        code = cd;
        expectToken(data);
        name = readText(data);
        EXPECT_EQ(data.readInt64(&param), NO_ERROR);
        EXPECT_EQ(data.readInt64(&size), NO_ERROR);
        EXPECT_EQ(data.dataAvail(), 0u);
        reply->writeInt32(0);
        reply->writeStrongBinder(nullptr);
        return NO_ERROR;
    };
    size_t outSize = 0;
    proxy->request("shm", -7, 20000000, outSize);  // sent unchanged; the stub caps it
    EXPECT_EQ(code, 8538u);
    EXPECT_EQ(name, "shm");
    EXPECT_EQ(param, -7);
    EXPECT_EQ(size, 20000000);
    // A negative size also crosses without being checked or clamped by the proxy, and the null
    // name becomes "".
    proxy->request(nullptr, 0, -5, outSize);
    EXPECT_EQ(name, "");
    EXPECT_EQ(size, -5);
}

TEST_F(Proxy, GetJackClientNameLayoutAndCopy) {
    std::string arg;
    uint32_t code = 0;
    wire->answer = [&](uint32_t cd, const Parcel& data, Parcel* reply) {
        code = cd;
        expectToken(data);
        arg = readText(data);
        EXPECT_EQ(data.dataAvail(), 0u);
        // This reply is the bare string with no int32 in front of it, unlike those of the other
        // operations.
        reply->writeCString("client-7");
        return NO_ERROR;
    };
    char* name = proxy->getJackClientName("which");
    EXPECT_EQ(code, 8539u);
    EXPECT_EQ(arg, "which");
    // Fatal on null, since the lines after it use the text.
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "client-7");  // the reply is gone; the copy is the caller's
    delete[] name;

    // A null argument travels as "", and the call still yields a copy to release.
    name = proxy->getJackClientName(nullptr);
    EXPECT_EQ(arg, "");
    delete[] name;
}

// A failed transaction is never taken for the host's answer, even when the reply holds one.
TEST_F(Proxy, FailedTransactions) {
    // The texts are those of the errno each status negates, such as EPIPE for DEAD_OBJECT.
    // UNKNOWN_ERROR is INT32_MIN; its magnitude, 2147483648, is one more than INT32_MAX, and the
    // text shows it without a sign.
    struct Case {
        status_t status;
        const char* text;
    } cases[] = {{DEAD_OBJECT, "Broken pipe"},
                 {PERMISSION_DENIED, "Operation not permitted"},
                 {BAD_VALUE, "Invalid argument"},
                 {UNKNOWN_TRANSACTION, "Bad message"},
                 {UNKNOWN_ERROR, "Unknown error 2147483648"}};
    const uint8_t bytes[] = {1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        answerWith(c.status, [](Parcel* reply) {
            // The four zero bytes would also read as an empty C string, so the null expected from
            // getJackClientName shows that it did not use the reply either.
            reply->writeInt32(0);  // would read as success
            reply->writeStrongBinder(nullptr);
        });
        log.clear();
        // A std::string so that the expected log lines can be built with +, which two char
        // pointers do not allow.
        const std::string text = c.text;

        EXPECT_EQ(proxy->sendCommand("x"), 1);
        EXPECT_EQ(proxy->sendStream(bytes, 3, 1), 1);
        EXPECT_EQ(proxy->getJackClientName("x"), nullptr);
        // Connect hands back the transaction's status itself, where sendCommand and sendStream
        // turn any of these failures into 1.
        EXPECT_EQ(proxy->connect(nullptr, "x"), c.status);
        size_t outSize = 12345;
        EXPECT_EQ(proxy->request("x", 1, 10, outSize), nullptr);
        // A failed request leaves the caller's value alone, so callers must go by the null heap
        // and not by the size.
        EXPECT_EQ(outSize, 12345u);

        // Five calls but four lines, in call order: a failed getJackClientName logs nothing.
        EXPECT_EQ(log.orv(), (std::vector<std::string>{
                                     "6:print sendCommand error: " + text,
                                     "6:print sendStream error: " + text,
                                     "6:connect error: " + text,
                                     "6:request error: " + text,
                             }));
    }
}

TEST_F(Proxy, RequestReplies) {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(4096);
    // The int32 is widened with its sign, so -1 becomes 0xffffffffffffffff while INT32_MAX stays
    // 0x7fffffff. The size is reported even when the heap is null, and a size of 0 does not stop a
    // heap from being taken.
    struct Case {
        bool writeSize;
        int32_t replySize;
        bool withHeap;
        size_t expected;
    } cases[] = {
            {true, 4096, true, 4096},
            {true, 0, true, 0},
            {true, -1, false, SIZE_MAX},  // sign extension
            {true, INT32_MIN, false, static_cast<size_t>(0xffffffff80000000ull)},
            {true, INT32_MAX, false, 0x7fffffffu},
            {false, 0, false, 777},  // a status-0 reply without the int32 leaves outSize
    };
    for (const Case& c : cases) {
        // Captures the loop's case by reference; that holds because the next round installs a new
        // answer before it makes a request.
        answerWith(NO_ERROR, [&](Parcel* reply) {
            if (c.writeSize) reply->writeInt32(c.replySize);
            if (c.writeSize) reply->writeStrongBinder(c.withHeap ? sp<IBinder>(heap) : nullptr);
        });
        size_t outSize = 777;
        // Asks for as many bytes as the heap was created with, so the limit on oversized heaps
        // does not come into play.
        sp<IMemoryHeap> got = proxy->request("x", 0, 4096, outSize);
        EXPECT_EQ(outSize, c.expected) << c.replySize;
        // A heap of this process comes back as itself.
        EXPECT_EQ(got.get(), c.withHeap ? static_cast<IMemoryHeap*>(heap.get()) : nullptr);
    }
    // With status 0, a null heap or a missing size is an ordinary answer and is not logged.
    EXPECT_TRUE(log.orv().empty());
}

TEST_F(Proxy, AHeapLargerThanAskedForIsRefused) {
    // Read at run time because page sizes differ between devices, and the limit under test works
    // in whole pages.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    sp<MemoryHeapBase> heap = new MemoryHeapBase(3 * page);
    answerWith(NO_ERROR, [&](Parcel* reply) {
        reply->writeInt32(static_cast<int32_t>(3 * page));
        reply->writeStrongBinder(heap);
    });
    // With 4096-byte pages the heap has 12288 bytes. Asking for 8193 rounds up to 12288, so it is
    // taken; asking for 8192 stays at two pages, so it is refused. Zero and negative requests
    // allow no heap at all.
    struct Case {
        int64_t asked;
        bool taken;
    } cases[] = {{static_cast<int64_t>(3 * page), true},
                 {static_cast<int64_t>(2 * page + 1), true},  // rounded up to pages
                 {static_cast<int64_t>(2 * page), false},
                 {1, false},
                 {0, false},
                 {-5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        log.clear();
        size_t outSize = 777;
        sp<IMemoryHeap> got = proxy->request("x", 0, c.asked, outSize);
        EXPECT_EQ(got != nullptr, c.taken);
        // A refused heap must leave outSize at 777 although the reply carried a size, so the proxy
        // may store the size only once the heap has passed.
        EXPECT_EQ(outSize, c.taken ? 3 * page : 777u);
        EXPECT_EQ(log.orv().size(), c.taken ? 0u : 1u);
    }
}

TEST_F(Proxy, StatusZeroRepliesWithoutTheirFields) {
    answerWith(NO_ERROR);  // empty reply
    // No string in the reply gives null, which is distinct from the empty name tested below.
    EXPECT_EQ(proxy->getJackClientName("x"), nullptr);
    // Reading an int32 from an empty parcel gives 0, so a reply without its result counts as
    // success here and in connect.
    EXPECT_EQ(proxy->sendCommand("x"), 0);
    EXPECT_EQ(proxy->connect(nullptr, "x"), 0);

    // A lone NUL is a valid, empty name: the caller gets an allocated "" and must still release
    // it.
    answerWith(NO_ERROR, [](Parcel* reply) { reply->writeCString(""); });
    char* name = proxy->getJackClientName("x");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "");
    delete[] name;
    EXPECT_TRUE(log.orv().empty());
}

}  // namespace
