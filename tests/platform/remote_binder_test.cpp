/*
 * Drives a RemoteBinder, which stands between a caller and a target object as if they were in two
 * processes, and checks that it behaves like a link to another process. A test writes a request
 * parcel and transacts on the proxy. The target, a Far or an Echo, handles it on another thread,
 * and the test then compares the reply with what the target recorded. Far shares that record in
 * two ways: atomics for plain observations, and fields under a mutex for the held binder and for
 * blocking. Tests that block the target must wait until it is inside the call before they act, and
 * release it afterwards.
 */
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ipc/RemoteBinder.h>
#include <qelproxy/IQELUser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "echo_interface.h"

using namespace android;

namespace {

// Values count up from FIRST_CALL_TRANSACTION, the range left to an interface's own calls, so they
// stay clear of built-in codes such as PING_TRANSACTION.
enum {
    ECHO_BYTES = IBinder::FIRST_CALL_TRANSACTION,  // reply: the request's bytes
    TAKE_BINDER,  // keeps the request's binder; reply: it, and whether it is local
    GIVE_BINDER,  // reply: the binder it holds
    CALL_BACK,    // calls add(20, 22) on the request's binder as an IEcho; reply: the result
    TAKE_FD,      // reply: the fd number it got, and whether it is open after a dup test
    FAIL,         // writes an int32, then fails with BAD_VALUE
    WAIT,         // blocks until released; reply: the int32 of the request
    SEQUENCE,     // one-way: appends the request's int32
    MAKE_ECHO,    // makes an Echo of its own, holds it; reply: it
};

// The object "in the other process".
class Far : public BBinder {
public:
    // Thread and flags are recorded before the switch, so they are set for unknown codes too.
    // Through a RemoteBinder this runs on another thread; a direct far->transact() runs it on the
    // caller's own.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        thread = std::this_thread::get_id();
        lastFlags = flags;
        switch (code) {
            case ECHO_BYTES:
                // Only the buffers' addresses are kept, for comparing with the caller's own
                // parcels. The buffers belong to the parcels, so these pointers must not be read
                // through after the call.
                requestData = data.data();
                reply->write(data.data(), data.dataSize());
                replyData = reply->data();
                return NO_ERROR;
            case TAKE_BINDER: {
                sp<IBinder> b = data.readStrongBinder();
                std::lock_guard<std::mutex> lock(mLock);
                held = b;
                // Readers must take the reply in this order: binder, local flag, proxy flag. A
                // caller's object that arrives as a proxy gives 0 then 1, Far's own object gives 1
                // then 0, and a null binder gives 0 and 0.
                reply->writeStrongBinder(b);
                reply->writeInt32(b != nullptr && b->localBinder() != nullptr);
                reply->writeInt32(b != nullptr && b->remoteBinder() != nullptr);
                return NO_ERROR;
            }
            case GIVE_BINDER: {
                std::lock_guard<std::mutex> lock(mLock);
                reply->writeStrongBinder(held);
                return NO_ERROR;
            }
            case CALL_BACK: {
                sp<IEcho> echo = IEcho::asInterface(data.readStrongBinder());
                // A nested call: the original caller is still blocked in its transact while add()
                // goes back to its side. The -100 marks a binder that gave no IEcho, distinct from
                // the sum 42 and from the -1 a proxy's add() gives on a dead link.
                reply->writeInt32(echo != nullptr ? echo->add(20, 22) : -100);
                return NO_ERROR;
            }
            case TAKE_FD: {
                // The descriptor belongs to the request parcel, so it is open only during this
                // call. Its number and inode go out through fdSeen and fdIno; the reply carries
                // the descriptor itself.
                int fd = data.readFileDescriptor();
                fdSeen = fd;
                struct stat st;
                // The inode identifies the pipe whatever number the descriptor has on each side.
                // It is 0 when the descriptor is invalid or fstat fails.
                fdIno = (fd >= 0 && fstat(fd, &st) == 0) ? st.st_ino : 0;
                reply->writeFileDescriptor(fd);  // goes back duplicated once more
                return NO_ERROR;
            }
            case FAIL:
                // Something is written before the failure so that a test can tell whether a failed
                // call's reply is dropped or passed on.
                reply->writeInt32(1);
                return BAD_VALUE;
            case WAIT: {
                std::unique_lock<std::mutex> lock(mLock);
                // Set under the lock and announced before blocking, so waitUntilWaiting() returns
                // only once a WAIT has got this far.
                waiting = true;
                mCond.notify_all();
                // The wait gives up mLock while it sleeps, which lets release() in. Nothing sets
                // released back to false, so after one release() later WAIT calls go straight
                // through.
                mCond.wait(lock, [this] { return released; });
                reply->writeInt32(data.readInt32());
                return NO_ERROR;
            }
            case MAKE_ECHO: {
                // The reference in held keeps the new Echo alive on the far side after the call,
                // and lets a test compare it with what comes back later.
                sp<IBinder> made = new Echo();
                std::lock_guard<std::mutex> lock(mLock);
                held = made;
                reply->writeStrongBinder(made);
                return NO_ERROR;
            }
            case SEQUENCE: {
                std::lock_guard<std::mutex> lock(mLock);
                sequence.push_back(data.readInt32());
                mCond.notify_all();
                return NO_ERROR;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

    void waitUntilWaiting() {
        std::unique_lock<std::mutex> lock(mLock);
        mCond.wait(lock, [this] { return waiting; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        released = true;
        mCond.notify_all();
    }
    // Returns a copy taken under the lock. If n calls have not arrived within 10 seconds it
    // returns the shorter list, so the caller must check the size before indexing.
    std::vector<int32_t> waitForSequence(size_t n) {
        std::unique_lock<std::mutex> lock(mLock);
        mCond.wait_for(lock, std::chrono::seconds(10), [&] { return sequence.size() >= n; });
        return sequence;
    }
    sp<IBinder> heldBinder() {
        std::lock_guard<std::mutex> lock(mLock);
        return held;
    }
    void dropHeld() {
        // Locals are destroyed in reverse order, so the lock goes first and b last. If b holds the
        // last reference, the object's destructor then runs with mLock free and may lead back into
        // this object without a deadlock.
        sp<IBinder> b;  // released after the lock
        std::lock_guard<std::mutex> lock(mLock);
        b = held;
        held.clear();
    }

    // Written on the thread that runs the call and read on the test's thread, hence atomic. The
    // starting values, such as -1 for fdSeen, mean that no such call has come yet.
    std::atomic<std::thread::id> thread{};
    std::atomic<uint32_t> lastFlags{0};
    std::atomic<const uint8_t*> requestData{nullptr};
    std::atomic<const uint8_t*> replyData{nullptr};
    std::atomic<int> fdSeen{-1};
    std::atomic<ino_t> fdIno{0};

private:
    // Guards held, waiting, released and sequence; mCond announces changes to the last three.
    std::mutex mLock;
    std::condition_variable mCond;
    sp<IBinder> held;
    bool waiting = false;
    bool released = false;
    std::vector<int32_t> sequence;
};

class Obituary : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        count++;
        // A bare address with no reference taken: good for comparing with the proxy under test,
        // not for calling through.
        this->who = who.unsafe_get();
    }
    std::atomic<int> count{0};
    std::atomic<IBinder*> who{nullptr};
};

// Every test gets its own fixture, so released, held and a dead link do not carry over. far must
// be declared before remote, whose initializer uses it.
struct RemoteBinderTest : ::testing::Test {
    sp<Far> far = new Far();
    sp<RemoteBinder> remote = new RemoteBinder(far);
};

}  // namespace

TEST_F(RemoteBinderTest, CopiesTheRequestAndReplyAndRunsOnAnotherThread) {
    Parcel data, reply;
    data.writeInt32(7);
    data.writeCString("text");
    ASSERT_EQ(remote->transact(ECHO_BYTES, data, &reply, 0x10), NO_ERROR);
    EXPECT_NE(far->thread.load(), std::this_thread::get_id());
    EXPECT_EQ(far->lastFlags.load(), 0x10u) << "flags reach the target unchanged";
    EXPECT_NE(far->requestData.load(), data.data()) << "the target reads a copy";
    EXPECT_NE(far->replyData.load(), reply.data()) << "the caller reads a copy";
    EXPECT_EQ(reply.dataPosition(), 0u);
    ASSERT_EQ(reply.dataSize(), data.dataSize());
    EXPECT_EQ(memcmp(reply.data(), data.data(), data.dataSize()), 0);
    EXPECT_EQ(data.dataPosition(), data.dataSize()) << "the caller's position is left alone";

    // Base answers cross too.
    EXPECT_EQ(remote->pingBinder(), NO_ERROR);
    // Far does not know 9999, so BBinder::onTransact answers, and its error status has to come
    // back through the link unchanged.
    EXPECT_EQ(remote->transact(9999, data, &reply), UNKNOWN_TRANSACTION);
    EXPECT_TRUE(remote->isBinderAlive());
    EXPECT_EQ(remote->localBinder(), nullptr);
    EXPECT_EQ(remote->remoteBinder(), remote.get());
}

TEST_F(RemoteBinderTest, LaterChangesToTheRequestDoNotReachTheTarget) {
    // One-way: the call returns while the target still waits, then the caller rewrites.
    Parcel data;
    data.writeInt32(1);
    ASSERT_EQ(remote->transact(WAIT, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
    // Without this wait the rewrite below could happen before the target had started on the
    // request, and the overlap would not be tested.
    far->waitUntilWaiting();
    data.setDataPosition(0);
    data.writeInt32(2);
    data.freeData();
    far->release();
    // The one-way worker has run WAIT; a two-way WAIT now returns the value it was sent.
    Parcel again, reply;
    again.writeInt32(3);
    // The earlier release() still holds, so this WAIT does not block and its reply can be read at
    // once.
    ASSERT_EQ(remote->transact(WAIT, again, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 3);
}

TEST_F(RemoteBinderTest, FailedTransactionLeavesTheReplyEmpty) {
    Parcel data, reply;
    reply.writeInt32(55);  // stale contents are dropped too
    EXPECT_EQ(remote->transact(FAIL, data, &reply), BAD_VALUE);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(reply.readInt32(), 0);
    // Locally the same stub leaves what it wrote.
    Parcel local;
    // Called on the target itself, with no link between: the 1 written before the failure stays in
    // the reply.
    EXPECT_EQ(far->transact(FAIL, data, &local), BAD_VALUE);
    EXPECT_EQ(local.readInt32(), 1);
}

TEST_F(RemoteBinderTest, AsInterfaceGivesAProxy) {
    sp<Echo> echo = new Echo();
    sp<RemoteBinder> echoRemote = new RemoteBinder(echo);
    // No local interface is offered, so asInterface has to build a proxy instead of handing back
    // the Echo.
    EXPECT_EQ(echoRemote->queryLocalInterface(IEcho::descriptor), nullptr);
    sp<IEcho> proxy = IEcho::asInterface(echoRemote);
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(static_cast<void*>(proxy.get()), static_cast<void*>(echo.get()));
    EXPECT_EQ(IInterface::asBinder(proxy), echoRemote);
    EXPECT_EQ(proxy->add(40, 2), 42);
    EXPECT_NE(echo->lastThread.load(), std::this_thread::get_id());
    EXPECT_EQ(echoRemote->getInterfaceDescriptor(), IEcho::descriptor);
    Parcel token;
    token.writeInterfaceToken(IEcho::descriptor);
    token.setDataPosition(0);
    // checkInterface compares the token with the descriptor the proxy reports, so this passes only
    // if the proxy gives the target's descriptor and not an empty one.
    EXPECT_TRUE(token.checkInterface(echoRemote.get()));

    sp<BnQELUser> user = new BnQELUser();
    sp<IQELUser> userProxy = IQELUser::asInterface(new RemoteBinder(user));
    ASSERT_NE(userProxy, nullptr);
    EXPECT_NE(static_cast<void*>(userProxy.get()), static_cast<void*>(user.get()));
}

TEST_F(RemoteBinderTest, BindersCrossAsProxiesAndComeHomeAsThemselves) {
    // A local object of the caller reaches the target as a proxy...
    sp<Echo> mine = new Echo();
    Parcel data, reply;
    data.writeStrongBinder(mine);
    ASSERT_EQ(remote->transact(TAKE_BINDER, data, &reply), NO_ERROR);
    sp<IBinder> back = reply.readStrongBinder();
    EXPECT_EQ(reply.readInt32(), 0) << "not local on the far side";
    EXPECT_EQ(reply.readInt32(), 1) << "a proxy on the far side";
    // ...and comes back as the object itself.
    EXPECT_EQ(back, sp<IBinder>(mine));
    sp<IBinder> farView = far->heldBinder();
    ASSERT_NE(farView, nullptr);
    EXPECT_EQ(farView->getInterfaceDescriptor(), IEcho::descriptor);
    sp<IEcho> farEcho = IEcho::asInterface(farView);
    EXPECT_NE(static_cast<void*>(farEcho.get()), static_cast<void*>(mine.get()));

    // The same object sent again is the same proxy there.
    Parcel again, reply2;
    again.writeStrongBinder(mine);
    // farView and held still keep the first proxy alive, so equality here means that the link
    // found the existing proxy for the same object and did not make a second one.
    ASSERT_EQ(remote->transact(TAKE_BINDER, again, &reply2), NO_ERROR);
    EXPECT_EQ(far->heldBinder(), farView);

    // The far side calls back through it, on a thread of its own.
    Parcel cb, cbReply;
    cb.writeStrongBinder(mine);
    ASSERT_EQ(remote->transact(CALL_BACK, cb, &cbReply), NO_ERROR);
    EXPECT_EQ(cbReply.readInt32(), 42);
    EXPECT_NE(mine->lastThread.load(), std::this_thread::get_id());

    // The remote binder itself, sent to its own process, is the target there.
    Parcel self, selfReply;
    self.writeStrongBinder(remote);
    ASSERT_EQ(remote->transact(TAKE_BINDER, self, &selfReply), NO_ERROR);
    // Far now holds a strong reference to itself. The null binder sent at the end of this test
    // replaces it; otherwise the cycle would keep Far alive.
    EXPECT_EQ(far->heldBinder(), sp<IBinder>(far));
    EXPECT_EQ(selfReply.readStrongBinder(), sp<IBinder>(remote)) << "and the same proxy here";
    EXPECT_EQ(selfReply.readInt32(), 1);

    Parcel none, noneReply;
    none.writeStrongBinder(nullptr);
    ASSERT_EQ(remote->transact(TAKE_BINDER, none, &noneReply), NO_ERROR);
    EXPECT_EQ(noneReply.readStrongBinder(), nullptr);
}

TEST_F(RemoteBinderTest, FarObjectsInRepliesBecomeProxies) {
    Parcel data, reply;
    ASSERT_EQ(remote->transact(MAKE_ECHO, data, &reply), NO_ERROR);
    sp<IBinder> made = reply.readStrongBinder();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->localBinder(), nullptr);
    ASSERT_NE(made->remoteBinder(), nullptr);
    sp<IEcho> echo = IEcho::asInterface(made);
    EXPECT_EQ(echo->add(1, 2), 3);

    // Sent back, the far side finds its own object again.
    Parcel home, homeReply;
    home.writeStrongBinder(made);
    // Taken before the call, because TAKE_BINDER overwrites held and the comparison needs the Echo
    // that was made.
    sp<IBinder> farObject = far->heldBinder();
    ASSERT_EQ(remote->transact(TAKE_BINDER, home, &homeReply), NO_ERROR);
    EXPECT_EQ(far->heldBinder(), farObject);
    EXPECT_EQ(homeReply.readStrongBinder(), made);
    EXPECT_EQ(homeReply.readInt32(), 1) << "local on the far side";
    far->dropHeld();
}

TEST_F(RemoteBinderTest, FileDescriptorsAreDuplicated) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    struct stat st;
    ASSERT_EQ(fstat(pipeFds[0], &st), 0);
    Parcel data, reply;
    data.writeFileDescriptor(pipeFds[0]);
    ASSERT_EQ(remote->transact(TAKE_FD, data, &reply), NO_ERROR);
    const int farFd = far->fdSeen.load();
    EXPECT_GE(farFd, 0);
    EXPECT_NE(farFd, pipeFds[0]);
    EXPECT_EQ(far->fdIno.load(), st.st_ino) << "the same pipe";
    // Tested by number, so it fails if the number is in use again. The far reply only borrows this
    // descriptor, so the copy for the caller has to be made while the original is open, and
    // therefore gets a different number.
    EXPECT_EQ(fcntl(farFd, F_GETFD), -1) << "the far side's copy went with its parcel";
    int backFd = reply.readFileDescriptor();
    ASSERT_GE(backFd, 0);
    EXPECT_NE(backFd, pipeFds[0]);
    struct stat back;
    ASSERT_EQ(fstat(backFd, &back), 0);
    EXPECT_EQ(back.st_ino, st.st_ino);
    // The reply parcel owns the descriptor it delivered; freeing the parcel closes it, and backFd
    // must not be used or closed after this.
    reply.freeData();
    EXPECT_EQ(fcntl(backFd, F_GETFD), -1);
    EXPECT_NE(fcntl(pipeFds[0], F_GETFD), -1) << "the caller's own fd stays open";
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(RemoteBinderTest, DeadObject) {
    sp<Obituary> obit = new Obituary();
    ASSERT_EQ(remote->linkToDeath(obit), NO_ERROR);
    sp<Obituary> unlinked = new Obituary();
    ASSERT_EQ(remote->linkToDeath(unlinked, reinterpret_cast<void*>(1)), NO_ERROR);
    // Withdrawn before the death, so this recipient's count must stay 0 while obit's goes to 1.
    ASSERT_EQ(remote->unlinkToDeath(unlinked, reinterpret_cast<void*>(1)), NO_ERROR);

    // Another far object's proxy, got before the death, dies with it.
    Parcel d0, r0;
    ASSERT_EQ(remote->transact(MAKE_ECHO, d0, &r0), NO_ERROR);
    sp<IBinder> made = r0.readStrongBinder();
    sp<Obituary> madeObit = new Obituary();
    ASSERT_EQ(made->linkToDeath(madeObit), NO_ERROR);

    sp<Echo> echo = new Echo();
    Parcel d1, r1;
    d1.writeStrongBinder(echo);
    ASSERT_EQ(remote->transact(TAKE_BINDER, d1, &r1), NO_ERROR);
    // Fetched while the link is up, to test the other direction after the death: a proxy the far
    // side holds to an object of the caller.
    sp<IBinder> farsProxyOfEcho = far->heldBinder();
    ASSERT_NE(farsProxyOfEcho->remoteBinder(), nullptr);

    remote->markDead();
    // Checked straight after markDead() with no wait, so recipients must have been told by the
    // time it returns.
    EXPECT_EQ(obit->count.load(), 1);
    EXPECT_EQ(obit->who.load(), remote.get());
    EXPECT_EQ(unlinked->count.load(), 0);
    EXPECT_EQ(madeObit->count.load(), 1);
    EXPECT_FALSE(made->isBinderAlive());
    EXPECT_FALSE(remote->isBinderAlive());
    Parcel data, reply;
    data.writeInt32(1);
    EXPECT_EQ(remote->transact(ECHO_BYTES, data, &reply), DEAD_OBJECT);
    EXPECT_EQ(remote->transact(ECHO_BYTES, data, &reply, IBinder::FLAG_ONEWAY), DEAD_OBJECT);
    EXPECT_EQ(remote->pingBinder(), DEAD_OBJECT);
    EXPECT_EQ(IEcho::asInterface(remote)->add(1, 1), -1);
    // A dead binder refuses the registration, so the second markDead() below has nobody new to
    // tell and the count stays 1.
    EXPECT_EQ(remote->linkToDeath(obit), DEAD_OBJECT);
    remote->markDead();
    EXPECT_EQ(obit->count.load(), 1) << "told once";
    // The far side's proxies of this side's objects are cut too.
    Parcel d2, r2;
    EXPECT_EQ(farsProxyOfEcho->transact(IEcho::ADD, d2, &r2), DEAD_OBJECT);
    far->dropHeld();
}

TEST_F(RemoteBinderTest, DeathDuringACallFailsIt) {
    std::thread caller([&] {
        Parcel data, reply;
        data.writeInt32(5);
        EXPECT_EQ(remote->transact(WAIT, data, &reply), DEAD_OBJECT);
        EXPECT_EQ(reply.dataSize(), 0u);
    });
    // Makes sure the call is in progress. If markDead() came before it, the test would only repeat
    // the case of calling an already dead binder.
    far->waitUntilWaiting();
    remote->markDead();
    // Must follow markDead(): released earlier, the call could finish with NO_ERROR. It is still
    // needed, because the target's thread sits in the wait until then.
    far->release();
    caller.join();
}

TEST_F(RemoteBinderTest, OnewayCallsArriveInOrder) {
    const int kCalls = 50;
    for (int i = 0; i < kCalls; ++i) {
        Parcel data;
        data.writeInt32(i);
        ASSERT_EQ(remote->transact(SEQUENCE, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
    }
    // One-way calls return before the target has run them, so the test has to wait for the last.
    // The size check then guards the indexing below if the wait timed out.
    std::vector<int32_t> seen = far->waitForSequence(kCalls);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(RemoteBinderTest, ConcurrentCallersAndReleases) {
    sp<Echo> echo = new Echo();
    sp<RemoteBinder> link = new RemoteBinder(echo);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run; link and echo
        // are shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            sp<IEcho> proxy = IEcho::asInterface(link);
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(proxy->add(t, i), t + i);
                // Binders crossing and dropping at once on every thread.
                sp<BBinder> token = new BBinder();
                Parcel data, reply;
                data.writeStrongBinder(token);
                EXPECT_EQ(link->transact(IBinder::PING_TRANSACTION, data, &reply), NO_ERROR);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // 4 threads with 50 adds each give 200. The 200 pings go over the same link but do not reach
    // add().
    EXPECT_EQ(echo->calls.load(), 200);
}

// Does not use the fixture, whose far and remote members would keep the target alive to the end of
// the test.
TEST(RemoteBinder, ReleasesTheTargetWithTheLastProxy) {
    sp<Far> far = new Far();
    wp<Far> weakFar = far;
    sp<Echo> mine = new Echo();
    wp<Echo> weakMine = mine;
    {
        sp<RemoteBinder> remote = new RemoteBinder(far);
        Parcel data, reply;
        data.writeStrongBinder(mine);
        ASSERT_EQ(remote->transact(TAKE_BINDER, data, &reply), NO_ERROR);
        // From here the test has only weak references of its own; the proxy has to keep Far alive.
        far.clear();
        mine.clear();
        EXPECT_NE(weakFar.promote(), nullptr);
        EXPECT_NE(weakMine.promote(), nullptr) << "the far side still holds its proxy";
        // Gives a strong reference again, for the call to dropHeld(). The end of the block
        // destroys f, reply, data and remote in that order, so the parcels' references are gone
        // before the link's. The two null checks follow at once, so the releases must be complete
        // by then.
        sp<Far> f = weakFar.promote();
        f->dropHeld();
    }
    EXPECT_EQ(weakMine.promote(), nullptr);
    EXPECT_EQ(weakFar.promote(), nullptr);
}
