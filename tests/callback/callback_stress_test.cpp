// Many producers, a listener replaced under them, and the stop in the middle of it all.
#include <QELClient.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using android::QELClient;
using android::QELUserListener;
using android::sp;

namespace {

const int kProducers = 8;

// Shared by every listener of a round: what each producer delivered last, and faults seen.
struct Checker {
    std::mutex lock;
    std::vector<long> last = std::vector<long>(kProducers, -1);
    std::atomic<long> delivered{0};
    std::atomic<bool> deleted{false};
    std::atomic<int> faults{0};
    std::string firstFault;

    void seen(int producer, long seq, const char* thread) {
        if (deleted.load()) fault("delivery after deleteInstance returned");
        if (strcmp(thread, "callbackh") != 0) fault("delivery off the callback thread");
        if (producer < 0 || producer >= kProducers) return fault("unknown producer");
        std::lock_guard<std::mutex> guard(lock);
        if (seq <= last[producer]) {
            fault("producer " + std::to_string(producer) + " out of order: " + std::to_string(seq) +
                  " after " + std::to_string(last[producer]));
        }
        last[producer] = seq;
        delivered.fetch_add(1);
    }
    void fault(const std::string& what) {
        if (faults.fetch_add(1) == 0) firstFault = what;
    }
};

class CheckingListener : public QELUserListener {
public:
    explicit CheckingListener(Checker* checker) : mChecker(checker) {}
    void notifyCallback(int, int producer, int, const char* text) override {
        mChecker->seen(producer, atol(text), threadName());
    }
    void notifyDataCallback(int producer, int, unsigned long size, const void* data) override {
        long seq = -1;
        if (size >= sizeof(seq)) memcpy(&seq, data, sizeof(seq));
        mChecker->seen(producer, seq, threadName());
    }

private:
    const char* threadName() {
        pthread_getname_np(pthread_self(), mName, sizeof(mName));
        return mName;
    }
    Checker* mChecker;
    char mName[32] = {0};
};

void runRound(int round, long perProducer) {
    Checker checker;
    sp<QELClient> client = QELClient::createInstance("stress_" + std::to_string(round), "", 0);
    ASSERT_NE(client, nullptr);
    sp<CheckingListener> listener = new CheckingListener(&checker);
    client->setListener(listener);

    std::atomic<int> producersDone{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            sp<QELClient> mine = client;  // as a module would, through its response interface
            IQELResponseInterface* module = mine.get();
            uint8_t payload[64] = {0};
            for (long seq = 0; seq < perProducer; ++seq) {
                if (seq % 4 == 3) {
                    memcpy(payload, &seq, sizeof(seq));
                    module->responseToService(p, sizeof(payload), payload);
                } else {
                    module->responseToService(p, std::to_string(seq).c_str());
                }
            }
            producersDone.fetch_add(1);
        });
    }

    // Replace the listener under the producers: now and then none at all, and the oldest of
    // the last few goes away while records may still point at it.
    std::atomic<bool> replacing{true};
    std::thread replacer([&] {
        std::vector<sp<CheckingListener>> alive(3);
        for (int i = 0; replacing.load(); ++i) {
            sp<CheckingListener> next = (i % 7 == 6) ? nullptr : new CheckingListener(&checker);
            client->setListener(next);
            alive[i % alive.size()] = next;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    listener.clear();

    // Stop at a different point each round, while the producers are still at it.
    long stopAfter = perProducer * (1 + round % 4) / 2;
    while (checker.delivered.load() < stopAfter && checker.faults.load() == 0 &&
           producersDone.load() < kProducers) {
        std::this_thread::yield();
    }
    // On a small machine the thread may reach every record only after its listener is gone, so
    // none arrives. Then, with the producers and the replacements over, an answer for a listener
    // held here must arrive before the stop. The producers may have filled the queue to its
    // bound, where an answer is dropped: it is sent again until one arrives.
    sp<CheckingListener> held;
    if (checker.delivered.load() == 0 && checker.faults.load() == 0) {
        for (std::thread& t : producers) t.join();
        replacing.store(false);
        replacer.join();
        held = new CheckingListener(&checker);
        client->setListener(held);
        IQELResponseInterface* module = client.get();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (long seq = perProducer;
             checker.delivered.load() == 0 && std::chrono::steady_clock::now() < deadline; ++seq) {
            module->responseToService(0, std::to_string(seq).c_str());
            auto again = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            while (checker.delivered.load() == 0 && std::chrono::steady_clock::now() < again) {
                std::this_thread::yield();
            }
        }
    }
    QELClient::deleteInstance(client);
    checker.deleted.store(true);

    for (std::thread& t : producers) {
        if (t.joinable()) t.join();
    }
    replacing.store(false);
    if (replacer.joinable()) replacer.join();
    // Whatever is still queued is released with the client, undelivered.
    client.clear();
    EXPECT_EQ(checker.faults.load(), 0) << checker.firstFault;
    EXPECT_GT(checker.delivered.load(), 0);
}

TEST(CallbackStress, ProducersListenerReplacementAndStopKeepOrderAndEndCleanly) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        runRound(round, 4000);
        if (HasFailure()) break;
    }
}

// Records go back to one pool for the process and come out again in any thread, for any client:
// three clients, each fed by producers that end and start again (what a thread kept goes with
// it), answers short, of the kept size and longer, text and data. Every answer must reach its own
// client's listener whole, in its producer's order, none lost.
const int kPoolClients = 3;
const int kPoolProducers = 2;
const int kPoolGenerations = 8;
const long kPoolPerGeneration = 250;
const long kPoolPerProducer = kPoolGenerations * kPoolPerGeneration;

size_t poolAnswerLength(long seq) {
    const size_t lengths[] = {0, 40, 1000, 5000};
    return lengths[seq % 4];
}

char poolFill(int client, int producer, long seq, size_t i) {
    return static_cast<char>('a' + (client * 7 + producer * 3 + seq + static_cast<long>(i)) % 26);
}

class PoolListener : public QELUserListener {
public:
    explicit PoolListener(int client) : mClient(client) {}
    void notifyCallback(int, int producer, int seq, const char* text) override {
        const size_t length = poolAnswerLength(seq);
        bool whole = strlen(text) == length;
        for (size_t i = 0; whole && i < length; ++i) {
            whole = text[i] == poolFill(mClient, producer, seq, i);
        }
        seen(producer, seq, whole);
    }
    void notifyDataCallback(int producer, int seq, unsigned long size, const void* data) override {
        const size_t length = poolAnswerLength(seq);
        bool whole = size == length && data != nullptr;
        const char* bytes = static_cast<const char*>(data);
        for (size_t i = 0; whole && i < length; ++i) {
            whole = bytes[i] == poolFill(mClient, producer, seq, i);
        }
        seen(producer, seq, whole);
    }
    long delivered() const { return mDelivered.load(); }
    int faults() const { return mFaults.load(); }

private:
    void seen(int producer, long seq, bool whole) {
        if (!whole || producer < 0 || producer >= kPoolProducers || seq != mNext[producer]) {
            mFaults.fetch_add(1);
        }
        if (producer >= 0 && producer < kPoolProducers) mNext[producer] = seq + 1;
        mDelivered.fetch_add(1);
    }
    const int mClient;
    long mNext[kPoolProducers] = {};  // the callback thread's
    std::atomic<long> mDelivered{0};
    std::atomic<int> mFaults{0};
};

TEST(CallbackStress, PooledRecordsCarryOnlyTheirOwnAnswerAcrossClientsAndThreads) {
    std::vector<sp<QELClient>> clients;
    std::vector<sp<PoolListener>> listeners;
    for (int c = 0; c < kPoolClients; ++c) {
        clients.push_back(QELClient::createInstance("pool_" + std::to_string(c), "", 0));
        ASSERT_NE(clients.back(), nullptr);
        listeners.push_back(new PoolListener(c));
        clients.back()->setListener(listeners.back());
    }
    for (int generation = 0; generation < kPoolGenerations; ++generation) {
        std::vector<std::thread> producers;
        for (int c = 0; c < kPoolClients; ++c) {
            for (int p = 0; p < kPoolProducers; ++p) {
                producers.emplace_back([&, c, p, generation] {
                    std::string text;
                    const long first = generation * kPoolPerGeneration;
                    for (long seq = first; seq < first + kPoolPerGeneration; ++seq) {
                        const size_t length = poolAnswerLength(seq);
                        text.resize(length);
                        for (size_t i = 0; i < length; ++i) text[i] = poolFill(c, p, seq, i);
                        // The producers' own forms, which carry the sequence number.
                        const int n = static_cast<int>(seq);
                        if (seq % 3 == 0 && length > 0) {
                            EXPECT_TRUE(clients[c]->executeDataCallback(p, n, length, text.data()));
                        } else {
                            EXPECT_TRUE(clients[c]->executeCallback(0, p, n, text.c_str()));
                        }
                    }
                });
            }
        }
        for (std::thread& t : producers) t.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int c = 0; c < kPoolClients; ++c) {
        while (listeners[c]->delivered() < kPoolProducers * kPoolPerProducer &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    for (int c = 0; c < kPoolClients; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(listeners[c]->delivered(), kPoolProducers * kPoolPerProducer);
        EXPECT_EQ(listeners[c]->faults(), 0);
        QELClient::deleteInstance(clients[c]);
    }
}

}  // namespace
