// A parcel's writes of objects under an allocator that fails: for every k, the k-th allocation
// the write makes fails. The write gives NO_MEMORY or succeeds, never ends the process, and
// leaves the parcel whole: what it holds reads back, and once memory is back the same parcel
// takes the object. This program interposes malloc (counting only while armed, on the armed
// thread), so the platform's libbinder, which grows its tables with realloc, is held to it too.
#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "BinderBuild.h"
#include "InterposedMalloc.h"

namespace {

// While armed on this thread: the allocations counted so far and the one that fails (0: none).
thread_local bool tArmed = false;
thread_local int tCount = 0;
thread_local int tFailAt = 0;

}  // namespace

bool qeltest::allocationFails(void*) {
    if (!tArmed) return false;
    return ++tCount == tFailAt;
}
void qeltest::allocated(void*) {}
void qeltest::releasing(void*) {}

namespace {

using android::BBinder;
using android::IBinder;
using android::NO_ERROR;
using android::NO_MEMORY;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;

// Runs `write` on a parcel already holding `before` objects, with its k-th allocation failing,
// for every k until a write makes no k-th allocation; checks each outcome.
void sweep(const char* what, int before, const std::function<status_t(Parcel&)>& write) {
    for (int k = 1;; k++) {
        SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(k) + " fails");
        Parcel parcel;
        for (int i = 0; i < before; i++) ASSERT_EQ(write(parcel), NO_ERROR);
        const size_t objects = parcel.objectsCount();
        tCount = 0;
        tFailAt = k;
        tArmed = true;
        const status_t result = write(parcel);
        tArmed = false;
        const bool failed = tCount >= k;
        if (failed) {
            EXPECT_TRUE(result == NO_MEMORY || result == NO_ERROR) << result;
        } else {
            EXPECT_EQ(result, NO_ERROR);
        }
        EXPECT_EQ(parcel.objectsCount(), objects + (result == NO_ERROR ? 1 : 0));
        // Memory is back: the same parcel takes the object, and every object reads back.
        ASSERT_EQ(write(parcel), NO_ERROR);
        parcel.setDataPosition(0);
        for (size_t i = 0; i < parcel.objectsCount(); i++) {
            sp<IBinder> binder;
            EXPECT_EQ(parcel.readStrongBinder(&binder), NO_ERROR) << "object " << i;
            EXPECT_NE(binder, nullptr) << "object " << i;
        }
        if (!failed) return;
    }
}

TEST(ParcelAllocation, AFailedObjectWriteIsNoMemoryAndTheParcelStaysWhole) {
    sp<IBinder> local = new BBinder();
    // The process's binder state is made on the first object a parcel takes (the platform's
    // ProcessState::self); made here first, as any process that speaks binder already has it.
    {
        Parcel warm;
        ASSERT_EQ(warm.writeStrongBinder(local), NO_ERROR);
    }
    // The first object, and objects that grow a table already there, in either library's steps.
    for (int before : {0, 1, 2, 3, 4, 7, 8}) {
        sweep(("binder after " + std::to_string(before)).c_str(), before,
              [&](Parcel& p) { return p.writeStrongBinder(local); });
    }
}

// What the README's limits say of libutils' String16 (the platform's and Debian's): made of UTF-16
// units when its allocation fails, it writes through the null block and the process ends. Were
// that mended, the limit would go.
TEST(ParcelAllocation, AString16WhoseAllocationFailsEndsTheProcess) {
    const char16_t units[] = u"ab";
    EXPECT_EXIT(
            {
                tCount = 0;
                tFailAt = 1;
                tArmed = true;
                String16 made(units, 2);
                tArmed = false;
                _exit(made.size() == 2 ? 0 : 1);
            },
            testing::KilledBySignal(SIGSEGV), "");
}

// A peer's interface token is compared where it lies in the request: checking one allocates
// nothing, so no String16 is made of the peer's bytes (libutils' String16 ends the process when
// its allocation fails). The platform's Parcel makes one of every token.
TEST(ParcelAllocation, CheckingAnInterfaceTokenAllocatesNothing) {
    if (!qeltest::kStandInBinder) GTEST_SKIP() << "the platform's Parcel makes a String16 of it";
    const String16 descriptor("test.alloc.IToken");
    const char16_t sameLength[] = u"test.alloc.ITokeN";
    const char16_t longer[] = u"test.alloc.ITokens";
    struct Case {
        const char* what;
        std::function<void(Parcel&)> write;
        bool matches;
    };
    const Case cases[] = {
            {"its own token", [&](Parcel& p) { p.writeInterfaceToken(descriptor); }, true},
            {"a token as long",
             [&](Parcel& p) {
                 p.writeInt32(0);
                 p.writeString16(sameLength, 17);
             },
             false},
            {"a longer token",
             [&](Parcel& p) {
                 p.writeInt32(0);
                 p.writeString16(longer, 18);
             },
             false},
            {"a length past the end",
             [&](Parcel& p) {
                 p.writeInt32(0);
                 p.writeInt32(1 << 20);
                 p.writeInt32(0x00650074);
             },
             false},
            {"the null string",
             [&](Parcel& p) {
                 p.writeInt32(0);
                 p.writeInt32(-1);
             },
             false},
            {"no token", [](Parcel&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel parcel;
        c.write(parcel);
        parcel.setDataPosition(0);
        tCount = 0;
        tFailAt = 0;  // counted only
        tArmed = true;
        const bool matches = parcel.enforceInterface(descriptor);
        tArmed = false;
        EXPECT_EQ(tCount, 0);
        EXPECT_EQ(matches, c.matches);
    }
}

}  // namespace
