// The listener copies the producers read: a listener given again reuses what the client kept for
// it, so alternating listeners does not grow the client. This program replaces operator new to
// count the allocations of the thread that calls setListener.
#include <QELClient.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "RecordingListener.h"
#include "ReplacedAllocator.h"

using android::QELClient;
using android::sp;
using qeltest::RecordingListener;

namespace {

thread_local bool tCounting = false;
thread_local int tAllocations = 0;

}  // namespace

void* qeltest::replacedAllocate(size_t n) {
    if (tCounting) ++tAllocations;
    return malloc(n != 0 ? n : 1);
}

namespace {

// Allocations made by setListener calls on this thread.
template <typename F>
int allocationsOf(F f) {
    tAllocations = 0;
    tCounting = true;
    f();
    tCounting = false;
    return tAllocations;
}

TEST(ListenerSlots, ListenersGivenAgainAllocateNothingAndStillReachTheRightListener) {
    sp<QELClient> client = QELClient::createInstance("slots_4", "", 0);
    ASSERT_NE(client, nullptr);
    sp<RecordingListener> a = new RecordingListener();
    sp<RecordingListener> b = new RecordingListener();

    // Each listener (and the empty one) the first time: one copy each.
    EXPECT_EQ(allocationsOf([&] { client->setListener(a); }), 1);
    EXPECT_EQ(allocationsOf([&] { client->setListener(b); }), 1);
    EXPECT_EQ(allocationsOf([&] { client->setListener(nullptr); }), 1);
    // From then on, alternating among them allocates nothing.
    EXPECT_EQ(allocationsOf([&] {
                  for (int i = 0; i < 500; ++i) {
                      client->setListener(a);
                      client->setListener(nullptr);
                      client->setListener(b);
                  }
              }),
              0);

    // Answers follow the listener of their moment.
    client->setListener(a);
    client->responseToService("to a");
    ASSERT_TRUE(a->waitFor(1));
    client->setListener(nullptr);
    client->responseToService("to nobody");
    client->setListener(b);
    client->responseToService("to b");
    ASSERT_TRUE(b->waitFor(1));
    client->setListener(a);
    client->responseToService("to a again");
    ASSERT_TRUE(a->waitFor(2));
    EXPECT_EQ(a->count(), 2u);
    EXPECT_EQ(b->count(), 1u);
    EXPECT_EQ(a->events()[1].text, "to a again");

    // A new listener, even at the address of one that is gone, is a new copy.
    b.clear();
    sp<RecordingListener> c = new RecordingListener();
    EXPECT_EQ(allocationsOf([&] { client->setListener(c); }), 1);
    client->responseToService("to c");
    ASSERT_TRUE(c->waitFor(1));
    EXPECT_EQ(c->events()[0].text, "to c");

    QELClient::deleteInstance(client);
}

// Producers answer while the listener keeps changing among a few: every answer reaches one of
// them or none, and the copies the producers read are never freed under them.
TEST(ListenerSlots, ProducersDuringListenerChanges) {
    sp<QELClient> client = QELClient::createInstance("slots_5", "", 0);
    ASSERT_NE(client, nullptr);
    std::vector<sp<RecordingListener>> listeners;
    for (int i = 0; i < 3; ++i) listeners.push_back(new RecordingListener());
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
            while (!done.load()) client->responseToService(1, "x");
        });
    }
    for (int i = 0; i < 3000; ++i) client->setListener(i % 4 == 3 ? nullptr : listeners[i % 4]);
    done.store(true);
    for (std::thread& t : producers) t.join();
    QELClient::deleteInstance(client);
    client.clear();
    for (const sp<RecordingListener>& l : listeners) {
        for (const qeltest::Event& e : l->events()) EXPECT_EQ(e.text, "x");
    }
}

}  // namespace
