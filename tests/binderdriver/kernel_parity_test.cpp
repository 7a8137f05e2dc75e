// Where the driver answers as the kernel's does and a naive one would not, in raw ioctls: the
// request's width, what makes the device readable (poll, select, epoll), where a death notice of
// a dead node goes, which thread may take its process's work, strong objects of weak handles and
// the scheduling a synchronous call lends its server.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "BrokerFixture.h"
#include "ChildProcess.h"
#include "RawBinder.h"
#include "TestEmulator.h"

namespace {

using qeltest::binderObject;
using qeltest::BinderReturn;
using qeltest::BrokerFixture;
using qeltest::RawBinder;
using qeltest::spawnChild;
using qeltest::waitChild;

constexpr int kNonBlocking = O_RDWR | O_CLOEXEC | O_NONBLOCK;

// Reads a non-blocking binder until `cmd` (or `other`) comes, for up to five seconds.
bool waitNonBlocking(RawBinder& binder, uint32_t cmd, BinderReturn* out = nullptr,
                     uint32_t other = 0) {
    for (int i = 0; i < 500; i++) {
        auto& seen = binder.seen();
        for (size_t j = 0; j < seen.size(); j++) {
            if (seen[j].cmd != cmd && (other == 0 || seen[j].cmd != other)) continue;
            if (out != nullptr) *out = seen[j];
            seen.erase(seen.begin() + j);
            return true;
        }
        int result = binder.writeRead();
        if (result == -EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (result != 0) {
            return false;
        }
    }
    return false;
}

// Whether the calling thread finds `fd` readable within `ms` milliseconds, asked with poll.
int pollable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

// Whether `fd` is readable within `ms` milliseconds, asked with poll, select and epoll: -1 when
// they do not agree.
int readable(int fd, int ms) {
    int byPoll = pollable(fd, ms);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval timeout{0, 0};
    int bySelect = select(fd + 1, &set, nullptr, nullptr, &timeout) == 1;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    int byEpoll = epoll_wait(epoll, &event, 1, 0) == 1;
    close(epoll);
    return byPoll == bySelect && bySelect == byEpoll ? byPoll : -1;
}

class KernelParityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mBroker.alive());
        ASSERT_TRUE(mManager.ok());
        ASSERT_EQ(mManager.becomeManager(), 0);
    }
    void TearDown() override { EXPECT_TRUE(mBroker.alive()); }
    // `client` hands the manager a binder of its own (ptr 0x100) and gets its reply; the
    // manager's handle for it, which it holds strongly (`strong`) or weakly.
    uint32_t handOver(RawBinder& client, bool strong, bool blocking = true) {
        flat_binder_object object = binderObject(0x100, 0x200);
        if (!strong) object.hdr.type = BINDER_TYPE_WEAK_BINDER;
        binder_size_t offset = 0;
        client.transaction(BC_TRANSACTION, 0, 1, &object, sizeof(object), &offset, 1);
        int sent = client.writeRead(!blocking);
        // Non-blocking, the node's own BR_INCREFS may come back at once.
        EXPECT_TRUE(sent == 0 || (!blocking && sent == -EAGAIN)) << sent;
        BinderReturn call;
        EXPECT_TRUE(mManager.waitFor(BR_TRANSACTION, &call));
        uint32_t handle = call.object<flat_binder_object>(0).handle;
        mManager.command(strong ? BC_ACQUIRE : BC_INCREFS, handle);
        mManager.freeBuffer(call);
        mManager.transaction(BC_REPLY, 0, 0, nullptr, 0);
        EXPECT_EQ(mManager.writeRead(), 0);
        BinderReturn reply;
        EXPECT_TRUE(blocking ? client.waitFor(BR_REPLY, &reply)
                             : waitNonBlocking(client, BR_REPLY, &reply));
        client.freeBuffer(reply);
        return handle;
    }

    BrokerFixture mBroker;
    RawBinder mManager;
};

TEST_F(KernelParityTest, RequestPassedThroughAnIntIsTakenAs32Bits) {
    // Both have bit 31 set: an int sign-extends them on their way to ioctl's unsigned long.
    int version = static_cast<int>(BINDER_VERSION);
    int writeRead = static_cast<int>(BINDER_WRITE_READ);
    binder_version v{};
    EXPECT_EQ(ioctl(mManager.fd(), version, &v), 0) << strerror(errno);
    EXPECT_EQ(v.protocol_version, BINDER_CURRENT_PROTOCOL_VERSION);
    binder_write_read bwr{};
    EXPECT_EQ(ioctl(mManager.fd(), writeRead, &bwr), 0) << strerror(errno);
    // The upper half is no part of the request.
    EXPECT_EQ(ioctl(mManager.fd(), (1ul << 40) | BINDER_VERSION, &v), 0) << strerror(errno);
}

TEST_F(KernelParityTest, DeviceIsReadableForTheReplyNotForTheDeferredCompletion) {
    RawBinder client("/dev/binder", RawBinder::kMapSize, kNonBlocking);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(readable(mManager.fd(), 0), 0) << "nothing queued";
    client.transaction(BC_TRANSACTION, 0, 7, "ping", 4);
    // The call's completion waits for its reply: nothing to read yet, and nothing readable.
    EXPECT_EQ(client.writeRead(), -EAGAIN);
    EXPECT_EQ(readable(client.fd(), 100), 0);
    EXPECT_EQ(readable(mManager.fd(), 5000), 1) << "the call, for the manager";
    BinderReturn call;
    ASSERT_TRUE(mManager.waitFor(BR_TRANSACTION, &call));
    EXPECT_EQ(readable(mManager.fd(), 0), 0) << "its only work was taken";
    mManager.freeBuffer(call);
    mManager.transaction(BC_REPLY, 0, 0, "pong", 4);
    ASSERT_EQ(mManager.writeRead(), 0);
    EXPECT_EQ(readable(client.fd(), 5000), 1) << "the reply";
    ASSERT_EQ(client.writeRead(), 0);
    ASSERT_EQ(client.seen().size(), 2u);
    EXPECT_EQ(client.seen()[0].cmd, static_cast<uint32_t>(BR_TRANSACTION_COMPLETE));
    EXPECT_EQ(client.seen()[1].cmd, static_cast<uint32_t>(BR_REPLY));
    EXPECT_EQ(client.seen()[1].data(), "pong");
    EXPECT_EQ(readable(client.fd(), 0), 0);
}

TEST_F(KernelParityTest, AnotherThreadsOwnWorkDoesNotMakeTheDeviceReadable) {
    RawBinder client;
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(readable(client.fd(), 0), 0) << "this thread now waits on it, with nothing to read";
    // A looper thread of the same process gets an answer of its own that it does not read yet.
    std::thread other([&] {
        struct __attribute__((packed)) {
            uint32_t enter = BC_ENTER_LOOPER;
            uint32_t incRefs = BC_INCREFS;
            uint32_t handle = 0;
            uint32_t request = BC_REQUEST_DEATH_NOTIFICATION;
            binder_handle_cookie requested{0, 0x66};
            uint32_t clear = BC_CLEAR_DEATH_NOTIFICATION;
            binder_handle_cookie cleared{0, 0x66};
        } commands;
        binder_write_read bwr{};
        bwr.write_size = sizeof(commands);
        bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(&commands);
        EXPECT_EQ(ioctl(client.fd(), BINDER_WRITE_READ, &bwr), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // looked at meanwhile
        uint32_t in[16] = {};
        binder_write_read read{};
        read.read_size = sizeof(in);
        read.read_buffer = reinterpret_cast<binder_uintptr_t>(in);
        EXPECT_EQ(ioctl(client.fd(), BINDER_WRITE_READ, &read), 0);
        EXPECT_EQ(in[1], static_cast<uint32_t>(BR_CLEAR_DEATH_NOTIFICATION_DONE));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(readable(client.fd(), 0), 0) << "another thread's answer, which it did not read";
    other.join();
    EXPECT_EQ(readable(client.fd(), 0), 0);
}

TEST_F(KernelParityTest, DeathNoticeOfADeadNodeGoesToAnyLooperOfTheProcess) {
    pid_t owner = spawnChild([] {
        RawBinder client;
        flat_binder_object object = binderObject(0x100, 0x200);
        binder_size_t offset = 0;
        client.transaction(BC_TRANSACTION, 0, 1, &object, sizeof(object), &offset, 1);
        return client.ok() && client.writeRead() == 0 && client.waitFor(BR_REPLY) ? 0 : 1;
    });
    BinderReturn call;
    ASSERT_TRUE(mManager.waitFor(BR_TRANSACTION, &call));
    uint32_t handle = call.object<flat_binder_object>(0).handle;
    mManager.command(BC_INCREFS, handle);
    mManager.freeBuffer(call);
    mManager.transaction(BC_REPLY, 0, 0, nullptr, 0);
    ASSERT_EQ(mManager.writeRead(), 0);
    ASSERT_EQ(waitChild(owner), 0);
    // Another looper thread of this process asks once the node is dead, and reads nothing: the
    // notice is the process's, and this thread (a looper too, idle) takes it.
    std::thread requester([&] {
        struct __attribute__((packed)) {
            uint32_t enter = BC_ENTER_LOOPER;
            uint32_t request = BC_REQUEST_DEATH_NOTIFICATION;
            binder_handle_cookie hc;
        } commands;
        commands.hc = {handle, 0x77};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the owner is gone
        binder_write_read bwr{};
        bwr.write_size = sizeof(commands);
        bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(&commands);
        EXPECT_EQ(ioctl(mManager.fd(), BINDER_WRITE_READ, &bwr), 0);
    });
    requester.join();
    ASSERT_EQ(pollable(mManager.fd(), 5000), 1) << "no notice for this thread";
    BinderReturn notice;
    ASSERT_TRUE(mManager.waitFor(BR_DEAD_BINDER, &notice));
    EXPECT_EQ(notice.cookie, 0x77u);
}

TEST_F(KernelParityTest, StrongObjectOfAWeaklyHeldHandleIsRefused) {
    pid_t owner = spawnChild([] {
        RawBinder client;
        if (!client.ok()) return 1;
        flat_binder_object object = binderObject(0x100, 0x200);
        object.hdr.type = BINDER_TYPE_WEAK_BINDER;
        binder_size_t offset = 0;
        client.transaction(BC_TRANSACTION, 0, 1, &object, sizeof(object), &offset, 1);
        if (client.writeRead() != 0 || !client.waitFor(BR_REPLY)) return 2;
        // Then a call whose reply carries that handle as a strong object: it fails for both.
        client.transaction(BC_TRANSACTION, 0, 2, nullptr, 0);
        BinderReturn r;
        if (client.writeRead() != 0 || !client.waitFor(BR_REPLY, BR_FAILED_REPLY, &r)) return 3;
        return r.cmd == BR_FAILED_REPLY ? 0 : 4;
    });
    BinderReturn call;
    ASSERT_TRUE(mManager.waitFor(BR_TRANSACTION, &call));
    ASSERT_EQ(call.object<flat_binder_object>(0).hdr.type,
              static_cast<uint32_t>(BINDER_TYPE_WEAK_HANDLE));
    uint32_t handle = call.object<flat_binder_object>(0).handle;
    mManager.command(BC_INCREFS, handle);
    mManager.freeBuffer(call);
    mManager.transaction(BC_REPLY, 0, 0, nullptr, 0);
    ASSERT_EQ(mManager.writeRead(), 0);
    ASSERT_TRUE(mManager.waitFor(BR_TRANSACTION, &call));
    EXPECT_EQ(call.tr.code, 2u);
    mManager.freeBuffer(call);
    flat_binder_object object{};
    object.hdr.type = BINDER_TYPE_HANDLE;
    object.handle = handle;
    binder_size_t offset = 0;
    mManager.seen().clear();  // the first reply's completion
    mManager.transaction(BC_REPLY, 0, 0, &object, sizeof(object), &offset, 1);
    ASSERT_EQ(mManager.writeRead(), 0);
    BinderReturn answer;
    ASSERT_TRUE(mManager.waitFor(BR_TRANSACTION_COMPLETE, BR_FAILED_REPLY, &answer));
    EXPECT_EQ(answer.cmd, static_cast<uint32_t>(BR_FAILED_REPLY));
    EXPECT_EQ(waitChild(owner), 0);
}

TEST_F(KernelParityTest, ProcessWorkGoesToLoopersOnlyAsDecidedAtTheStartOfARead) {
    RawBinder server("/dev/binder", RawBinder::kMapSize, kNonBlocking, false);
    ASSERT_TRUE(server.ok());
    uint32_t handle = handOver(server, true, false);
    // A one-way call for the server's process, while its one thread is no looper.
    mManager.transaction(BC_TRANSACTION, handle, 5, "work", 4, nullptr, 0, TF_ONE_WAY);
    ASSERT_EQ(mManager.writeRead(), 0);
    ASSERT_TRUE(mManager.waitFor(BR_TRANSACTION_COMPLETE));
    for (int i = 0; i < 10; i++) {
        int result = server.writeRead();
        EXPECT_TRUE(result == 0 || result == -EAGAIN) << result;
        EXPECT_FALSE(server.sawCommand(BR_TRANSACTION)) << "taken by a thread that is no looper";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Now a looper, but this read starts with work of its own (the notification's clearing):
    // it takes that alone, and the next read the call.
    server.command(BC_ENTER_LOOPER);
    server.command(BC_INCREFS, 0u);
    server.command(BC_REQUEST_DEATH_NOTIFICATION, binder_handle_cookie{0, 0x55});
    server.command(BC_CLEAR_DEATH_NOTIFICATION, binder_handle_cookie{0, 0x55});
    server.seen().clear();
    ASSERT_EQ(server.writeRead(), 0);
    EXPECT_TRUE(server.sawCommand(BR_CLEAR_DEATH_NOTIFICATION_DONE));
    EXPECT_FALSE(server.sawCommand(BR_TRANSACTION)) << "process work after the thread's own";
    BinderReturn work;
    ASSERT_TRUE(waitNonBlocking(server, BR_TRANSACTION, &work));
    EXPECT_EQ(work.data(), "work");
}

// The scheduling a caller runs at, as the serving thread sees its own during the call.
struct Sched {
    int policy;
    int priority;  // real-time priority, or nice
};

Sched ownSched() {
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    bool realTime = policy == SCHED_FIFO || policy == SCHED_RR;
    return {policy, realTime ? param.sched_priority : getpriority(PRIO_PROCESS, gettid())};
}

TEST_F(KernelParityTest, ServingThreadTakesTheCallersSchedulingForTheCall) {
    const Sched before = ownSched();
    ASSERT_EQ(before.policy, SCHED_OTHER);
    const Sched cases[] = {{SCHED_FIFO, 10}, {SCHED_RR, 3}, {SCHED_OTHER, 5}, {SCHED_OTHER, -3}};
    for (const Sched& lent : cases) {
        pid_t caller = spawnChild([&] {
            bool realTime = lent.policy != SCHED_OTHER;
            sched_param param{};
            param.sched_priority = realTime ? lent.priority : 0;
            if (pthread_setschedparam(pthread_self(), lent.policy, &param) != 0) return 77;
            if (!realTime && setpriority(PRIO_PROCESS, gettid(), lent.priority) != 0) return 77;
            RawBinder client;
            client.transaction(BC_TRANSACTION, 0, 3, nullptr, 0);
            return client.ok() && client.writeRead() == 0 && client.waitFor(BR_REPLY) ? 0 : 1;
        });
        BinderReturn call;
        ASSERT_TRUE(mManager.waitFor(BR_TRANSACTION, &call));
        Sched during = ownSched();
        mManager.freeBuffer(call);
        mManager.transaction(BC_REPLY, 0, 0, nullptr, 0);
        ASSERT_EQ(mManager.writeRead(), 0);
        ASSERT_TRUE(mManager.waitFor(BR_TRANSACTION_COMPLETE));
        Sched after = ownSched();
        int status = waitChild(caller);
        if (status == 77) {
            // This machine lets no process take it (no root, no RLIMIT_RTPRIO): nothing to lend.
            printf("policy %d priority %d not allowed here\n", lent.policy, lent.priority);
            continue;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(during.policy, lent.policy) << lent.policy << "/" << lent.priority;
        EXPECT_EQ(during.priority, lent.priority) << lent.policy << "/" << lent.priority;
        EXPECT_EQ(after.policy, before.policy) << "given back with the reply";
        EXPECT_EQ(after.priority, before.priority) << "given back with the reply";
    }
}

}  // namespace

// A call in flight holds the device as it holds the kernel's file: another thread's close()
// wakes a thread blocked in a read, which comes back with nothing but a BR_NOOP (not an error,
// which the platform's looper takes for a broken driver and aborts on), and the process goes
// once that call is done; the descriptor is gone for the next call.
TEST_F(KernelParityTest, ReadBlockedWhenAnotherThreadClosesTheDeviceReturnsWithNothing) {
    // The close must come while the read waits in the driver: when it came first (the read
    // then finds no descriptor) the round is run again, waiting longer.
    bool raced = true;
    for (int round = 0; round < 6 && raced; round++) {
        int fd = open("/dev/binder", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* map = mmap(nullptr, RawBinder::kMapSize, PROT_READ, MAP_PRIVATE, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        uint32_t enter = BC_ENTER_LOOPER;
        binder_write_read looper{};
        looper.write_size = sizeof(enter);
        looper.write_buffer = reinterpret_cast<binder_uintptr_t>(&enter);
        ASSERT_EQ(ioctl(fd, BINDER_WRITE_READ, &looper), 0);
        uint32_t in[64] = {};
        binder_write_read bwr{};
        int result = 0;
        int error = 0;
        int after = 0;
        std::thread reader([&] {
            bwr.read_size = sizeof(in);
            bwr.read_buffer = reinterpret_cast<binder_uintptr_t>(in);
            result = ioctl(fd, BINDER_WRITE_READ, &bwr);
            error = errno;
            binder_write_read again = bwr;
            again.read_consumed = 0;
            after = ioctl(fd, BINDER_WRITE_READ, &again) == 0 ? 0 : errno;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50 << round));
        ASSERT_EQ(close(fd), 0);
        reader.join();
        munmap(map, RawBinder::kMapSize);
        raced = result != 0 && error == EBADF;
        if (raced) continue;
        EXPECT_EQ(result, 0) << strerror(error);
        EXPECT_EQ(bwr.read_consumed, sizeof(uint32_t));
        EXPECT_EQ(in[0], static_cast<uint32_t>(BR_NOOP));
        // The number is no device any more: the kernel says EBADF. qemu's user mode answers an
        // ioctl it does not know (BINDER_WRITE_READ) with ENOSYS before it looks at the number.
        const int unknown = qeltest::emulatorArgv().empty() ? EBADF : ENOSYS;
        EXPECT_TRUE(after == EBADF || after == unknown) << strerror(after);
    }
    EXPECT_FALSE(raced);
}

// The platform's ProcessState closes its device as the process's statics go at exit, with the
// pool thread blocked in a read: the read is woken a moment after the close (the kernel's flush
// is deferred work), by when the exit has ended the thread. Had it come back at once, it would
// run in a process whose state its exit is destroying.
TEST_F(KernelParityTest, ReadBlockedWhenItsProcessClosesTheDeviceAndExitsNeverReturns) {
    constexpr int kReturned = 3;
    constexpr int kRaced = 4;  // the close came before the read
    int status = kRaced;
    for (int round = 0; round < 6 && status == kRaced; round++) {
        pid_t child = spawnChild([round] {
            int fd = open("/dev/binder", O_RDWR | O_CLOEXEC);
            if (fd < 0 ||
                mmap(nullptr, RawBinder::kMapSize, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
                return 1;
            }
            std::thread([fd] {
                uint32_t commands[] = {BC_ENTER_LOOPER};
                uint32_t in[64];
                binder_write_read bwr{};
                bwr.write_size = sizeof(commands);
                bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(commands);
                bwr.read_size = sizeof(in);
                bwr.read_buffer = reinterpret_cast<binder_uintptr_t>(in);
                int result = ioctl(fd, BINDER_WRITE_READ, &bwr);
                _exit(result != 0 && errno == EBADF ? kRaced : kReturned);
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(50 << round));
            close(fd);
            // What else the exit does before the process ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return 0;
        });
        status = waitChild(child);
    }
    EXPECT_EQ(status, 0) << (status == kReturned ? "the read came back during the exit" : "");
}
