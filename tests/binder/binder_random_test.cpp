// Random requests for every code, seeded and bounded: the stub must answer each one with a status
// of its table, call its operations only with arguments they can rely on, and leave nothing
// behind (the address sanitizer build checks the leaks and the bounds).
#include <IQELClient.h>
#include <binder/MemoryHeapBase.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#if QEL_BINDER_STANDIN  // the loopback remote extends the stand-in
#include <ipc/RemoteBinder.h>
#endif
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"

using namespace android;

namespace {

// Generated requests go to a serving object's transact, and each outcome is judged from the code,
// the token, the status, the reply and the change in the call count. RequestMaker builds a parcel
// and reports whether its token is still right; RandomService counts calls and broken argument
// promises; checkStatus compares what happened with what the code permits. Two further tests go
// through RemoteBinder, one with the same parcels and one through the proxy's own methods. The
// seeds are fixed, and the maker and the service draw from separate generators, so the sequence of
// requests does not depend on what the service draws.
const char16_t kDescriptor[] = u"com.korvash.android.orv.IQELClient";

class UserObject : public BnQELUser {};

// Answers at random; counts what it was handed and checks what it relies on.
class RandomService : public BnQELClient {
public:
    explicit RandomService(uint64_t seed) : mRandom(seed) {}

    // Atomic because a remote call arrives on another thread while the test reads the count on its
    // own.
    std::atomic<int> calls{0};
    // Broken argument promises are added up here instead of being asserted inside the operations;
    // the tests compare the sum with 0 at the end.
    std::atomic<int> faults{0};

    int32_t sendCommand(const char* command) override {
        ++calls;
        // A request may lack its string, so null is accepted. For a non-null pointer, strlen and
        // the read that follows both depend on the terminating NUL lying inside the parcel.
        if (command != nullptr) touch(command, strlen(command));
        return static_cast<int32_t>(next());
    }
    int32_t sendStream(const void* data, int64_t size, int32_t) override {
        ++calls;
        // Size 0 must still come with a non-null pointer, so an empty stream with a null buffer
        // counts as a fault.
        if (data == nullptr || size < 0) ++faults;
        touch(data, static_cast<size_t>(size));
        return static_cast<int32_t>(next());
    }
    // Gives null, an empty string or decimal digits, about a third each. The non-null results come
    // from new[] and pass to the caller, which has to release them with delete[].
    char* getJackClientName(const char* arg) override {
        ++calls;
        if (arg != nullptr) touch(arg, strlen(arg));
        switch (next() % 3) {
            case 0:
                return nullptr;
            case 1:
                // The braces zero the single byte, which makes it the terminator of an empty
                // string.
                return new char[1]{};
            default: {
                std::string text = std::to_string(next());
                char* out = new char[text.size() + 1];
                memcpy(out, text.c_str(), text.size() + 1);
                return out;
            }
        }
    }
    int32_t connect(const sp<IQELUser>&, const char* name) override {
        ++calls;
        if (name != nullptr) touch(name, strlen(name));
        return static_cast<int32_t>(next());
    }
    sp<IMemoryHeap> request(const char* name, int64_t, int64_t size, size_t& outSize) override {
        ++calls;
        if (name != nullptr) touch(name, strlen(name));
        // The stub promises a size of at most 10000000 and an outSize that starts at 0. A negative
        // size is passed on as it is and is no fault.
        if (size > 10000000 || outSize != 0) ++faults;
        // Drawn independently of the heap below, so a null heap with a non-zero size and a heap
        // with size 0 both occur.
        if (next() % 2 == 0) outSize = next();
        if (next() % 3 == 0) return nullptr;
        return new MemoryHeapBase(4096);
    }

private:
    // The generator changes its state on each draw, so the lock keeps calls from different threads
    // from corrupting it.
    uint64_t next() {
        std::lock_guard<std::mutex> lock(mLock);
        return mRandom();
    }
    // Reads every byte, so a bad pointer or length shows under the sanitizer.
    void touch(const void* p, size_t n) {
        // Volatile reads cannot be optimised away, so the bytes are really loaded even though the
        // sum has no meaning. With n equal to 0 the pointer is not read.
        const volatile uint8_t* bytes = static_cast<const volatile uint8_t*>(p);
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum += bytes[i];
        mSink = sum;
    }

    std::mutex mLock;
    std::mt19937_64 mRandom;
    volatile uint8_t mSink = 0;
};

class RequestMaker {
public:
    explicit RequestMaker(uint64_t seed) : mRandom(seed) {}

    // About one request in ten uses a direct neighbour of the served range, one in ten any 32-bit
    // value, and the rest a served code: pick(5) gives 0 to 4, hence 8535 to 8539.
    uint32_t code() {
        switch (pick(10)) {
            case 0:
                return pick(2) ? 8534 : 8540;
            case 1:
                return static_cast<uint32_t>(mRandom());
            default:
                return 8535 + pick(5);
        }
    }

    // A request: mostly the right token, then random fields.
    bool fill(Parcel& data, uint32_t code) {
        // Tracks what the parcel really holds, because checkStatus derives the expected status
        // from it.
        bool goodToken = false;
        // Five of the eight picks (3 to 7) write the right token; the others leave it out, name a
        // different interface or put a random integer in its place.
        switch (pick(8)) {
            case 0:
                break;  // none
            case 1:
                data.writeInterfaceToken(String16(u"com.korvash.android.orv.IQELUser"));
                break;
            case 2:
                data.writeInt32(static_cast<int32_t>(mRandom()));
                break;
            default:
                data.writeInterfaceToken(String16(kDescriptor));
                goodToken = true;
                break;
        }
        const int fields = pick(7);
        for (int i = 0; i < fields; ++i) field(data, code, i);
        const size_t tokenEnd = goodToken ? tokenSize() : 0;
        // One request in six is cut to a random length below its current one. If the token took
        // 100 bytes, a cut to 99 would spoil it, while a cut to exactly 100 would leave a good
        // token with no fields, hence the strict comparison.
        if (pick(6) == 0 && data.dataSize() > 0) {
            data.setDataSize(pick(data.dataSize()));
            if (data.dataSize() < tokenEnd) goodToken = false;
        }
        return goodToken;
    }

    // Result lies in 0 to n - 1. An n of 0 gives 0, which avoids a division by zero.
    int pick(size_t n) { return n == 0 ? 0 : static_cast<int>(mRandom() % n); }

private:
    // Measures the token by writing one into a scratch parcel, so the cut above needs no knowledge
    // of how a token is laid out.
    static size_t tokenSize() {
        Parcel token;
        token.writeInterfaceToken(String16(kDescriptor));
        return token.dataSize();
    }

    // A third of the values are fully random and the rest come from the table, which includes the
    // request size cap and the value just above it. A caller that writes an int32 keeps the low
    // half: 1 << 32 becomes 0 and INT64_MAX becomes -1.
    int64_t interesting() {
        static const int64_t values[] = {0,
                                         1,
                                         -1,
                                         3,
                                         4,
                                         7,
                                         8,
                                         20,
                                         100,
                                         INT32_MAX,
                                         INT32_MIN,
                                         INT64_MAX,
                                         INT64_MIN,
                                         10000000,
                                         10000001,
                                         20000000,
                                         int64_t{1} << 32};
        return pick(3) == 0 ? static_cast<int64_t>(mRandom())
                            : values[pick(sizeof(values) / sizeof(values[0]))];
    }

    // Apart from case 6, the field type ignores what the code expects at that position, so the
    // stub often reads one type where another was written.
    void field(Parcel& data, uint32_t code, int index) {
        switch (pick(8)) {
            case 0:
                data.writeInt32(static_cast<int32_t>(interesting()));
                break;
            case 1:
                data.writeInt64(interesting());
                break;
            case 2: {
                // Length 0 to 39, letters only, so the C string has no NUL before its end.
                std::string text(pick(40), 'a');
                for (char& c : text) c = static_cast<char>('a' + pick(26));
                data.writeCString(text.c_str());
                break;
            }
            case 3: {  // raw bytes, possibly with no NUL at all
                std::string bytes(pick(64), '\0');
                for (char& c : bytes) c = static_cast<char>(mRandom());
                data.write(bytes.data(), bytes.size());
                break;
            }
            case 4: {
                // Built once and shared by later requests. Besides null and a real user there are
                // binders of other kinds, which connect may receive where a user belongs. The pick
                // below must match the number of entries.
                static const sp<IBinder> binders[] = {nullptr, new UserObject(),
                                                      new MemoryHeapBase(4096), new BBinder()};
                data.writeStrongBinder(binders[pick(4)]);
                break;
            }
            case 5: {
                int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                // Passing true hands the descriptor to the parcel, which closes it; closing it
                // here too would be a double close. If open fails, the field is left out.
                if (fd >= 0) data.writeFileDescriptor(fd, true);
                break;
            }
            case 6:
                // A stream whose stated size matches what follows, so the operation is reached.
                if (code == 8536 && index == 0) {
                    const int64_t size = pick(300);
                    data.writeInt32(static_cast<int32_t>(mRandom()));
                    data.writeInt64(size);
                    std::string bytes(static_cast<size_t>(size), 'z');
                    data.write(bytes.data(), bytes.size());
                }
                break;
            default:
                data.writeCString("");
                break;
        }
    }

    std::mt19937_64 mRandom;
};

// The codes the stub serves itself; others fall through to the base class.
bool isFive(uint32_t code) {
    return code >= 8535 && code <= 8539;
}

void checkStatus(uint32_t code, status_t status, bool goodToken, const Parcel& reply,
                 int callsBefore, int callsAfter) {
    if (!isFive(code)) {
        // A random code may happen to be one the base class answers, so both statuses are
        // accepted, but no operation may have run.
        EXPECT_TRUE(status == UNKNOWN_TRANSACTION || status == NO_ERROR) << code;
        EXPECT_EQ(callsAfter, callsBefore);
        return;
    }
    // A bad token has to win over whatever follows it: no call, and not even an error value in the
    // reply.
    if (!goodToken) {
        EXPECT_EQ(status, PERMISSION_DENIED);
        EXPECT_EQ(reply.dataSize(), 0u);
        EXPECT_EQ(callsAfter, callsBefore);
        return;
    }
    switch (code) {
        case 8536:
            EXPECT_TRUE(status == NO_ERROR || status == UNKNOWN_ERROR) << status;
            // A stream is refused before the operation runs, so a call and NO_ERROR must go
            // together.
            EXPECT_EQ(callsAfter - callsBefore, status == NO_ERROR ? 1 : 0);
            break;
        case 8538:
            EXPECT_TRUE(status == NO_ERROR || status == UNKNOWN_ERROR) << status;
            // Here the operation runs in either case; UNKNOWN_ERROR reports that it returned no
            // heap.
            EXPECT_EQ(callsAfter - callsBefore, 1);
            break;
        case 8539:
            EXPECT_TRUE(status == NO_ERROR || status == BAD_VALUE) << status;
            // A null name is reported by the status alone, so nothing may be in the reply.
            if (status == BAD_VALUE) {
                EXPECT_EQ(reply.dataSize(), 0u);
            }
            EXPECT_EQ(callsAfter - callsBefore, 1);
            break;
        // Codes 8535 and 8537 carry the operation's result inside the reply, so the status stays
        // NO_ERROR even when the result is an error or arguments were absent.
        default:
            EXPECT_EQ(status, NO_ERROR);
            EXPECT_EQ(callsAfter - callsBefore, 1);
            break;
    }
}

TEST(RandomRequests, StubDirect) {
    const uint64_t seed = 0x51e7c0de;
    sp<RandomService> service = new RandomService(seed);
    RequestMaker maker(seed + 1);
    // Stops at the first failure, so the trace names the request that caused it and is not buried
    // under later ones.
    for (int i = 0; i < 20000 && !testing::Test::HasFailure(); ++i) {
        const uint32_t code = maker.code();
        Parcel data;
        const bool goodToken = maker.fill(data, code);
        Parcel reply;
        // The direct transact runs on this thread, so the difference between the two counts
        // belongs to this request alone.
        const int before = service->calls;
        const status_t status = service->transact(code, data, &reply, 0);
        SCOPED_TRACE(testing::Message() << "request " << i << ", code " << code);
        checkStatus(code, status, goodToken, reply, before, service->calls);
    }
    EXPECT_EQ(service->faults, 0);
    // Guards against a run that checks nothing: about 80% served codes times 5/8 right tokens
    // gives some 10000 of 20000 requests, before cuts and refused streams lower the number.
    EXPECT_GT(service->calls, 5000);
}

#if QEL_BINDER_STANDIN
// The same through the loopback remote: the stub sees copies (binders turned into proxies, file
// descriptors duplicated) on another thread.
TEST(RandomRequests, ThroughTheRemote) {
    const uint64_t seed = 0xfeed;
    sp<RandomService> service = new RandomService(seed);
    sp<RemoteBinder> remote = new RemoteBinder(service);
    RequestMaker maker(seed + 1);
    for (int i = 0; i < 3000 && !testing::Test::HasFailure(); ++i) {
        const uint32_t code = maker.code();
        Parcel data;
        // The token result is not used, so the check below accepts any status a served code can
        // give instead of the exact one.
        maker.fill(data, code);
        Parcel reply;
        const status_t status = remote->transact(code, data, &reply, 0);
        SCOPED_TRACE(testing::Message() << "request " << i << ", code " << code);
        if (isFive(code)) {
            EXPECT_TRUE(status == NO_ERROR || status == PERMISSION_DENIED ||
                        status == UNKNOWN_ERROR || status == BAD_VALUE)
                    << status;
        }
        // Across the remote a failed transaction brings back no reply, although the stub itself
        // may have written one, such as the 1 for a refused stream.
        if (status != NO_ERROR) {
            EXPECT_EQ(reply.dataSize(), 0u);
        }
    }
    EXPECT_EQ(service->faults, 0);
}

// Random arguments through a real proxy: whatever the caller passes, the far side gets what the
// layout promises.
TEST(RandomRequests, ProxyArguments) {
    qeltest::LogCapture log;  // the failed transactions' lines
    sp<RandomService> service = new RandomService(7);
    sp<RemoteBinder> remote = new RemoteBinder(service);
    sp<IQELClient> client = IQELClient::asInterface(remote);
    std::mt19937_64 random(8);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> bytes(random() % 200);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        const char* text = random() % 4 == 0 ? nullptr : "t";
        switch (random() % 5) {
            case 0:
                client->sendCommand(text);
                break;
            case 1: {
                // A null pointer may come with a non-zero length. The final faults check demands
                // that the serving side still gets a non-null buffer.
                const int32_t result = client->sendStream(
                        random() % 8 == 0 ? nullptr : bytes.data(),
                        static_cast<int64_t>(bytes.size()), static_cast<int32_t>(random()));
                (void)result;
                break;
            }
            case 2:
                // The caller owns the returned name; delete[] accepts the null that a failed or
                // empty-handed call gives.
                delete[] client->getJackClientName(text);
                break;
            case 3:
                client->connect(random() % 2 ? sp<IQELUser>(new UserObject()) : nullptr, text);
                break;
            default: {
                size_t outSize = 0;
                sp<IMemoryHeap> heap = client->request(text, static_cast<int64_t>(random()),
                                                       static_cast<int64_t>(random()), outSize);
                if (heap != nullptr) {
                    // RandomService creates heaps of 4096 bytes only, so another size would mean
                    // the proxy misreported it.
                    EXPECT_EQ(heap->getSize(), 4096u);
                }
                break;
            }
        }
    }
    EXPECT_EQ(service->faults, 0);
}

#endif  // QEL_BINDER_STANDIN

}  // namespace
