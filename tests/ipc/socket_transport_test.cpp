// The socket transport against a peer that writes raw frames (malformed ones above all), and
// the registry's names, permissions and peer checks.
#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ipc/ServiceRegistry.h>
#include <ipc/SocketTransport.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FdCount.h"
#include "TestEmulator.h"

using namespace android;
using qeltest::openFdCount;
using qeltest::settle;

namespace {

// The frame layout as it travels (see SocketTransport.cpp).
struct Header {
    uint32_t kind;
    uint32_t code;
    uint32_t flags;
    uint32_t target;
    uint64_t id;
    uint64_t parent;
    uint32_t dataSize;
    uint32_t objectCount;
};
struct Entry {
    uint32_t offset;
    uint32_t kind;
    uint32_t node;
    uint32_t reserved;
};
enum { kTransaction = 1, kReply = 2, kRelease = 3 };
enum { kSenderNode = 1, kReceiverNode = 2, kFd = 3 };

class CountingRoot : public BBinder {
public:
    std::atomic<int> calls{0};

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != 1) return BBinder::onTransact(code, data, reply, flags);
        ++calls;
        return reply->writeInt32(data.readInt32() + 1);
    }
};

bool sendRaw(int fd, const Header& h, const std::vector<Entry>& entries,
             const std::vector<uint8_t>& data, const std::vector<int>& fds, size_t cut = SIZE_MAX) {
    std::vector<uint8_t> bytes(sizeof(h));
    memcpy(bytes.data(), &h, sizeof(h));
    const uint8_t* e = reinterpret_cast<const uint8_t*>(entries.data());
    bytes.insert(bytes.end(), e, e + entries.size() * sizeof(Entry));
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (cut < bytes.size()) bytes.resize(cut);
    struct iovec iov = {bytes.data(), bytes.size()};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads one frame header (skipping its body); false on end of stream or after 10 s.
bool readHeader(int fd, Header* h) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    size_t got = 0;
    while (got < sizeof(*h)) {
        ssize_t n = read(fd, reinterpret_cast<uint8_t*>(h) + got, sizeof(*h) - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    std::vector<uint8_t> rest(h->objectCount * sizeof(Entry) + h->dataSize);
    got = 0;
    while (got < rest.size()) {
        ssize_t n = read(fd, rest.data() + got, rest.size() - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// End of stream within 10 s.
bool dropped(int fd) {
    Header h;
    while (readHeader(fd, &h)) {
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char c;
    return read(fd, &c, 1) == 0;
}

Header transaction(uint32_t target, uint32_t dataSize, uint32_t objects) {
    Header h;
    memset(&h, 0, sizeof(h));
    h.kind = kTransaction;
    h.code = 1;
    h.target = target;
    h.id = 77;
    h.dataSize = dataSize;
    h.objectCount = objects;
    return h;
}

class RawPeer : public ::testing::Test {
protected:
    void SetUp() override {
        baseline = openFdCount();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        raw = sv[1];
        root = new CountingRoot();
        transport = SocketTransport::create(sv[0], root);
        ASSERT_NE(transport, nullptr);
    }
    void TearDown() override {
        if (raw >= 0) close(raw);
        transport.clear();
        // Every descriptor of the connection and of the frames is gone again.
        EXPECT_EQ(settle(openFdCount, baseline), baseline);
    }

    int baseline = 0;
    int raw = -1;
    sp<CountingRoot> root;
    sp<SocketTransport> transport;
};

TEST_F(RawPeer, WellFormedTransactionIsAnswered) {
    std::vector<uint8_t> data(4);
    const int32_t n = 41;
    memcpy(data.data(), &n, 4);
    ASSERT_TRUE(sendRaw(raw, transaction(0, 4, 0), {}, data, {}));
    Header h;
    ASSERT_TRUE(readHeader(raw, &h));
    EXPECT_EQ(h.kind, static_cast<uint32_t>(kReply));
    EXPECT_EQ(h.id, 77u);
    EXPECT_EQ(static_cast<int32_t>(h.code), NO_ERROR);
    EXPECT_EQ(h.dataSize, 4u);
    EXPECT_EQ(root->calls.load(), 1);
    EXPECT_TRUE(transport->isAlive());
}

struct BadFrame {
    const char* what;
    Header header;
    std::vector<Entry> entries;
    size_t dataSize;
    int fds;          // descriptors sent along
    size_t cut;       // bytes actually sent, then the write side is shut
    bool errorReply;  // a BAD_VALUE reply comes before the connection goes
};

TEST_F(RawPeer, MalformedFramesAreRefusedAndTheConnectionDropped) {
    // Each case on a connection of its own, made here.
    transport->shutdown();
    close(raw);
    raw = -1;
    transport.clear();
    ASSERT_EQ(settle(openFdCount, baseline), baseline);

    Header release;
    memset(&release, 0, sizeof(release));
    release.kind = kRelease;
    release.target = 5;
    release.id = 1;
    Header reply;
    memset(&reply, 0, sizeof(reply));
    reply.kind = kReply;
    reply.id = 12345;
    Header failedWithData = reply;
    failedWithData.code = static_cast<uint32_t>(BAD_VALUE);
    failedWithData.dataSize = 4;
    Header unknownKind = transaction(0, 0, 0);
    unknownKind.kind = 77;

    const std::vector<BadFrame> cases = {
            {"truncated header", transaction(0, 0, 0), {}, 0, 0, 20, false},
            {"truncated data", transaction(0, 64, 0), {}, 64, 0, 50, false},
            {"huge length", transaction(0, 1u << 30, 0), {}, 0, 0, SIZE_MAX, false},
            {"unknown kind", unknownKind, {}, 0, 0, SIZE_MAX, false},
            {"more objects than the data holds", transaction(0, 24, 2), {}, 24, 0, SIZE_MAX, false},
            {"object past the data",
             transaction(0, 24, 1),
             {{8, kFd, 0, 0}},
             24,
             1,
             SIZE_MAX,
             true},
            {"misaligned object",
             transaction(0, 48, 1),
             {{2, kSenderNode, 1, 0}},
             48,
             0,
             SIZE_MAX,
             true},
            {"overlapping objects",
             transaction(0, 48, 2),
             {{0, kSenderNode, 1, 0}, {8, kSenderNode, 2, 0}},
             48,
             0,
             SIZE_MAX,
             true},
            {"unknown object kind", transaction(0, 24, 1), {{0, 9, 0, 0}}, 24, 0, SIZE_MAX, true},
            {"bogus handle of ours",
             transaction(0, 24, 1),
             {{0, kReceiverNode, 999, 0}},
             24,
             0,
             SIZE_MAX,
             true},
            {"bogus target", transaction(42, 0, 0), {}, 0, 0, SIZE_MAX, true},
            {"descriptor object without a descriptor",
             transaction(0, 24, 1),
             {{0, kFd, 0, 0}},
             24,
             0,
             SIZE_MAX,
             true},
            {"descriptors without objects", transaction(0, 0, 0), {}, 0, 3, SIZE_MAX, true},
            {"too many descriptors", transaction(0, 0, 0), {}, 0, 70, SIZE_MAX, false},
            {"reply nobody waits for", reply, {}, 0, 0, SIZE_MAX, false},
            {"failed reply with data", failedWithData, {}, 4, 0, SIZE_MAX, false},
            {"release of what was never sent", release, {}, 0, 0, SIZE_MAX, false},
    };
    for (const BadFrame& c : cases) {
        SCOPED_TRACE(c.what);
        // qemu-user takes in every descriptor a peer sends, also those past the receiver's room,
        // and keeps the extra ones open: that case cannot be judged under the test emulator.
        if (c.fds > 64 && !qeltest::emulatorArgv().empty()) continue;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        sp<SocketTransport> t = SocketTransport::create(sv[0], root);
        ASSERT_NE(t, nullptr);
        std::vector<int> fds;
        for (int i = 0; i < c.fds; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(
                sendRaw(sv[1], c.header, c.entries, std::vector<uint8_t>(c.dataSize), fds, c.cut));
        for (int fd : fds) close(fd);
        if (c.cut != SIZE_MAX) shutdown(sv[1], SHUT_WR);
        if (c.errorReply) {
            Header h;
            ASSERT_TRUE(readHeader(sv[1], &h));
            EXPECT_EQ(h.kind, static_cast<uint32_t>(kReply));
            EXPECT_EQ(h.id, c.header.id);
            EXPECT_EQ(static_cast<int32_t>(h.code), BAD_VALUE);
        }
        EXPECT_TRUE(dropped(sv[1]));
        EXPECT_FALSE(t->isAlive());
        close(sv[1]);
        t.clear();
        EXPECT_EQ(settle(openFdCount, baseline), baseline);
    }
    EXPECT_EQ(root->calls.load(), 0);
}

TEST_F(RawPeer, CallsFailWithDeadObjectWhenThePeerGoes) {
    // A call of ours in flight, then the peer closes without answering.
    sp<IBinder> peerRoot = transport->rootBinder();
    ASSERT_NE(peerRoot, nullptr);
    std::atomic<status_t> result{NO_ERROR};
    std::thread caller([&] {
        Parcel data, reply;
        data.writeInt32(1);
        result = peerRoot->transact(1, data, &reply);
    });
    Header h;
    ASSERT_TRUE(readHeader(raw, &h));  // the call arrived
    EXPECT_EQ(h.kind, static_cast<uint32_t>(kTransaction));
    close(raw);
    raw = -1;
    caller.join();
    EXPECT_EQ(result.load(), DEAD_OBJECT);
    Parcel data, reply;
    EXPECT_EQ(peerRoot->transact(1, data, &reply), DEAD_OBJECT);
    EXPECT_FALSE(peerRoot->isBinderAlive());
}

TEST(SocketPair, OneWayCallsReturnAtOnceAndRun) {
    const int baseline = openFdCount();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sp<CountingRoot> root = new CountingRoot();
    sp<SocketTransport> server = SocketTransport::create(sv[0], root);
    sp<SocketTransport> client = SocketTransport::create(sv[1], nullptr);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    sp<IBinder> proxy = client->rootBinder();
    ASSERT_NE(proxy, nullptr);
    for (int i = 0; i < 10; ++i) {
        Parcel data;
        data.writeInt32(i);
        EXPECT_EQ(proxy->transact(1, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
    }
    // A two-way call after them: the connection still answers, and they have arrived.
    Parcel data, reply;
    data.writeInt32(1);
    ASSERT_EQ(proxy->transact(1, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 2);
    for (int i = 0; i < 500 && root->calls.load() < 11; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(root->calls.load(), 11);
    // The last proxy goes: the connection closes on both ends.
    proxy.clear();
    for (int i = 0; i < 500 && (client->isAlive() || server->isAlive()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(client->isAlive());
    EXPECT_FALSE(server->isAlive());
    client.clear();
    server.clear();
    EXPECT_EQ(settle(openFdCount, baseline), baseline);
}

// ---- registry ------------------------------------------------------------------------------

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-reg-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        base = pattern;
        dir = base + "/services";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    std::string base;
    std::string dir;
};

TEST_F(Registry, NamesArePlainFileNames) {
    for (const char* good : {"qelclient", "a.b-c_9", "X"}) {
        EXPECT_TRUE(ServiceRegistry::isValidName(good)) << good;
    }
    for (const char* bad :
         {"", ".", "..", ".hidden", "a/b", "../x", "a b", "a\n", "name\xc3\xa9"}) {
        EXPECT_FALSE(ServiceRegistry::isValidName(bad)) << bad;
    }
    EXPECT_FALSE(ServiceRegistry::isValidName(std::string(65, 'a')));
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    EXPECT_EQ(registry->publish("../escape", new CountingRoot()), BAD_VALUE);
    EXPECT_EQ(registry->get("../escape"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(base + "/escape"));
}

TEST_F(Registry, OwnerOnlyDirectoryAndSockets) {
    sp<CountingRoot> root = new CountingRoot();
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    ASSERT_EQ(registry->publish("svc", root), NO_ERROR);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/svc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    sp<IBinder> proxy = registry->get("svc");
    ASSERT_NE(proxy, nullptr);
    Parcel data, reply;
    data.writeInt32(4);
    ASSERT_EQ(proxy->transact(1, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 5);
    EXPECT_EQ(registry->get("other"), nullptr);

    // A second server for a live name is refused; once it is gone the name is free again.
    sp<ServiceRegistry> second = new ServiceRegistry(dir);
    EXPECT_EQ(second->publish("svc", root), ALREADY_EXISTS);
    EXPECT_EQ(registry->unpublish("svc"), NO_ERROR);
    EXPECT_FALSE(std::filesystem::exists(dir + "/svc"));
    EXPECT_EQ(second->publish("svc", root), NO_ERROR);
}

TEST_F(Registry, StaleSocketIsReplaced) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, (dir + "/svc").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);  // left behind, as by a process that died
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    EXPECT_EQ(registry->publish("svc", new CountingRoot()), NO_ERROR);
    sp<IBinder> proxy = registry->get("svc");
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->pingBinder(), NO_ERROR);
}

TEST_F(Registry, DirectoryOpenToOthersIsRefused) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    EXPECT_EQ(registry->publish("svc", new CountingRoot()), PERMISSION_DENIED);
    EXPECT_FALSE(std::filesystem::exists(dir + "/svc"));
    EXPECT_EQ(registry->get("svc"), nullptr);
}

// Needs root, to run a peer as another user.
TEST_F(Registry, PeerOfAnotherUidIsRefusedUnlessAllowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a peer of another uid";
    // The peer starts threads in a child forked from a threaded process, which qemu-user's
    // emulation does not survive.
    if (!qeltest::emulatorArgv().empty()) GTEST_SKIP() << "not under the test emulator";
    constexpr uid_t kOther = 65534;
    sp<CountingRoot> root = new CountingRoot();
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    ASSERT_EQ(registry->publish("svc", root), NO_ERROR);
    // Opened up only so that the other user can reach the socket at all.
    ASSERT_EQ(chmod(base.c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod((dir + "/svc").c_str(), 0666), 0);
    const std::string path = dir + "/svc";
    // The other user's answer: 0 when its ping got through, 1 when it was refused.
    auto peer = [&path]() -> int {
        pid_t pid = fork();
        if (pid == 0) {
            if (setuid(kOther) != 0) _exit(3);
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un addr;
            memset(&addr, 0, sizeof(addr));
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, path.c_str());
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
                _exit(4);
            }
            // A ping in raw frames: no threads in a child forked from a threaded process.
            Header ping = transaction(0, 0, 0);
            ping.code = IBinder::PING_TRANSACTION;
            Header answer;
            if (!sendRaw(fd, ping, {}, {}, {})) _exit(1);
            _exit(readHeader(fd, &answer) && answer.kind == kReply && answer.code == NO_ERROR ? 0
                                                                                              : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(peer(), 1);
    registry->allowUid(kOther);
    EXPECT_EQ(peer(), 0);
}

}  // namespace
