// The listener copies the producers read: a client given a new listener again and again keeps a
// bounded number of the copies it replaced, and answers follow the listener of their moment.
#include <QELClient.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RecordingListener.h"
#include "module/QELClientInfo.h"

using android::QELClient;
using android::sp;
using qeltest::RecordingListener;

namespace {

size_t heapInUse() {
    return mallinfo2().uordblks;
}

TEST(ListenerSlots, ManyListenersInTurnKeepTheClientBounded) {
    sp<QELClient> client = QELClient::createInstance("slots_4", "", 0);
    ASSERT_NE(client, nullptr);
    sp<RecordingListener> a = new RecordingListener();
    client->setListener(a);
    client->responseToService("to a");
    ASSERT_TRUE(a->waitFor(1));

    // Each listener goes as soon as it is replaced; what the client keeps for the replaced ones
    // (a copy and the listener's reference-count block each) must not grow with their number.
    const size_t before = heapInUse();
    for (int i = 0; i < 20000; ++i) {
        sp<RecordingListener> passing = new RecordingListener();
        client->setListener(passing);
    }
    client->setListener(nullptr);
    EXPECT_LT(heapInUse() - before, size_t{16 * 1024});

    // Answers follow the listener of their moment.
    client->responseToService("to nobody");
    sp<RecordingListener> b = new RecordingListener();
    client->setListener(b);
    client->responseToService("to b");
    ASSERT_TRUE(b->waitFor(1));
    client->setListener(a);
    client->responseToService("to a again");
    ASSERT_TRUE(a->waitFor(2));
    EXPECT_EQ(a->count(), 2u);
    EXPECT_EQ(b->count(), 1u);
    EXPECT_EQ(a->events()[1].text, "to a again");
    QELClient::deleteInstance(client);
}

// Producers answer while the listener keeps changing: each answer reaches exactly one listener,
// one that was set while the answer was being made, and none is lost unless every listener of its
// time was the empty one. A producer reads the setter's turn before and after each answer; the
// answer's listener must be one of the turns from the first reading to one past the second.
TEST(ListenerSlots, ProducersDuringListenerChangesReachTheListenerOfTheirMoment) {
    sp<QELClient> client = QELClient::createInstance("slots_5", "", 0);
    ASSERT_NE(client, nullptr);
    constexpr int kTurns = 3000;
    constexpr int kProducers = 3;
    constexpr int kAnswers = 3000;  // each: all of them fit in the queue at once
    std::vector<sp<RecordingListener>> listeners;
    for (int i = 0; i <= kTurns; ++i) {
        listeners.push_back(i % 4 == 3 ? nullptr : new RecordingListener());
    }
    client->setListener(listeners[0]);
    std::atomic<int> turn{0};
    // The second reading of each answer, by its producer.
    std::vector<std::vector<int>> after(kProducers, std::vector<int>(kAnswers, 0));
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 0; n < kAnswers; ++n) {
                const int first = turn.load();
                char text[64];
                snprintf(text, sizeof(text), "%d %d %d", p, n, first);
                std::string answer = text;
                client->responseToService(1, answer.c_str());
                after[p][n] = turn.load();
            }
        });
    }
    std::thread setter([&] {
        for (int i = 1; i <= kTurns; ++i) {
            client->setListener(listeners[i]);
            turn.store(i);
        }
    });
    for (std::thread& t : producers) t.join();
    setter.join();
    // Everything queued before this last answer is delivered before it.
    sp<RecordingListener> last = new RecordingListener();
    client->setListener(last);
    client->responseToService(2, "last");
    ASSERT_TRUE(last->waitFor(1));
    QELClient::deleteInstance(client);

    std::vector<std::vector<int>> receivedBy(kProducers, std::vector<int>(kAnswers, -1));
    int misdelivered = 0;
    for (int i = 0; i <= kTurns; ++i) {
        if (listeners[i] == nullptr) continue;
        for (const qeltest::Event& e : listeners[i]->events()) {
            int p = 0, n = 0, first = 0;
            ASSERT_EQ(sscanf(e.text.c_str(), "%d %d %d", &p, &n, &first), 3) << e.text;
            ASSERT_TRUE(p >= 0 && p < kProducers && n >= 0 && n < kAnswers) << e.text;
            EXPECT_EQ(receivedBy[p][n], -1) << "delivered twice: " << e.text;
            receivedBy[p][n] = i;
            // Made while the turns `first` to `after` ran (the next one may have published its
            // listener before it said so).
            if (i < first || i > after[p][n] + 1) ++misdelivered;
        }
    }
    EXPECT_EQ(misdelivered, 0);
    // An answer is lost when no listener of its time was the empty one, yet nothing received it.
    int lost = 0;
    for (int p = 0; p < kProducers; ++p) {
        for (int n = 0; n < kAnswers; ++n) {
            if (receivedBy[p][n] != -1) continue;
            bool mayDrop = false;
            int first = 0;
            // The first reading is in the text of a delivered answer only; take the lowest turn
            // the answer could have seen: the previous answer's second reading.
            first = n > 0 ? after[p][n - 1] : 0;
            for (int i = first; i <= std::min(after[p][n] + 1, kTurns); ++i) {
                mayDrop = mayDrop || listeners[i] == nullptr;
            }
            if (!mayDrop) ++lost;
        }
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(android::QELClientInfo::droppedAnswers(*client), 0u);
}

}  // namespace
