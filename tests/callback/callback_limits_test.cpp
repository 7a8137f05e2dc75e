// A listener that does not keep up, and one that ends its own client: the queue keeps to its
// bounds (dropping answers, one line per burst, never blocking the module), delivery resumes as
// the listener catches up, and a deleteInstance from inside the listener ends the thread instead
// of hanging it.
#include <QELClient.h>
#include <android/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "RecordingListener.h"
#include "client/QELClientState.h"
#include "module/QELClientInfo.h"

using android::QELClient;
using android::QELClientInfo;
using android::QELClientState;
using android::sp;
using qeltest::Gate;
using qeltest::LogCapture;
using qeltest::RecordingListener;

namespace {

const size_t kMaxAnswers = QELClientState::kMaxQueuedAnswers;
const size_t kMaxBytes = QELClientState::kMaxQueuedBytes;
const char kFull[] = "fail to queue a callback: the queue is full";

const char kCaughtUp[] = "callbacks are queued again: ";
const char kAtEnd[] = "the client ends: ";
const char kDroppedTail[] = " answers were dropped while the queue was full";

// The lines that tell a burst's drops in numbers, whole.
std::vector<std::string> dropCountLines(const LogCapture& log) {
    std::vector<std::string> found;
    for (const qeltest::LogLine& line : log.lines()) {
        if (line.text.rfind(kCaughtUp, 0) == 0 || line.text.rfind(kAtEnd, 0) == 0) {
            EXPECT_EQ(line.priority, ANDROID_LOG_ERROR) << line.text;
            found.push_back(line.text);
        }
    }
    return found;
}

int fullLines(const LogCapture& log) {
    int n = 0;
    for (const qeltest::LogLine& line : log.lines()) {
        if (line.priority == ANDROID_LOG_ERROR && line.text.rfind(kFull, 0) == 0) ++n;
    }
    return n;
}

bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        usleep(1000);
    }
    return false;
}

class CallbackLimits : public ::testing::Test {
protected:
    void SetUp() override {
        client = QELClient::createInstance("limits_2", "", 0);
        ASSERT_NE(client, nullptr);
        listener = new RecordingListener();
        // The n-th "hold" waits at the n-th gate (callback thread).
        listener->hook = [this](const qeltest::Event& e) {
            if (e.text == "hold") gates[reached.fetch_add(1)].enterAndWait();
        };
        client->setListener(listener);
    }
    void TearDown() override {
        for (Gate& gate : gates) gate.open();
        QELClient::deleteInstance(client);
        client.clear();
    }
    // Holds the listener inside its delivery of "hold", at the next gate.
    Gate& hold() {
        Gate& gate = gates[holds++];
        client->responseToService("hold");
        EXPECT_TRUE(gate.waitEntered());
        return gate;
    }

    LogCapture log;
    Gate gates[2];
    std::atomic<int> reached{0};
    int holds = 0;
    sp<QELClient> client;
    sp<RecordingListener> listener;
};

TEST_F(CallbackLimits, AnswersBeyondTheCountAreDroppedAndDeliveryResumes) {
    Gate& first = hold();
    // The held record still counts: room for one fewer.
    const size_t extra = 1000;
    for (size_t i = 0; i < kMaxAnswers + extra; ++i) client->responseToService(1, "queued");
    EXPECT_EQ(QELClientInfo::droppedAnswers(*client), extra + 1);
    EXPECT_EQ(fullLines(log), 1);
    EXPECT_FALSE(client->executeCallback(0, 1, 2, "refused"));
    EXPECT_EQ(fullLines(log), 1);  // the same burst

    first.open();
    // Delivered in order, then the queue takes answers again.
    ASSERT_TRUE(listener->waitFor(kMaxAnswers));
    client->responseToService(2, "after");
    ASSERT_TRUE(listener->waitFor(kMaxAnswers + 1));
    const std::vector<qeltest::Event> events = listener->events();
    EXPECT_EQ(events.back().text, "after");
    EXPECT_EQ(events.size(), kMaxAnswers + 1);
    EXPECT_EQ(QELClientInfo::droppedAnswers(*client), extra + 2);

    // A second burst writes a line of its own.
    hold();
    for (size_t i = 0; i < kMaxAnswers; ++i) client->responseToService(1, "again");
    EXPECT_EQ(fullLines(log), 2);
}

// A listener held in its first answer while a module floods: the first drop says the queue is
// full, then nothing however long the burst; once the listener has caught up, one line gives the
// number dropped. A burst still going when the client ends is told then.
TEST_F(CallbackLimits, ABurstOfDropsIsToldInNumbersOnceTheListenerCatchesUp) {
    Gate& first = hold();
    const size_t extra = 5000;
    for (size_t i = 0; i < kMaxAnswers + extra; ++i) client->responseToService(1, "queued");
    EXPECT_EQ(fullLines(log), 1);
    EXPECT_TRUE(dropCountLines(log).empty());

    first.open();
    ASSERT_TRUE(listener->waitFor(kMaxAnswers));
    // Told by the callback thread as it gives back what was delivered.
    ASSERT_TRUE(waitUntil([&] { return !dropCountLines(log).empty(); }));
    EXPECT_EQ(dropCountLines(log),
              std::vector<std::string>{kCaughtUp + std::to_string(extra + 1) + kDroppedTail});
    EXPECT_EQ(fullLines(log), 1);

    // The next burst counts from nothing, and the end of the client tells it.
    hold();
    for (size_t i = 0; i < kMaxAnswers + 6; ++i) client->responseToService(1, "again");
    EXPECT_EQ(fullLines(log), 2);
    std::thread stopper([&] { QELClient::deleteInstance(client); });
    gates[1].open();
    stopper.join();
    const std::vector<std::string> told = dropCountLines(log);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], kAtEnd + std::to_string(7) + kDroppedTail);
    // The client's destruction has nothing more to tell.
    client.clear();
    EXPECT_EQ(dropCountLines(log).size(), 2u);
}

TEST_F(CallbackLimits, AnswersBeyondTheBytesAreDroppedButOneLargeAnswerPasses) {
    // Into an empty queue an answer larger than the bound still goes.
    const std::vector<unsigned char> large(kMaxBytes + 1, 0x11);
    client->responseToService(3, large.size(), large.data());
    ASSERT_TRUE(listener->waitFor(1));
    EXPECT_EQ(listener->events()[0].size, large.size());

    Gate& gate = hold();
    const std::vector<unsigned char> block(1 << 20, 0x22);
    const size_t fit = kMaxBytes / block.size();
    for (size_t i = 0; i < fit + 4; ++i) client->responseToService(3, block.size(), block.data());
    const uint64_t dropped = QELClientInfo::droppedAnswers(*client);
    // Each record costs a little beside its copy, so a few fewer than `fit` go in.
    EXPECT_GE(dropped, 4u);
    EXPECT_LE(dropped, 8u);
    EXPECT_EQ(fullLines(log), 1);
    gate.open();
    ASSERT_TRUE(listener->waitFor(2 + fit + 4 - dropped));
}

// An answer larger than the bytes bound passes into an empty queue, and while it waits (held in
// its delivery here) the queue is beyond its bound: the answers after it are dropped.
TEST_F(CallbackLimits, AnswersBehindOneLargerThanTheBoundAreDropped) {
    listener->hook = [this](const qeltest::Event& e) {
        if (e.data && e.size > kMaxBytes) gates[0].enterAndWait();
    };
    const std::vector<unsigned char> large(kMaxBytes + 1, 0x33);
    client->responseToService(4, large.size(), large.data());
    ASSERT_TRUE(gates[0].waitEntered());
    for (int i = 0; i < 10; ++i) client->responseToService(1, "behind");
    EXPECT_EQ(QELClientInfo::droppedAnswers(*client), 10u);
    EXPECT_EQ(fullLines(log), 1);
    // Once the large answer is delivered and given back, answers are queued again.
    gates[0].open();
    ASSERT_TRUE(waitUntil([&] {
        client->responseToService(2, "after");
        return listener->count() >= 2;
    }));
    EXPECT_EQ(listener->events()[1].text, "after");
}

// The listener ends its own client: the call returns at once with an error line, the thread ends
// as soon as the listener returns, and answers after it are not delivered.
TEST(CallbackSelfStop, DeleteInstanceFromTheListenerEndsTheThreadWithoutWaiting) {
    LogCapture log;
    sp<QELClient> client = QELClient::createInstance("limits_3", "", 0);
    ASSERT_NE(client, nullptr);
    sp<RecordingListener> listener = new RecordingListener();
    std::atomic<bool> returned{false};
    listener->hook = [&](const qeltest::Event& e) {
        if (e.text != "stop") return;
        QELClient::deleteInstance(client);
        returned = true;
    };
    client->setListener(listener);
    client->responseToService("stop");
    ASSERT_TRUE(waitUntil([&] { return log.count("Callback Handler was stopped") == 1; }));
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR,
                             "deleteInstance called from the listener: the callback thread stops "
                             "when the listener returns"));
    client->responseToService("late");
    // The application's own stop now has no thread to wait for.
    QELClient::deleteInstance(client);
    EXPECT_EQ(listener->count(), 1u);
    log.clear();
    // The thread drops its own reference after its last log line, so the last of the two to go
    // may be either: the client is destroyed once, on this thread or on that one.
    client.clear();
    ASSERT_TRUE(waitUntil([&] { return log.count("QELClient::destructor: done") == 1; }));
}

// The listener holds the client's last reference when it ends it: the client is destroyed on the
// callback thread once the thread is done with it.
TEST(CallbackSelfStop, TheLastReferenceMayGoWithTheListener) {
    LogCapture log;
    sp<QELClient> client = QELClient::createInstance("limits_4", "", 0);
    ASSERT_NE(client, nullptr);
    sp<RecordingListener> listener = new RecordingListener();
    auto held = std::make_shared<sp<QELClient>>(client);
    listener->hook = [held](const qeltest::Event&) {
        QELClient::deleteInstance(*held);
        held->clear();
    };
    client->setListener(listener);
    client->responseToService("stop");
    client.clear();
    ASSERT_TRUE(waitUntil([&] { return log.count("QELClient::destructor: done") == 1; }));
}

}  // namespace
