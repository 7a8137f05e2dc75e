// Proxy and stub across the loopback remote: every transaction is copied into fresh parcels and
// served on a thread of its own, as between two processes.
#include <IQELClient.h>
#include <binder/MemoryHeapBase.h>
#include <gtest/gtest.h>
#include <ipc/RemoteBinder.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "RecordingService.h"

using namespace android;
using qeltest::RecordingService;

namespace {

// A client obtained from a RemoteBinder calls a RecordingService, and the tests compare what the
// caller gets back with what the service recorded. They check that data is copied, that users and
// heaps arrive as proxies, that heap memory is nevertheless shared, and how each operation reports
// a failed transaction to its caller and to the log. The recording is read only after the calls
// have returned. The last test repeats calls from four threads on one shared client.
class UserObject : public BnQELUser {};

class Remote : public ::testing::Test {
protected:
    // The order matters: the remote wraps the service, and the client is then made from the
    // remote, so calls cannot take a short cut to the local object.
    void SetUp() override {
        service = new RecordingService();
        remote = new RemoteBinder(service);
        client = IQELClient::asInterface(remote);
    }

    sp<RecordingService> service;
    sp<RemoteBinder> remote;
    sp<IQELClient> client;
    qeltest::LogCapture log;
};

TEST_F(Remote, AsInterfaceGivesAProxy) {
    ASSERT_NE(client, nullptr);
    // For a local binder asInterface could hand back the service itself; a different pointer shows
    // that calls really pass through parcels.
    EXPECT_NE(client.get(), static_cast<IQELClient*>(service.get()));
    EXPECT_EQ(IInterface::asBinder(client), sp<IBinder>(remote));
    EXPECT_EQ(remote->getInterfaceDescriptor(), IQELClient::descriptor);
}

TEST_F(Remote, OperationsRunOnAnotherThreadWithCopies) {
    service->result = 17;
    EXPECT_EQ(client->sendCommand("host_1!activate"), 17);

    std::vector<uint8_t> bytes(1000);
    // The cast wraps at 256, so i = 37 gives 259 and is stored as 3. The changing pattern would
    // expose shifted or missing bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    service->result = 2;
    EXPECT_EQ(client->sendStream(bytes.data(), static_cast<int64_t>(bytes.size()), -4), 2);
    memset(bytes.data(), 0, bytes.size());  // the far side kept its own copy

    sp<UserObject> user = new UserObject();
    service->result = 0;
    EXPECT_EQ(client->connect(user, "svc"), 0);

    auto calls = service->calls();
    ASSERT_EQ(calls.size(), 3u);
    // Comparing thread identities proves that the operation did not run directly on the caller's
    // stack.
    for (const auto& call : calls) EXPECT_FALSE(pthread_equal(call.thread, pthread_self()));
    EXPECT_EQ(calls[0].text, "host_1!activate");
    ASSERT_EQ(calls[1].bytes.size(), 1000u);
    for (size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(calls[1].bytes[i]), static_cast<uint8_t>(i * 7)) << i;
    }
    EXPECT_EQ(calls[1].id, -4);
    // The user arrived as a proxy of the far side, which leads back to the object here.
    ASSERT_NE(calls[2].user, nullptr);
    EXPECT_NE(calls[2].user.get(), static_cast<IQELUser*>(user.get()));
    EXPECT_EQ(calls[2].text, "svc");
    EXPECT_TRUE(log.orv().empty());
}

TEST_F(Remote, NameIsAnAllocationOfItsOwn) {
    service->name = "wave:client_1";
    char* first = client->getJackClientName("a");
    service->name = "other";
    char* second = client->getJackClientName("b");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(first, "wave:client_1");  // untouched by the later call
    EXPECT_STREQ(second, "other");
    delete[] first;
    delete[] second;

    service->nameIsNull = true;  // BAD_VALUE: null, and no log line
    EXPECT_EQ(client->getJackClientName("c"), nullptr);
    EXPECT_TRUE(log.orv().empty());
}

TEST_F(Remote, RequestSharesTheMemory) {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(8192);
    ASSERT_NE(heap->getBase(), MAP_FAILED);
    // Nine bytes are the eight characters and their NUL, which the string comparison below needs.
    memcpy(heap->getBase(), "far side", 9);
    service->heap = heap;
    service->setOutSize = true;
    service->outSize = 8192;

    // Starts at a value the service does not return, so the 8192 seen later must have been written
    // by the call.
    size_t outSize = 1;
    sp<IMemoryHeap> got = client->request("shm", 3, 20000000, outSize);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(outSize, 8192u);
    EXPECT_NE(got.get(), static_cast<IMemoryHeap*>(heap.get()));  // a proxy of the heap
    ASSERT_NE(got->getBase(), MAP_FAILED);
    EXPECT_STREQ(static_cast<const char*>(got->getBase()), "far side");
    // Five bytes include the NUL, so reading through the other mapping stops after "near" and does
    // not run on into the older text.
    memcpy(got->getBase(), "near", 5);
    EXPECT_STREQ(static_cast<const char*>(heap->getBase()), "near");
    // The caller asked for 20000000; the stub lowered it to its cap before calling the service.
    EXPECT_EQ(service->calls().back().size, 10000000);
}

TEST_F(Remote, RequestOutSizeIsSignExtended) {
    service->heap = new MemoryHeapBase(4096);
    service->setOutSize = true;
    service->outSize = 0xffffffffu;  // -1 as an int32
    size_t outSize = 0;
    EXPECT_NE(client->request("shm", 0, 4096, outSize), nullptr);
    // The size travels as 32 bits. Read as -1 and widened to 64 bits it becomes all ones, not
    // 4294967295.
    EXPECT_EQ(outSize, SIZE_MAX);
}

TEST_F(Remote, FailedRequestLeavesOutSize) {
    service->heap = nullptr;
    service->setOutSize = true;
    service->outSize = 99;  // travels in the reply, which the failure discards
    size_t outSize = 4242;
    EXPECT_EQ(client->request("shm", 0, 4096, outSize), nullptr);
    EXPECT_EQ(outSize, 4242u);
    // UNKNOWN_ERROR is INT32_MIN, and its magnitude, 2147483648, is what the message shows.
    EXPECT_EQ(log.orv(), std::vector<std::string>{"6:request error: Unknown error 2147483648"});
}

TEST_F(Remote, ShortStreamFailsAsATransaction) {
    // A proxy cannot send a count its bytes do not match; a negative one writes no bytes.
    uint8_t byte = 1;
    // The 1 is what sendStream gives its caller when the transaction fails; it is no result of the
    // service, which was not called.
    EXPECT_EQ(client->sendStream(&byte, -1, 0), 1);
    EXPECT_EQ(log.orv(),
              std::vector<std::string>{"6:print sendStream error: Unknown error 2147483648"});
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(Remote, DeadRemote) {
    remote->markDead();
    // Status codes are negated errno values, so negating again gives the number strerror expects.
    // Building the text here keeps the test independent of the C library's wording.
    const std::string text = strerror(-DEAD_OBJECT);
    // Failures surface differently: connect returns the status itself, sendCommand and sendStream
    // return 1, and the name and the heap come back null.
    EXPECT_EQ(client->connect(nullptr, "svc"), DEAD_OBJECT);
    EXPECT_EQ(client->sendCommand("x"), 1);
    uint8_t byte = 1;
    EXPECT_EQ(client->sendStream(&byte, 1, 0), 1);
    EXPECT_EQ(client->getJackClientName("x"), nullptr);
    size_t outSize = 5;
    EXPECT_EQ(client->request("x", 0, 1, outSize), nullptr);
    EXPECT_EQ(outSize, 5u);
    // Five calls failed but four lines are expected, since getJackClientName reports its failure
    // only by null.
    EXPECT_EQ(log.orv(), (std::vector<std::string>{
                                 "6:connect error: " + text,
                                 "6:print sendCommand error: " + text,
                                 "6:print sendStream error: " + text,
                                 "6:request error: " + text,
                         }));
    EXPECT_TRUE(service->calls().empty());
}

// Each call is a transaction of its own: callers on several threads do not disturb each other.
TEST_F(Remote, CallsFromSeveralThreads) {
    // One Worker belongs to one thread, so failures needs no atomic; the main thread reads it
    // after the join.
    struct Worker {
        sp<IQELClient> client;
        int index;
        int failures = 0;
    };
    service->name = "n";
    // Sized before any thread starts and not resized afterwards, because the threads keep pointers
    // to the elements.
    std::vector<Worker> workers(4);
    std::vector<pthread_t> threads(workers.size());
    for (size_t i = 0; i < workers.size(); ++i) {
        workers[i].client = client;
        workers[i].index = static_cast<int>(i);
        pthread_create(
                &threads[i], nullptr,
                [](void* arg) -> void* {
                    Worker* w = static_cast<Worker*>(arg);
                    for (int n = 0; n < 50; ++n) {
                        std::string command = "c" + std::to_string(w->index);
                        // The service's result is not set in this test, so the comparison relies
                        // on it being 0 from the start.
                        if (w->client->sendCommand(command.c_str()) != 0) ++w->failures;
                        char* name = w->client->getJackClientName(command.c_str());
                        if (name == nullptr || strcmp(name, "n") != 0) ++w->failures;
                        delete[] name;
                    }
                    return nullptr;
                },
                &workers[i]);
    }
    // Joining first makes the counts complete and keeps the workers alive until no thread uses
    // them.
    for (pthread_t t : threads) pthread_join(t, nullptr);
    for (const Worker& w : workers) EXPECT_EQ(w.failures, 0);
    // 4 threads times 50 rounds times 2 operations.
    EXPECT_EQ(service->calls().size(), 400u);
}

}  // namespace
