// What an answer costs on its way from the module to the listener, beside its anchors, all in
// the same run and alternating with it round by round:
//   - throughput: a hand-rolled queue an engineer would write instead, moodycamel's
//     BlockingConcurrentQueue with a consumer that takes records in bulk (wait_dequeue_bulk), doing
//     the same required work per answer (the listener test, the record with its weak listener and
//     its copy of the payload, the virtual call into the listener, the free);
//   - latency: a thread woken through a bare futex, the least a wake-up of another thread costs,
//     on one processor and across two;
//   - producer cost (for information): the floor, a mutex-guarded deque with a signal only when
//     the consumer sleeps.
// The throughput and producer figures run twice, in child processes of this program: on glibc's
// allocator and on jemalloc (preloaded).
#include <QELClient.h>
#include <android/log.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchPlacement.h"
#include "BenchReport.h"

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
constexpr int kInFlight = 64;      // per producer, for the producer cost
const int kDepths[] = {1, 8, 64};  // answers in flight per producer, for the throughput
const int kProducers[] = {1, 4, 8};
constexpr int kRepetitions = 5;  // rounds of the producer cost, each floor then client
// Throughput rounds per case, each a window of the anchor and one of the client, which of the two
// goes first alternating. A single producer's rate moves by 3-4x with the processors its two
// threads land on (this machine has pairs of processors with a shared cache, where a line moves
// in a quarter of the time it takes between the others); one window pair in six or so pairs a
// fast anchor with a slow client or the other way round. With 15 rounds such pairs no longer set
// the median, as they could with 5.
constexpr int kThroughputRounds = 15;
constexpr auto kWindow = std::chrono::milliseconds(40);  // per throughput window
constexpr int kLatencyRounds = 20;                       // alternating wake and client chunks
constexpr int kLatencyChunk = 200;                       // samples per chunk, at 10,000/s
constexpr auto kLatencyPeriod = std::chrono::microseconds(100);
constexpr size_t kBulk = 64;  // the bulk anchor's records per take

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
// stamp the arrival time of latency samples; may hold a delivery at a gate (only when made with
// `holds`: the gate's lock is not taken per delivery otherwise).
class BenchListener : public QELUserListener {
public:
    explicit BenchListener(int producers, bool holds = false)
        : mHolds(holds), mDelivered(producers) {}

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
        if (mHolds) {
            std::unique_lock<std::mutex> lock(mHoldLock);
            if (mHold) {
                mHeld = true;
                mHoldCond.notify_all();
                mHoldCond.wait(lock, [&] { return !mHold; });
            }
        }
        mDelivered[what].value.fetch_add(1, std::memory_order_release);
    }

    const bool mHolds;
    std::vector<Counter> mDelivered;
    std::mutex mHoldLock;
    std::condition_variable mHoldCond;
    bool mHold = false;
    bool mHeld = false;
};

// ---- The paths an answer can take to the listener ----

// One answer as the module gives it: a 32-byte text or 4 KiB of data.
struct Payload {
    bool data;
    char text[kTextSize + 1];
    std::vector<char> bytes;
    explicit Payload(bool isData, size_t dataSize = kDataSize)
        : data(isData), bytes(dataSize, 'd') {
        memset(text, 't', kTextSize);
        text[kTextSize] = '\0';
    }
};

// The same record the client builds, for the anchors: the record, its weak copy of the
// listener, its copy of the payload (text by new[], data by malloc, as the record's owner frees
// them).
sp<Record> buildRecord(const wp<QELUserListener>& listener, int what, const Payload& p) {
    sp<Record> r = new Record(listener);
    if (p.data) {
        r->mArg2 = what;
        r->mDataSize = p.bytes.size();
        r->mData = malloc(p.bytes.size());
        memcpy(r->mData, p.bytes.data(), p.bytes.size());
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
            module->responseToService(what, p.bytes.size(), p.bytes.data());
        } else {
            module->responseToService(what, p.text);
        }
    }
    void stop() override {
        QELClient::deleteInstance(mClient);
        mClient.clear();
    }

private:
    sp<QELClient> mClient;
};

// The hand-rolled alternative: a lock-free blocking queue, one producer token per producer, one
// consumer that takes up to kBulk records at a time and delivers and frees each.
class BulkQueuePath : public Path {
public:
    BulkQueuePath(const sp<BenchListener>& listener, int producers) : mListener(listener) {
        for (int i = 0; i < producers; ++i) {
            mTokens.emplace_back(new moodycamel::ProducerToken(mQueue));
        }
        mThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "bulkqueue");
            moodycamel::ConsumerToken token(mQueue);
            sp<Record> taken[kBulk];
            for (bool done = false; !done;) {
                size_t n = mQueue.wait_dequeue_bulk(token, taken, kBulk);
                for (size_t i = 0; i < n; ++i) {
                    if (taken[i] == nullptr) {
                        done = true;
                        continue;
                    }
                    taken[i]->mRun(taken[i]);
                    taken[i].clear();
                }
            }
        });
    }
    ~BulkQueuePath() override {
        for (moodycamel::ProducerToken* t : mTokens) delete t;
    }
    void answer(int producer, int what, const Payload& p) override {
        // The listener test every answer needs: none, no record.
        if (mListener.promote() == nullptr) return;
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

// The producer-cost floor: the work every answer needs, no less, written plainly. The listener
// test, one record, one append under a mutex (which also tells whether the consumer sleeps), a
// signal only then; a consumer thread takes, delivers and releases each record.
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

enum class Kind { Client, BulkQueue, Floor };

std::unique_ptr<Path> makePath(Kind kind, const sp<BenchListener>& listener, int producers) {
    switch (kind) {
        case Kind::Client:
            return std::unique_ptr<Path>(new ClientPath(listener));
        case Kind::BulkQueue:
            return std::unique_ptr<Path>(new BulkQueuePath(listener, producers));
        case Kind::Floor:
            return std::unique_ptr<Path>(new FloorPath(listener));
    }
    return nullptr;
}

// ---- Producer cost (for information) ----

// The producer's cost per answer, for the client and the floor in the same harness: batches of
// kInFlight answers queued while the consumer is held inside the listener (no wake needed), then
// delivered and released by the consumer thread between batches, so the producer's memory comes
// back from the other thread as in steady operation.
double producerCostNs(Kind kind, bool data) {
    Payload p(data);
    const int batches = data ? 50 : 150;
    sp<BenchListener> listener = new BenchListener(1, true);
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
}

// ---- Throughput ----

// Delivered answers per second over one window with `producers` threads, each keeping at most
// `depth` answers undelivered.
double throughputM(Kind kind, int producers, int depth, bool data, size_t dataSize = kDataSize) {
    Payload p(data, dataSize);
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
}

// One throughput round: a window of the bulk queue and one of the client, the anchor first in
// even rounds and second in odd ones, so neither side always follows the other's window.
void throughputRound(int round, int producers, int depth, bool data, size_t dataSize,
                     std::vector<double>* ours, std::vector<double>* bulk,
                     std::vector<double>* ratios) {
    double o = 0;
    double b = 0;
    if (round % 2 == 0) {
        b = throughputM(Kind::BulkQueue, producers, depth, data, dataSize);
        o = throughputM(Kind::Client, producers, depth, data, dataSize);
    } else {
        o = throughputM(Kind::Client, producers, depth, data, dataSize);
        b = throughputM(Kind::BulkQueue, producers, depth, data, dataSize);
    }
    ours->push_back(o);
    bulk->push_back(b);
    ratios->push_back(o / b);
}

// ---- Latency ----

long futex(std::atomic<int>* word, int op, int value) {
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, nullptr, nullptr, 0);
}

// The anchor of the latency: a thread asleep on a futex, woken by another: the least that
// handing work to a sleeping thread can cost. It stamps the time it runs again; the waker goes on
// at once, as a module thread does after its answer.
class FutexWaiter {
public:
    explicit FutexWaiter(const std::vector<int>& cpus) : mArrivals(kLatencyChunk) {
        mThread = std::thread([this, cpus] {
            qelbench::pinThread(qelbench::selfTid(), cpus);
            for (;;) {
                const int sent = mSent.load(std::memory_order_acquire);
                if (sent < 0) break;
                const int seen = mSeen.load(std::memory_order_relaxed);
                if (seen == sent) {
                    futex(&mSent, FUTEX_WAIT_PRIVATE, sent);
                    continue;
                }
                // Every wake sent since the last look arrives now (one, at the answers' pace).
                const double now = nowNs();
                for (int i = seen; i < sent; ++i) mArrivals[i % kLatencyChunk] = now;
                mSeen.store(sent, std::memory_order_release);
            }
        });
    }
    ~FutexWaiter() {
        mSent.store(-1, std::memory_order_release);
        futex(&mSent, FUTEX_WAKE_PRIVATE, 1);
        mThread.join();
    }
    // One chunk at the answers' pace, appended to `us`.
    void chunk(std::vector<double>* us) {
        std::vector<double> sentAt(kLatencyChunk);
        const int base = mSent.load(std::memory_order_relaxed);
        auto next = Clock::now();
        for (int i = 0; i < kLatencyChunk; ++i) {
            next += kLatencyPeriod;
            std::this_thread::sleep_until(next);
            sentAt[i] = nowNs();
            mSent.store(base + i + 1, std::memory_order_release);
            futex(&mSent, FUTEX_WAKE_PRIVATE, 1);
        }
        while (mSeen.load(std::memory_order_acquire) < base + kLatencyChunk) sched_yield();
        for (int i = 0; i < kLatencyChunk; ++i)
            us->push_back((mArrivals[(base + i) % kLatencyChunk] - sentAt[i]) / 1000.0);
    }

private:
    std::atomic<int> mSent{0};
    std::atomic<int> mSeen{0};
    std::vector<double> mArrivals;
    std::thread mThread;
};

// A client whose "callbackh" runs on `cpus`, for latency samples: from the module's call to the
// listener's entry.
class LatencyClient {
public:
    explicit LatencyClient(const std::vector<int>& cpus) : mListener(new BenchListener(1)) {
        mListener->arrivals = &mArrivals;
        mArrivals.resize(kLatencyChunk);
        std::set<pid_t> before = qelbench::threadsNamed("callbackh");
        mPath.reset(new ClientPath(mListener));
        for (pid_t tid : qelbench::threadsNamed("callbackh"))
            if (before.count(tid) == 0) qelbench::pinThread(tid, cpus);
    }
    ~LatencyClient() { mPath->stop(); }
    // One chunk at the answers' pace, appended to `us`.
    void chunk(const Payload& p, std::vector<double>* us) {
        std::vector<double> sentAt(kLatencyChunk);
        const long base = mListener->total();
        auto next = Clock::now();
        for (int i = 0; i < kLatencyChunk; ++i) {
            next += kLatencyPeriod;
            std::this_thread::sleep_until(next);
            sentAt[i] = nowNs();
            mPath->answer(0, i, p);
        }
        while (mListener->total() < base + kLatencyChunk) std::this_thread::yield();
        for (int i = 0; i < kLatencyChunk; ++i) us->push_back((mArrivals[i] - sentAt[i]) / 1000.0);
    }

private:
    sp<BenchListener> mListener;
    std::vector<double> mArrivals;
    std::unique_ptr<Path> mPath;
};

const char* const kKinds[] = {"text 32 B", "data 4 KiB"};

void latencySection() {
    printf("== latency at 10,000 answers/s: client (module's call to the listener's entry) and "
           "futex wake, alternating in %d rounds (us)\n",
           kLatencyRounds);
    for (const qelbench::Placement& place : qelbench::placements()) {
        FutexWaiter waiter(place.second);
        LatencyClient client(place.second);
        Payload payloads[2] = {Payload(false), Payload(true)};
        std::vector<double> wake, ours[2];
        qelbench::pinThread(qelbench::selfTid(), place.first);
        for (int r = 0; r < kLatencyRounds; ++r) {
            waiter.chunk(&wake);
            client.chunk(payloads[0], &ours[0]);
            client.chunk(payloads[1], &ours[1]);
        }
        qelbench::pinThread(qelbench::selfTid(), {});
        const double wakeP50 = percentile(wake, 0.5);
        printf("  %-16s futex wake           p50 %6.2f  p99 %6.2f\n", place.name, wakeP50,
               percentile(wake, 0.99));
        double worst = 0;
        for (int d = 0; d < 2; ++d) {
            const double p50 = percentile(ours[d], 0.5);
            printf("  %-16s QELClient %-10s p50 %6.2f  p99 %6.2f   p50 - wake p50 %5.2f, p99 - "
                   "wake p99 %5.2f\n",
                   place.name, kKinds[d], p50, percentile(ours[d], 0.99), p50 - wakeP50,
                   percentile(ours[d], 0.99) - percentile(wake, 0.99));
            worst = std::max(worst, p50 - wakeP50);
        }
        if (place.first.empty()) continue;  // unpinned: for information
        const bool same = place.first == place.second;
        target(same ? "latency-same-cpu" : "latency-cross-cpu", worst, true, 1.5,
               "client p50 - wake p50 <= 1.5 us, worst of text and data");
    }
    printf("\n");
}

// The figures that depend on the allocator; run once per allocator, in a child process.
void allocatorSection() {
    const std::string alloc = qelbench::allocatorName();
    printf("== producer cost per answer, consumer held in the listener (%s, for information)\n",
           alloc.c_str());
    for (int d = 0; d < 2; ++d) {
        std::vector<double> floor, ours;
        for (int r = 0; r < kRepetitions; ++r) {
            floor.push_back(producerCostNs(Kind::Floor, d));
            ours.push_back(producerCostNs(Kind::Client, d));
        }
        printf("  %-10s  QELClient %7.1f ns   floor (mutex deque) %7.1f ns   ratio %.2f\n",
               kKinds[d], median(ours), median(floor), median(ours) / median(floor));
    }
    printf("\n== delivered throughput, M answers/s, against the bulk queue, alternating in %d "
           "rounds of %lld ms (%s)\n",
           kThroughputRounds, static_cast<long long>(kWindow.count()), alloc.c_str());
    for (int d = 0; d < 2; ++d) {
        double worst = 1e9;
        std::string worstCase;
        for (int depth : kDepths) {
            for (int producers : kProducers) {
                std::vector<double> ours, bulk, ratios;
                for (int r = 0; r < kThroughputRounds; ++r) {
                    throughputRound(r, producers, depth, d, kDataSize, &ours, &bulk, &ratios);
                }
                const double ratio = median(ratios);
                printf("  %-10s %2d in flight %d producer%s  QELClient %6.3f   bulk queue %6.3f   "
                       "ratio %.2f\n",
                       kKinds[d], depth, producers, producers == 1 ? " " : "s", median(ours),
                       median(bulk), ratio);
                if (ratio < worst) {
                    worst = ratio;
                    worstCase = std::to_string(producers) + "p/" + std::to_string(depth);
                }
            }
        }
        // Text on either allocator; data on jemalloc, the target platform's allocator family.
        const bool isData = d == 1;
        if (!isData || alloc == "jemalloc") {
            target(isData ? "data-vs-bulk-queue" : "text-vs-bulk-queue", worst, false, 1.0,
                   ">= 1.0x, worst " + worstCase + " on " + alloc);
        } else {
            printf("  (data on %s, for information: worst %.2f at %s)\n", alloc.c_str(), worst,
                   worstCase.c_str());
        }
    }
    // The scale in answer size: the client's rate should stay flat (the copy grows, the queue's
    // work does not) up to 64 KiB.
    printf("\n== data throughput by answer size, 4 producers, 8 in flight, M answers/s and GB/s "
           "(%s, for information)\n",
           alloc.c_str());
    for (size_t size : {size_t(256), size_t(4096), size_t(16384), size_t(65536)}) {
        std::vector<double> ours, bulk, ratios;
        for (int r = 0; r < 3; ++r) throughputRound(r, 4, 8, true, size, &ours, &bulk, &ratios);
        printf("  %6zu B  QELClient %6.3f (%5.2f GB/s)   bulk queue %6.3f   ratio %.2f\n", size,
               median(ours), median(ours) * size / 1e3, median(bulk), median(ratios));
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
        // measured here, neither for the anchors nor for the client.
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
    }
    if (argc == 2 && strcmp(argv[1], "--allocator-section") == 0) {
        allocatorSection();
        printTargets();
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--latency") == 0) {
        latencySection();
        printTargets();
        return 0;
    }
    if ((argc == 5 || argc == 6 || argc == 7) && strcmp(argv[1], "--pair") == 0) {
        // One throughput case against its anchor, alternating: --pair <producers> <in flight>
        // text|data [rounds [data bytes]]
        const int producers = atoi(argv[2]), depth = atoi(argv[3]);
        const bool data = strcmp(argv[4], "data") == 0;
        std::vector<double> ours, bulk, ratios;
        const int rounds = argc >= 6 ? atoi(argv[5]) : kThroughputRounds;
        const size_t bytes = argc == 7 ? static_cast<size_t>(atol(argv[6])) : kDataSize;
        for (int r = 0; r < rounds; ++r) {
            throughputRound(r, producers, depth, data, bytes, &ours, &bulk, &ratios);
            printf("  round %2d: QELClient %.3f M/s, bulk queue %.3f M/s, ratio %.2f\n", r,
                   ours.back(), bulk.back(), ratios.back());
        }
        printf("%s %dp/%d %s: QELClient %.3f M/s, bulk queue %.3f M/s, ratio %.2f\n", argv[4],
               producers, depth, qelbench::allocatorName(), median(ours), median(bulk),
               median(ratios));
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "--throughput") == 0) {
        // One throughput case alone, for profiling:
        // --throughput client|bulk|floor <producers> <in flight> text|data
        Kind kind = strcmp(argv[2], "bulk") == 0    ? Kind::BulkQueue
                    : strcmp(argv[2], "floor") == 0 ? Kind::Floor
                                                    : Kind::Client;
        bool data = strcmp(argv[5], "data") == 0;
        for (int i = 0; i < 5; ++i)
            printf("%.3f M/s (%s)\n", throughputM(kind, atoi(argv[3]), atoi(argv[4]), data),
                   qelbench::allocatorName());
        return 0;
    }
    printf("callback_bench: medians of rounds, client and anchor alternating\n\n");
    latencySection();

    // The allocator's figures, on glibc and on jemalloc, each in a process of its own.
    qelbench::runSelf({"--allocator-section"}, nullptr);
#ifdef BENCH_JEMALLOC_FILE
    qelbench::runSelf({"--allocator-section"}, BENCH_JEMALLOC_FILE);
#else
    printf("== jemalloc not found: its figures are left out (scripts/bootstrap installs it)\n\n");
    target("data-vs-bulk-queue", 0, false, 1.0, "jemalloc not found");
#endif

    printTargets();
    return 0;
}
