// A service process drives a client host in another process (platform_host) through the
// platform's own libbinder and service manager, over the user-space binder driver: the five
// IQELClient operations, streams, a shared memory heap and descriptors, and each side seeing the
// other's death when it is killed.
#include <IQELClient.h>
#include <binder/IMemory.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "IpcProbe.h"
#include "PlatformProbe.h"
#include "RawBinder.h"
#include "TestEmulator.h"

using namespace android;

namespace {

// The platform's libbinder of this build opens this device (its vendor variant).
constexpr char kDevice[] = "/dev/vndbinder";
// The service manager's sockets at the broker: its device, its one thread and its device's
// readiness channel.
constexpr int kManagerConnections = 3;

pid_t startProgram(const char* path, const std::vector<const char*>& args, int* input, int* output,
                   bool preload) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (preload) qeltest::setChildEnv("LD_PRELOAD", QEL_BINDERDRIVER_PRELOAD);
        std::vector<char*> argv{const_cast<char*>(path)};
        for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
        argv.push_back(nullptr);
        qeltest::execvChild(path, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    *input = in[1];
    *output = out[0];
    return pid;
}

void killAndReap(pid_t pid) {
    // This guard matters: kill with -1 signals every process it may reach, and 0 the caller's own
    // group. Callers pass -1 for a child that is already gone.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// One broker and one service manager for the test process (ProcessState opens the device once).
class Driver {
public:
    static Driver& get() {
        // Allocated once and not deleted, so broker and service manager outlive the individual
        // tests. Tests share them and therefore have to leave them as found.
        static Driver* driver = new Driver();
        return *driver;
    }
    // As a member it is constructed before the constructor's body runs, so the broker is there
    // when the service manager starts.
    qeltest::BrokerFixture mBroker;
    pid_t mManager = -1;
    bool mReady = false;

private:
    Driver() {
        int in, out;
        mManager = startProgram(QEL_SERVICEMANAGER, {kDevice}, &in, &out, true);
        // Ready once handle 0 answers a ping.
        auto probe = std::make_unique<qeltest::RawBinder>(kDevice);
        mReady = probe->managerAnswers();
        // The probe gone (its process dropped at the broker) before anything is counted.
        probe.reset();
        qeltest::BrokerFixture::settle(
                [this] { return mBroker.connections() - qeltest::BrokerFixture::sockets(); },
                kManagerConnections);
        ProcessState::self()->startThreadPool();
        // The driver outlives the tests (the platform's statics may still call it at exit), so
        // its fixture is never destroyed: the broker ends with the process, its files here.
        std::atexit([] {
            const std::string& socket = get().mBroker.socketPath();
            unlink(socket.c_str());
            rmdir(socket.substr(0, socket.rfind('/')).c_str());
        });
    }
};

// Adds no behaviour: the tests need just a local binder object that they can pass to the host and
// recognise when it comes back.
class EchoUser : public BnQELUser {};

// Counts notices instead of setting a flag, so a second notice for the same death would show. The
// count is atomic because binderDied runs on a binder thread while the test thread reads it.
class Obituary : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override { ++count; }
    std::atomic<int> count{0};
};

class PlatformCrossProcess : public ::testing::Test {
protected:
    void SetUp() override {
        Driver& driver = Driver::get();
        ASSERT_TRUE(driver.mReady) << "the service manager did not come up";
        // The fewest of a few looks: a thread that connects meanwhile has its exchange area made
        // (a memfd, for the moment it takes to hand it over).
        mBaseFds = driver.mBroker.otherFds();
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            mBaseFds = std::min(mBaseFds, driver.mBroker.otherFds());
        }
        mHost = startProgram(QEL_PLATFORM_HOST, {}, &mHostInput, &mHostOutput, false);
        ASSERT_GT(mHost, 0);
        for (int i = 0; i < 3000 && host == nullptr; i++) {
            host = defaultServiceManager()->checkService(String16(ipcprobe::kServiceName));
            if (host == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(host, nullptr);
        client = IQELClient::asInterface(host);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        client.clear();
        host.clear();
        if (mHostInput >= 0) close(mHostInput);
        if (mHostOutput >= 0) close(mHostOutput);
        if (mHost > 0) {
            int status = 0;
            for (int i = 0; i < 3000; i++) {
                if (waitpid(mHost, &status, WNOHANG) == mHost) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                    mHost = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            killAndReap(mHost);
        }
        // Whatever the host did, once it is gone the broker serves the service manager and this
        // process alone (whose thread pool may have grown) and holds no descriptor besides.
        EXPECT_EQ(qeltest::BrokerFixture::settle(othersConnections, kManagerConnections),
                  kManagerConnections);
        // Settled too, for the same reason.
        EXPECT_EQ(qeltest::BrokerFixture::settle([] { return Driver::get().mBroker.otherFds(); },
                                                 mBaseFds),
                  mBaseFds);
        EXPECT_EQ(Driver::get().mBroker.brokerThreads(), 1);
    }
    // The broker's connections but those with this process (all of whose sockets are).
    static int othersConnections() {
        return Driver::get().mBroker.connections() - qeltest::BrokerFixture::sockets();
    }
    void killHost() {
        killAndReap(mHost);
        mHost = -1;
    }
    void startModule() {
        ASSERT_EQ(client->sendCommand("host_1!init_client:wave_full:libwave_full.so"), 0);
        ASSERT_EQ(client->sendCommand("host_1!start_client"), 0);
    }
    bool hostRecorded(const std::string& event) {
        Parcel data, reply;
        EXPECT_EQ(host->transact(ipcprobe::EVENTS, data, &reply), NO_ERROR);
        const int32_t n = reply.readInt32();
        for (int32_t i = 0; i < n; ++i) {
            const char* e = reply.readCString();
            if (e != nullptr && event == e) return true;
        }
        return false;
    }

    int mBaseFds = 0;
    pid_t mHost = -1;
    int mHostInput = -1;
    int mHostOutput = -1;
    sp<IBinder> host;
    sp<IQELClient> client;
};

TEST_F(PlatformCrossProcess, AllFiveOperations) {
    // A local object has no remote binder, so this makes sure that the calls below really leave
    // the process.
    ASSERT_NE(host->remoteBinder(), nullptr);
    EXPECT_EQ(host->getInterfaceDescriptor(), IQELClient::descriptor);
    startModule();

    EXPECT_EQ(client->sendCommand("host_1!activate"), 0);
    EXPECT_EQ(client->sendCommand("other_2!activate"), 1);
    EXPECT_TRUE(hostRecorded("wave_full:activate:"));

    // In hex these are 00, ab, 10 and ff, the data text expected below. The zero and the 255 show
    // that the bytes are not treated as text.
    const uint8_t bytes[] = {0, 171, 16, 255};
    EXPECT_EQ(client->sendStream(bytes, 4, 5), 0);
    EXPECT_TRUE(hostRecorded("wave_full:sendStream:id=5 size=4 data=00ab10ff"));
    std::vector<uint8_t> big(64 * 1024);
    // The cast keeps the low 8 bits: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(client->sendStream(big.data(), static_cast<int64_t>(big.size()), 6), 0);

    char* name = client->getJackClientName("out");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "wave_full:out");
    // The name arrives as an array the caller owns, so it is freed with delete[].
    delete[] name;

    sp<EchoUser> user = new EchoUser();
    EXPECT_EQ(client->connect(user, "svc"), 0);
    {
        Parcel data, reply;
        ASSERT_EQ(host->transact(ipcprobe::USER, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), 1);                                  // a proxy over there
        EXPECT_EQ(reply.readInt32(), 1);                                  // an IQELUser
        EXPECT_EQ(reply.readStrongBinder(), IInterface::asBinder(user));  // ours again here
    }

    size_t outSize = 0;
    sp<IMemoryHeap> heap = client->request("shm", 11, 8192, outSize);
    ASSERT_NE(heap, nullptr);
    ASSERT_NE(heap->getBase(), MAP_FAILED);
    EXPECT_GE(outSize, 8192u);
    EXPECT_EQ(heap->getSize(), outSize);
    EXPECT_STREQ(static_cast<const char*>(heap->getBase()), "wave_full");
    // Written here and read back by the host at the same offset, which works only if both map the
    // same memory. Offset 5000 lies past the first 4096 bytes, so more than one small page is
    // covered.
    static_cast<uint8_t*>(heap->getBase())[5000] = 0x5a;
    Parcel data, reply;
    data.writeInt32(5000);
    ASSERT_EQ(host->transact(ipcprobe::HEAP_BYTE, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 0x5a);
    EXPECT_TRUE(hostRecorded("wave_full:request:name=shm param=11 size=8192 in=" +
                             std::to_string(outSize)));
}

TEST_F(PlatformCrossProcess, DescriptorsBothWays) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Parcel data, reply;
    data.writeFileDescriptor(p[1]);
    ASSERT_EQ(host->transact(ipcprobe::FD_SWAP, data, &reply), NO_ERROR);
    // The host has its own duplicate by now. With our write end closed, the read below can end
    // with 0 instead of hanging if no writer is left.
    close(p[1]);
    char text[8] = {};
    EXPECT_EQ(read(p[0], text, sizeof(text)), 4);
    EXPECT_STREQ(text, "host");
    close(p[0]);
    // The descriptor belongs to the reply parcel, so it is used while reply is alive and not
    // closed here.
    const int back = reply.readFileDescriptor();
    ASSERT_GE(back, 0);
    char again[8] = {};
    // Reads from offset 0 regardless of the file position, which duplicates of a descriptor share
    // with the host.
    EXPECT_EQ(pread(back, again, sizeof(again), 0), 4);
    EXPECT_STREQ(again, "back");
}

TEST_F(PlatformCrossProcess, ServiceSeesTheHostDie) {
    startModule();
    sp<Obituary> obituary = new Obituary();
    ASSERT_EQ(host->linkToDeath(obituary), NO_ERROR);
    std::atomic<status_t> inFlight{NO_ERROR};
    // This call does not return while the host lives, so it needs a thread of its own.
    std::thread hung([this, &inFlight] {
        Parcel data, reply;
        inFlight = host->transact(ipcprobe::HANG, data, &reply);
    });
    // Gives the call time to reach the host. Killed earlier, the test would cover a call to a dead
    // host and not one broken off in the middle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    killHost();
    hung.join();
    EXPECT_EQ(inFlight.load(), DEAD_OBJECT);
    EXPECT_EQ(qeltest::BrokerFixture::settle([&] { return obituary->count.load(); }, 1), 1);
    sp<EchoUser> user = new EchoUser();
    EXPECT_EQ(client->connect(user, "svc"), DEAD_OBJECT);
    // The service manager let go of the name with the host.
    EXPECT_EQ(qeltest::BrokerFixture::settle(
                      [] {
                          // The result is turned into 0 or 1 because settle compares numbers; 0
                          // means the name is no longer found.
                          return defaultServiceManager()->checkService(
                                         String16(ipcprobe::kServiceName)) != nullptr;
                      },
                      0),
              0);
}

TEST_F(PlatformCrossProcess, HostSeesTheServiceDie) {
    int in, out;
    // The same program in its other mode plays the service that dies, while the fixture's host is
    // the one that has to notice.
    pid_t service = startProgram(QEL_PLATFORM_HOST, {platformprobe::kUserMode}, &in, &out, false);
    ASSERT_GT(service, 0);
    char said[32] = {};
    // Blocks until the service reports its connection. Killing it before that could leave the host
    // with no user whose death it could see.
    EXPECT_EQ(read(out, said, sizeof(said) - 1),
              static_cast<ssize_t>(strlen(platformprobe::kConnected)));
    EXPECT_STREQ(said, platformprobe::kConnected);
    killAndReap(service);
    close(in);
    close(out);
    auto deaths = [this] {
        Parcel data, reply;
        // A failed call gives -1, which cannot be taken for a number of deaths.
        if (host->transact(platformprobe::USER_DEATHS, data, &reply) != NO_ERROR) return -1;
        return reply.readInt32();
    };
    EXPECT_EQ(qeltest::BrokerFixture::settle(deaths, 1), 1);
}

TEST_F(PlatformCrossProcess, HostKilledAtAnyPointOfATrafficOfCalls) {
    startModule();
    for (int delayMs : {0, 1, 3, 10, 30}) {
        // Each round has a new host and so a new recipient, whose count starts at 0. The test
        // holds the strong reference, as libbinder keeps a weak one to recipients.
        sp<Obituary> obituary = new Obituary();
        ASSERT_EQ(host->linkToDeath(obituary), NO_ERROR) << delayMs;
        // Streams and commands from two threads until the host is gone.
        std::atomic<int> calls{0};
        auto traffic = [&] {
            std::vector<uint8_t> bytes(4096, 7);
            // The threads leave this loop only when a call fails, so the host has to be killed
            // before they are joined. With a delay of 0 that may happen before the first call.
            while (client->sendStream(bytes.data(), static_cast<int64_t>(bytes.size()), 1) == 0 &&
                   client->sendCommand("host_1!activate") == 0) {
                calls++;
            }
        };
        std::thread first(traffic), second(traffic);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        killHost();
        first.join();
        second.join();
        EXPECT_EQ(qeltest::BrokerFixture::settle([&] { return obituary->count.load(); }, 1), 1)
                << delayMs;
        // Checked before the next host starts, whose connections would otherwise be counted as
        // well.
        EXPECT_EQ(qeltest::BrokerFixture::settle(othersConnections, kManagerConnections),
                  kManagerConnections)
                << delayMs;
        // The next host, found afresh.
        client.clear();
        // The search below runs only while host is null, so the dead proxy has to go first.
        host.clear();
        // startProgram overwrites both fields, so the old pipe ends are closed while they are
        // still known.
        close(mHostInput);
        close(mHostOutput);
        mHost = startProgram(QEL_PLATFORM_HOST, {}, &mHostInput, &mHostOutput, false);
        for (int i = 0; i < 3000 && host == nullptr; i++) {
            host = defaultServiceManager()->checkService(String16(ipcprobe::kServiceName));
            if (host == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(host, nullptr) << delayMs;
        client = IQELClient::asInterface(host);
        startModule();
    }
}

}  // namespace
