// What the stub allocates and releases: this program replaces the array forms of operator new and
// delete, so the stream buffer and the returned name can be followed.
#include <IQELClient.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "RecordingService.h"

using namespace android;

namespace {

// Largest nothrow array allocation asked for since the last reset.
std::atomic<size_t> gLargestNothrow{0};
// The next array allocation of this size is followed (SIZE_MAX: none).
std::atomic<size_t> gFollowSize{SIZE_MAX};
// Address of the block being followed. It stays set after the release, so a test can still compare
// it with a pointer the service saw.
std::atomic<void*> gFollowed{nullptr};
std::atomic<bool> gFollowedFreed{false};

// Only one allocation can claim the mark: with 13 armed, the first successful request for 13 bytes
// is recorded and the exchange puts SIZE_MAX back, so a later one of equal size is ignored. Zero
// bytes are raised to 1 because malloc(0) may return null.
void* allocate(size_t n) {
    void* p = malloc(n != 0 ? n : 1);
    size_t follow = gFollowSize.load();
    if (p != nullptr && n == follow && gFollowSize.compare_exchange_strong(follow, SIZE_MAX)) {
        // Cleared before the address is published; the other way round, a release on another
        // thread could set the flag and have it wiped.
        gFollowedFreed = false;
        gFollowed = p;
    }
    return p;
}

void release(void* p) {
    // Checked before free, because afterwards the allocator may give the same address to someone
    // else.
    if (p != nullptr && p == gFollowed.load()) gFollowedFreed = true;
    free(p);
}

}  // namespace

void* operator new[](size_t n) {
    void* p = allocate(n);
    // This form may not return null, so running out of memory ends the program.
    if (p == nullptr) abort();
    return p;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    size_t largest = gLargestNothrow.load();
    // A failed exchange reloads largest, so the loop ends once the maximum is raised or another
    // thread has stored one at least as big.
    while (n > largest && !gLargestNothrow.compare_exchange_weak(largest, n)) {
    }
    return allocate(n);
}
void operator delete[](void* p) noexcept {
    release(p);
}
// The compiler may choose the sized form, so it must reach release as well, or a block could be
// freed unnoticed.
void operator delete[](void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace {

const char16_t kDescriptor[] = u"com.korvash.android.orv.IQELClient";

// Checks, inside the operations, that what they were handed is still alive.
class FollowingService : public qeltest::RecordingService {
public:
    bool bufferWasFollowed = false;
    bool bufferAliveDuringCall = false;
    char* lastName = nullptr;

    int32_t sendStream(const void* data, int64_t size, int32_t id) override {
        bufferWasFollowed = data == gFollowed.load();
        bufferAliveDuringCall = !gFollowedFreed.load();
        return RecordingService::sendStream(data, size, id);
    }
    char* getJackClientName(const char* arg) override {
        // Armed just before the base class makes its copy, so earlier allocations cannot take the
        // mark. The size includes the NUL: "client-9" needs 9 bytes, an empty name 1.
        gFollowSize = name.size() + 1;
        lastName = RecordingService::getJackClientName(arg);
        return lastName;
    }
};

// The stated size and the bytes really present are set separately, so a request can claim more
// than it holds. The caller owns the parcel.
Parcel* streamRequest(int64_t size, size_t present) {
    Parcel* data = new Parcel();
    data->writeInterfaceToken(String16(kDescriptor));
    data->writeInt32(1);
    data->writeInt64(size);
    std::string bytes(present, 'x');
    data->write(bytes.data(), bytes.size());
    return data;
}

TEST(StubAllocation, StreamBufferIsExactAndReleasedAfterTheCall) {
    sp<FollowingService> service = new FollowingService();
    for (int64_t size : {int64_t{1}, int64_t{13}, int64_t{4096}}) {
        std::unique_ptr<Parcel> data(streamRequest(size, size));
        // Armed only after the request is built, because building it may allocate arrays of the
        // same size.
        gFollowSize = static_cast<size_t>(size);
        gFollowed = nullptr;
        Parcel reply;
        EXPECT_EQ(service->transact(8536, *data, &reply), NO_ERROR);
        EXPECT_TRUE(service->bufferWasFollowed) << size;  // one buffer of exactly `size`
        EXPECT_TRUE(service->bufferAliveDuringCall);
        EXPECT_TRUE(gFollowedFreed.load());
    }
}

// A short request cannot make the host reserve what it names.
TEST(StubAllocation, StatedSizeBeyondTheRequestAllocatesNothing) {
    sp<FollowingService> service = new FollowingService();
    // The first value is one more than the 20 bytes present; the others are far too large or
    // negative.
    for (int64_t size :
         {int64_t{21}, int64_t{1} << 32, int64_t{1} << 40, INT64_MAX, int64_t{-1}, INT64_MIN}) {
        std::unique_ptr<Parcel> data(streamRequest(size, 20));
        // Reset after building the request, so only what the stub asks for is counted.
        gLargestNothrow = 0;
        Parcel reply;
        EXPECT_EQ(service->transact(8536, *data, &reply), UNKNOWN_ERROR);
        EXPECT_EQ(reply.readInt32(), 1);
        EXPECT_EQ(gLargestNothrow.load(), 0u) << size;
    }
    EXPECT_TRUE(service->calls().empty());
}

TEST(StubAllocation, NamesAreReleased) {
    sp<FollowingService> service = new FollowingService();
    for (const char* name : {"client-9", ""}) {
        service->name = name;
        Parcel data;
        data.writeInterfaceToken(String16(kDescriptor));
        data.writeCString("arg");
        Parcel reply;
        EXPECT_EQ(service->transact(8539, data, &reply), NO_ERROR);
        ASSERT_NE(service->lastName, nullptr);
        EXPECT_EQ(gFollowed.load(), static_cast<void*>(service->lastName));
        EXPECT_TRUE(gFollowedFreed.load()) << '"' << name << '"';
        // The original is already released here, so the reply must hold a copy of its own.
        EXPECT_STREQ(reply.readCString(), name);
    }
}

}  // namespace
