// What clients cost in number: 100 clients created and deleted (each with its callback thread
// started and stopped), and what an idle client holds: its threads and its resident memory.
// Every figure is the median of several repetitions measured in this run.
#include <QELClient.h>
#include <android/log.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BenchPlacement.h"
#include "BenchReport.h"

using android::QELClient;
using android::QELUserListener;
using android::sp;

namespace {

constexpr int kClients = 100;
constexpr int kRepetitions = 5;

double nowNs() {
    return std::chrono::duration<double, std::nano>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

class IdleListener : public QELUserListener {
public:
    void notifyCallback(int, int, int, const char*) override {}
    void notifyDataCallback(int, int, unsigned long, const void*) override {}
};

long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

std::vector<sp<QELClient>> createClients(const sp<QELUserListener>& listener) {
    std::vector<sp<QELClient>> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        sp<QELClient> c = QELClient::createInstance("scale_" + std::to_string(i), "", 0);
        c->setListener(listener);
        clients.push_back(c);
    }
    return clients;
}

void deleteClients(std::vector<sp<QELClient>>* clients) {
    for (const sp<QELClient>& c : *clients) QELClient::deleteInstance(c);
    clients->clear();
}

// Until the stopped callback threads have left: a stopped thread ends shortly after its signal.
void settle(size_t threads) {
    for (int i = 0; i < 1000 && qelbench::threadsOf(getpid()).size() > threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The callback thread's start and stop handshakes alone, as the client runs them: a thread
// created under a lock, the creator waiting for its start signal; later a stop flag, a wake, and
// the stopper waiting for the end signal. With `wait` false, the same threads with neither wait
// (the creator goes on at once; the stopper only sets the flag and wakes).
struct Handshake {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t wakeLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wakeCond = PTHREAD_COND_INITIALIZER;
    bool running = false;
    bool stop = false;
    std::atomic<bool> ended{false};

    static void* body(void* arg) {
        Handshake* h = static_cast<Handshake*>(arg);
        pthread_mutex_lock(&h->lock);
        h->running = true;
        pthread_cond_broadcast(&h->cond);
        pthread_mutex_unlock(&h->lock);
        for (;;) {
            pthread_mutex_lock(&h->lock);
            bool stop = h->stop;
            pthread_mutex_unlock(&h->lock);
            if (stop) break;
            pthread_mutex_lock(&h->wakeLock);
            pthread_mutex_lock(&h->lock);
            stop = h->stop;
            pthread_mutex_unlock(&h->lock);
            if (!stop) pthread_cond_wait(&h->wakeCond, &h->wakeLock);
            pthread_mutex_unlock(&h->wakeLock);
        }
        pthread_mutex_lock(&h->lock);
        h->running = false;
        pthread_cond_broadcast(&h->cond);
        pthread_mutex_unlock(&h->lock);
        h->ended.store(true);
        return nullptr;
    }
    void start(bool wait) {
        pthread_mutex_lock(&lock);
        pthread_t thread;
        pthread_create(&thread, nullptr, body, this);
        pthread_detach(thread);
        while (wait && !running) pthread_cond_wait(&cond, &lock);
        pthread_mutex_unlock(&lock);
    }
    void end(bool wait) {
        pthread_mutex_lock(&lock);
        stop = true;
        pthread_mutex_lock(&wakeLock);
        pthread_cond_signal(&wakeCond);
        pthread_mutex_unlock(&wakeLock);
        while (wait && running) pthread_cond_wait(&cond, &lock);
        pthread_mutex_unlock(&lock);
    }
};

// 100 handshaking threads started and stopped, ms; the state is kept until every thread ended.
double handshakesMs(bool wait) {
    std::vector<Handshake> threads(kClients);
    double t0 = nowNs();
    for (Handshake& h : threads) h.start(wait);
    for (Handshake& h : threads) h.end(wait);
    double ms = (nowNs() - t0) / 1e6;
    for (Handshake& h : threads)
        while (!h.ended.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return ms;
}

}  // namespace

int main() {
    // The client's own log lines are not what is measured.
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    sp<QELUserListener> listener = new IdleListener();
    const size_t baseThreads = qelbench::threadsOf(getpid()).size();

    // Warm-up: the allocator's and the thread library's caches as in a running application.
    {
        std::vector<sp<QELClient>> clients = createClients(listener);
        deleteClients(&clients);
        settle(baseThreads);
    }

    std::vector<double> totals, creates, stops, releases;
    for (int r = 0; r < kRepetitions; ++r) {
        double t0 = nowNs();
        std::vector<sp<QELClient>> clients = createClients(listener);
        double t1 = nowNs();
        // deleteClients, in its two steps: the stop handshakes, then the last references.
        for (const sp<QELClient>& c : clients) QELClient::deleteInstance(c);
        double t2 = nowNs();
        clients.clear();
        double t3 = nowNs();
        totals.push_back((t3 - t0) / 1e6);
        creates.push_back((t1 - t0) / 1e6);
        stops.push_back((t2 - t1) / 1e6);
        releases.push_back((t3 - t2) / 1e6);
        settle(baseThreads);
    }
    std::vector<double> withWaits, withoutWaits;
    for (int r = 0; r < kRepetitions; ++r) {
        withWaits.push_back(handshakesMs(true));
        withoutWaits.push_back(handshakesMs(false));
        settle(baseThreads);
    }
    // Anchor: the least any thread per client costs, 100 empty threads created and joined.
    std::vector<double> bare;
    for (int r = 0; r < kRepetitions; ++r) {
        double t0 = nowNs();
        for (int i = 0; i < kClients; ++i) std::thread([] {}).join();
        bare.push_back((nowNs() - t0) / 1e6);
    }
    const double total = qelbench::median(totals);
    printf("== %d clients created and deleted (median of %d)\n", kClients, kRepetitions);
    printf("  total %.2f ms (created %.2f ms), %.1f us per client\n", total,
           qelbench::median(creates), total * 1000 / kClients);
    printf("    of which: creation (thread start and its start signal) %.2f ms, deleteInstance "
           "(stop and end signal) %.2f ms, last references %.2f ms\n",
           qelbench::median(creates), qelbench::median(stops), qelbench::median(releases));
    printf("  anchor: %d empty threads created and joined %.2f ms\n", kClients,
           qelbench::median(bare));
    printf("  anchor: the start and stop handshakes alone, %d threads %.2f ms; the same threads "
           "without the two waits %.2f ms\n\n",
           kClients, qelbench::median(withWaits), qelbench::median(withoutWaits));
    qelbench::target("100 clients created and deleted, ms", total, true, 10.0);

    // Idle clients: created, given a listener, left alone; what the process holds more.
    std::vector<double> threads, resident;
    for (int r = 0; r < kRepetitions; ++r) {
        settle(baseThreads);
        const size_t threadsBefore = qelbench::threadsOf(getpid()).size();
        const long before = residentBytes();
        std::vector<sp<QELClient>> clients = createClients(listener);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long after = residentBytes();
        const size_t threadsAfter = qelbench::threadsOf(getpid()).size();
        threads.push_back(static_cast<double>(threadsAfter - threadsBefore) / kClients);
        resident.push_back(static_cast<double>(after - before) / kClients / 1024);
        deleteClients(&clients);
    }
    const double idleThreads = qelbench::median(threads);
    const double idleKiB = qelbench::median(resident);
    printf("== an idle client (%d at once, median of %d)\n", kClients, kRepetitions);
    printf("  threads %.2f, resident memory %.1f KiB\n\n", idleThreads, idleKiB);
    qelbench::target("threads of an idle client", idleThreads, true, 1.0);
    qelbench::target("resident memory of an idle client, KiB", idleKiB, true, 16.0);

    qelbench::printTargets();
    return 0;
}
