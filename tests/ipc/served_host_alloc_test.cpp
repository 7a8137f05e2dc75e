// A peer drives a served client host (failing_alloc_host) while every k-th allocation of the host
// fails, for k = 1000, 200 and 20: the five IQELClient operations, and calls whose interface
// token is another interface's or malformed, from several threads at once. Calls may fail and
// connections may drop (the peer then connects again), but the host must never be killed by a
// signal: with memory back it is left with the threads and descriptors it had before and serves
// a new connection, and at the end it exits normally.
#include <IQELClient.h>
#include <binder/Binder.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ipc/ServiceRegistry.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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
#include "TestEmulator.h"

using namespace android;
using qeltest::settle;
using qeltest::settled;

namespace {

constexpr uint32_t kSendCommand = 8535;  // the interface's first code

class User : public BnQELUser {};

class FailingAllocationHost : public ::testing::Test {
protected:
    void SetUp() override {
        // A host that has ended reads no more lines: failEvery then says so.
        signal(SIGPIPE, SIG_IGN);
        std::string pattern =
                (std::filesystem::temp_directory_path() / "qel-allochost-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        registry = new ServiceRegistry(dir);
        int in[2];
        int out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            std::string path = FAILING_ALLOC_HOST_PATH;
            char* argv[] = {path.data(), dir.data(), nullptr};
            qeltest::execvChild(path.c_str(), argv);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        hostInput = in[1];
        hostOutput = fdopen(out[0], "r");
        ASSERT_NE(hostOutput, nullptr);
        ASSERT_NE(registry->waitFor(ipcprobe::kServiceName, 30000), nullptr);
    }
    void TearDown() override {
        if (hostInput >= 0) close(hostInput);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!hostEnded() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (hostEnded()) {
            EXPECT_FALSE(WIFSIGNALED(hostStatus)) << "killed by signal " << WTERMSIG(hostStatus);
            EXPECT_TRUE(WIFEXITED(hostStatus) && WEXITSTATUS(hostStatus) == 0) << hostStatus;
        } else if (pid > 0) {
            ADD_FAILURE() << "the host did not end";
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (hostOutput != nullptr) fclose(hostOutput);
        registry.clear();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // True once the host has ended, its status then in hostStatus. Main thread only.
    bool hostEnded() {
        if (!reaped && pid > 0 && waitpid(pid, &hostStatus, WNOHANG) == pid) reaped = true;
        return reaped;
    }

    // Makes every k-th allocation of the host fail from now on (none for 0); the number of
    // allocations failed so far, or -1 when the host does not answer (it has ended).
    long failEvery(unsigned k) {
        const std::string line = std::to_string(k) + "\n";
        if (write(hostInput, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return -1;
        }
        char answer[32];
        if (fgets(answer, sizeof(answer), hostOutput) == nullptr) return -1;
        return atol(answer);
    }

    // The entries of the host's /proc/<pid>/<what> (its threads, its descriptors); -1 when gone.
    int hostEntries(const char* what) {
        std::error_code error;
        std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, error);
        if (error) return -1;
        int n = 0;
        for (; it != std::filesystem::directory_iterator(); it.increment(error)) ++n;
        return n;
    }

    // A fresh connection to the host; null when none could be made within a few tries.
    sp<IQELClient> connectHost() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            sp<IBinder> binder = registry->get(ipcprobe::kServiceName);
            if (binder != nullptr) return IQELClient::asInterface(binder);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }

    // One of the calls a peer makes; true when the host answered it as it should.
    static bool call(const sp<IQELClient>& client, const sp<User>& user, int i) {
        const sp<IBinder> binder = IInterface::asBinder(client);
        switch (i % 7) {
            case 0:
                return client->sendCommand("host_1!activate") == 0;
            case 1: {
                const uint8_t bytes[64] = {static_cast<uint8_t>(i)};
                return client->sendStream(bytes, sizeof(bytes), i) == 0;
            }
            case 2: {
                char* name = client->getJackClientName("out");
                delete[] name;
                return name != nullptr;
            }
            case 3: {
                size_t size = 0;
                return client->request("shm", i, 4096, size) != nullptr;
            }
            case 4:
                return client->connect(user, "peer") == 0;
            case 5: {
                // Another interface's token: refused.
                Parcel data, reply;
                data.writeInterfaceToken(IQELUser::descriptor);
                data.writeCString("host_1!activate");
                return binder->transact(kSendCommand, data, &reply) == PERMISSION_DENIED;
            }
            default: {
                // A token whose length runs past the end of the request: refused.
                Parcel data, reply;
                data.writeInt32(0);
                data.writeInt32(1 << 20);
                data.writeInt32(0x00610062);
                return binder->transact(kSendCommand, data, &reply) == PERMISSION_DENIED;
            }
        }
    }

    // kThreads threads make kCalls calls each, on a new connection every 100 calls and whenever
    // a call finds the connection gone; a thread that cannot connect stops. The calls answered
    // as they should.
    int drive() {
        constexpr int kThreads = 4;
        constexpr int kCalls = 1500;
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, &answered] {
                sp<User> user = new User();
                sp<IQELClient> client = connectHost();
                for (int i = 0; i < kCalls; ++i) {
                    if (client == nullptr || i % 100 == 0) client = connectHost();
                    if (client == nullptr) break;
                    if (call(client, user, i)) {
                        ++answered;
                    } else if (!IInterface::asBinder(client)->isBinderAlive()) {
                        client.clear();
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        return answered.load();
    }

    std::string dir;
    sp<ServiceRegistry> registry;
    pid_t pid = -1;
    bool reaped = false;
    int hostStatus = 0;
    int hostInput = -1;
    FILE* hostOutput = nullptr;
};

TEST_F(FailingAllocationHost, CallsFailOrSucceedButTheHostIsNeverKilled) {
    // Made before any allocation fails, and kept.
    sp<IQELClient> first = connectHost();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->sendCommand("host_1!init_client:wave_answers:libwave_answers.so"), 0);
    ASSERT_EQ(first->sendCommand("host_1!start_client"), 0);
    long failedBefore = failEvery(0);
    ASSERT_EQ(failedBefore, 0);
    const int threads = settled([this] { return hostEntries("task"); });
    const int fds = settled([this] { return hostEntries("fd"); });
    ASSERT_GT(threads, 0);
    ASSERT_GT(fds, 0);
    for (unsigned k : {1000u, 200u, 20u}) {
        SCOPED_TRACE("every " + std::to_string(k) + "th allocation fails");
        ASSERT_EQ(failEvery(k), failedBefore);
        const int answered = drive();
        const long failed = failEvery(0);
        ASSERT_GE(failed, 0) << "the host ended (" << answered << " calls answered)";
        ASSERT_FALSE(hostEnded());
        EXPECT_GT(failed, failedBefore);
        EXPECT_GT(answered, 0);
        failedBefore = failed;
        // With memory back the host holds what it held before: a frame it dropped gave back the
        // references it carried, so no connection stays open for them with its threads. And a
        // new connection is served as ever.
        EXPECT_EQ(settle([this] { return hostEntries("task"); }, threads), threads);
        EXPECT_EQ(settle([this] { return hostEntries("fd"); }, fds), fds);
        sp<IQELClient> client = connectHost();
        ASSERT_NE(client, nullptr);
        sp<User> user = new User();
        for (int i = 0; i < 7; ++i) EXPECT_TRUE(call(client, user, i)) << i;
    }
}

}  // namespace
