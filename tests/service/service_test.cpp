// End to end in one process: proxy -> loopback remote -> stub -> QELClientService -> QELClient ->
// fixture wave module, with the module's calls read back from the fixture recorder.
#include <IQELClient.h>
#include <QELClient.h>
#include <QELClientService.h>
#include <gtest/gtest.h>
#include <ipc/RemoteBinder.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "FixtureRecorder.h"
#include "LogCapture.h"
#include "ModuleSandbox.h"

using namespace android;

namespace {

class UserObject : public BnQELUser {};

// The "host_1" prefix has to match the name SetUp gives the client, and the library name has to
// match the one it installs: "wave_full" gives "host_1!init_client:wave_full:libwave_full.so".
std::string initCommand(const std::string& variant) {
    return "host_1!init_client:" + variant + ":lib" + variant + ".so";
}

class EndToEnd : public ::testing::Test {
protected:
    // The capture starts before the client is created, so lines logged during creation are held
    // too. A failed ASSERT here skips the test body, but TearDown still runs and has to cope with
    // members that were never set.
    void SetUp() override {
        for (const char* variant : {"wave_full", "wave_minimal"}) {
            sandbox.installModule(variant, variant, std::string("lib") + variant + ".so");
        }
        log = std::make_unique<qeltest::LogCapture>();
        client = QELClient::createInstance("host_1", "", 0);
        ASSERT_NE(client, nullptr);
        service = new QELClientService(client);
        remote = new RemoteBinder(service);
        proxy = IQELClient::asInterface(remote);
        ASSERT_NE(proxy, nullptr);
    }
    void TearDown() override {
        // Goes first so that module calls made while the chain is taken down cannot run a test's
        // hook, whose captured locals are gone by now.
        qelfix::setHook(nullptr);
        // Null when creation failed, or when the test has already deleted and cleared the client
        // itself, as DroppingTheChainUnloadsTheModule does.
        if (client != nullptr) QELClient::deleteInstance(client);
        proxy.clear();
        remote.clear();
        service.clear();
        client.clear();
    }

    // Loads and starts `variant`, then forgets the calls so far.
    void start(const std::string& variant) {
        ASSERT_EQ(proxy->sendCommand(initCommand(variant).c_str()), 0);
        ASSERT_EQ(proxy->sendCommand("host_1!start_client"), 0);
        module = variant;
        // The recorder is not emptied. The mark is the index of the first event that calls() will
        // look at, so the loading and starting calls before it are left out.
        mark = qelfix::events().size();
        log->clear();
    }
    // The module's calls since start(), as "op" or "op:detail".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::vector<qelfix::Event> all = qelfix::events();
        for (size_t i = mark; i < all.size(); ++i) {
            if (all[i].module != module) continue;
            // An event without detail gives the bare op, such as "activate"; one with detail gives
            // "sendCommand:gain:3".
            out.push_back(all[i].detail.empty() ? all[i].op : all[i].op + ":" + all[i].detail);
        }
        return out;
    }

    // The module's request calls only.
    std::vector<std::string> requests() const {
        std::vector<std::string> out = calls();
        // rfind with position 0 can match only at the start of the string, so this is a prefix
        // test that does not search the rest of the call.
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [](const std::string& c) { return c.rfind("request:", 0) != 0; }),
                  out.end());
        return out;
    }
    // The log without the callback thread's own lines, which come when it pleases.
    std::vector<std::string> logLines() const {
        std::vector<std::string> out = log->orv();
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [](const std::string& l) {
                                     return l.rfind("4:Callback Handler", 0) == 0;
                                 }),
                  out.end());
        return out;
    }

    // Declared first and therefore destroyed last, after the pointers that can keep a module in
    // use.
    qelfix::ModuleSandbox sandbox;
    std::unique_ptr<qeltest::LogCapture> log;
    sp<QELClient> client;
    sp<QELClientService> service;
    sp<RemoteBinder> remote;
    sp<IQELClient> proxy;
    std::string module;
    size_t mark = 0;
};

TEST_F(EndToEnd, Commands) {
    start("wave_full");
    EXPECT_EQ(service->client(), client);
    EXPECT_EQ(proxy->sendCommand("host_1!activate"), 0);
    qelfix::setValue("sendCommand", 9);
    EXPECT_EQ(proxy->sendCommand("host_1!gain:3"), 9);       // the module's own result
    EXPECT_EQ(proxy->sendCommand("other_2!deactivate"), 1);  // another client's text
    EXPECT_EQ(proxy->sendCommand(nullptr), 1);               // travels as "", which names no client
    // Neither refused command reached the module. The client's name is stripped on the way, so
    // "host_1!gain:3" arrives as "gain:3", while "activate" arrives as an op of its own.
    EXPECT_EQ(calls(), (std::vector<std::string>{"activate", "sendCommand:gain:3"}));

    sp<UserObject> user = new UserObject();
    EXPECT_EQ(proxy->connect(user, "svc"), 0);
    EXPECT_EQ(proxy->connect(nullptr, nullptr), 0);
}

TEST_F(EndToEnd, Streams) {
    const uint8_t bytes[] = {0, 171, 16};
    start("wave_full");  // client interface 2: the bytes themselves
    EXPECT_EQ(proxy->sendStream(bytes, 3, 5), 0);
    // An empty stream is still delivered, with its negative id intact and no data.
    EXPECT_EQ(proxy->sendStream(bytes, 0, -2), 0);
    // The fixture writes the bytes as two-digit hex: 0, 171 and 16 become 00, ab and 10.
    EXPECT_EQ(calls(), (std::vector<std::string>{"sendStream:id=5 size=3 data=00ab10",
                                                 "sendStream:id=-2 size=0 data="}));
}

TEST_F(EndToEnd, StreamTextForAVersionOneModule) {
    // Values around the one-digit limit show the zero padding: 15 must become "0f", not "f", or
    // the text could not be split back into bytes.
    const uint8_t bytes[] = {0, 15, 16, 255};
    start("wave_minimal");
    EXPECT_EQ(proxy->sendStream(bytes, 4, -7), 0);
    // The stream arrives as a text command made of "stream", the decimal id and the hex bytes, in
    // place of a sendStream call.
    EXPECT_EQ(calls(), std::vector<std::string>{"sendCommand:stream:-7:000f10ff"});
}

TEST_F(EndToEnd, JackClientName) {
    start("wave_full");
    char* name = proxy->getJackClientName("out");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "wave_full:out");
    // The proxy hands over an array that the caller owns, so it is released with delete[].
    delete[] name;

    // The module answers null: BAD_VALUE on the wire, null for the caller, no proxy line.
    qelfix::setValue("getJackClientName.null", 1);
    EXPECT_EQ(proxy->getJackClientName("out"), nullptr);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(EndToEnd, JackClientNameOfAVersionOneModule) {
    start("wave_minimal");
    EXPECT_EQ(proxy->getJackClientName("out"), nullptr);
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"4:the getJackClientName() is not support. return NULL."});
}

TEST_F(EndToEnd, SharedMemory) {
    start("wave_full");
    size_t outSize = 0;
    sp<IMemoryHeap> heap = proxy->request("shm", 11, 8192, outSize);
    ASSERT_NE(heap, nullptr);
    ASSERT_NE(heap->getBase(), MAP_FAILED);
    EXPECT_EQ(outSize, heap->getSize());
    // The heap may be larger than the 8192 bytes asked for, so its size is compared with a lower
    // bound here and with outSize above.
    EXPECT_GE(outSize, 8192u);
    // The module wrote its name into the memory; the caller reads it through its own mapping.
    EXPECT_STREQ(static_cast<const char*>(heap->getBase()), "wave_full");
    std::vector<std::string> seen = requests();
    // The module is told both sizes: the one requested, and as "in" the size of the heap really
    // allocated. It leaves the latter unchanged here, so the same number comes back in outSize.
    EXPECT_EQ(seen, std::vector<std::string>{"request:name=shm param=11 size=8192 in=" +
                                             std::to_string(outSize)});

    // The module's own size reaches the caller; the stub caps what the module is asked for.
    qelfix::setValue("request.outSize", 77);
    // Moves the mark past the first request, so that requests() returns the second one alone.
    mark = qelfix::events().size();
    heap = proxy->request("big", 0, 20000000, outSize);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(outSize, 77u);
    seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    // The space after the number is part of the match, so 100000000 would not pass as 10000000.
    // The "in" value that follows depends on the allocation and is not compared.
    EXPECT_EQ(seen[0].rfind("request:name=big param=0 size=10000000 ", 0), 0u) << seen[0];
}

TEST_F(EndToEnd, FailedRequestLeavesOutSize) {
    start("wave_full");
    qelfix::setValue("request", 1);
    size_t outSize = 31;
    EXPECT_EQ(proxy->request("shm", 0, 4096, outSize), nullptr);
    EXPECT_EQ(outSize, 31u);
    // Comparing the whole list also checks the order of the two lines and that nothing else was
    // logged.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                      "6:Fail to reqeust : The processing module return error. please check it "
                      "again",
                      "6:request error: Unknown error 2147483648"}));
}

TEST_F(EndToEnd, BeforeAModuleIsLoaded) {
    const uint8_t byte = 1;
    EXPECT_EQ(proxy->sendStream(&byte, 1, 0), 1);
    EXPECT_EQ(proxy->getJackClientName("x"), nullptr);
    size_t outSize = 3;
    EXPECT_EQ(proxy->request("x", 0, 4096, outSize), nullptr);
    EXPECT_EQ(outSize, 3u);
    // start() is not called here, so the log was not cleared: the comparison also requires that
    // creating the client logged nothing beyond the callback thread's lines.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                      "6:fail to send stream. The processing module is not loaded",
                      "6:fail to get the jack client name. The processing module is not loaded",
                      "3:Fail to request: The processing module doesn't exist. Maybe The "
                      "QELClient has a problem...",
                      "6:request error: Unknown error 2147483648"}));
}

// Several binder threads at once: the client still sees one call at a time.
TEST_F(EndToEnd, CallsAreSerialised) {
    start("wave_full");
    // The number of module calls in progress, and below it the highest number seen at once.
    // Atomics, because without serialisation the hook would run on several threads together.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    qelfix::setHook([&](const qelfix::Event& event) {
        if (event.op != "sendCommand" && event.op != "sendStream") return;
        int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so with now at 2 the
        // loop retries while most is 1 and stops once another thread has stored 2 or more.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Keeps the call open long enough for another thread to overlap with it if nothing held
        // that thread back.
        usleep(500);
        --inside;
    });
    // Each thread counts failures in its own Worker, so the counter needs no lock; it is read
    // after the join.
    struct Worker {
        sp<IQELClient> proxy;
        int failures = 0;
    };
    // Sized once and not resized afterwards, because the threads hold pointers to the elements.
    std::vector<Worker> workers(4);
    std::vector<pthread_t> threads(workers.size());
    for (size_t i = 0; i < workers.size(); ++i) {
        workers[i].proxy = proxy;
        pthread_create(
                &threads[i], nullptr,
                [](void* arg) -> void* {
                    Worker* w = static_cast<Worker*>(arg);
                    const uint8_t bytes[] = {1, 2};
                    for (int n = 0; n < 25; ++n) {
                        if (w->proxy->sendCommand("host_1!ping") != 0) ++w->failures;
                        if (w->proxy->sendStream(bytes, 2, n) != 0) ++w->failures;
                    }
                    return nullptr;
                },
                &workers[i]);
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    // The hook refers to inside and most by reference, so it is removed before they go out of
    // scope, and after the join so that no worker is still in it.
    qelfix::setHook(nullptr);
    for (const Worker& w : workers) EXPECT_EQ(w.failures, 0);
    EXPECT_EQ(most.load(), 1);
    // 4 threads times 25 rounds times 2 calls makes 200, so no call was lost or delivered twice.
    EXPECT_EQ(qelfix::count("wave_full", "sendCommand") + qelfix::count("wave_full", "sendStream"),
              200);
}

// The chain keeps no reference of its own: once the caller's go, the client is destroyed and its
// module unloaded.
TEST_F(EndToEnd, DroppingTheChainUnloadsTheModule) {
    start("wave_full");
    // Stays held to the end of the test, which shows that an outstanding heap does not keep the
    // client alive.
    sp<IMemoryHeap> heap;
    size_t outSize = 0;
    heap = proxy->request("shm", 0, 4096, outSize);
    char* name = proxy->getJackClientName("x");
    delete[] name;
    QELClient::deleteInstance(client);
    proxy.clear();
    remote.clear();
    service.clear();
    // deleteInstance() and dropping the chain are not enough while the test's own pointer remains.
    // Clearing that last reference below is what triggers tearDown and the unloading.
    EXPECT_EQ(qelfix::count("wave_full", "unloaded"), 0);
    client.clear();
    EXPECT_EQ(qelfix::count("wave_full", "unloaded"), 1);
    EXPECT_EQ(qelfix::count("wave_full", "tearDown"), 1);
}

// A service without a client answers every call with a failure.
TEST(ServiceWithoutClient, Fails) {
    sp<QELClientService> service = new QELClientService(nullptr);
    sp<RemoteBinder> remote = new RemoteBinder(service);
    sp<IQELClient> proxy = IQELClient::asInterface(remote);
    qeltest::LogCapture log;
    const uint8_t byte = 0;
    EXPECT_EQ(proxy->sendCommand("host_1!activate"), 1);
    EXPECT_EQ(proxy->sendStream(&byte, 1, 0), 1);
    EXPECT_EQ(proxy->getJackClientName("x"), nullptr);
    // The same call with a null user returns 0 in the Commands test, so the 1 comes from the
    // absent client and not from the null argument.
    EXPECT_EQ(proxy->connect(nullptr, "x"), 1);
    size_t outSize = 8;
    EXPECT_EQ(proxy->request("x", 0, 1, outSize), nullptr);
    // A failed request leaves the caller's value untouched here as well.
    EXPECT_EQ(outSize, 8u);
}

}  // namespace
