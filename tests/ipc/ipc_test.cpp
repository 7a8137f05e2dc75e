// A service process drives a client host in another process (ipc_host) through the socket
// transport: the five IQELClient operations on a fixture module, binders and descriptors both
// ways, the host's death, many threads with callbacks, and connections opened and closed.
#include <IQELClient.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ipc/ServiceRegistry.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FdCount.h"
#include "IpcProbe.h"
#include "LogCapture.h"
#include "TestEmulator.h"

using namespace android;
using qeltest::openFdCount;
using qeltest::settle;

namespace {

// The service's user object: echoes n+1, and for multiples of 10 pings the host from within
// the callback first.
class EchoUser : public BnQELUser {
public:
    std::atomic<int> echoes{0};
    std::atomic<int> pingFailures{0};
    sp<IBinder> host;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != ipcprobe::USER_ECHO) return BnQELUser::onTransact(code, data, reply, flags);
        const int32_t n = data.readInt32();
        if (n % 10 == 0 && (host == nullptr || host->pingBinder() != NO_ERROR)) ++pingFailures;
        ++echoes;
        return reply->writeInt32(n + 1);
    }
};

class Obituary : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override { ++count; }
    std::atomic<int> count{0};
};

class CrossProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-ipc-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        registry = new ServiceRegistry(dir);
        startHost();
        host = registry->waitFor(ipcprobe::kServiceName, 30000);
        ASSERT_NE(host, nullptr);
        client = IQELClient::asInterface(host);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        client.clear();
        host.clear();
        stopHost();
        registry.clear();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void startHost() {
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            std::string path = IPC_HOST_PATH;
            char* argv[] = {path.data(), dir.data(), nullptr};
            qeltest::execvChild(path.c_str(), argv);
            _exit(127);
        }
        close(in[0]);
        hostInput = in[1];
    }
    // Ends the host with SIGKILL, as a crash would.
    void killHost() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void stopHost() {
        if (hostInput >= 0) close(hostInput);
        hostInput = -1;
        if (pid <= 0) return;
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "host did not end";
        killHost();
    }

    void startModule() {
        ASSERT_EQ(client->sendCommand("host_1!init_client:wave_full:libwave_full.so"), 0);
        ASSERT_EQ(client->sendCommand("host_1!start_client"), 0);
    }

    // The host's fixture record, "<module>:<op>:<detail>".
    std::vector<std::string> events() {
        Parcel data, reply;
        EXPECT_EQ(host->transact(ipcprobe::EVENTS, data, &reply), NO_ERROR);
        std::vector<std::string> out;
        const int32_t n = reply.readInt32();
        for (int32_t i = 0; i < n; ++i) {
            const char* e = reply.readCString();
            out.push_back(e != nullptr ? e : "?");
        }
        return out;
    }
    bool hostRecorded(const std::string& event) {
        std::vector<std::string> all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    int hostFdCount() {
        Parcel data, reply;
        if (host->transact(ipcprobe::FD_COUNT, data, &reply) != NO_ERROR) return -1;
        return reply.readInt32();
    }

    std::string dir;
    sp<ServiceRegistry> registry;
    pid_t pid = -1;
    int hostInput = -1;
    sp<IBinder> host;
    sp<IQELClient> client;
};

TEST_F(CrossProcess, AllFiveOperations) {
    ASSERT_NE(host->remoteBinder(), nullptr);
    EXPECT_EQ(host->getInterfaceDescriptor(), IQELClient::descriptor);
    startModule();

    // Commands: the gate, the JACK client and the module's own result.
    EXPECT_EQ(client->sendCommand("host_1!activate"), 0);
    EXPECT_EQ(client->sendCommand("other_2!activate"), 1);
    EXPECT_TRUE(hostRecorded("wave_full:activate:"));

    // A stream reaches the module byte for byte.
    const uint8_t bytes[] = {0, 171, 16, 255};
    EXPECT_EQ(client->sendStream(bytes, 4, 5), 0);
    EXPECT_TRUE(hostRecorded("wave_full:sendStream:id=5 size=4 data=00ab10ff"));
    std::vector<uint8_t> big(64 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(client->sendStream(big.data(), static_cast<int64_t>(big.size()), 6), 0);

    // The JACK client name, a copy of the caller's own.
    char* name = client->getJackClientName("out");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "wave_full:out");
    delete[] name;

    // connect: the host receives a proxy it can turn into an IQELUser.
    sp<EchoUser> user = new EchoUser();
    EXPECT_EQ(client->connect(user, "svc"), 0);
    {
        Parcel data, reply;
        ASSERT_EQ(host->transact(ipcprobe::USER, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), 1);  // a proxy over there
        EXPECT_EQ(reply.readInt32(), 1);  // an IQELUser
        // Coming back, it is our own object again.
        EXPECT_EQ(reply.readStrongBinder(), IInterface::asBinder(user));
    }

    // Shared memory: the module's mark is read here, and our bytes are read over there.
    size_t outSize = 0;
    sp<IMemoryHeap> heap = client->request("shm", 11, 8192, outSize);
    ASSERT_NE(heap, nullptr);
    ASSERT_NE(heap->getBase(), MAP_FAILED);
    EXPECT_GE(outSize, 8192u);
    EXPECT_EQ(heap->getSize(), outSize);
    EXPECT_STREQ(static_cast<const char*>(heap->getBase()), "wave_full");
    static_cast<uint8_t*>(heap->getBase())[5000] = 0x5a;
    Parcel data, reply;
    data.writeInt32(5000);
    ASSERT_EQ(host->transact(ipcprobe::HEAP_BYTE, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 0x5a);
    EXPECT_TRUE(hostRecorded("wave_full:request:name=shm param=11 size=8192 in=" +
                             std::to_string(outSize)));
}

TEST_F(CrossProcess, DescriptorsBothWays) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Parcel data, reply;
    data.writeFileDescriptor(p[1]);
    ASSERT_EQ(host->transact(ipcprobe::FD_SWAP, data, &reply), NO_ERROR);
    close(p[1]);
    char text[8] = {};
    EXPECT_EQ(read(p[0], text, sizeof(text)), 4);
    EXPECT_STREQ(text, "host");
    close(p[0]);

    const int back = reply.readFileDescriptor();
    ASSERT_GE(back, 0);
    char again[8] = {};
    EXPECT_EQ(pread(back, again, sizeof(again), 0), 4);
    EXPECT_STREQ(again, "back");
}

TEST_F(CrossProcess, ExportedObjectLivesWhileTheHostHoldsIt) {
    sp<EchoUser> user = new EchoUser();
    wp<EchoUser> weak = user;
    ASSERT_EQ(client->connect(user, "svc"), 0);
    user.clear();
    // Only the host's proxy keeps it now; the same object comes back.
    {
        Parcel data, reply;
        ASSERT_EQ(host->transact(ipcprobe::USER, data, &reply), NO_ERROR);
        reply.readInt32();
        reply.readInt32();
        sp<IBinder> back = reply.readStrongBinder();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->localBinder(), weak.promote().get());
    }
    ASSERT_NE(weak.promote(), nullptr);
    Parcel data, reply;
    ASSERT_EQ(host->transact(ipcprobe::DROP_USER, data, &reply), NO_ERROR);
    // The host's release goes before its reply, but whichever of our threads reads it drops the
    // object, perhaps just after this thread has its reply (as with the platform's driver).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (weak.promote() != nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST_F(CrossProcess, HostDeath) {
    startModule();
    sp<Obituary> obituary = new Obituary();
    ASSERT_EQ(host->linkToDeath(obituary), NO_ERROR);

    // A call in flight when the host dies comes back with DEAD_OBJECT.
    std::atomic<status_t> inFlight{NO_ERROR};
    std::thread hung([this, &inFlight] {
        Parcel data, reply;
        inFlight = host->transact(ipcprobe::HANG, data, &reply);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    killHost();
    hung.join();
    EXPECT_EQ(inFlight.load(), DEAD_OBJECT);
    // The connection fails its callers first and then tells the death recipients, on the
    // thread that found the peer gone: the obituary may land just after the call returned.
    EXPECT_EQ(qeltest::settle([&] { return obituary->count.load(); }, 1), 1);

    qeltest::LogCapture log;
    sp<EchoUser> user = new EchoUser();
    EXPECT_EQ(client->connect(user, "svc"), DEAD_OBJECT);
    EXPECT_EQ(client->sendCommand("host_1!activate"), 1);
    EXPECT_EQ(log.orv(),
              (std::vector<std::string>{
                      std::string("6:connect error: ") + strerror(-DEAD_OBJECT),
                      std::string("6:print sendCommand error: ") + strerror(-DEAD_OBJECT)}));
    EXPECT_EQ(obituary->count.load(), 1);
    // Nobody serves the name any more.
    EXPECT_EQ(registry->get(ipcprobe::kServiceName), nullptr);
}

TEST_F(CrossProcess, ACallHeldUpInTheHostBlocksOnlyItsOwnThread) {
    startModule();
    std::atomic<status_t> held{NO_ERROR};
    std::thread stuck([this, &held] {
        Parcel data, reply;
        held = host->transact(ipcprobe::HANG, data, &reply);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(client->sendCommand("host_1!activate"), 0);
    killHost();
    stuck.join();
    EXPECT_EQ(held.load(), DEAD_OBJECT);
}

TEST_F(CrossProcess, ManyThreadsWhileTheHostCallsBack) {
    startModule();
    sp<EchoUser> user = new EchoUser();
    user->host = host;
    ASSERT_EQ(client->connect(user, "svc"), 0);

    constexpr int kThreads = 10;
    constexpr int kCalls = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            // Each thread its own proxy object over the one connection, as services do.
            sp<IQELClient> mine = IQELClient::asInterface(host);
            const uint8_t bytes[16] = {static_cast<uint8_t>(t)};
            for (int i = 0; i < kCalls; ++i) {
                int32_t result;
                switch (i % 3) {
                    case 0:
                        result = mine->sendCommand(
                                (std::string(ipcprobe::kCallbackPrefix) + std::to_string(i))
                                        .c_str());
                        break;
                    case 1:
                        result = mine->sendStream(bytes, sizeof(bytes), t);
                        break;
                    default:
                        result = mine->sendCommand("host_1!activate");
                }
                if (result != 0) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(user->echoes.load(), kThreads * 34);  // i % 3 == 0 for 34 of 100
    EXPECT_EQ(user->pingFailures.load(), 0);
}

TEST_F(CrossProcess, ConnectionsOpenedAndClosedLeaveNoDescriptors) {
    const int ours = openFdCount();
    const int theirs = hostFdCount();
    ASSERT_GT(theirs, 0);
    // One connection first, so that whatever either process makes once is made before counting
    // on; its socket goes a moment after its last proxy.
    {
        sp<IBinder> other = registry->get(ipcprobe::kServiceName);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(other->pingBinder(), NO_ERROR);
    }
    ASSERT_EQ(settle(openFdCount, ours), ours);
    ASSERT_EQ(settle([this] { return hostFdCount(); }, theirs), theirs);
    for (int i = 0; i < 1000; ++i) {
        sp<IBinder> other = registry->get(ipcprobe::kServiceName);
        ASSERT_NE(other, nullptr) << i;
        if (i % 10 == 0) {
            sp<IQELClient> c = IQELClient::asInterface(other);
            ASSERT_EQ(c->sendCommand("nobody_0!x"), 1);
        }
    }
    EXPECT_EQ(settle(openFdCount, ours), ours);
    EXPECT_EQ(settle([this] { return hostFdCount(); }, theirs), theirs);
}

}  // namespace
