// Hostile peers against the broker: malformed command streams, transactions and objects that do
// not hold, references and buffers that are not the sender's, messages that are no request, a
// peer that stops reading, descriptor floods, peers killed in a call and many processes. Each gets
// an error result or is dropped; the broker keeps serving and holds nothing of theirs after.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "BrokerMessages.h"
#include "ChildProcess.h"
#include "RawBinder.h"
#include "TestEmulator.h"

namespace {

using android::binderdriver::BrokerRequest;
using qeltest::BinderReturn;
using qeltest::BrokerFixture;
using qeltest::RawBinder;
using qeltest::spawnChild;
using qeltest::waitChild;

// A call to the manager from `client`, served by `manager`; true when it went through.
bool callWorks(RawBinder& client, RawBinder& manager) {
    // Both ends run on this one thread, so the order matters: the call is sent without waiting,
    // the manager takes and answers it, and the client reads last. Starting from an empty list
    // keeps an answer left by an earlier step from passing for this one.
    client.seen().clear();
    client.transaction(BC_TRANSACTION, 0, 1, "hi", 2);
    if (client.writeRead(false) != 0) return false;
    BinderReturn call;
    if (!manager.waitFor(BR_TRANSACTION, &call) || call.data() != "hi") return false;
    // The text has been compared by now; once the buffer is freed, its memory may be used for
    // another transaction. The free is queued and goes out in the same write as the reply.
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, "ok", 2);
    if (manager.writeRead() != 0 || !manager.waitFor(BR_TRANSACTION_COMPLETE)) return false;
    BinderReturn reply;
    bool ok = client.waitFor(BR_REPLY, &reply) && reply.data() == "ok";
    if (ok) {
        client.freeBuffer(reply);
        ok = client.writeRead(false) == 0;
    }
    // Drops what the manager has gathered, so that a later wait starts afresh and does not match a
    // return from this round.
    manager.seen().clear();
    return ok;
}

// The next call on the manager (whose device does not block), waiting up to five seconds.
bool nextCall(RawBinder& manager, BinderReturn* call) {
    // 500 tries 10 ms apart. The wait is for callers in child processes, which may not have sent
    // anything yet.
    for (int i = 0; i < 500; i++) {
        if (manager.waitFor(BR_TRANSACTION, call)) return true;
        usleep(10000);
    }
    return false;
}

// Talks to the broker's socket with no RawBinder in between, so a test can send whatever bytes it
// likes. Returns a descriptor the caller must close, or -1 when the connection fails.
int connectRaw(const std::string& path) {
    // SOCK_SEQPACKET keeps message boundaries: one send arrives as one message, which is what
    // makes a short message recognisable as such.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays terminated;
    // a longer one would be cut.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class BrokerHostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mBroker.alive());
        mBaseFds = mBroker.otherFds();
        mManager = std::make_unique<RawBinder>("/dev/binder", RawBinder::kMapSize,
                                               O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ASSERT_EQ(mManager->becomeManager(), 0);
    }
    void TearDown() override {
        mManager.reset();
        EXPECT_EQ(BrokerFixture::settle([this] { return mBroker.connections(); }, 0), 0);
        EXPECT_EQ(mBroker.otherFds(), mBaseFds);
        EXPECT_EQ(mBroker.brokerThreads(), 1);
    }
    BrokerFixture mBroker;
    int mBaseFds = 0;
    std::unique_ptr<RawBinder> mManager;
};

// One client goes through the whole table, so each good call after a fault also shows that the
// fault did not spoil the connection for later commands.
TEST_F(BrokerHostileTest, MalformedCommandStreamsFailTheIoctl) {
    RawBinder client;
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        int error;
        size_t consumed;  // bytes of the stream taken before the fault
    };
    // BC_ENTER_LOOPER is a bare 4-byte word without payload. In the first two streams it is taken
    // and the fault lies in what follows, so 4 bytes count as consumed; BC_INCREFS lacks its
    // handle. In the others the very first command is at fault, so the count is 0.
    const Case cases[] = {
            {"unknown command", {BC_ENTER_LOOPER, 0x12345678u}, -EINVAL, 4},
            {"truncated payload", {BC_ENTER_LOOPER, BC_INCREFS}, -EINVAL, 4},
            {"a command the driver does not take", {BC_ATTEMPT_ACQUIRE, 0, 0}, -EINVAL, 0},
            {"a reply code as a command", {BR_NOOP}, -EINVAL, 0},
            {"half a command word", {}, -EINVAL, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t word : c.words) client.put(word);
        // The case without words stands for a stream of two bytes, half of the 4-byte command.
        if (c.words.empty()) client.put(static_cast<uint16_t>(BC_ENTER_LOOPER));
        EXPECT_EQ(client.writeRead(false), c.error) << c.name;
        EXPECT_EQ(client.writeConsumed(), c.consumed) << c.name;
        EXPECT_TRUE(callWorks(client, *mManager)) << c.name;
    }
    // Buffers the process does not have.
    binder_write_read bwr{};
    uint32_t word = BC_ENTER_LOOPER;
    // These calls use ioctl directly because the test needs to choose the addresses and sizes
    // itself. Errors therefore show as -1 with errno, not as the negative code that writeRead
    // returns.
    bwr.write_size = 4;
    bwr.write_buffer = 0x10;
    EXPECT_EQ(ioctl(client.fd(), BINDER_WRITE_READ, &bwr), -1);
    EXPECT_EQ(errno, EFAULT);
    bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(&word);
    // Claims 8 bytes already consumed out of a 4-byte buffer, so there is no valid place to go on
    // from.
    bwr.write_consumed = 8;
    EXPECT_EQ(ioctl(client.fd(), BINDER_WRITE_READ, &bwr), -1);
    EXPECT_EQ(errno, EINVAL);
    // With the write half empty, the next fault can come only from the read half.
    bwr.write_size = bwr.write_consumed = 0;
    bwr.read_size = 64;
    bwr.read_buffer = 0x10;
    client.transaction(BC_TRANSACTION, 0, 1, "x", 1, nullptr, 0, TF_ONE_WAY);
    EXPECT_EQ(client.writeRead(false), 0);  // something for the read below to write
    EXPECT_EQ(ioctl(client.fd(), BINDER_WRITE_READ, &bwr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(ioctl(client.fd(), 0x12345678, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // The one-way call did reach the manager. It has to be taken off and freed here, or callWorks
    // would receive its "x" where it expects "hi".
    BinderReturn oneWay;
    ASSERT_TRUE(mManager->waitFor(BR_TRANSACTION, &oneWay));
    mManager->freeBuffer(oneWay);
    mManager->writeRead(false);
    EXPECT_TRUE(callWorks(client, *mManager));
}

// Here the command stream itself is well formed, so the ioctl succeeds and the failure comes back
// as a return code for the one transaction. That is the difference from a malformed stream, where
// the ioctl itself fails.
TEST_F(BrokerHostileTest, TransactionsThatDoNotHoldGetFailedReply) {
    RawBinder client;
    flat_binder_object handle{};
    handle.hdr.type = BINDER_TYPE_HANDLE;
    handle.handle = 77;  // not the client's
    flat_binder_object unknown{};
    unknown.hdr.type = 0x11223344;
    binder_buffer_object ptr{};
    ptr.hdr.type = BINDER_TYPE_PTR;
    char data[64] = {};
    struct Case {
        const char* name;
        uint32_t target;
        const void* data;
        size_t size;
        std::vector<binder_size_t> offsets;
        uint32_t failure;
    };
    // In the second case offset 8 of 16 bytes leaves 8 bytes, too few for a flat_binder_object. In
    // the third, offset 2 is not a multiple of 4 even though the data is long enough.
    const Case cases[] = {
            {"a handle that does not exist", 42, data, 8, {}, BR_FAILED_REPLY},
            {"an object past the data", 0, data, 16, {8}, BR_FAILED_REPLY},
            {"an offset not on a word", 0, data, 64, {2}, BR_FAILED_REPLY},
            {"an unknown object type", 0, &unknown, sizeof(unknown), {0}, BR_FAILED_REPLY},
            {"a scatter-gather buffer", 0, &ptr, sizeof(ptr), {0}, BR_FAILED_REPLY},
            {"a handle object the sender does not have",
             0,
             &handle,
             sizeof(handle),
             {0},
             BR_FAILED_REPLY},
            {"data the sender does not have",
             0,
             reinterpret_cast<void*>(0x10),
             64,
             {},
             BR_FAILED_REPLY},
    };
    for (const Case& c : cases) {
        client.transaction(BC_TRANSACTION, c.target, 1, c.data, c.size, c.offsets.data(),
                           c.offsets.size());
        ASSERT_EQ(client.writeRead(false), 0) << c.name;
        EXPECT_TRUE(client.waitFor(c.failure)) << c.name;
        // The manager does not block, so -EAGAIN means its queue is empty: the transaction was
        // refused before delivery.
        EXPECT_EQ(mManager->writeRead(), -EAGAIN) << c.name << ": it reached the manager";
        EXPECT_TRUE(callWorks(client, *mManager)) << c.name;
    }
    // A reply with nothing to answer.
    client.transaction(BC_REPLY, 0, 0, "x", 1);
    ASSERT_EQ(client.writeRead(false), 0);
    EXPECT_TRUE(client.waitFor(BR_FAILED_REPLY));
}

TEST_F(BrokerHostileTest, ReferencesAndBuffersNotTheSendersAreIgnored) {
    RawBinder client;
    // Released more often than taken, of handles and nodes it does not have, buffers freed that
    // are not its own or twice.
    client.command(BC_ACQUIRE, 0u);
    client.command(BC_RELEASE, 0u);
    client.command(BC_RELEASE, 0u);
    client.command(BC_DECREFS, 0u);
    client.command(BC_DECREFS, 9u);
    client.command(BC_ACQUIRE_DONE, binder_ptr_cookie{0x1, 0x2});
    client.command(BC_INCREFS_DONE, binder_ptr_cookie{0x1, 0x2});
    client.command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(0x1000));
    client.command(BC_DEAD_BINDER_DONE, static_cast<binder_uintptr_t>(0x5));
    client.command(BC_REQUEST_DEATH_NOTIFICATION, binder_handle_cookie{9, 0x5});
    client.command(BC_CLEAR_DEATH_NOTIFICATION, binder_handle_cookie{0, 0x5});
    client.command(BC_REGISTER_LOOPER);
    // The commands above go out in one stream, and 0 means that none of them ended it. The call
    // that follows shows that handle 0 still reaches the manager despite the surplus releases.
    EXPECT_EQ(client.writeRead(false), 0);
    EXPECT_TRUE(callWorks(client, *mManager));

    client.transaction(BC_TRANSACTION, 0, 1, "x", 1);
    ASSERT_EQ(client.writeRead(false), 0);
    BinderReturn call;
    ASSERT_TRUE(mManager->waitFor(BR_TRANSACTION, &call));
    mManager->freeBuffer(call);
    // The second free sits in front of the reply in the same stream, so the client's BR_REPLY
    // below also proves that the repeated free did not stop the commands after it.
    mManager->freeBuffer(call);
    mManager->transaction(BC_REPLY, 0, 0, nullptr, 0);
    EXPECT_EQ(mManager->writeRead(false), 0);
    EXPECT_TRUE(client.waitFor(BR_REPLY));
    EXPECT_TRUE(callWorks(client, *mManager));
}

TEST_F(BrokerHostileTest, MessagesThatAreNoRequestDropTheSender) {
    RawBinder bystander;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Both requests have the full size of the struct, so they pass as complete messages and are
    // refused for their contents; "abc" is refused for its length.
    BrokerRequest wrongToken;
    wrongToken.kind = android::binderdriver::kOpenThread;
    wrongToken.token = 1;
    BrokerRequest unknownDevice;
    unknownDevice.kind = android::binderdriver::kOpenProcess;
    strcpy(unknownDevice.device, "/dev/null");
    const Case cases[] = {
            {"a short message", "abc"},
            {"a thread of a process that does not exist",
             std::string(reinterpret_cast<const char*>(&wrongToken), sizeof(wrongToken))},
            {"a device the broker does not play",
             std::string(reinterpret_cast<const char*>(&unknownDevice), sizeof(unknownDevice))},
    };
    for (const Case& c : cases) {
        int fd = connectRaw(mBroker.socketPath());
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()))
                << c.name;
        char reply[8];
        // A recv of 0 means that the broker closed the connection. An answer, even an error, would
        // give a positive count.
        EXPECT_EQ(recv(fd, reply, sizeof(reply), 0), 0) << c.name << ": not dropped";
        close(fd);
        EXPECT_TRUE(callWorks(bystander, *mManager)) << c.name;
    }
}

// Opens the device properly first, so the peer is an accepted process when it begins to send
// requests without once calling recv.
TEST_F(BrokerHostileTest, APeerThatStopsReadingIsDropped) {
    int fd = connectRaw(mBroker.socketPath());
    ASSERT_GE(fd, 0);
    BrokerRequest open;
    open.kind = android::binderdriver::kOpenProcess;
    strcpy(open.device, "/dev/binder");
    ASSERT_EQ(send(fd, &open, sizeof(open), 0), static_cast<ssize_t>(sizeof(open)));
    BrokerRequest request;
    request.kind = android::binderdriver::kSetMaxThreads;
    bool dropped = false;
    for (int i = 0; i < 1000000 && !dropped; i++) {
        // MSG_DONTWAIT keeps a full socket from blocking the loop, and MSG_NOSIGNAL turns the
        // broken connection into an error instead of a SIGPIPE that would end the test process. A
        // full socket gives EAGAIN and is retried; another error counts as dropped.
        if (send(fd, &request, sizeof(request), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno == EAGAIN) {
                // The broker's replies fill our socket: it drops us, or reads on.
                usleep(1000);
                continue;
            }
            dropped = true;
        }
    }
    EXPECT_TRUE(dropped);
    close(fd);
    RawBinder bystander;
    EXPECT_TRUE(callWorks(bystander, *mManager));
}

// A process that hands `manager` a node that takes descriptors, and never reads; `*handle` gets
// the manager's handle of it (held strong). Its pid, or -1.
pid_t startFdSink(RawBinder& manager, uint32_t* handle) {
    pid_t child = spawnChild([] {
        RawBinder sink;
        flat_binder_object object = qeltest::binderObject(0x10, 0, FLAT_BINDER_FLAG_ACCEPTS_FDS);
        if (sink.sendToManager(1, object) != 0 || !sink.waitFor(BR_REPLY)) return 1;
        pause();
        return 0;
    });
    BinderReturn call;
    if (!nextCall(manager, &call)) return -1;
    *handle = call.object<flat_binder_object>(0).handle;
    manager.command(BC_ACQUIRE, *handle);
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, nullptr, 0);
    return manager.writeRead(false) == 0 ? child : -1;
}

// Sends `calls` one-way calls of 250 descriptors each from `manager` to `handle`: how many the
// broker took (held for the receiver), -1 on an error.
int sendDescriptors(RawBinder& manager, uint32_t handle, int calls) {
    constexpr size_t kFds = 250;
    std::vector<binder_fd_object> objects(kFds);
    std::vector<binder_size_t> offsets(kFds);
    for (size_t i = 0; i < kFds; i++) {
        objects[i].hdr.type = BINDER_TYPE_FD;
        objects[i].fd = 2;
        offsets[i] = i * sizeof(binder_fd_object);
    }
    int taken = 0;
    for (int i = 0; i < calls; i++) {
        manager.seen().clear();
        manager.transaction(BC_TRANSACTION, handle, 1, objects.data(),
                            kFds * sizeof(binder_fd_object), offsets.data(), kFds, TF_ONE_WAY);
        BinderReturn r;
        if (manager.writeRead(false) != 0 ||
            !manager.waitFor(BR_TRANSACTION_COMPLETE, BR_FAILED_REPLY, &r)) {
            return -1;
        }
        if (r.cmd == BR_TRANSACTION_COMPLETE) taken++;
    }
    return taken;
}

TEST_F(BrokerHostileTest, DescriptorFloodIsBoundedAndGivenBack) {
    RawBinder& manager = *mManager;
    uint32_t handle = 0;
    pid_t child = startFdSink(manager, &handle);
    ASSERT_GT(child, 0);
    int taken = sendDescriptors(manager, handle, 12);
    EXPECT_LT(taken, 12) << "the broker held every descriptor sent";
    EXPECT_GT(taken, 0) << "the broker took no descriptor";
    kill(child, SIGKILL);
    EXPECT_EQ(waitChild(child), 128 + SIGKILL);
    manager.command(BC_RELEASE, handle);
    EXPECT_EQ(manager.writeRead(false), 0);
}

TEST_F(BrokerHostileTest, CallerKilledWhileItsCallIsServedGetsNoReply) {
    RawBinder& manager = *mManager;
    pid_t child = spawnChild([] {
        RawBinder client;
        client.transaction(BC_TRANSACTION, 0, 1, "x", 1);
        client.writeRead();
        pause();
        return 0;
    });
    BinderReturn call;
    ASSERT_TRUE(nextCall(manager, &call));
    ASSERT_EQ(call.tr.sender_pid, child);
    kill(child, SIGKILL);
    // Once the child is reaped its sockets are closed. The short sleep then gives the broker time
    // to notice before the late reply is sent.
    EXPECT_EQ(waitChild(child), 128 + SIGKILL);
    usleep(50000);
    // The buffer lies on the manager's side and is still its to free, although the caller is gone.
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, "late", 4);
    ASSERT_EQ(manager.writeRead(false), 0);
    EXPECT_TRUE(manager.waitFor(BR_DEAD_REPLY));
}

TEST_F(BrokerHostileTest, ManyProcessesAtOnce) {
    RawBinder& manager = *mManager;
    // Under the emulator each forked child is a copy of the emulator with its own translations
    // (some 400 MB with the sanitizers): fewer there, so the machine's memory holds them.
    const int kProcesses = qeltest::emulatorArgv().empty() ? 70 : 12;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; i++) {
        children.push_back(spawnChild([i] {
            RawBinder client;
            std::string mine = std::to_string(i);
            client.transaction(BC_TRANSACTION, 0, 1, mine.data(), mine.size());
            if (client.writeRead() != 0) return 1;
            BinderReturn reply;
            if (!client.waitFor(BR_REPLY, &reply)) return 2;
            return reply.data() == "re:" + mine ? 0 : 3;
        }));
    }
    int served = 0;
    for (int rounds = 0; rounds < 100000 && served < kProcesses; rounds++) {
        BinderReturn call;
        if (!manager.waitFor(BR_TRANSACTION, &call)) {
            usleep(1000);
            continue;
        }
        std::string answer = "re:" + call.data();
        manager.freeBuffer(call);
        manager.transaction(BC_REPLY, 0, 0, answer.data(), answer.size());
        ASSERT_EQ(manager.writeRead(false), 0);
        served++;
    }
    EXPECT_EQ(served, kProcesses);
    for (pid_t child : children) EXPECT_EQ(waitChild(child), 0);
}

// Opens the broker's socket to every uid, as a broker serving other users would have it.
void openToOthers(const BrokerFixture& broker) {
    std::string dir = broker.socketPath().substr(0, broker.socketPath().rfind('/'));
    chmod(dir.c_str(), 0755);
    chmod(broker.socketPath().c_str(), 0777);
}

constexpr uid_t kNobody = 65534;

TEST_F(BrokerHostileTest, TheContextManagerStaysWithTheFirstUid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another uid";
    openToOthers(mBroker);
    // Of another uid, while the manager lives and once it has gone.
    auto claim = [] {
        return spawnChild([] {
            if (setuid(kNobody) != 0) return 10;
            RawBinder other;
            if (!other.ok()) return 11;
            return other.becomeManager() == 0 ? 0 : errno;
        });
    };
    EXPECT_EQ(waitChild(claim()), EBUSY);
    mManager.reset();
    EXPECT_EQ(waitChild(claim()), EPERM);
    // The first uid takes it again.
    mManager = std::make_unique<RawBinder>("/dev/binder", RawBinder::kMapSize,
                                           O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_EQ(mManager->becomeManager(), 0);
    RawBinder client;
    EXPECT_TRUE(callWorks(client, *mManager));
}

// A second broker started for `path`: its exit status, or -1 when it was still serving after
// two seconds (ten under the emulator, where a sanitized broker takes seconds to start), and was
// ended.
int secondBroker(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        const char* argv[] = {QEL_BINDERD, "--stay", path.c_str(), nullptr};
        qeltest::execvChild(QEL_BINDERD, const_cast<char**>(argv));
        _exit(127);
    }
    const int tries = qeltest::emulatorArgv().empty() ? 200 : 1000;
    for (int i = 0; i < tries; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST_F(BrokerHostileTest, ASecondBrokerOnALivePathIsRefused) {
    EXPECT_EQ(secondBroker(mBroker.socketPath()), 1);
    RawBinder client;  // still reaches the first
    EXPECT_TRUE(callWorks(client, *mManager));
    // A dead broker's socket file is replaced.
    std::string stale = mBroker.socketPath() + ".stale";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    stale.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
    EXPECT_EQ(secondBroker(stale), -1) << "refused a dead broker's path";
    unlink(stale.c_str());
}

TEST(BrokerLog, AFloodOfBadCommandsWritesAFewLines) {
    BrokerFixture broker(true);
    ASSERT_TRUE(broker.alive());
    RawBinder client;
    constexpr int kCommands = 5000;  // each a warning: a handle the client does not have
    for (int i = 0; i < kCommands; i++) client.command(BC_ACQUIRE, 99u);
    ASSERT_EQ(client.writeRead(false), 0);
    int lines = broker.logLines();
    EXPECT_GE(lines, 1);
    EXPECT_LT(lines, 100) << "a line for each bad command";
}

constexpr size_t kCallSize = sizeof(uint32_t) + sizeof(binder_transaction_data);

TEST_F(BrokerHostileTest, AnUnreadErrorStopsTheWriteUntilItIsRead) {
    RawBinder client;
    for (int i = 0; i < 3; i++) client.transaction(BC_TRANSACTION, 42, 1, nullptr, 0);
    ASSERT_EQ(client.writeRead(false), 0);
    EXPECT_EQ(client.writeConsumed(), kCallSize) << "took calls past an unread error";
    ASSERT_EQ(client.writeRead(false), 0);
    EXPECT_EQ(client.writeConsumed(), 0u);
    ASSERT_EQ(client.writeRead(), 0);
    EXPECT_EQ(client.seen().size(), 1u);
    EXPECT_TRUE(client.sawCommand(BR_FAILED_REPLY));
    EXPECT_TRUE(callWorks(client, *mManager));
}

TEST_F(BrokerHostileTest, AThreadThatNeverReadsIsHeldAtABoundedQueue) {
    RawBinder client;
    constexpr size_t kCalls = 2000;  // one-way: each leaves a BR_TRANSACTION_COMPLETE to read
    for (size_t i = 0; i < kCalls; i++) {
        client.transaction(BC_TRANSACTION, 0, 1, nullptr, 0, nullptr, 0, TF_ONE_WAY);
    }
    ASSERT_EQ(client.writeRead(false), 0);
    size_t taken = client.writeConsumed() / kCallSize;
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, kCalls) << "queued a return for every call never read";
}

TEST_F(BrokerHostileTest, OneWayCallsOfNoBytesForAReceiverThatNeverReadsAreBounded) {
    RawBinder client;
    // 8-byte granules of the manager's one-way half would take some 65,000 of them.
    constexpr size_t kGranules = RawBinder::kMapSize / 2 / 8;
    size_t queued = 0;
    bool full = false;
    while (!full && queued < kGranules + 64) {
        for (int i = 0; i < 64; i++) {
            client.transaction(BC_TRANSACTION, 0, 1, nullptr, 0, nullptr, 0, TF_ONE_WAY);
        }
        ASSERT_EQ(client.writeRead(false), 0);
        size_t taken = client.writeConsumed() / kCallSize;  // short once one failed
        for (size_t i = 0; i < taken && !full; i++) {
            BinderReturn r;
            ASSERT_TRUE(client.waitFor(BR_TRANSACTION_COMPLETE, BR_FAILED_REPLY, &r));
            full = r.cmd == BR_FAILED_REPLY;
            queued += full ? 0 : 1;
        }
        client.seen().clear();
    }
    EXPECT_TRUE(full);
    EXPECT_GT(queued, 100u);
    EXPECT_LT(queued, kGranules / 8) << "the broker's record of each call is not charged";
}

// Whether the broker ends the raw connection `fd` (refuses or closes it) within `seconds`.
bool endedWithin(int fd, int seconds) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, seconds * 1000) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Sends `request` on the raw connection `fd`: whether the broker answers it (within ten seconds)
// rather than ending the connection; `token` and `status` get the reply's.
bool answered(int fd, const BrokerRequest& request, uint64_t* token = nullptr,
              int32_t* status = nullptr) {
    if (send(fd, &request, sizeof(request), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof(request))) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    android::binderdriver::BrokerReply reply;
    if (poll(&p, 1, 10000) != 1 || recv(fd, &reply, sizeof(reply), 0) <= 0) return false;
    if (token != nullptr) *token = reply.token;
    if (status != nullptr) *status = reply.status;
    return true;
}

BrokerRequest openRequest() {
    BrokerRequest open;
    open.kind = android::binderdriver::kOpenProcess;
    strcpy(open.device, "/dev/binder");
    return open;
}

TEST_F(BrokerHostileTest, ASilentConnectionIsClosedAfterADeadline) {
    int fd = connectRaw(mBroker.socketPath());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(endedWithin(fd, 30)) << "a connection that sends nothing is kept";
    close(fd);
}

TEST_F(BrokerHostileTest, OneProcessOpensTheDeviceABoundedNumberOfTimes) {
    constexpr int kTries = 200;
    std::vector<int> fds;
    for (int i = 0; i < kTries; i++) {
        int fd = connectRaw(mBroker.socketPath());
        ASSERT_GE(fd, 0);
        if (!answered(fd, openRequest())) {
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    EXPECT_GT(fds.size(), 3u);
    EXPECT_LT(fds.size(), static_cast<size_t>(kTries)) << "one process filled the process table";
    // Another process is served meanwhile.
    pid_t other = spawnChild([] {
        RawBinder binder;
        return binder.ok() ? 0 : 1;
    });
    EXPECT_EQ(waitChild(other), 0);
    for (int fd : fds) close(fd);
}

// The `nth` lowest descriptor number that `pid` has free.
int freeFdNumber(pid_t pid, int nth) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0;; fd++) {
        if (access((dir + std::to_string(fd)).c_str(), F_OK) != 0 && --nth == 0) return fd;
    }
}

TEST_F(BrokerHostileTest, ANewcomerIsRefusedAtOnceWhenTheBrokerHasNoDescriptorLeft) {
    // Leaves the broker two descriptors: two silent connections take them.
    rlimit old{};
    ASSERT_EQ(prlimit(mBroker.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(freeFdNumber(mBroker.pid(), 2) + 1);
    ASSERT_EQ(prlimit(mBroker.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<int> fds;
    for (int i = 0; i < 3; i++) fds.push_back(connectRaw(mBroker.socketPath()));
    for (int fd : fds) ASSERT_GE(fd, 0);
    EXPECT_TRUE(endedWithin(fds.back(), 10)) << "the newcomer hangs";
    ASSERT_EQ(prlimit(mBroker.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    for (int fd : fds) close(fd);
    RawBinder client;
    EXPECT_TRUE(callWorks(client, *mManager));
}

TEST(BrokerLimits, OneUidsConnectionsLeaveTheOthersServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another uid";
    BrokerFixture broker(false, 4096);
    ASSERT_TRUE(broker.alive());
    openToOthers(broker);
    RawBinder manager("/dev/binder", RawBinder::kMapSize, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_EQ(manager.becomeManager(), 0);
    constexpr int kTries = 2000;  // connections of one process of another uid: devices, threads
    int result[2];
    int done[2];
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t hostile = spawnChild([&] {
        if (setuid(kNobody) != 0) return 1;
        std::vector<int> fds;
        uint64_t token = 0;
        for (int i = 0; i < kTries; i++) {
            int fd = connectRaw(broker.socketPath());
            if (fd < 0) break;
            BrokerRequest request = openRequest();
            if (i % 100 != 0) {
                request.kind = android::binderdriver::kOpenThread;
                request.token = token;
                request.tid = getpid();
            }
            if (!answered(fd, request, i % 100 == 0 ? &token : nullptr)) break;
            fds.push_back(fd);
        }
        int count = static_cast<int>(fds.size());
        char byte;
        if (write(result[1], &count, sizeof(count)) != sizeof(count) ||
            read(done[0], &byte, 1) != 1) {
            return 2;
        }
        return 0;
    });
    int count = 0;
    ASSERT_EQ(read(result[0], &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
    EXPECT_GT(count, 100);
    EXPECT_LT(count, kTries) << "one uid took every connection it asked for";
    RawBinder client;
    EXPECT_TRUE(callWorks(client, manager));
    ASSERT_EQ(write(done[1], "x", 1), 1);
    EXPECT_EQ(waitChild(hostile), 0);
    for (int fd : {result[0], result[1], done[0], done[1]}) close(fd);
}

TEST(BrokerLimits, MappingsOfOneUidAreBoundedAndGivenBack) {
    // A budget of 400 mappings leaves one uid 100: the manager takes two (its buffer, its
    // thread's area), raw threads of a few devices of no buffer the rest.
    BrokerFixture broker(false, 0, 400);
    ASSERT_TRUE(broker.alive());
    RawBinder manager("/dev/binder", RawBinder::kMapSize, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_EQ(manager.becomeManager(), 0);
    const int base = broker.connections();
    constexpr int kTries = 300;
    std::vector<int> fds;
    int threads = 0;
    int refused = 0;
    uint64_t token = 0;
    for (int i = 0; i < kTries; i++) {
        int fd = connectRaw(broker.socketPath());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        BrokerRequest request = openRequest();
        if (i % 100 != 0) {
            request.kind = android::binderdriver::kOpenThread;
            request.token = token;
            request.tid = getpid();
        }
        int32_t status = 0;
        ASSERT_TRUE(answered(fd, request, i % 100 == 0 ? &token : nullptr, &status));
        if (i % 100 == 0) continue;
        if (status == 0) threads++;
        if (status == -ENOMEM) refused++;
    }
    EXPECT_EQ(threads, 98) << "one uid's threads took mappings past its share";
    EXPECT_EQ(refused, kTries - 3 - threads);
    {
        RawBinder late;
        EXPECT_FALSE(late.ok()) << "a buffer mapped past the uid's share";
    }
    for (int fd : fds) close(fd);
    EXPECT_EQ(BrokerFixture::settle([&] { return broker.connections(); }, base), base);
    RawBinder client;
    EXPECT_TRUE(client.ok()) << "the mappings of closed threads not given back";
    EXPECT_TRUE(callWorks(client, manager));
}

TEST(BrokerLimits, DescriptorsHeldForOneUidAreBoundedAcrossItsProcesses) {
    // With 4096 descriptors, the broker holds some 880 for one uid: less than one process's own
    // bound (1024), so two receivers that never read share it.
    BrokerFixture broker(false, 4096);
    ASSERT_TRUE(broker.alive());
    RawBinder manager("/dev/binder", RawBinder::kMapSize, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_EQ(manager.becomeManager(), 0);
    int held = 0;
    std::vector<pid_t> sinks;
    for (int i = 0; i < 2; i++) {
        uint32_t handle = 0;
        sinks.push_back(startFdSink(manager, &handle));
        ASSERT_GT(sinks.back(), 0);
        int taken = sendDescriptors(manager, handle, 4);
        ASSERT_GE(taken, 0);
        held += taken * 250;
    }
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 1024) << "each process of the uid had the broker hold its own bound";
    for (pid_t sink : sinks) {
        kill(sink, SIGKILL);
        EXPECT_EQ(waitChild(sink), 128 + SIGKILL);
    }
}

TEST_F(BrokerHostileTest, AStreamLongerThanOneTurnIsTakenWholeInOrderWhileOthersAreServed) {
    RawBinder client;
    // Counts of handle 0 taken and given back, many turns' worth, then a call: the call comes
    // after all of them, and the write is taken whole.
    constexpr int kCommands = 20000;
    for (int i = 0; i < kCommands; i++) client.command(BC_INCREFS, 0u);
    for (int i = 0; i < kCommands; i++) client.command(BC_DECREFS, 0u);
    client.transaction(BC_TRANSACTION, 0, 7, "last", 4);
    // Meanwhile another pair, on a context of its own, is served.
    std::thread served([] {
        RawBinder otherManager("/dev/vndbinder", RawBinder::kMapSize,
                               O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ASSERT_EQ(otherManager.becomeManager(), 0);
        RawBinder other("/dev/vndbinder");
        EXPECT_TRUE(callWorks(other, otherManager));
    });
    EXPECT_EQ(client.writeRead(false), 0);
    served.join();
    EXPECT_EQ(client.writeConsumed(), 2 * kCommands * (sizeof(uint32_t) * 2) + kCallSize);
    BinderReturn call;
    ASSERT_TRUE(nextCall(*mManager, &call));
    EXPECT_EQ(call.data(), "last");
    mManager->freeBuffer(call);
    mManager->transaction(BC_REPLY, 0, 0, nullptr, 0);
    ASSERT_EQ(mManager->writeRead(false), 0);
    EXPECT_TRUE(client.waitFor(BR_REPLY));
    // Handle 0's counts came back to none: nothing of them is left in the manager's node.
    EXPECT_TRUE(callWorks(client, *mManager));
}

TEST_F(BrokerHostileTest, AWriteWithoutAReadIgnoresTheReadCountsLeftInItsRequest) {
    // As a platform test does: the counts of the last read stay in the request, its size 0.
    uint32_t command = BC_ENTER_LOOPER;
    uint32_t unused[4];
    binder_write_read bwr{};
    bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(&command);
    bwr.write_size = sizeof(command);
    bwr.read_buffer = reinterpret_cast<binder_uintptr_t>(unused);
    bwr.read_consumed = sizeof(unused);
    EXPECT_EQ(ioctl(mManager->fd(), BINDER_WRITE_READ, &bwr), 0) << strerror(errno);
    EXPECT_EQ(bwr.write_consumed, sizeof(command));
    EXPECT_EQ(bwr.read_consumed, sizeof(unused));
}

TEST_F(BrokerHostileTest, ADeadHandlesDeathIsQueuedOnceHoweverOftenItIsAskedFor) {
    RawBinder& manager = *mManager;
    uint32_t handle = 0;
    pid_t owner = startFdSink(manager, &handle);
    ASSERT_GT(owner, 0);
    manager.command(BC_REQUEST_DEATH_NOTIFICATION, binder_handle_cookie{handle, 1});
    ASSERT_EQ(manager.writeRead(false), 0);
    kill(owner, SIGKILL);
    EXPECT_EQ(waitChild(owner), 128 + SIGKILL);
    bool died = false;
    for (int i = 0; i < 500 && !died; i++) {
        died = manager.waitFor(BR_DEAD_BINDER);
        if (!died) usleep(10000);
    }
    ASSERT_TRUE(died);
    manager.seen().clear();
    // Asked for again and cleared while its news is unread, over and over: one notice waits.
    manager.command(BC_CLEAR_DEATH_NOTIFICATION, binder_handle_cookie{handle, 1});
    manager.command(BC_DEAD_BINDER_DONE, static_cast<binder_uintptr_t>(1));
    for (uint64_t cookie = 2; cookie < 100; cookie++) {
        manager.command(BC_REQUEST_DEATH_NOTIFICATION, binder_handle_cookie{handle, cookie});
        manager.command(BC_CLEAR_DEATH_NOTIFICATION, binder_handle_cookie{handle, cookie});
    }
    ASSERT_EQ(manager.writeRead(false), 0);
    for (int i = 0; i < 200 && manager.writeRead() == 0; i++) {
    }
    int deaths = 0;
    for (auto& r : manager.seen()) deaths += r.cmd == BR_DEAD_BINDER ? 1 : 0;
    EXPECT_EQ(deaths, 1);
    manager.seen().clear();
}

// A reply of `size` bytes from the manager to the call `call`; the manager's result.
uint32_t replyOfSize(RawBinder& manager, const BinderReturn& call, size_t size) {
    std::vector<char> bytes(size, 'r');
    manager.seen().clear();
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, bytes.data(), bytes.size());
    BinderReturn r;
    if (manager.writeRead() != 0 ||
        !manager.waitFor(BR_TRANSACTION_COMPLETE, BR_FAILED_REPLY, &r)) {
        return 0;
    }
    return r.cmd;
}

TEST_F(BrokerHostileTest, AReplyLeftForAThreadThatExitsGivesItsBufferBack) {
    RawBinder& manager = *mManager;
    // Room for one reply of 12 KiB at a time.
    constexpr size_t kReply = 12u << 10;
    RawBinder client("/dev/binder", 16u << 10);
    ASSERT_TRUE(client.ok());
    int before = mBroker.connections();
    std::atomic<bool> replied{false};
    std::thread caller([&] {
        client.transaction(BC_TRANSACTION, 0, 1, "a", 1);
        client.writeRead(false);
        while (!replied) usleep(1000);
        // Ends without reading the reply that waits for it.
    });
    BinderReturn call;
    ASSERT_TRUE(nextCall(manager, &call));
    EXPECT_EQ(replyOfSize(manager, call, kReply), static_cast<uint32_t>(BR_TRANSACTION_COMPLETE));
    replied = true;
    caller.join();
    ASSERT_EQ(BrokerFixture::settle([this] { return mBroker.connections(); }, before), before);
    client.seen().clear();
    client.transaction(BC_TRANSACTION, 0, 1, "b", 1);
    ASSERT_EQ(client.writeRead(false), 0);
    ASSERT_TRUE(nextCall(manager, &call));
    EXPECT_EQ(replyOfSize(manager, call, kReply), static_cast<uint32_t>(BR_TRANSACTION_COMPLETE))
            << "the unread reply's buffer stayed taken";
    BinderReturn reply;
    ASSERT_TRUE(client.waitFor(BR_REPLY, BR_FAILED_REPLY, &reply));
    EXPECT_EQ(reply.cmd, static_cast<uint32_t>(BR_REPLY));
    if (reply.cmd == BR_REPLY) client.freeBuffer(reply);
    EXPECT_EQ(client.writeRead(false), 0);
}

// The broker's processor time so far, in seconds.
double brokerCpuSeconds(const BrokerFixture& broker) {
    std::string path = "/proc/" + std::to_string(broker.pid()) + "/stat";
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return -1;
    char line[1024] = {};
    size_t n = fread(line, 1, sizeof(line) - 1, file);
    fclose(file);
    line[n] = '\0';
    const char* at = strrchr(line, ')');  // past the name, which may hold spaces
    unsigned long long user = 0, system = 0;
    if (at == nullptr || sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                &user, &system) != 2) {
        return -1;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sends the manager one call of `count` binders of its own never sent before (from `first`
// on); the manager takes a weak reference to each, frees the call and answers. Whether all went.
bool sendNewBinders(RawBinder& client, RawBinder& manager, uint64_t first, size_t count) {
    std::vector<flat_binder_object> objects(count);
    std::vector<binder_size_t> offsets(count);
    for (size_t i = 0; i < count; i++) {
        objects[i] = qeltest::binderObject((first + i) * 16, 0);
        offsets[i] = i * sizeof(flat_binder_object);
    }
    client.transaction(BC_TRANSACTION, 0, 1, objects.data(), count * sizeof(objects[0]),
                       offsets.data(), count, 0);
    if (client.writeRead(false) != 0) return false;
    BinderReturn call;
    if (!nextCall(manager, &call) || call.tr.offsets_size != count * sizeof(binder_size_t)) {
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        manager.command(BC_INCREFS, call.object<flat_binder_object>(i).handle);
    }
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, nullptr, 0);
    manager.seen().clear();
    BinderReturn reply;
    if (manager.writeRead(false) != 0 || !client.waitFor(BR_REPLY, &reply)) return false;
    client.freeBuffer(reply);
    client.seen().clear();
    return client.writeRead(false) == 0;
}

TEST_F(BrokerHostileTest, ManyReferencesInOneProcessCostTheBrokerLittleEach) {
    RawBinder client;
    RawBinder& manager = *mManager;
    constexpr size_t kBatch = 10000;
    ASSERT_TRUE(sendNewBinders(client, manager, 1, kBatch));
    ASSERT_TRUE(sendNewBinders(client, manager, 1 + kBatch, kBatch));
    double before = brokerCpuSeconds(mBroker);
    ASSERT_TRUE(sendNewBinders(client, manager, 1 + 2 * kBatch, kBatch));
    double spent = brokerCpuSeconds(mBroker) - before;
    // Some milliseconds; a search of every handle the process has for each new one takes the
    // broker seconds (and every other client waits meanwhile), and as long again for every
    // 10,000 more the process holds.
    EXPECT_LT(spent, 1.0) << "the broker spent " << spent << " s on " << kBatch << " references";
}

TEST_F(BrokerHostileTest, ManyDeathsToldCostTheBrokerLittleEach) {
    RawBinder& manager = *mManager;
    constexpr size_t kNodes = 10000;
    pid_t owner = spawnChild([] {
        RawBinder sink;
        std::vector<flat_binder_object> objects(kNodes);
        std::vector<binder_size_t> offsets(kNodes);
        for (size_t i = 0; i < kNodes; i++) {
            objects[i] = qeltest::binderObject((i + 1) * 16, 0);
            offsets[i] = i * sizeof(flat_binder_object);
        }
        sink.transaction(BC_TRANSACTION, 0, 1, objects.data(), kNodes * sizeof(objects[0]),
                         offsets.data(), kNodes);
        if (sink.writeRead() != 0 || !sink.waitFor(BR_REPLY)) return 1;
        pause();
        return 0;
    });
    BinderReturn call;
    ASSERT_TRUE(nextCall(manager, &call));
    ASSERT_EQ(call.tr.offsets_size, kNodes * sizeof(binder_size_t));
    for (size_t i = 0; i < kNodes; i++) {
        uint32_t handle = call.object<flat_binder_object>(i).handle;
        manager.command(BC_INCREFS, handle);
        manager.command(BC_REQUEST_DEATH_NOTIFICATION, binder_handle_cookie{handle, i + 1});
    }
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, nullptr, 0);
    ASSERT_EQ(manager.writeRead(false), 0);
    kill(owner, SIGKILL);
    EXPECT_EQ(waitChild(owner), 128 + SIGKILL);
    size_t deaths = 0;
    for (int idle = 0; idle < 500 && deaths < kNodes;) {
        manager.seen().clear();
        if (manager.writeRead() != 0) {
            idle++;
            usleep(10000);
        }
        for (auto& r : manager.seen()) deaths += r.cmd == BR_DEAD_BINDER ? 1 : 0;
    }
    manager.seen().clear();
    ASSERT_EQ(deaths, kNodes);
    // A flood of acknowledgements of deaths it was not told of, as many as a write takes.
    double before = brokerCpuSeconds(mBroker);
    for (size_t i = 0; i < 80000; i++) manager.command(BC_DEAD_BINDER_DONE, binder_uintptr_t{0});
    ASSERT_EQ(manager.writeRead(false), 0);
    double spent = brokerCpuSeconds(mBroker) - before;
    // Some milliseconds; a look at each death not yet acknowledged for every one takes seconds.
    EXPECT_LT(spent, 0.5) << "the broker spent " << spent << " s on 80,000 commands";
}

TEST_F(BrokerHostileTest, ReferencesOfOneUidAreBounded) {
    RawBinder client;
    RawBinder& manager = *mManager;
    // Each reference costs the broker, none the raw manager that holds it: far fewer than a
    // million are taken (the broker would hold some 1.1 GB), then new ones are refused while
    // the others are served.
    constexpr size_t kBatch = 10000;
    size_t taken = 0;
    while (taken < 100 * kBatch && sendNewBinders(client, manager, 1 + taken, kBatch)) {
        taken += kBatch;
    }
    EXPECT_LT(taken, 100 * kBatch) << "the broker took every reference";
    EXPECT_GT(taken, 0u);
    EXPECT_TRUE(client.waitFor(BR_FAILED_REPLY)) << "the refused call not failed";
    client.seen().clear();
    manager.seen().clear();
    EXPECT_TRUE(callWorks(client, manager));
}

}  // namespace
