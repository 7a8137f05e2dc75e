// What clients cost in number: 100 clients created and deleted (each with its callback thread
// started and stopped), and what an idle client holds: its threads and its resident memory.
// Every figure is the median of several repetitions measured in this run.
#include <QELClient.h>
#include <android/log.h>
#include <stdio.h>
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

    std::vector<double> totals, creates;
    for (int r = 0; r < kRepetitions; ++r) {
        double t0 = nowNs();
        std::vector<sp<QELClient>> clients = createClients(listener);
        double t1 = nowNs();
        deleteClients(&clients);
        double t2 = nowNs();
        totals.push_back((t2 - t0) / 1e6);
        creates.push_back((t1 - t0) / 1e6);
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
    printf("  anchor: %d empty threads created and joined %.2f ms\n\n", kClients,
           qelbench::median(bare));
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
