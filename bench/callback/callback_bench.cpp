// What an answer costs on its way from the module to the listener, beside its anchors: the
// required-work floor (a record, its copy, the listener test, a locked append, released by another
// thread), the wakes of a sleeping thread on one and on two processors, libutils' Looper and a
// lock-free blocking queue. The throughput and producer figures run twice, in child processes of
// this program: on glibc's allocator and on jemalloc (preloaded). Every figure is the median of
// several repetitions measured in this run.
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
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchPlacement.h"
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
constexpr int kInFlight = 64;   // per producer, for the producer cost
const int kDepths[] = {8, 64};  // answers in flight per producer, for the throughput
constexpr int kRepetitions = 5;
constexpr auto kWindow = std::chrono::milliseconds(60);  // per throughput repetition
constexpr int kLatencySamples = 2000;                    // at 10,000 answers/s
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

// The floor: the work every answer needs, no less, written plainly. The listener test (promote
// and drop), one record with its weak copy of the listener and its text or data, one append
// under a mutex (which also tells whether the consumer sleeps), a signal only then; a consumer
// thread takes, delivers and releases each record.
class FloorPath : public Path {
public:
    explicit FloorPath(const sp<BenchListener>& listener) : mListener(listener) {
        mThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "floor");
            std::unique_lock<std::mutex> lock(mLock);
            for (;;) {
                while (mQueue.empty() && !mDone) {
                    mSleeping = true;
                    mCond.wait(lock);
                }
                if (mDone) break;
                sp<Record> r = std::move(mQueue.front());
                mQueue.pop_front();
                lock.unlock();
                r->mRun(r);
                r.clear();
                lock.lock();
            }
        });
    }
    void answer(int, int what, const Payload& p) override {
        if (mListener.promote() == nullptr) return;
        sp<Record> r = buildRecord(mListener, what, p);
        bool wake;
        {
            std::lock_guard<std::mutex> guard(mLock);
            mQueue.push_back(std::move(r));
            wake = mSleeping;
            mSleeping = false;
        }
        if (wake) mCond.notify_one();
    }
    void stop() override {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mDone = true;
        }
        mCond.notify_one();
        mThread.join();
    }

private:
    wp<QELUserListener> mListener;
    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<sp<Record>> mQueue;
    bool mSleeping = false;
    bool mDone = false;
    std::thread mThread;
};

enum class Kind { Client, Looper, LockFree, Floor };

std::unique_ptr<Path> makePath(Kind kind, const sp<BenchListener>& listener, int producers) {
    switch (kind) {
        case Kind::Client:
            return std::unique_ptr<Path>(new ClientPath(listener));
        case Kind::Looper:
            return std::unique_ptr<Path>(new LooperPath(listener));
        case Kind::LockFree:
            return std::unique_ptr<Path>(new LockFreePath(listener, producers));
        case Kind::Floor:
            return std::unique_ptr<Path>(new FloorPath(listener));
    }
    return nullptr;
}

// ---- Primitives ----

// One record created, copied and released on one thread (for information: less than any
// answer needs).
double bareRecordNs(bool data) {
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
// signal's flag to the thread running again. The signaller (this thread) runs on `place.first`,
// the sleeper on `place.second`.
std::vector<double> oneWayWakeUs(const qelbench::Placement& place) {
    std::mutex lock;
    std::condition_variable cond;
    bool flag = false;
    bool done = false;
    double sent = 0;
    std::vector<double> samples;
    qelbench::pinThread(qelbench::selfTid(), place.first);
    std::thread waiter([&] {
        qelbench::pinThread(qelbench::selfTid(), place.second);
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
    qelbench::pinThread(qelbench::selfTid(), {});
    return samples;
}

// ---- Producer cost ----

// The producer's cost per answer, for the client and the floor in the same harness: batches of
// kInFlight answers queued while the consumer is held inside the listener (no wake needed), then
// delivered and released by the consumer thread between batches, so the producer's memory comes
// back from the other thread as in steady operation.
double producerCostNs(Kind kind, bool data) {
    Payload p(data);
    const int batches = data ? 100 : 300;
    auto once = [&] {
        sp<BenchListener> listener = new BenchListener(1);
        std::unique_ptr<Path> path = makePath(kind, listener, 1);
        double spent = 0;
        long answers = 0;
        for (int b = 0; b < batches; ++b) {
            listener->setHold(true);
            path->answer(0, 0, p);
            ++answers;
            listener->waitHeld();
            double t0 = nowNs();
            for (int i = 0; i < kInFlight; ++i) path->answer(0, 0, p);
            spent += nowNs() - t0;
            answers += kInFlight;
            listener->setHold(false);
            while (listener->total() < answers) std::this_thread::yield();
        }
        path->stop();
        return spent / (static_cast<double>(batches) * kInFlight);
    };
    once();  // warm-up
    return medianOf(kRepetitions, once);
}

// The producer's code path alone (for information): a client without a callback thread, so
// the answers pile up untouched and go with the client on this thread.
double producerCostPathOnlyNs(bool data) {
    Payload p(data);
    const int rounds = 100;
    const int pile = 256;
    auto once = [&] {
        sp<BenchListener> listener = new BenchListener(1);
        double spent = 0;
        for (int r = 0; r < rounds; ++r) {
            sp<QELClient> client = new QELClient();
            client->setListener(listener);
            IQELResponseInterface* module = client.get();
            double t0 = nowNs();
            for (int i = 0; i < pile; ++i) {
                if (data) {
                    module->responseToService(0, kDataSize, p.bytes.data());
                } else {
                    module->responseToService(0, p.text);
                }
            }
            spent += nowNs() - t0;
        }
        return spent / (static_cast<double>(rounds) * pile);
    };
    once();  // warm-up
    return medianOf(kRepetitions, once);
}

// ---- Throughput ----

// Delivered answers per second with `producers` threads, each keeping at most `depth` answers
// undelivered.
double throughputM(Kind kind, int producers, int depth, bool data) {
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
                    while (n - listener->delivered(i) >= depth) sched_yield();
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

// ---- Latency ----

// From the module's call to the listener's entry at 10,000 answers/s; the producer (this thread)
// on `place.first`, the delivering thread on `place.second`.
std::vector<double> latencyUs(Kind kind, bool data, const qelbench::Placement& place) {
    Payload p(data);
    sp<BenchListener> listener = new BenchListener(1);
    std::vector<double> sentAt(kLatencySamples), arrivals(kLatencySamples);
    listener->arrivals = &arrivals;
    std::set<pid_t> before = qelbench::threadsNamed("callbackh");
    std::unique_ptr<Path> path = makePath(kind, listener, 1);
    if (kind == Kind::Client) {
        for (pid_t tid : qelbench::threadsNamed("callbackh"))
            if (before.count(tid) == 0) qelbench::pinThread(tid, place.second);
    }
    qelbench::pinThread(qelbench::selfTid(), place.first);
    auto next = Clock::now();
    for (int i = 0; i < kLatencySamples; ++i) {
        next += kLatencyPeriod;
        std::this_thread::sleep_until(next);
        sentAt[i] = nowNs();
        path->answer(0, i, p);
    }
    while (listener->total() < kLatencySamples) std::this_thread::yield();
    qelbench::pinThread(qelbench::selfTid(), {});
    path->stop();
    std::vector<double> us;
    for (int i = 0; i < kLatencySamples; ++i) us.push_back((arrivals[i] - sentAt[i]) / 1000.0);
    return us;
}

const char* const kKinds[] = {"text 32 B", "data 4 KiB"};

// The figures that depend on the allocator; run once per allocator, in a child process.
void allocatorSection() {
    const std::string alloc = qelbench::allocatorName();
    printf("== producer cost per answer, consumer held in the listener (%s)\n", alloc.c_str());
    for (int d = 0; d < 2; ++d) {
        double floor = producerCostNs(Kind::Floor, d);
        double ours = producerCostNs(Kind::Client, d);
        double bare = bareRecordNs(d);
        double pathOnly = producerCostPathOnlyNs(d);
        printf("  %-10s  QELClient %7.1f ns   required-work floor %7.1f ns   ratio %.2f\n",
               kKinds[d], ours, floor, ours / floor);
        printf("              for information: bare record on one thread %.1f ns, client without "
               "a callback thread %.1f ns\n",
               bare, pathOnly);
        target("producer cost " + std::string(kKinds[d]) + " / required-work floor (" + alloc + ")",
               ours / floor, true, 1.3);
    }
    printf("\n== delivered throughput, M answers/s (%s)\n", alloc.c_str());
    for (int d = 0; d < 2; ++d) {
        for (int depth : kDepths) {
            for (int producers : {1, 4, 8}) {
                double ours = throughputM(Kind::Client, producers, depth, d);
                double looper = throughputM(Kind::Looper, producers, depth, d);
                double lockFree = throughputM(Kind::LockFree, producers, depth, d);
                printf("  %-10s %2d in flight %d producer%s  QELClient %6.3f   Looper %6.3f "
                       "(x%.1f)   lock-free %6.3f (x%.2f)\n",
                       kKinds[d], depth, producers, producers == 1 ? " " : "s", ours, looper,
                       ours / looper, lockFree, ours / lockFree);
                if (producers == 1) continue;
                std::string tag = std::string(kKinds[d]) + ", " + std::to_string(producers) +
                                  " producers, " + std::to_string(depth) + " in flight (" + alloc +
                                  ")";
                if (d == 0) {
                    target("throughput " + tag + " / Looper", ours / looper, false, 10.0);
                } else {
                    target("throughput " + tag + " / lock-free", ours / lockFree, false,
                           alloc == "jemalloc" ? 1.0 : 0.7);
                }
            }
        }
    }
    printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The client's own lines are not part of what is measured.
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    const bool glibc = strcmp(qelbench::allocatorName(), "glibc") == 0;
    if (glibc) {
        // Keep freed heap memory in the process: page faults of a growing heap are not what is
        // measured here, neither for the floor nor for the client.
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
    }
    if (argc == 2 && strcmp(argv[1], "--allocator-section") == 0) {
        allocatorSection();
        printTargets();
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--producer") == 0) {
        // The producer cost alone: --producer text|data
        bool data = strcmp(argv[2], "data") == 0;
        for (int i = 0; i < 5; ++i) {
            printf("QELClient %.1f ns, floor %.1f ns, client without a thread %.1f ns (%s)\n",
                   producerCostNs(Kind::Client, data), producerCostNs(Kind::Floor, data),
                   producerCostPathOnlyNs(data), qelbench::allocatorName());
        }
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "--throughput") == 0) {
        // One throughput case alone, for profiling:
        // --throughput client|looper|lockfree|floor <producers> <in flight> text|data
        Kind kind = strcmp(argv[2], "looper") == 0     ? Kind::Looper
                    : strcmp(argv[2], "lockfree") == 0 ? Kind::LockFree
                    : strcmp(argv[2], "floor") == 0    ? Kind::Floor
                                                       : Kind::Client;
        bool data = strcmp(argv[5], "data") == 0;
        for (int i = 0; i < 5; ++i)
            printf("%.3f M/s (%s)\n", throughputM(kind, atoi(argv[3]), atoi(argv[4]), data),
                   qelbench::allocatorName());
        return 0;
    }
    printf("callback_bench: medians of %d repetitions\n\n", kRepetitions);

    printf("== primitives (one thread)\n");
    printf("  mutex lock/unlock pair, uncontended  %6.1f ns\n\n", mutexPairNs());

    // Wakes and latencies, placement by placement: the client against the wake of the same
    // placement.
    printf("== one-way wake and end-to-end latency at 10,000 answers/s (p50 / p99, us)\n");
    for (const qelbench::Placement& place : qelbench::placements()) {
        std::vector<double> wake = oneWayWakeUs(place);
        double wakeP50 = percentile(wake, 0.5);
        printf("  %-16s condvar wake %6.1f / %6.1f\n", place.name, wakeP50, percentile(wake, 0.99));
        for (int d = 0; d < 2; ++d) {
            std::vector<double> ours = latencyUs(Kind::Client, d, place);
            double p50 = percentile(ours, 0.5);
            printf("  %-16s %-10s QELClient %6.1f / %6.1f   ratio to the wake %.2f", place.name,
                   kKinds[d], p50, percentile(ours, 0.99), p50 / wakeP50);
            bool unpinned = place.first.empty();
            if (unpinned) {
                std::vector<double> looper = latencyUs(Kind::Looper, d, place);
                printf("   Looper %6.1f / %6.1f", percentile(looper, 0.5),
                       percentile(looper, 0.99));
            }
            printf("\n");
            if (unpinned) continue;
            bool same = place.first == place.second;
            target(std::string("latency p50 ") + kKinds[d] + " / " +
                           (same ? "same-CPU" : "cross-CPU") + " wake",
                   p50 / wakeP50, true, same ? 1.3 : 1.1);
        }
    }
    printf("\n");

    // The allocator's figures, on glibc and on jemalloc, each in a process of its own.
    qelbench::runSelf({"--allocator-section"}, nullptr);
#ifdef BENCH_JEMALLOC_FILE
    qelbench::runSelf({"--allocator-section"}, BENCH_JEMALLOC_FILE);
#else
    printf("== jemalloc not found: its figures are left out (scripts/bootstrap installs it)\n\n");
#endif

    printTargets();
    return 0;
}
