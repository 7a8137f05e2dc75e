// Delivery of the module's answers to the listener: forms, copies, order, stop and listener life.
#include <QELClient.h>
#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "RecordingListener.h"

using android::QELClient;
using android::sp;
using qeltest::Event;
using qeltest::Gate;
using qeltest::LogCapture;
using qeltest::RecordingListener;

namespace {

const char kInvalidParams[] = "invalid parameters: please check the size is 0 or data is null";

class CallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = QELClient::createInstance("player_3", "", 0);
        ASSERT_NE(client, nullptr);
        listener = new RecordingListener();
        client->setListener(listener);
    }
    void TearDown() override {
        QELClient::deleteInstance(client);
        client.clear();
    }

    LogCapture log;
    sp<QELClient> client;
    sp<RecordingListener> listener;
};

TEST_F(CallbackTest, EachAnswerFormReachesTheListenerOnTheCallbackThreadWithCopies) {
    // The module sees the client only as its response interface, at the client's own address.
    IQELResponseInterface* module = client.get();
    IQELResponseInterfaceV2* moduleV2 = client.get();
    EXPECT_EQ(static_cast<void*>(module), static_cast<void*>(client.get()));
    EXPECT_EQ(static_cast<void*>(moduleV2), static_cast<void*>(client.get()));
    EXPECT_EQ(moduleV2->getTargetAPILevel(), 3);

    char text[] = "hello";
    module->responseToService(text);
    strcpy(text, "XXXXX");  // the module may reuse its buffers at once
    module->responseToService(7, static_cast<const char*>(nullptr));
    module->responseToService(9, "nine");
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    module->responseToService(7, sizeof(bytes), bytes);
    memset(bytes, 0, sizeof(bytes));

    ASSERT_TRUE(listener->waitFor(4));
    std::vector<Event> ev = listener->events();
    ASSERT_EQ(ev.size(), 4u);
    for (const Event& e : ev) EXPECT_EQ(e.thread, "callbackh");

    EXPECT_FALSE(ev[0].data);
    EXPECT_EQ((std::vector<int>{ev[0].a1, ev[0].a2, ev[0].a3}), (std::vector<int>{0, 0, 3}));
    EXPECT_EQ(ev[0].text, "hello");

    EXPECT_FALSE(ev[1].pointerNull);  // a null text arrives as ""
    EXPECT_EQ((std::vector<int>{ev[1].a1, ev[1].a2, ev[1].a3}), (std::vector<int>{0, 7, 3}));
    EXPECT_EQ(ev[1].text, "");

    EXPECT_EQ((std::vector<int>{ev[2].a1, ev[2].a2, ev[2].a3}), (std::vector<int>{0, 9, 3}));
    EXPECT_EQ(ev[2].text, "nine");

    EXPECT_TRUE(ev[3].data);
    EXPECT_EQ(ev[3].a1, 7);
    EXPECT_EQ(ev[3].a2, 3);
    EXPECT_EQ(ev[3].size, 16u);
    ASSERT_EQ(ev[3].bytes.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ev[3].bytes[i], 0xA0 + i);
    EXPECT_EQ(log.count(kInvalidParams), 0);
}

TEST_F(CallbackTest, InvalidDataIsReportedOnlyWhenAListenerIsSet) {
    uint8_t bytes[16] = {1};
    struct Case {
        unsigned long size;
        const void* data;
    } cases[] = {{0, bytes}, {16, nullptr}, {0, nullptr}};
    IQELResponseInterface* module = client.get();
    for (const Case& c : cases) module->responseToService(7, c.size, c.data);
    EXPECT_EQ(log.count(kInvalidParams), 3);
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, kInvalidParams));

    client->setListener(nullptr);
    log.clear();
    for (const Case& c : cases) module->responseToService(7, c.size, c.data);
    EXPECT_TRUE(log.orv().empty());

    // A valid answer after the bad ones still goes through, and is the only delivery.
    client->setListener(listener);
    module->responseToService(8, 1, bytes);
    ASSERT_TRUE(listener->waitFor(1));
    QELClient::deleteInstance(client);
    ASSERT_EQ(listener->count(), 1u);
    EXPECT_EQ(listener->events()[0].a1, 8);
}

TEST(CallbackNoListener, AnswersWithoutAListenerAreDroppedSilently) {
    LogCapture log;
    sp<QELClient> client = QELClient::createInstance("quiet_1", "", 0);
    log.clear();
    uint8_t bytes[4] = {1, 2, 3, 4};
    client->responseToService("a");
    client->responseToService(1, "b");
    client->responseToService(1, sizeof(bytes), bytes);
    client->responseToService(1, 0, nullptr);
    // Records built directly still queue; they reach no one at delivery.
    EXPECT_TRUE(client->executeCallback(0, 1, 2, "c"));
    QELClient::deleteInstance(client);
    for (const std::string& line : log.orv()) {
        EXPECT_TRUE(line.rfind("4:Callback Handler", 0) == 0) << line;
    }
}

TEST_F(CallbackTest, ProducersCopyTextAndDataAndMapTheirIntegers) {
    std::string longText(1 << 20, 'x');
    for (size_t i = 0; i < longText.size(); i += 4096)
        longText[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(client->executeCallback(1, 2, 3, nullptr));
    EXPECT_TRUE(client->executeCallback(4, 5, 6, longText.c_str()));
    EXPECT_TRUE(client->executeCallback(0, 0, 0, "cut\0here"));
    EXPECT_TRUE(client->executeDataCallback(10, 11, 0, nullptr));
    uint8_t bytes[3] = {9, 8, 7};
    EXPECT_TRUE(client->executeDataCallback(12, 13, sizeof(bytes), bytes));

    ASSERT_TRUE(listener->waitFor(5));
    std::vector<Event> ev = listener->events();
    EXPECT_EQ((std::vector<int>{ev[0].a1, ev[0].a2, ev[0].a3}), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(ev[0].pointerNull);
    EXPECT_EQ(ev[0].text, "");
    EXPECT_EQ((std::vector<int>{ev[1].a1, ev[1].a2, ev[1].a3}), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(ev[1].text, longText);
    EXPECT_EQ(ev[2].text, "cut");
    // Data records: the listener sees the second and third integers, never the first.
    EXPECT_TRUE(ev[3].data);
    EXPECT_EQ(ev[3].a1, 10);
    EXPECT_EQ(ev[3].a2, 11);
    EXPECT_EQ(ev[3].size, 0u);
    EXPECT_TRUE(ev[3].pointerNull);
    EXPECT_EQ(ev[4].a1, 12);
    EXPECT_EQ(ev[4].a2, 13);
    EXPECT_EQ(ev[4].bytes, (std::vector<uint8_t>{9, 8, 7}));
}

// Records are used again for later answers: once delivered, a record keeps neither its copy nor
// its listener, and a later answer in it carries only its own.
TEST_F(CallbackTest, ARecordUsedAgainCarriesNothingOfItsEarlierAnswer) {
    const int weakBefore = listener->getWeakRefs()->getWeakCount();
    const std::string longText(1000, 'l');
    const uint8_t bytes[4] = {1, 2, 3, 4};
    for (int round = 0; round < 50; ++round) {
        client->responseToService(round, longText.c_str());
        client->responseToService(round, sizeof(bytes), bytes);
        client->responseToService(round, "short");
    }
    ASSERT_TRUE(listener->waitFor(150));
    // Given back when the thread runs out of answers: the listener's weak count is its own again.
    for (int i = 0; i < 5000 && listener->getWeakRefs()->getWeakCount() != weakBefore; ++i)
        usleep(1000);
    EXPECT_EQ(listener->getWeakRefs()->getWeakCount(), weakBefore);

    for (int round = 0; round < 50; ++round) {
        EXPECT_TRUE(client->executeDataCallback(round, 7, 0, nullptr));
        EXPECT_TRUE(client->executeCallback(round, 8, 9, nullptr));
    }
    ASSERT_TRUE(listener->waitFor(250));
    const std::vector<Event> ev = listener->events();
    for (size_t i = 150; i < 250; i += 2) {
        EXPECT_TRUE(ev[i].data);
        EXPECT_EQ(ev[i].size, 0u);
        EXPECT_TRUE(ev[i].pointerNull);
        EXPECT_FALSE(ev[i + 1].data);
        EXPECT_FALSE(ev[i + 1].pointerNull);
        EXPECT_EQ(ev[i + 1].text, "");
        EXPECT_EQ((std::vector<int>{ev[i + 1].a1, ev[i + 1].a2, ev[i + 1].a3}),
                  (std::vector<int>{static_cast<int>(i - 150) / 2, 8, 9}));
    }
}

TEST_F(CallbackTest, DeliveryKeepsAppendOrderAcrossKindsAndThreads) {
    // One thread, text and data interleaved.
    for (int i = 0; i < 200; ++i) {
        if (i % 3 == 0) {
            uint8_t b = static_cast<uint8_t>(i);
            client->responseToService(i, 1, &b);
        } else {
            client->responseToService(i, std::to_string(i).c_str());
        }
    }
    ASSERT_TRUE(listener->waitFor(200));
    std::vector<Event> ev = listener->events();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(ev[i].data, i % 3 == 0);
        EXPECT_EQ(ev[i].data ? ev[i].a1 : ev[i].a2, i);
    }

    // Appends ordered by the threads' own hand-over arrive in that order.
    std::thread([&] { client->responseToService(1000, "first"); }).join();
    std::thread([&] { client->responseToService(1001, "second"); }).join();
    ASSERT_TRUE(listener->waitFor(202));
    ev = listener->events();
    EXPECT_EQ(ev[200].text, "first");
    EXPECT_EQ(ev[201].text, "second");

    // Several producers at once: each producer's answers keep their order.
    const int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) client->responseToService(p, std::to_string(i).c_str());
        });
    }
    for (std::thread& t : producers) t.join();
    ASSERT_TRUE(listener->waitFor(202 + kProducers * kEach));
    ev = listener->events();
    std::vector<int> next(kProducers, 0);
    for (size_t i = 202; i < ev.size(); ++i) {
        int p = ev[i].a2;
        ASSERT_GE(p, 0);
        ASSERT_LT(p, kProducers);
        ASSERT_EQ(std::stoi(ev[i].text), next[p]) << "producer " << p;
        ++next[p];
    }
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

TEST_F(CallbackTest, ListenerMayAnswerAgainFromInsideItsCall) {
    // No lock is held during delivery, so a listener can cause new callbacks.
    QELClient* raw = client.get();
    listener->hook = [raw](const Event& e) {
        if (e.a2 < 5) raw->responseToService(e.a2 + 1, "again");
    };
    client->responseToService(0, "start");
    ASSERT_TRUE(listener->waitFor(6));
    std::vector<Event> ev = listener->events();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ev[i].a2, i);
}

TEST_F(CallbackTest, StopWaitsForTheListenerAndDropsWhatIsStillQueued) {
    // The first answer holds the thread while the others queue up behind it; the second holds
    // it again once the thread has moved on to them, and the stop comes then.
    Gate first, second;
    listener->hook = [&](const Event& e) {
        if (e.a2 == 1) first.enterAndWait();
        if (e.a2 == 2) second.enterAndWait();
    };
    client->responseToService(1, "holds");
    ASSERT_TRUE(first.waitEntered());
    for (int i = 2; i < 10; ++i) client->responseToService(i, "queued");
    first.open();
    ASSERT_TRUE(second.waitEntered());
    for (int i = 10; i < 12; ++i) client->responseToService(i, "queued later");

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        QELClient::deleteInstance(client);
        stopped = true;
    });
    // The stop cannot finish while the listener is inside its call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped.load());
    second.open();
    stopper.join();
    EXPECT_TRUE(stopped.load());

    // Nothing queued before or after the stop is delivered.
    client->responseToService(20, "late");
    EXPECT_TRUE(client->executeCallback(0, 21, 0, "late"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<Event> ev = listener->events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].a2, 1);
    EXPECT_EQ(ev[1].a2, 2);
}

TEST_F(CallbackTest, RecordsOfAListenerThatWentAwayAreDroppedSilently) {
    std::atomic<bool> firstGone{false};
    sp<RecordingListener> first = new RecordingListener(&firstGone);
    Gate gate;
    first->hook = [&](const Event& e) {
        if (e.a2 == 1) gate.enterAndWait();
    };
    client->setListener(first);
    client->responseToService(1, "inside");
    ASSERT_TRUE(gate.waitEntered());
    client->responseToService(2, "for first");
    client->responseToService(3, "for first");

    // The application lets the first listener go and sets another; the two records already
    // queued keep the first one and so reach no one.
    client->setListener(listener);
    first.clear();
    log.clear();
    gate.open();
    client->responseToService(4, "for second");
    ASSERT_TRUE(listener->waitFor(1));
    EXPECT_TRUE(firstGone.load());
    std::vector<Event> ev = listener->events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].a2, 4);
    EXPECT_TRUE(log.orv().empty());
}

// Threads of this process whose name is `name`.
int threadsNamed(const char* name) {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            char comm[32] = {0};
            if (FILE* f = fopen(path.c_str(), "r")) {
                if (fgets(comm, sizeof(comm), f) == nullptr) comm[0] = '\0';
                fclose(f);
            }
            comm[strcspn(comm, "\n")] = '\0';
            if (strcmp(comm, name) == 0) ++count;
        }
        closedir(dir);
    }
    return count;
}

// The thread names itself: the name must be there when creation returns, before any answer.
TEST(CallbackThread, IsNamedWhenCreationReturns) {
    const int before = threadsNamed("callbackh");
    sp<QELClient> client = QELClient::createInstance("named_5", "", 0);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(threadsNamed("callbackh"), before + 1);
    QELClient::deleteInstance(client);
}

TEST(CallbackThread, StartAndStopAreIdempotentAndNeverWaitForAMissingThread) {
    LogCapture log;
    // Never started: the stop returns at once, and so does deleteInstance.
    sp<QELClient> idle = new QELClient();
    idle->stopCallbackHandler();
    QELClient::deleteInstance(idle);
    QELClient::deleteInstance(nullptr);
    EXPECT_EQ(log.count("Callback Handler is starting..."), 0);

    sp<QELClient> client = QELClient::createInstance("twice_2", "", 0);
    client->startCallbackHandler();  // running: no second thread
    EXPECT_EQ(log.count("Callback Handler is starting..."), 1);
    QELClient::deleteInstance(client);
    QELClient::deleteInstance(client);  // already stopped
    client->stopCallbackHandler();
    client->startCallbackHandler();  // stopped: no way back
    EXPECT_EQ(log.count("Callback Handler is starting..."), 1);

    sp<RecordingListener> listener = new RecordingListener();
    client->setListener(listener);
    client->responseToService(1, "never");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(listener->count(), 0u);
}

}  // namespace
