/*
 * Sends calls to local binder objects and checks what comes out on the other side: the thread,
 * flags and parcel position onTransact sees, the answers the base class gives by itself, and when
 * asInterface returns the object or wraps it in a proxy. Two BBinder subclasses keep what they
 * receive in public fields, so a test makes a call first and reads the fields afterwards. The echo
 * stub and proxy supply a complete interface to send through parcels, and the last test repeats
 * the asInterface checks on IQELUser.
 */
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <qelproxy/IQELUser.h>
#include <unistd.h>
#include <utils/Vector.h>

#include <thread>
#include <vector>

#include "echo_interface.h"

using namespace android;

namespace {

// Records what reaches onTransact.
class Recorder : public BBinder {
public:
    // Writes twice the value into the reply even when status is an error, so a test can check the
    // two separately: 21 comes back as 42 whatever is returned.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        this->code = code;
        this->flags = flags;
        thread = std::this_thread::get_id();
        // Has to come before readInt32, which moves the position on by four bytes.
        position = data.dataPosition();
        value = data.readInt32();
        if (reply != nullptr) reply->writeInt32(value * 2);
        return status;
    }
    uint32_t code = 0;
    uint32_t flags = 0;
    std::thread::id thread;
    // Starts nonzero, so the 0 that a test expects can only come from a call.
    size_t position = 99;
    int32_t value = 0;
    status_t status = NO_ERROR;
};

// Records what reaches dump().
class Dumper : public BBinder {
public:
    status_t dump(int fd, const Vector<String16>& args) override {
        this->fd = fd;
        // Appends without clearing, so a Dumper should take one dump per test.
        for (size_t i = 0; i < args.size(); ++i) this->args.push_back(args[i]);
        return NO_ERROR;
    }
    int fd = -1;
    std::vector<String16> args;
};

}  // namespace

TEST(Binder, PlatformConstants) {
    EXPECT_EQ(IBinder::FIRST_CALL_TRANSACTION, 1);
    // Both ends of a transaction must agree on these numbers, so they are pinned by value.
    EXPECT_EQ(static_cast<uint32_t>(IBinder::PING_TRANSACTION), 0x5f504e47u);
    EXPECT_EQ(static_cast<uint32_t>(IBinder::INTERFACE_TRANSACTION), 0x5f4e5446u);
    EXPECT_EQ(IBinder::FLAG_ONEWAY, 1);
}

TEST(Binder, LocalTransactReachesOnTransactOnTheCallersThread) {
    sp<Recorder> binder = new Recorder();
    for (uint32_t flags : {0u, static_cast<uint32_t>(IBinder::FLAG_ONEWAY), 0x12u}) {
        Parcel data, reply;
        data.writeInt32(21);  // leaves the position at the end: transact rewinds
        // Set before the call because onTransact returns it. Only the third pass expects
        // BAD_VALUE, and its reply must still hold 42.
        binder->status = flags == 0x12u ? BAD_VALUE : NO_ERROR;
        EXPECT_EQ(binder->transact(IBinder::FIRST_CALL_TRANSACTION + 3, data, &reply, flags),
                  binder->status);
        // FIRST_CALL_TRANSACTION is 1, so 1 + 3 arrives as 4.
        EXPECT_EQ(binder->code, 4u);
        EXPECT_EQ(binder->flags, flags);
        // Holds for the one-way pass too: a local call is not queued to another thread, so the
        // fields can be read without a lock once transact returns.
        EXPECT_EQ(binder->thread, std::this_thread::get_id());
        EXPECT_EQ(binder->position, 0u);
        EXPECT_EQ(binder->value, 21);
        EXPECT_EQ(reply.dataPosition(), 0u) << "the reply is ready to read";
        EXPECT_EQ(reply.readInt32(), 42);
    }
    // No reply wanted: onTransact still gets a parcel to write to.
    Parcel data;
    data.writeInt32(1);
    binder->status = NO_ERROR;
    EXPECT_EQ(binder->transact(7, data, nullptr), NO_ERROR);
    EXPECT_EQ(binder->value, 1);
}

TEST(Binder, BaseClassAnswers) {
    sp<BBinder> plain = new BBinder();
    sp<Echo> echo = new Echo();
    // Stays empty for every call up to the wrong token, so the dump below has to cope with no
    // descriptor and no count.
    Parcel data;
    {
        Parcel reply;
        EXPECT_EQ(echo->transact(IBinder::INTERFACE_TRANSACTION, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readString16(), String16("test.platform.IEcho"));
        EXPECT_EQ(reply.dataAvail(), 0u);
    }
    {
        Parcel reply;
        EXPECT_EQ(plain->transact(IBinder::INTERFACE_TRANSACTION, data, &reply), NO_ERROR);
        // Starts wrong, so the 0 must have been written by the read. A non-null pointer with
        // length 0 is an empty string, not a null one.
        size_t len = 9;
        EXPECT_NE(reply.readString16Inplace(&len), nullptr);
        EXPECT_EQ(len, 0u);
    }
    for (const sp<BBinder>& b : {plain, sp<BBinder>(echo)}) {
        // A ping's answer is its reply: pingBinder()'s status.
        Parcel reply;
        EXPECT_EQ(b->transact(IBinder::PING_TRANSACTION, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.dataSize(), 4u);
        EXPECT_EQ(reply.readInt32(), NO_ERROR);
        EXPECT_EQ(b->pingBinder(), NO_ERROR);
        Parcel unknown;
        // BnEcho's switch sends code 101 to its default branch, so the stub ends in the same base
        // answer as the plain binder.
        EXPECT_EQ(b->transact(IBinder::FIRST_CALL_TRANSACTION + 100, data, &unknown),
                  UNKNOWN_TRANSACTION);
        EXPECT_EQ(unknown.dataSize(), 0u);
        // Nothing to dump, and nothing in the reply.
        Parcel dumped;
        EXPECT_EQ(b->transact(IBinder::DUMP_TRANSACTION, data, &dumped), NO_ERROR);
        EXPECT_EQ(dumped.dataSize(), 0u);
        EXPECT_TRUE(b->isBinderAlive());
        EXPECT_EQ(b->localBinder(), b.get());
        EXPECT_EQ(b->remoteBinder(), nullptr);
        // A local object lives and dies with this process, so there is no death to report and both
        // calls are refused.
        EXPECT_EQ(b->linkToDeath(nullptr), INVALID_OPERATION);
        EXPECT_EQ(b->unlinkToDeath(nullptr), INVALID_OPERATION);
    }
    // The stub's own code with a wrong token.
    Parcel bad, reply;
    // checkInterface fails before either operand is read, so the parcel needs no integers.
    bad.writeInterfaceToken(String16("test.platform.IOther"));
    EXPECT_EQ(echo->transact(IEcho::ADD, bad, &reply), PERMISSION_DENIED);
}

// The base class answers a ping before onTransact, and hands a dump's descriptor and arguments
// (as many as the count says and the data holds) to dump().
TEST(Binder, PingAndDumpReachTheBaseClass) {
    sp<Recorder> recorder = new Recorder();
    // If the ping did reach onTransact, this error would come back in place of NO_ERROR.
    recorder->status = UNKNOWN_ERROR;
    Parcel data, reply;
    EXPECT_EQ(recorder->transact(IBinder::PING_TRANSACTION, data, &reply), NO_ERROR);
    EXPECT_EQ(recorder->code, 0u) << "onTransact saw the ping";

    sp<Dumper> dumper = new Dumper();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    Parcel dump;
    dump.writeFileDescriptor(pipeFds[1]);
    // Promises three arguments while two follow: reading must stop where the data ends and deliver
    // two.
    dump.writeInt32(3);
    dump.writeString16(String16("-a"));
    dump.writeString16(String16("--b"));
    Parcel dumped;
    EXPECT_EQ(dumper->transact(IBinder::DUMP_TRANSACTION, dump, &dumped), NO_ERROR);
    // The same number, not a duplicate, so the test still owns both ends of the pipe and closes
    // them itself.
    EXPECT_EQ(dumper->fd, pipeFds[1]);
    EXPECT_EQ(dumper->args, (std::vector<String16>{String16("-a"), String16("--b")}));
    EXPECT_EQ(dumped.dataSize(), 0u);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Binder, MetaInterfaceOnLocalObjects) {
    sp<Echo> echo = new Echo();
    sp<IBinder> binder = IInterface::asBinder(echo);
    EXPECT_EQ(binder.get(), static_cast<IBinder*>(echo.get()));
    EXPECT_EQ(IInterface::asBinder(static_cast<const IInterface*>(echo.get())), binder);
    EXPECT_EQ(IInterface::asBinder(sp<IInterface>()), nullptr);

    EXPECT_EQ(binder->queryLocalInterface(IEcho::descriptor).get(),
              static_cast<IInterface*>(echo.get()));
    // One name is a letter short and the other ends in a capital: the descriptor must match in
    // full, case included.
    EXPECT_EQ(binder->queryLocalInterface(String16("test.platform.IEch")), nullptr);
    EXPECT_EQ(binder->queryLocalInterface(String16("test.platform.IEchO")), nullptr);
    EXPECT_EQ(binder->getInterfaceDescriptor(), IEcho::descriptor);

    // The local object itself: calls run directly.
    sp<IEcho> same = IEcho::asInterface(binder);
    EXPECT_EQ(same.get(), static_cast<IEcho*>(echo.get()));
    EXPECT_EQ(interface_cast<IEcho>(binder).get(), same.get());
    EXPECT_EQ(same->add(2, 3), 5);
    EXPECT_EQ(IEcho::asInterface(nullptr), nullptr);

    // A binder serving something else gets a proxy, whose calls are transactions on it.
    sp<BBinder> plain = new BBinder();
    sp<IEcho> proxy = IEcho::asInterface(plain);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(IInterface::asBinder(proxy), plain);
    EXPECT_EQ(proxy->add(1, 1), -1) << "the plain binder answers UNKNOWN_TRANSACTION";
    EXPECT_NE(IEcho::asInterface(plain).get(), proxy.get()) << "every call makes a new proxy";

    // A proxy over a local stub still goes through parcels and reaches it.
    sp<IEcho> wrapped = new BpEcho(binder);
    // Building BpEcho by hand goes around asInterface, which would have returned echo itself.
    EXPECT_EQ(wrapped->add(4, 5), 9);
    // One direct add(2, 3) and one through wrapped; add(1, 1) went to plain and never reached
    // echo.
    EXPECT_EQ(echo->calls.load(), 2);
}

TEST(QELUser, AsInterface) {
    EXPECT_EQ(IQELUser::descriptor, String16("com.korvash.android.orv.IQELUser"));
    sp<BnQELUser> user = new BnQELUser();
    sp<IBinder> binder = IInterface::asBinder(user);
    EXPECT_EQ(IQELUser::asInterface(binder).get(), static_cast<IQELUser*>(user.get()));
    EXPECT_EQ(IQELUser::asInterface(nullptr), nullptr);
    EXPECT_EQ(user->getInterfaceDescriptor(), IQELUser::descriptor);

    sp<BBinder> other = new BBinder();
    sp<IQELUser> proxy = IQELUser::asInterface(other);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(IInterface::asBinder(proxy), other);
    // An echo stub is not a user: it too gets a proxy.
    sp<Echo> echo = new Echo();
    sp<IQELUser> notUser = IQELUser::asInterface(IInterface::asBinder(echo));
    ASSERT_NE(notUser, nullptr);
    // Compared as untyped addresses because pointers to the two classes do not convert to each
    // other.
    EXPECT_NE(static_cast<void*>(notUser.get()), static_cast<void*>(echo.get()));
}
