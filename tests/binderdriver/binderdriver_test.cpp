// The driver's protocol between processes of raw ioctls: calls and replies, objects and their
// counts, descriptors, nested calls, one-way order, deaths and the buffer limits.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "ChildProcess.h"
#include "RawBinder.h"

namespace {

using qeltest::binderObject;
using qeltest::BinderReturn;
using qeltest::BrokerFixture;
using qeltest::RawBinder;
using qeltest::spawnChild;
using qeltest::waitChild;

// A one-byte pipe for "go on" between a test and its child.
struct Gate {
    int fds[2];
    // Made before the fork, so parent and child each hold both ends. The waiting side keeps a
    // write end open itself, so wait() ends on a byte or a failed read, not on the other process's
    // exit.
    Gate() { EXPECT_EQ(pipe(fds), 0); }
    ~Gate() {
        close(fds[0]);
        close(fds[1]);
    }
    // The pipe stores the byte, so an open() that comes before the matching wait() is not lost.
    void open() { EXPECT_EQ(write(fds[1], "g", 1), 1); }
    bool wait() {
        char c;
        return read(fds[0], &c, 1) == 1;
    }
};

// Serves one call on `manager`: checks it carries `expect`, answers `answer`.
BinderReturn serveOne(RawBinder& manager, const std::string& answer) {
    BinderReturn call;
    EXPECT_TRUE(manager.waitFor(BR_TRANSACTION, &call));
    // Only queued here. The free and the reply below go to the driver together in the one
    // writeRead(), in that order.
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, answer.data(), answer.size());
    EXPECT_EQ(manager.writeRead(), 0);
    // Takes the reply's acknowledgement out of the pending returns, so that it is not mistaken for
    // that of a later transaction.
    EXPECT_TRUE(manager.waitFor(BR_TRANSACTION_COMPLETE));
    return call;
}

// Gives each case a broker of its own and checks afterwards that it holds nothing left over. The
// RawBinders of a case are locals of its body, so they are closed before TearDown() counts
// connections.
class BinderDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mBroker.alive());
        // Taken before the case opens any client: the baseline that TearDown() compares with.
        mBaseFds = mBroker.otherFds();
    }
    void TearDown() override {
        // Whatever a case did, once its processes are gone the broker has no connection left,
        // holds no descriptor besides and runs one thread.
        EXPECT_EQ(BrokerFixture::settle([this] { return mBroker.connections(); }, 0), 0);
        // Compared after the wait for zero connections, since descriptors of a client still being
        // dropped would count here.
        EXPECT_EQ(mBroker.otherFds(), mBaseFds);
        EXPECT_EQ(mBroker.brokerThreads(), 1);
    }
    BrokerFixture mBroker;
    int mBaseFds = 0;
};

TEST_F(BinderDriverTest, CallReachesTheManagerWithTheSenderAndTheReplyComesBack) {
    RawBinder manager;
    ASSERT_TRUE(manager.ok());
    // Done before the fork, so handle 0 already leads somewhere when the child calls it.
    ASSERT_EQ(manager.becomeManager(), 0);
    RawBinder second;
    EXPECT_NE(second.becomeManager(), 0) << "a second context manager";
    // The child reports through its exit status, a different number for each failing step, which
    // waitChild() hands to the last check. A gtest failure recorded in the child would stay in its
    // copy of the process.
    pid_t child = spawnChild([] {
        RawBinder client;
        if (!client.ok()) return 1;
        std::string ping = "ping";
        client.transaction(BC_TRANSACTION, 0, 7, ping.data(), ping.size());
        if (client.writeRead() != 0) return 2;
        BinderReturn reply;
        if (!client.waitFor(BR_REPLY, &reply)) return 3;
        // waitFor(BR_REPLY) passes over other returns and keeps them, so the acknowledgement of
        // the call is still among the pending ones.
        if (!client.sawCommand(BR_TRANSACTION_COMPLETE)) return 4;
        return reply.data() == "pong" ? 0 : 5;
    });
    BinderReturn call = serveOne(manager, "pong");
    EXPECT_EQ(call.data(), "ping");
    EXPECT_EQ(call.tr.code, 7u);
    EXPECT_EQ(call.tr.sender_pid, child);
    EXPECT_EQ(call.tr.sender_euid, geteuid());
    EXPECT_EQ(waitChild(child), 0);
}

TEST_F(BinderDriverTest, LocalBinderBecomesAHandleAndComesBackAsItself) {
    RawBinder manager;
    ASSERT_EQ(manager.becomeManager(), 0);
    pid_t child = spawnChild([] {
        RawBinder owner;
        // 0x1234 and 0x99 are plain tokens to the driver, which hands them back to the owner and
        // does not follow them as pointers. The checks below look for the same two values.
        if (owner.sendToManager(1, binderObject(0x1234, 0x99)) != 0) return 1;
        // Told to hold the object before the call completes, and acknowledges.
        BinderReturn incRefs, acquire;
        if (!owner.waitFor(BR_INCREFS, &incRefs) || incRefs.pc.ptr != 0x1234) return 2;
        if (!owner.waitFor(BR_ACQUIRE, &acquire) || acquire.pc.cookie != 0x99) return 3;
        // Both acknowledgements are queued and leave with the next writeRead() that a waitFor()
        // below makes. They repeat the pointer and cookie just received.
        owner.command(BC_INCREFS_DONE, incRefs.pc);
        owner.command(BC_ACQUIRE_DONE, acquire.pc);
        if (!owner.waitFor(BR_REPLY)) return 4;
        // The manager calls the object, sending its handle back.
        BinderReturn call;
        if (!owner.waitFor(BR_TRANSACTION, &call)) return 5;
        if (call.tr.target.ptr != 0x1234 || call.tr.cookie != 0x99) return 6;
        // The manager sent a handle, but the receiver owns the object behind it, so the driver
        // turns it back into a local binder: 0x1234 became a handle in the manager and is 0x1234
        // again here.
        auto back = call.object<flat_binder_object>(0);
        if (back.hdr.type != BINDER_TYPE_BINDER || back.binder != 0x1234) return 7;
        owner.freeBuffer(call);
        owner.transaction(BC_REPLY, 0, 0, "ok", 2);
        if (owner.writeRead() != 0) return 8;
        // The manager lets go: the last reference gone, the owner is told to release.
        if (!owner.waitFor(BR_RELEASE) || !owner.waitFor(BR_DECREFS)) return 9;
        return 0;
    });
    BinderReturn call;
    ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call));
    auto object = call.object<flat_binder_object>(0);
    EXPECT_EQ(object.hdr.type, static_cast<uint32_t>(BINDER_TYPE_HANDLE));
    uint32_t handle = object.handle;
    // Handle 0 is the context manager itself, so an object of another process must get a different
    // number.
    EXPECT_NE(handle, 0u);
    // Must come before the free: the buffer holds the reference that came with the object, and
    // freeing it first could leave the handle with none before the call below uses it.
    manager.command(BC_ACQUIRE, handle);
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, nullptr, 0);
    ASSERT_EQ(manager.writeRead(), 0);

    flat_binder_object send{};
    send.hdr.type = BINDER_TYPE_HANDLE;
    send.handle = handle;
    binder_size_t offset = 0;
    // The handle is both the target of the call and the object it carries, so the owner can
    // compare the two translations.
    manager.transaction(BC_TRANSACTION, handle, 3, &send, sizeof(send), &offset, 1);
    ASSERT_EQ(manager.writeRead(), 0);
    BinderReturn reply;
    ASSERT_TRUE(manager.waitFor(BR_REPLY, &reply));
    EXPECT_EQ(reply.data(), "ok");
    manager.freeBuffer(reply);
    // Pairs with the BC_ACQUIRE above. With the buffers freed as well, this drops the last
    // reference, which is what the child waits for as BR_RELEASE and BR_DECREFS.
    manager.command(BC_RELEASE, handle);
    // Writes without reading: nothing more is expected here, and a read on this blocking device
    // would wait.
    ASSERT_EQ(manager.writeRead(false), 0);
    EXPECT_EQ(waitChild(child), 0);
}

TEST_F(BinderDriverTest, DescriptorArrivesAsANewOneWhereItIsAccepted) {
    RawBinder manager;
    ASSERT_EQ(manager.becomeManager(), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = spawnChild([] {
        RawBinder client;
        // The manager's node takes no descriptors.
        binder_fd_object refused{};
        refused.hdr.type = BINDER_TYPE_FD;
        // Standard error, a descriptor the child has, so the refusal is about the target and not
        // about a bad number.
        refused.fd = 2;
        binder_size_t offset = 0;
        client.transaction(BC_TRANSACTION, 0, 1, &refused, sizeof(refused), &offset, 1);
        // The ioctl itself succeeds and the refusal arrives as a return command. The TF_ACCEPT_FDS
        // that transaction() sets by default speaks for the reply, not for what the target takes.
        if (client.writeRead() != 0 || !client.waitFor(BR_FAILED_REPLY)) return 1;
        // A reply to a call that accepts them may carry one.
        client.transaction(BC_TRANSACTION, 0, 2, "fd?", 3);
        if (client.writeRead() != 0) return 2;
        BinderReturn reply;
        if (!client.waitFor(BR_REPLY, &reply)) return 3;
        auto object = reply.object<binder_fd_object>(0);
        int fd = static_cast<int>(object.fd);
        // The received number must be open in this process and carry the close-on-exec flag.
        if (object.hdr.type != BINDER_TYPE_FD || fcntl(fd, F_GETFD) != FD_CLOEXEC) return 4;
        if (write(fd, "x", 1) != 1) return 5;
        return 0;
    });
    BinderReturn call;
    ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call));
    // The child sent code 1 first, so seeing code 2 as the first arrival shows that the refused
    // call was not delivered.
    EXPECT_EQ(call.tr.code, 2u) << "the refused call went through";
    manager.freeBuffer(call);
    binder_fd_object object{};
    object.hdr.type = BINDER_TYPE_FD;
    object.fd = pipeFds[1];
    binder_size_t offset = 0;
    manager.transaction(BC_REPLY, 0, 0, &object, sizeof(object), &offset, 1);
    ASSERT_EQ(manager.writeRead(), 0);
    // Closed only after writeRead() has handed the descriptor over. The receiver's descriptor is a
    // separate one and stays usable.
    close(pipeFds[1]);
    char c = 0;
    EXPECT_EQ(read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(pipeFds[0]);
    EXPECT_EQ(waitChild(child), 0);
}

TEST_F(BinderDriverTest, CallMadeWhileServingOneGoesToTheWaitingThread) {
    RawBinder manager;
    ASSERT_EQ(manager.becomeManager(), 0);
    pid_t child = spawnChild([] {
        // One thread only: the nested call can reach it only on the thread that waits.
        RawBinder owner;
        if (owner.sendToManager(1, binderObject(0x10, 0x20)) != 0) return 1;
        BinderReturn nested;
        if (!owner.waitFor(BR_TRANSACTION, &nested) || nested.tr.code != 9) return 2;
        // The outer reply must not have come yet: the manager sends it only after it has the inner
        // one.
        if (owner.sawCommand(BR_REPLY)) return 3;
        owner.freeBuffer(nested);
        owner.transaction(BC_REPLY, 0, 0, "inner", 5);
        if (owner.writeRead() != 0) return 4;
        BinderReturn reply;
        if (!owner.waitFor(BR_REPLY, &reply) || reply.data() != "outer") return 5;
        return 0;
    });
    BinderReturn call;
    ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call));
    // This handle is not acquired, so the buffer of the call is what keeps it valid. That is why
    // the call is freed only after the nested call has been answered.
    uint32_t handle = call.object<flat_binder_object>(0).handle;
    manager.transaction(BC_TRANSACTION, handle, 9, nullptr, 0);
    ASSERT_EQ(manager.writeRead(), 0);
    BinderReturn inner;
    ASSERT_TRUE(manager.waitFor(BR_REPLY, &inner));
    EXPECT_EQ(inner.data(), "inner");
    manager.freeBuffer(inner);
    manager.freeBuffer(call);
    // The nested call is finished by now, so this reply answers the outer call, the one this
    // thread is still serving.
    manager.transaction(BC_REPLY, 0, 0, "outer", 5);
    ASSERT_EQ(manager.writeRead(), 0);
    EXPECT_EQ(waitChild(child), 0);
}

TEST_F(BinderDriverTest, OneWayCallsRunOneAtATimeInOrder) {
    // Not blocking, so that a read with nothing to deliver returns -EAGAIN instead of waiting. The
    // checks below rely on that.
    RawBinder manager("/dev/binder", RawBinder::kMapSize, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_EQ(manager.becomeManager(), 0);
    pid_t child = spawnChild([] {
        RawBinder client;
        const uint32_t codes[] = {1, 2, 3};  // each call's data, live until writeRead()
        for (const uint32_t& code : codes) {
            client.transaction(BC_TRANSACTION, 0, code, &code, sizeof(code), nullptr, 0,
                               TF_ONE_WAY);
        }
        if (client.writeRead() != 0) return 1;
        return 0;
    });
    // The child has ended, so its three calls are already with the driver. An -EAGAIN below
    // therefore means that a call is held back, not that it is still to be sent.
    EXPECT_EQ(waitChild(child), 0);
    for (uint32_t code = 1; code <= 3; code++) {
        BinderReturn call;
        ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call)) << code;
        EXPECT_EQ(call.tr.code, code);
        EXPECT_TRUE(call.tr.flags & TF_ONE_WAY);
        EXPECT_EQ(manager.writeRead(), -EAGAIN) << "the next one-way call came before the free";
        // Queued, then sent by the next writeRead(), which can bring the following call in the
        // same ioctl. For code 1, the read above gives -EAGAIN, this free goes out in the next
        // round and code 2 arrives.
        manager.freeBuffer(call);
    }
    // Sends the last free as well, and finds nothing queued after the third call.
    EXPECT_EQ(manager.writeRead(), -EAGAIN);
}

TEST_F(BinderDriverTest, DeathOfTheOwnerIsToldAndLaterCallsGetDeadReply) {
    RawBinder manager;
    ASSERT_EQ(manager.becomeManager(), 0);
    Gate gate;
    pid_t child = spawnChild([&] {
        RawBinder owner;
        if (owner.sendToManager(1, binderObject(0x10, 0x20)) != 0 || !owner.waitFor(BR_REPLY))
            return 1;
        pause();
        return 0;
    });
    BinderReturn call;
    ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call));
    uint32_t handle = call.object<flat_binder_object>(0).handle;
    manager.command(BC_ACQUIRE, handle);
    // The cookie 0x77 is the manager's own mark for this request. It returns in BR_DEAD_BINDER and
    // again when the request has been cleared.
    binder_handle_cookie death{handle, 0x77};
    manager.command(BC_REQUEST_DEATH_NOTIFICATION, death);
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, nullptr, 0);
    ASSERT_EQ(manager.writeRead(), 0);
    ASSERT_TRUE(manager.waitFor(BR_TRANSACTION_COMPLETE));
    kill(child, SIGKILL);
    // waitChild() gives 128 plus the signal, 137 for SIGKILL, and returns once the process has
    // ended.
    EXPECT_EQ(waitChild(child), 128 + SIGKILL);
    BinderReturn dead;
    ASSERT_TRUE(manager.waitFor(BR_DEAD_BINDER, &dead));
    EXPECT_EQ(dead.cookie, 0x77u);
    manager.command(BC_CLEAR_DEATH_NOTIFICATION, death);
    manager.command(BC_DEAD_BINDER_DONE, static_cast<binder_uintptr_t>(0x77));
    // The manager still holds the handle strongly, so the handle exists although its owner is
    // gone. That gives BR_DEAD_REPLY, where an unknown handle would give BR_FAILED_REPLY.
    manager.transaction(BC_TRANSACTION, handle, 1, nullptr, 0);
    ASSERT_EQ(manager.writeRead(), 0);
    EXPECT_TRUE(manager.waitFor(BR_DEAD_REPLY));
    BinderReturn cleared;
    EXPECT_TRUE(manager.waitFor(BR_CLEAR_DEATH_NOTIFICATION_DONE, &cleared));
    EXPECT_EQ(cleared.cookie, 0x77u);
    manager.command(BC_RELEASE, handle);
    EXPECT_EQ(manager.writeRead(false), 0);
}

TEST_F(BinderDriverTest, ServerKilledInTheMiddleOfACallGivesDeadReply) {
    Gate ready;
    pid_t child = spawnChild([&] {
        RawBinder manager;
        if (manager.becomeManager() != 0) return 1;
        // Opened only once the child is the manager, so the parent's call cannot arrive before
        // there is a target.
        ready.open();
        if (!manager.waitFor(BR_TRANSACTION)) return 2;
        // Dies holding the call, neither freed nor answered, so the driver has to end it for the
        // caller.
        raise(SIGKILL);
        return 3;
    });
    ASSERT_TRUE(ready.wait());
    RawBinder client;
    client.transaction(BC_TRANSACTION, 0, 1, "x", 1);
    ASSERT_EQ(client.writeRead(), 0);
    EXPECT_TRUE(client.waitFor(BR_DEAD_REPLY));
    EXPECT_EQ(waitChild(child), 128 + SIGKILL);
    // No manager now: handle 0 is dead.
    client.transaction(BC_TRANSACTION, 0, 1, "x", 1);
    ASSERT_EQ(client.writeRead(), 0);
    EXPECT_TRUE(client.waitFor(BR_DEAD_REPLY));
}

TEST_F(BinderDriverTest, LooperWithNobodyIdleIsAskedToSpawnOneUpToTheLimit) {
    RawBinder manager;
    ASSERT_EQ(manager.becomeManager(), 0);
    ASSERT_EQ(manager.setMaxThreads(1), 0);
    manager.command(BC_ENTER_LOOPER);
    ASSERT_EQ(manager.writeRead(false), 0);
    pid_t child = spawnChild([] {
        RawBinder client;
        for (uint32_t code = 1; code <= 2; code++) {
            client.transaction(BC_TRANSACTION, 0, code, nullptr, 0, nullptr, 0, TF_ONE_WAY);
        }
        return client.writeRead(false) == 0 ? 0 : 1;
    });
    // Both calls are queued before the manager first reads, so one still waits while its only
    // thread takes the other.
    EXPECT_EQ(waitChild(child), 0);
    BinderReturn call;
    ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call));
    EXPECT_TRUE(manager.sawCommand(BR_SPAWN_LOOPER)) << "no thread was asked for";
    // Drops the first request, so that the check after the second call sees only what came since.
    manager.seen().clear();
    manager.freeBuffer(call);
    ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call));
    // The limit is one, and no thread was started or registered for the first request. That
    // request alone must use up the limit.
    EXPECT_FALSE(manager.sawCommand(BR_SPAWN_LOOPER)) << "a second thread asked for";
    manager.freeBuffer(call);
    EXPECT_EQ(manager.writeRead(false), 0);
}

TEST_F(BinderDriverTest, PollSaysWhenThereIsSomethingToRead) {
    RawBinder manager("/dev/binder", RawBinder::kMapSize, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_EQ(manager.becomeManager(), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pollfd polled[2] = {{manager.fd(), POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
    // A timeout of 0 only looks: neither the device nor the pipe has anything yet.
    EXPECT_EQ(poll(polled, 2, 0), 0);
    auto oneWayLater = [](int delayMs) {
        return spawnChild([delayMs] {
            usleep(delayMs * 1000);
            RawBinder client;
            client.transaction(BC_TRANSACTION, 0, 1, "x", 1, nullptr, 0, TF_ONE_WAY);
            return client.writeRead(false) == 0 ? 0 : 1;
        });
    };
    // With no delay the call may be there before poll() starts. With 50 ms it normally arrives
    // while poll() is waiting, so both ways of waking are tried.
    for (int delayMs : {0, 50}) {
        pid_t child = oneWayLater(delayMs);
        EXPECT_EQ(poll(polled, 2, 5000), 1) << delayMs;
        EXPECT_EQ(polled[0].revents, POLLIN) << delayMs;
        EXPECT_EQ(polled[1].revents, 0) << delayMs;
        EXPECT_EQ(waitChild(child), 0);
        BinderReturn call;
        ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call)) << delayMs;
        manager.freeBuffer(call);
        EXPECT_EQ(manager.writeRead(false), 0);
        // With the call taken and its buffer freed, the device must stop being readable, or a poll
        // loop would spin.
        EXPECT_EQ(poll(polled, 2, 20), 0) << delayMs;
    }
    // The other descriptors are polled as they were.
    ASSERT_EQ(write(pipeFds[1], "p", 1), 1);
    // Only the pipe is ready now, so the count is 1 and the device's revents must be zero.
    EXPECT_EQ(poll(polled, 2, 1000), 1);
    EXPECT_EQ(polled[0].revents, 0);
    EXPECT_EQ(polled[1].revents, POLLIN);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(BinderDriverTest, BufferLimitsRefuseWhatDoesNotFit) {
    // Not blocking, so that waitFor() returns false for a call that was refused instead of hanging
    // the test.
    RawBinder manager("/dev/binder", RawBinder::kMapSize, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_EQ(manager.becomeManager(), 0);
    RawBinder client;
    struct Case {
        const char* name;
        size_t size;
        uint32_t flags;
        bool fits;
    };
    // kMapSize is 1,048,576 - 8,192 = 1,040,384 bytes. 900 KiB is 921,600 and fits. One-way calls
    // get half, 520,192: 400 KiB is 409,600 and fits, while half plus 8 does not.
    const Case cases[] = {
            {"two-way of 900 KiB", 900 << 10, 0, true},
            {"two-way larger than the buffer", RawBinder::kMapSize + 8, 0, false},
            {"one-way of 400 KiB", 400 << 10, TF_ONE_WAY, true},
            {"one-way beyond half the buffer", RawBinder::kMapSize / 2 + 8, TF_ONE_WAY, false},
    };
    // As long as the largest case, since every case sends a prefix of it.
    std::vector<char> data(RawBinder::kMapSize + 8, 'd');
    for (const Case& c : cases) {
        client.transaction(BC_TRANSACTION, 0, 1, data.data(), c.size, nullptr, 0,
                           c.flags | TF_ACCEPT_FDS);
        // Writes only: this one thread plays both sides, and a read here would wait for a reply
        // that it has yet to send itself.
        ASSERT_EQ(client.writeRead(false), 0) << c.name;
        BinderReturn call;
        bool arrived = manager.waitFor(BR_TRANSACTION, &call);
        EXPECT_EQ(arrived, c.fits) << c.name;
        if (arrived) {
            EXPECT_EQ(call.tr.data_size, c.size) << c.name;
            EXPECT_EQ(call.data(), std::string(c.size, 'd')) << c.name;
            manager.freeBuffer(call);
            // A one-way call has no caller waiting, so only a two-way call is answered.
            if ((c.flags & TF_ONE_WAY) == 0) manager.transaction(BC_REPLY, 0, 0, nullptr, 0);
            // Sends the free now, so that the next case starts with the buffer empty: 900 KiB
            // still held would leave no room for 400.
            manager.writeRead(false);
        }
        EXPECT_TRUE(client.waitFor(c.fits ? BR_TRANSACTION_COMPLETE : BR_FAILED_REPLY)) << c.name;
        if (c.fits && (c.flags & TF_ONE_WAY) == 0) {
            BinderReturn reply;
            EXPECT_TRUE(client.waitFor(BR_REPLY, &reply)) << c.name;
            client.freeBuffer(reply);
        }
        // Leftover returns are dropped on both sides, so that a case cannot pass on an
        // acknowledgement of an earlier one.
        client.seen().clear();
        manager.seen().clear();
    }
}

}  // namespace

namespace {

// Whether something accepts connections at `path`. It connects and closes at once without sending
// a request.
bool brokerAnswers(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminating zero. The address starts zeroed and the last byte is left
    // alone, so the path stays terminated even when cut.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

TEST(BinderDriverOnDemand, BrokerStartsWithTheFirstOpenAndEndsWithTheLastClose) {
    char dir[] = "/tmp/qelbinderXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string socketPath = std::string(dir) + "/broker";
    // Both variables are set before the first RawBinder opens the device, as the broker is to
    // start with that open.
    setenv("QEL_BINDERDRIVER_SOCKET", socketPath.c_str(), 1);
    setenv("QEL_BINDERDRIVER_BROKER", QEL_BINDERD_ON_DEMAND, 1);
    {
        RawBinder first;
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(first.becomeManager(), 0);
        RawBinder second;
        std::string ping = "ping";
        // One-way, so that a single thread can send it and then receive it without owing a reply.
        second.transaction(BC_TRANSACTION, 0, 1, ping.data(), ping.size(), nullptr, 0, TF_ONE_WAY);
        EXPECT_EQ(second.writeRead(false), 0);
        BinderReturn call;
        EXPECT_TRUE(first.waitFor(BR_TRANSACTION, &call));
        EXPECT_EQ(call.data(), "ping");
    }
    // Both clients were closed at the end of the block above, so the socket has to stop answering.
    EXPECT_EQ(BrokerFixture::settle([&] { return brokerAnswers(socketPath) ? 1 : 0; }, 0), 0)
            << "the broker outlived its last process";
    unsetenv("QEL_BINDERDRIVER_BROKER");
    // rmdir() removes only an empty directory, so the lock file has to go first.
    unlink((socketPath + ".lock").c_str());
    rmdir(dir);
}

TEST(BinderDriverOnDemand, TheStartedBrokerKeepsNoDescriptorOfTheFirstClient) {
    char dir[] = "/tmp/qelbinderXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string socketPath = std::string(dir) + "/broker";
    setenv("QEL_BINDERDRIVER_SOCKET", socketPath.c_str(), 1);
    setenv("QEL_BINDERDRIVER_BROKER", QEL_BINDERD_ON_DEMAND, 1);
    // The first client's standard error is a pipe nobody reads.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t first = qeltest::spawnChild([&] {
        // Done before the device is opened, so that a broker started by that open could inherit
        // the pipe as its standard error.
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        RawBinder binder;
        if (!binder.ok()) return 1;
        pause();
        return 0;
    });
    // The parent's write end must go too, or the pipe could not reach its end while this test
    // runs.
    close(pipeFds[1]);
    // Waits until the broker answers, which shows that the first client has got as far as opening
    // the device.
    ASSERT_EQ(BrokerFixture::settle([&] { return brokerAnswers(socketPath) ? 1 : 0; }, 1), 1);
    {
        RawBinder keeper;  // keeps the broker once the first client has gone
        ASSERT_TRUE(keeper.ok());
        kill(first, SIGKILL);
        EXPECT_EQ(qeltest::waitChild(first), 128 + SIGKILL);
        pollfd end{pipeFds[0], POLLIN, 0};
        char byte;
        // read() returns 0 once no process holds the write end. The first client is dead by then,
        // so a broker still holding it would make poll() run out its ten seconds.
        EXPECT_TRUE(poll(&end, 1, 10000) == 1 && read(pipeFds[0], &byte, 1) == 0)
                << "the broker holds the first client's standard error";
        close(pipeFds[0]);
    }
    EXPECT_EQ(BrokerFixture::settle([&] { return brokerAnswers(socketPath) ? 1 : 0; }, 0), 0);
    unsetenv("QEL_BINDERDRIVER_BROKER");
    unlink((socketPath + ".lock").c_str());
    rmdir(dir);
}

}  // namespace
