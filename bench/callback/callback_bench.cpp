// What an answer costs on its way from the module to the listener, beside its anchors:
// the record floor and the primitives, libutils' Looper, and a lock-free blocking queue.
// Every figure is the median of several repetitions measured in this run.
#include <QELClient.h>
#include <android/log.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <utils/Looper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"

using android::Looper;
using android::Message;
using android::MessageHandler;
using android::QELClient;
using android::QELUserListener;
using android::sp;
using android::wp;
using Record = QELClient::CallbackHandler;
using Clock = std::chrono::steady_clock;

using qelbench::median;
using qelbench::printTargets;
using qelbench::target;

namespace {

constexpr size_t kTextSize = 32;
constexpr size_t kDataSize = 4096;
constexpr int kInFlight = 64;  // per producer
constexpr int kRepetitions = 5;
constexpr auto kWindow = std::chrono::milliseconds(100);  // per throughput repetition
constexpr int kLatencySamples = 2000;                     // at 10,000 answers/s
constexpr auto kLatencyPeriod = std::chrono::microseconds(100);

double nowNs() {
    return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

template <typename F>
double medianOf(int reps, F f) {
    std::vector<double> v;
    for (int i = 0; i < reps; ++i) v.push_back(f());
    return median(v);
}

struct alignas(64) Counter {
    std::atomic<long> value{0};
};

// Counts deliveries per producer (the producer index travels as the answer's integer); may
// stamp the arrival time of latency samples; may hold the first delivery at a gate.
class BenchListener : public QELUserListener {
public:
    explicit BenchListener(int producers) : mDelivered(producers) {}

    void notifyCallback(int, int what, int, const char* text) override { arrived(what, text[0]); }
    void notifyDataCallback(int what, int, unsigned long, const void* data) override {
        arrived(what, static_cast<const char*>(data)[0]);
    }

    long delivered(int producer) const {
        return mDelivered[producer].value.load(std::memory_order_acquire);
    }
    long total() const {
        long n = 0;
        for (const Counter& c : mDelivered) n += c.value.load(std::memory_order_acquire);
        return n;
    }

    std::vector<double>* arrivals = nullptr;  // indexed by the answer's integer
    // The held thread sleeps (it must not spin beside the producer being measured).
    void setHold(bool on) {
        std::lock_guard<std::mutex> guard(mHoldLock);
        mHold = on;
        if (on) mHeld = false;
        mHoldCond.notify_all();
    }
    void waitHeld() {
        std::unique_lock<std::mutex> lock(mHoldLock);
        mHoldCond.wait(lock, [&] { return mHeld; });
    }

private:
    void arrived(int what, char) {
        if (arrivals) {
            (*arrivals)[what] = nowNs();
            mDelivered[0].value.fetch_add(1, std::memory_order_release);
            return;
        }
        {
            std::unique_lock<std::mutex> lock(mHoldLock);
            if (mHold) {
                mHeld = true;
                mHoldCond.notify_all();
                mHoldCond.wait(lock, [&] { return !mHold; });
            }
        }
        mDelivered[what].value.fetch_add(1, std::memory_order_release);
    }

    std::vector<Counter> mDelivered;
    std::mutex mHoldLock;
    std::condition_variable mHoldCond;
    bool mHold = false;
    bool mHeld = false;
};

// ---- The three paths an answer can take to the listener ----

// One answer as the module gives it: a 32-byte text or 4 KiB of data.
struct Payload {
    bool data;
    char text[kTextSize + 1];
    std::vector<char> bytes;
    explicit Payload(bool isData) : data(isData), bytes(kDataSize, 'd') {
        memset(text, 't', kTextSize);
        text[kTextSize] = '\0';
    }
};

// The same record the client builds, for the anchors.
sp<Record> buildRecord(const wp<QELUserListener>& listener, int what, const Payload& p) {
    sp<Record> r = new Record(listener);
    if (p.data) {
        r->mArg2 = what;
        r->mDataSize = kDataSize;
        r->mData = malloc(kDataSize);
        memcpy(r->mData, p.bytes.data(), kDataSize);
        r->mRun = &Record::runNotifyDataCallback;
    } else {
        r->mArg2 = what;
        size_t n = strlen(p.text);
        r->mText = new char[n + 1];
        memcpy(r->mText, p.text, n + 1);
        r->mRun = &Record::runNotifyCallback;
    }
    return r;
}

class Path {
public:
    virtual ~Path() {}
    virtual void answer(int producer, int what, const Payload& p) = 0;
    virtual void stop() = 0;
};

class ClientPath : public Path {
public:
    explicit ClientPath(const sp<BenchListener>& listener) {
        mClient = QELClient::createInstance("bench_1", "", 0);
        mClient->setListener(listener);
    }
    void answer(int, int what, const Payload& p) override {
        IQELResponseInterface* module = mClient.get();
        if (p.data) {
            module->responseToService(what, kDataSize, p.bytes.data());
        } else {
            module->responseToService(what, p.text);
        }
    }
    void stop() override {
        QELClient::deleteInstance(mClient);
        mClient.clear();
    }
    QELClient* client() { return mClient.get(); }

private:
    sp<QELClient> mClient;
};

class LooperPath : public Path {
public:
    explicit LooperPath(const sp<BenchListener>& listener) : mListener(listener) {
        mLooper = new Looper(false);
        mThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "looper");
            while (!mDone.load(std::memory_order_acquire)) mLooper->pollOnce(-1);
        });
    }
    // One MessageHandler per answer, carrying its record.
    class Handler : public MessageHandler {
    public:
        explicit Handler(sp<Record>&& r) : mRecord(std::move(r)) {}
        void handleMessage(const Message&) override { mRecord->mRun(mRecord); }
        sp<Record> mRecord;
    };
    void answer(int, int what, const Payload& p) override {
        sp<MessageHandler> h = new Handler(buildRecord(mListener, what, p));
        mLooper->sendMessage(h, Message(0));
    }
    void stop() override {
        mDone.store(true, std::memory_order_release);
        mLooper->wake();
        mThread.join();
    }

private:
    wp<QELUserListener> mListener;
    sp<Looper> mLooper;
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

class LockFreePath : public Path {
public:
    LockFreePath(const sp<BenchListener>& listener, int producers) : mListener(listener) {
        for (int i = 0; i < producers; ++i) {
            mTokens.emplace_back(new moodycamel::ProducerToken(mQueue));
        }
        mThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "lockfree");
            for (;;) {
                sp<Record> r;
                mQueue.wait_dequeue(r);
                if (r == nullptr) break;
                r->mRun(r);
            }
        });
    }
    ~LockFreePath() override {
        for (moodycamel::ProducerToken* t : mTokens) delete t;
    }
    void answer(int producer, int what, const Payload& p) override {
        mQueue.enqueue(*mTokens[producer], buildRecord(mListener, what, p));
    }
    void stop() override {
        mQueue.enqueue(sp<Record>());
        mThread.join();
    }

private:
    wp<QELUserListener> mListener;
    moodycamel::BlockingConcurrentQueue<sp<Record>> mQueue;
    std::vector<moodycamel::ProducerToken*> mTokens;
    std::thread mThread;
};

enum class Kind { Client, Looper, LockFree };

std::unique_ptr<Path> makePath(Kind kind, const sp<BenchListener>& listener, int producers) {
    switch (kind) {
        case Kind::Client:
            return std::unique_ptr<Path>(new ClientPath(listener));
        case Kind::Looper:
            return std::unique_ptr<Path>(new LooperPath(listener));
        case Kind::LockFree:
            return std::unique_ptr<Path>(new LockFreePath(listener, producers));
    }
    return nullptr;
}

// ---- Floor and primitives ----

double recordFloorNs(bool data) {
    Payload p(data);
    sp<BenchListener> listener = new BenchListener(1);
    wp<QELUserListener> weak = listener;
    const int n = data ? 100000 : 300000;
    return medianOf(kRepetitions, [&] {
        double t0 = nowNs();
        for (int i = 0; i < n; ++i) {
            sp<Record> r = buildRecord(weak, 0, p);
        }
        return (nowNs() - t0) / n;
    });
}

double mutexPairNs() {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    const int n = 5000000;
    return medianOf(kRepetitions, [&] {
        double t0 = nowNs();
        for (int i = 0; i < n; ++i) {
            pthread_mutex_lock(&m);
            pthread_mutex_unlock(&m);
        }
        return (nowNs() - t0) / n;
    });
}

// A thread sleeping on a condition variable, woken at the answers' pace; the time from the
// signal's flag to the thread running again.
std::vector<double> oneWayWakeUs() {
    std::mutex lock;
    std::condition_variable cond;
    bool flag = false;
    bool done = false;
    double sent = 0;
    std::vector<double> samples;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            cond.wait(guard, [&] { return flag || done; });
            if (done) break;
            samples.push_back((nowNs() - sent) / 1000.0);
            flag = false;
        }
    });
    auto next = Clock::now();
    for (int i = 0; i < kLatencySamples; ++i) {
        next += kLatencyPeriod;
        std::this_thread::sleep_until(next);
        {
            std::lock_guard<std::mutex> guard(lock);
            sent = nowNs();
            flag = true;
        }
        cond.notify_one();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    cond.notify_one();
    waiter.join();
    return samples;
}

// ---- Client measurements ----

// The producer's cost per answer while the callback thread is inside a slow listener, so no
// wake is needed.
//
// Own memory (the figure held against the floor): rounds of kPile answers pile up behind the
// held thread; the stop then leaves them undelivered and they are released with the client on
// this same thread, so the producer reuses its own warm memory as the floor does.
//
// Released by the callback thread (shown for information): batches of kInFlight answers that the
// thread delivers and releases between batches, so the producer's memory comes back from the
// other core, as in steady operation.
constexpr int kPile = 256;

double producerCostOwnMemoryNs(bool data) {
    Payload p(data);
    const int rounds = 100;
    auto once = [&] {
        double spent = 0;
        for (int r = 0; r < rounds; ++r) {
            sp<BenchListener> listener = new BenchListener(1);
            std::unique_ptr<ClientPath> path(new ClientPath(listener));
            listener->setHold(true);
            path->answer(0, 0, p);
            listener->waitHeld();
            double t0 = nowNs();
            for (int i = 0; i < kPile; ++i) path->answer(0, 0, p);
            spent += nowNs() - t0;
            // Ask for the stop first, so the held thread delivers nothing more once let go.
            sp<QELClient> client = path->client();
            std::thread stopper([&] { QELClient::deleteInstance(client); });
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            listener->setHold(false);
            stopper.join();
            client.clear();
            path.reset();  // the piled-up records go here, on this thread
        }
        return spent / (static_cast<double>(rounds) * kPile);
    };
    once();  // warm-up
    return medianOf(kRepetitions, once);
}

// The producer's code path alone (shown for information): a client without a callback thread,
// so the answers pile up untouched and go with the client on this thread, with no thread
// creation between rounds.
double producerCostPathOnlyNs(bool data) {
    Payload p(data);
    const int rounds = 100;
    auto once = [&] {
        sp<BenchListener> listener = new BenchListener(1);
        double spent = 0;
        for (int r = 0; r < rounds; ++r) {
            sp<QELClient> client = new QELClient();
            client->setListener(listener);
            IQELResponseInterface* module = client.get();
            double t0 = nowNs();
            for (int i = 0; i < kPile; ++i) {
                if (data) {
                    module->responseToService(0, kDataSize, p.bytes.data());
                } else {
                    module->responseToService(0, p.text);
                }
            }
            spent += nowNs() - t0;
        }
        return spent / (static_cast<double>(rounds) * kPile);
    };
    once();  // warm-up
    return medianOf(kRepetitions, once);
}

double producerCostReleasedByThreadNs(bool data) {
    Payload p(data);
    const int batches = data ? 100 : 300;
    auto once = [&] {
        sp<BenchListener> listener = new BenchListener(1);
        ClientPath path(listener);
        double spent = 0;
        long answers = 0;
        for (int b = 0; b < batches; ++b) {
            listener->setHold(true);
            path.answer(0, 0, p);
            ++answers;
            listener->waitHeld();
            double t0 = nowNs();
            for (int i = 0; i < kInFlight; ++i) path.answer(0, 0, p);
            spent += nowNs() - t0;
            answers += kInFlight;
            listener->setHold(false);
            while (listener->total() < answers) std::this_thread::yield();
        }
        path.stop();
        return spent / (static_cast<double>(batches) * kInFlight);
    };
    once();  // warm-up
    return medianOf(kRepetitions, once);
}

// Delivered answers per second with `producers` threads, each keeping at most kInFlight
// answers undelivered.
double throughputM(Kind kind, int producers, bool data) {
    Payload p(data);
    return medianOf(kRepetitions, [&] {
        sp<BenchListener> listener = new BenchListener(producers);
        std::unique_ptr<Path> path = makePath(kind, listener, producers);
        std::atomic<bool> go{false}, halt{false};
        std::vector<long> sent(producers, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < producers; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                long n = 0;
                while (!halt.load(std::memory_order_relaxed)) {
                    while (n - listener->delivered(i) >= kInFlight) sched_yield();
                    path->answer(i, i, p);
                    ++n;
                }
                sent[i] = n;
            });
        }
        double t0 = nowNs();
        go.store(true, std::memory_order_release);
        std::this_thread::sleep_for(kWindow);
        halt.store(true);
        for (std::thread& t : threads) t.join();
        long total = 0;
        for (long s : sent) total += s;
        while (listener->total() < total) std::this_thread::yield();
        double seconds = (nowNs() - t0) / 1e9;
        path->stop();
        return total / seconds / 1e6;
    });
}

// End-to-end latency at 10,000 answers/s: from the module's call to the listener's entry.
std::vector<double> latencyUs(Kind kind, bool data) {
    Payload p(data);
    sp<BenchListener> listener = new BenchListener(1);
    std::vector<double> sentAt(kLatencySamples), arrivals(kLatencySamples);
    listener->arrivals = &arrivals;
    std::unique_ptr<Path> path = makePath(kind, listener, 1);
    auto next = Clock::now();
    for (int i = 0; i < kLatencySamples; ++i) {
        next += kLatencyPeriod;
        std::this_thread::sleep_until(next);
        sentAt[i] = nowNs();
        path->answer(0, i, p);
    }
    while (listener->total() < kLatencySamples) std::this_thread::yield();
    path->stop();
    std::vector<double> us;
    for (int i = 0; i < kLatencySamples; ++i) us.push_back((arrivals[i] - sentAt[i]) / 1000.0);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    // The client's own lines are not part of what is measured.
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    // Keep freed heap memory in the process: page faults of a growing heap are not what is
    // measured here, neither for the floor nor for the client.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    if (argc == 3 && strcmp(argv[1], "--producer") == 0) {
        // The producer cost alone: --producer text|data
        bool data = strcmp(argv[2], "data") == 0;
        for (int i = 0; i < 5; ++i) {
            double own = producerCostOwnMemoryNs(data);
            double released = producerCostReleasedByThreadNs(data);
            double path = producerCostPathOnlyNs(data);
            printf("own memory %.1f ns, released by the thread %.1f ns, path alone %.1f ns, "
                   "floor now %.1f ns\n",
                   own, released, path, recordFloorNs(data));
        }
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "--throughput") == 0) {
        // One throughput case alone, for profiling: --throughput client|looper|lockfree N text|data
        Kind kind = strcmp(argv[2], "looper") == 0     ? Kind::Looper
                    : strcmp(argv[2], "lockfree") == 0 ? Kind::LockFree
                                                       : Kind::Client;
        bool data = strcmp(argv[4], "data") == 0;
        for (int i = 0; i < 5; ++i) printf("%.3f M/s\n", throughputM(kind, atoi(argv[3]), data));
        return 0;
    }
    const char* kinds[] = {"text 32 B", "data 4 KiB"};
    printf("callback_bench: medians of %d repetitions; %d answers in flight per producer\n\n",
           kRepetitions, kInFlight);

    printf("== floor (one thread)\n");
    double floorNs[2];
    for (int d = 0; d < 2; ++d) {
        floorNs[d] = recordFloorNs(d);
        printf("  record created, copied, released, %-10s %8.1f ns\n", kinds[d], floorNs[d]);
    }
    printf("  mutex lock/unlock pair, uncontended       %8.1f ns\n", mutexPairNs());
    std::vector<double> wake = oneWayWakeUs();
    double wakeP50 = percentile(wake, 0.5);
    printf("  one-way wake (condvar) p50 %.1f us  p99 %.1f us\n\n", wakeP50,
           percentile(wake, 0.99));

    printf("== producer cost per answer, callback thread busy\n");
    for (int d = 0; d < 2; ++d) {
        double cost = producerCostOwnMemoryNs(d);
        double released = producerCostReleasedByThreadNs(d);
        double pathOnly = producerCostPathOnlyNs(d);
        double ratio = cost / floorNs[d];
        printf("  %-10s  QELClient %8.1f ns   record floor %8.1f ns   ratio %.2f\n", kinds[d], cost,
               floorNs[d], ratio);
        printf("              for information: records released by the callback thread %.1f ns "
               "(ratio %.2f), code path alone %.1f ns (ratio %.2f)\n",
               released, released / floorNs[d], pathOnly, pathOnly / floorNs[d]);
        target(std::string("producer cost ") + kinds[d] + " / record floor", ratio, true, 1.5);
    }
    printf("\n");

    printf("== delivered throughput, M answers/s\n");
    for (int d = 0; d < 2; ++d) {
        for (int producers : {1, 4, 8}) {
            double ours = throughputM(Kind::Client, producers, d);
            double looper = throughputM(Kind::Looper, producers, d);
            double lockFree = throughputM(Kind::LockFree, producers, d);
            printf("  %-10s %d producer%s  QELClient %6.3f   Looper %6.3f (x%.1f)   lock-free "
                   "%6.3f (x%.2f)\n",
                   kinds[d], producers, producers == 1 ? " " : "s", ours, looper, ours / looper,
                   lockFree, ours / lockFree);
            std::string tag = std::string(kinds[d]) + ", " + std::to_string(producers) +
                              " producer" + (producers == 1 ? "" : "s");
            target("throughput " + tag + " / Looper", ours / looper, false,
                   producers == 1 ? 1.5 : 10.0);
            if (producers > 1)
                target("throughput " + tag + " / lock-free", ours / lockFree, false, 0.5);
        }
    }
    printf("\n");

    printf("== end-to-end latency at 10,000 answers/s\n");
    for (int d = 0; d < 2; ++d) {
        std::vector<double> ours = latencyUs(Kind::Client, d);
        std::vector<double> looper = latencyUs(Kind::Looper, d);
        double p50 = percentile(ours, 0.5);
        printf("  %-10s  QELClient p50 %6.1f us  p99 %6.1f us   Looper p50 %6.1f us  p99 %6.1f "
               "us   one-way wake p50 %6.1f us   ratio %.2f\n",
               kinds[d], p50, percentile(ours, 0.99), percentile(looper, 0.5),
               percentile(looper, 0.99), wakeP50, p50 / wakeP50);
        target(std::string("latency p50 ") + kinds[d] + " / one-way wake", p50 / wakeP50, true,
               1.3);
    }
    printf("\n");

    printTargets();
    return 0;
}
