// What clients cost in number:
//   - 100 clients created and deleted (each with its callback thread started and stopped),
//     against the least the same work can cost written plainly: 100 threads, each started and
//     handed its first task through a mutex and a condition variable, then joined; alternating
//     round by round, on one processor (and, for information, unpinned);
//   - 1000 clients created and deleted, for the scale;
//   - what an idle client holds, its threads and its resident memory, in a fresh process (no
//     warm-up of the allocator or the thread library) for 1, 10, 100 and 1000 clients, on glibc
//     and on jemalloc (preloaded).
#include <QELClient.h>
#include <android/log.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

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
constexpr int kRounds = 7;
const int kIdleCounts[] = {1, 10, 100, 1000};
constexpr double kIdleGoalKiB = 16.0;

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

std::vector<sp<QELClient>> createClients(int count, const sp<QELUserListener>& listener) {
    std::vector<sp<QELClient>> clients;
    clients.reserve(count);
    for (int i = 0; i < count; ++i) {
        sp<QELClient> c = QELClient::createInstance("scale_" + std::to_string(i), "", 0);
        c->setListener(listener);
        clients.push_back(c);
    }
    return clients;
}

// Until the stopped callback threads have left: a stopped thread ends shortly after its signal.
void settle(size_t threads) {
    for (int i = 0; i < 2000 && qelbench::threadsOf(getpid()).size() > threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Resident bytes of the mappings the size of a thread's default stack (threads' stacks and the
// guard page below each), for the split of an idle client's memory. On glibc nothing else maps
// that size here; jemalloc's own mappings may, so its figure is an upper bound.
long stackResidentBytes() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    const unsigned long stackKiB = limit.rlim_cur / 1024;
    long total = 0;
    if (FILE* f = fopen("/proc/self/smaps", "r")) {
        char line[256];
        bool inStack = false;
        while (fgets(line, sizeof(line), f) != nullptr) {
            unsigned long kiB = 0;
            if (sscanf(line, "Size: %lu kB", &kiB) == 1) {
                inStack = kiB == stackKiB;
            } else if (inStack && sscanf(line, "Rss: %lu kB", &kiB) == 1) {
                total += static_cast<long>(kiB) * 1024;
            }
        }
        fclose(f);
    }
    return total;
}

// `count` clients created (callback thread started, listener given) and deleted (deleteInstance,
// then the last reference), ms.
double clientsMs(int count, const sp<QELUserListener>& listener) {
    const double t0 = nowNs();
    std::vector<sp<QELClient>> clients = createClients(count, listener);
    for (const sp<QELClient>& c : clients) QELClient::deleteInstance(c);
    clients.clear();
    return (nowNs() - t0) / 1e6;
}

// The creation anchor: what a thread per client needs at the least, written plainly. A thread
// started (default attributes, as the client's) and handed its first task through a mutex and a
// condition variable; at the end, joined.
struct AnchorThread {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool task = false;
    pthread_t thread;

    static void* body(void* arg) {
        AnchorThread* a = static_cast<AnchorThread*>(arg);
        pthread_mutex_lock(&a->lock);
        while (!a->task) pthread_cond_wait(&a->cond, &a->lock);
        pthread_mutex_unlock(&a->lock);
        return nullptr;
    }
    void start() {
        pthread_create(&thread, nullptr, body, this);
        pthread_mutex_lock(&lock);
        task = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&lock);
    }
    void join() { pthread_join(thread, nullptr); }
};

// For information: the same thread with the two handshakes a client's thread must make, written
// plainly: its creator waits for its start signal, it sleeps until told to stop, and the stopper
// waits for its end signal (detached, as the client's). What the handshakes alone cost beyond
// the creation anchor.
struct HandshakeThread {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool running = false;
    bool stop = false;

    static void* body(void* arg) {
        HandshakeThread* h = static_cast<HandshakeThread*>(arg);
        pthread_mutex_lock(&h->lock);
        h->running = true;
        pthread_cond_broadcast(&h->cond);
        while (!h->stop) pthread_cond_wait(&h->cond, &h->lock);
        h->running = false;
        pthread_cond_broadcast(&h->cond);
        pthread_mutex_unlock(&h->lock);
        return nullptr;
    }
    void start() {
        pthread_t thread;
        pthread_mutex_lock(&lock);
        pthread_create(&thread, nullptr, body, this);
        pthread_detach(thread);
        while (!running) pthread_cond_wait(&cond, &lock);
        pthread_mutex_unlock(&lock);
    }
    void end() {
        pthread_mutex_lock(&lock);
        stop = true;
        pthread_cond_broadcast(&cond);
        while (running) pthread_cond_wait(&cond, &lock);
        pthread_mutex_unlock(&lock);
    }
};

double handshakeMs(int count) {
    std::vector<HandshakeThread> threads(count);
    const double t0 = nowNs();
    for (HandshakeThread& h : threads) h.start();
    for (HandshakeThread& h : threads) h.end();
    return (nowNs() - t0) / 1e6;
}

double anchorMs(int count) {
    std::vector<AnchorThread> threads(count);
    const double t0 = nowNs();
    for (AnchorThread& a : threads) a.start();
    for (AnchorThread& a : threads) a.join();
    return (nowNs() - t0) / 1e6;
}

// Alternating rounds of the anchor and the clients; the medians and the median of the rounds'
// ratios.
struct CreationFigures {
    double clients, anchor, ratio, handshakes;
};

CreationFigures creationRounds(int count, int rounds, const sp<QELUserListener>& listener,
                               size_t baseThreads) {
    std::vector<double> clients, anchors, ratios, handshakes;
    for (int r = 0; r < rounds; ++r) {
        const double a = anchorMs(count);
        settle(baseThreads);
        const double c = clientsMs(count, listener);
        settle(baseThreads);
        const double h = handshakeMs(count);
        settle(baseThreads);
        anchors.push_back(a);
        clients.push_back(c);
        handshakes.push_back(h);
        ratios.push_back(c / a);
    }
    return {qelbench::median(clients), qelbench::median(anchors), qelbench::median(ratios),
            qelbench::median(handshakes)};
}

// A fresh process: `count` idle clients, what the process holds more, per client.
int idleSection(int count) {
    sp<QELUserListener> listener = new IdleListener();
    const size_t threadsBefore = qelbench::threadsOf(getpid()).size();
    const long before = residentBytes();
    const long stacksBefore = stackResidentBytes();
    std::vector<sp<QELClient>> clients = createClients(count, listener);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long after = residentBytes();
    const double stackKiB = static_cast<double>(stackResidentBytes() - stacksBefore) / count / 1024;
    const size_t threadsAfter = qelbench::threadsOf(getpid()).size();
    const double kiB = static_cast<double>(after - before) / count / 1024;
    const double threads = static_cast<double>(threadsAfter - threadsBefore) / count;
    const std::string alloc = qelbench::allocatorName();
    printf("  %-8s %4d idle clients: resident memory %6.1f KiB per client (thread stack %.1f), "
           "threads %.2f per client\n",
           alloc.c_str(), count, kiB, stackKiB, threads);
    for (const sp<QELClient>& c : clients) QELClient::deleteInstance(c);
    clients.clear();
    if (alloc == "glibc") {
        qelbench::target("idle-memory-fresh", kiB, true, kIdleGoalKiB,
                         "<= 16 KiB per idle client in a fresh process, glibc, worst of 1, 10, "
                         "100 and 1000 clients; worst here " +
                                 std::to_string(count) + " clients");
    }
    qelbench::printTargets();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The client's own log lines are not what is measured.
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    if (argc == 3 && strcmp(argv[1], "--idle") == 0) return idleSection(atoi(argv[2]));

    sp<QELUserListener> listener = new IdleListener();
    const size_t baseThreads = qelbench::threadsOf(getpid()).size();
    if (argc == 2 && (strcmp(argv[1], "--clients") == 0 || strcmp(argv[1], "--anchor") == 0)) {
        // One side alone, 10 rounds on this process's processors (for profiling).
        const bool clients = strcmp(argv[1], "--clients") == 0;
        for (int r = 0; r < 10; ++r) {
            const double ms = clients ? clientsMs(kClients, listener) : anchorMs(kClients);
            settle(baseThreads);
            printf("%s %.2f ms\n", argv[1] + 2, ms);
        }
        return 0;
    }

    // Fresh processes first, before anything here warms anything.
    printf("== idle clients, each count in a fresh process (no warm-up)\n");
    for (const char* preload : {static_cast<const char*>(nullptr),
#ifdef BENCH_JEMALLOC_FILE
                                static_cast<const char*>(BENCH_JEMALLOC_FILE)
#endif
         }) {
        for (int count : kIdleCounts) qelbench::runSelf({"--idle", std::to_string(count)}, preload);
    }
    printf("\n");

    const std::vector<int>& cpus = qelbench::allowedCpus();
    printf("== %d clients created and deleted against the creation anchor (%d threads started, "
           "each handed its first task, joined), alternating, median of %d rounds\n",
           kClients, kClients, kRounds);
    qelbench::pinThread(qelbench::selfTid(), {cpus.front()});
    clientsMs(kClients, listener);  // the thread library's stack cache, as in a running process
    settle(baseThreads);
    const CreationFigures one = creationRounds(kClients, kRounds, listener, baseThreads);
    printf("  one CPU   clients %6.2f ms (%.1f us each)   anchor %6.2f ms   ratio %.2f\n",
           one.clients, one.clients * 1000 / kClients, one.anchor, one.ratio);
    printf("  one CPU   the thread with the client's two handshakes, written plainly %6.2f ms: "
           "%.2fx the anchor (for information)\n",
           one.handshakes, one.handshakes / one.anchor);
    qelbench::pinThread(qelbench::selfTid(), {});
    const CreationFigures any = creationRounds(kClients, kRounds, listener, baseThreads);
    printf("  unpinned  clients %6.2f ms (%.1f us each)   anchor %6.2f ms   ratio %.2f (for "
           "information)\n",
           any.clients, any.clients * 1000 / kClients, any.anchor, any.ratio);
    char goal[160];
    snprintf(goal, sizeof(goal), "<= 1.1x the creation anchor, and %.2f ms <= 12 ms, on one CPU",
             one.clients);
    qelbench::target("clients-100", one.ratio, true, 1.1, goal, one.clients <= 12.0);

    const CreationFigures many = creationRounds(1000, 3, listener, baseThreads);
    printf("  1000 clients, unpinned: clients %.1f ms   anchor %.1f ms   ratio %.2f (for "
           "information, median of 3)\n\n",
           many.clients, many.anchor, many.ratio);

    qelbench::printTargets();
    return 0;
}
