// What hostile clients cost the user-space binder broker (binderdriver/) and the clients beside
// them: the broker's memory after a thread wrote calls to a handle it lacks without ever reading,
// and after one-way calls queued for a receiver that never reads; and another pair's round trip
// while a client floods the broker from eight threads with cheap commands that are each worth a
// warning, against the same pair's round trip without the flood, interleaved in one run.
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"
#include "BrokerFixture.h"
#include "EchoManager.h"
#include "RawBinder.h"

using qeltest::BinderReturn;
using qeltest::RawBinder;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundsPerBatch = 100;
constexpr int kBatches = 15;

// The broker's resident memory, in KiB.
long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

template <typename F>
pid_t child(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        _exit(0);
    }
    return pid;
}

void waitReady(int fd) {
    char c;
    if (read(fd, &c, 1) != 1) exit(1);
}

// A thread that writes calls to a handle it does not have, 4096 to a write, and never reads.
void errorsNeverRead(pid_t broker) {
    long before = rssKiB(broker);
    RawBinder writer;
    constexpr int kWrites = 200;
    constexpr int kPerWrite = 4096;
    size_t consumed = 0;
    for (int i = 0; i < kWrites; i++) {
        for (int j = 0; j < kPerWrite; j++) writer.transaction(BC_TRANSACTION, 77, 1, nullptr, 0);
        if (writer.writeRead(false) != 0) break;
        consumed += writer.writeConsumed();
    }
    long after = rssKiB(broker);
    size_t commands = consumed / (sizeof(uint32_t) + sizeof(binder_transaction_data));
    printf("errors never read: %d x %d calls written, %zu taken; broker %ld -> %ld KiB (+%ld)\n",
           kWrites, kPerWrite, commands, before, after, after - before);
    qelbench::target("binderdriver-unread-errors", (after - before) / 1024.0, true, 8,
                     "MiB the broker grows by for 819,200 failing calls never read, <= 8");
}

// One-way calls of no bytes to the manager of /dev/vndbinder, which maps 4 MiB and never reads.
void oneWayNeverRead(pid_t broker) {
    int ready[2];
    if (pipe(ready) != 0) exit(1);
    pid_t receiver = child([&] {
        RawBinder sink("/dev/vndbinder", 4u << 20);
        if (!sink.ok() || sink.becomeManager() != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        pause();
    });
    waitReady(ready[0]);
    long before = rssKiB(broker);
    RawBinder sender("/dev/vndbinder");
    size_t queued = 0;
    bool full = false;
    for (int round = 0; round < 20000 && !full; round++) {
        for (int i = 0; i < 64; i++) {
            sender.transaction(BC_TRANSACTION, 0, 1, nullptr, 0, nullptr, 0, TF_ONE_WAY);
        }
        if (sender.writeRead() != 0) break;
        for (int i = 0; i < 64 && !full; i++) {
            BinderReturn r;
            if (!sender.waitFor(BR_TRANSACTION_COMPLETE, BR_FAILED_REPLY, &r)) exit(1);
            full = r.cmd == BR_FAILED_REPLY;
            if (!full) queued++;
        }
        sender.seen().clear();
    }
    long after = rssKiB(broker);
    printf("one-way never read: %zu calls queued for one receiver; broker %ld -> %ld KiB (+%ld)\n",
           queued, before, after, after - before);
    qelbench::target("binderdriver-unread-oneway", (after - before) / 1024.0, true, 8,
                     "MiB the broker grows by for one receiver of 4 MiB whose one-way calls are "
                     "never read, <= 8");
    kill(receiver, SIGKILL);
    waitpid(receiver, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

// Nanoseconds per round trip over one batch.
double batch(RawBinder& client) {
    auto start = Clock::now();
    for (int i = 0; i < kRoundsPerBatch; i++) {
        client.transaction(BC_TRANSACTION, 0, 1, "ping", 4);
        BinderReturn reply;
        if (client.writeRead() != 0 || !client.waitFor(BR_REPLY, &reply)) exit(1);
        client.freeBuffer(reply);
        client.seen().clear();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRoundsPerBatch;
}

// Writes of 1 MiB of reference counts of a handle the flooder does not have (each worth a
// warning), one after the other, from kFloodThreads threads of one process.
constexpr int kFloodThreads = 8;

[[noreturn]] void flood() {
    RawBinder flooder;
    std::vector<uint32_t> words((1u << 20) / sizeof(uint32_t));
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        words[i] = BC_INCREFS;
        words[i + 1] = 99;
    }
    auto write = [&] {
        for (;;) {
            binder_write_read bwr{};
            bwr.write_size = words.size() * sizeof(uint32_t);
            bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(words.data());
            if (ioctl(flooder.fd(), BINDER_WRITE_READ, &bwr) != 0) _exit(1);
        }
    };
    for (int i = 1; i < kFloodThreads; i++) std::thread(write).detach();
    write();
    _exit(1);
}

void roundTripUnderFlood() {
    RawBinder client;
    std::vector<double> quiet, flooded;
    batch(client);  // warm-up
    for (int i = 0; i < kBatches; i++) {
        quiet.push_back(batch(client));
        pid_t flooder = child([] { flood(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flooded.push_back(batch(client));
        kill(flooder, SIGKILL);
        waitpid(flooder, nullptr, 0);
    }
    double ratio = qelbench::median(flooded) / qelbench::median(quiet);
    printf("round trip: %.0f ns quiet, %.0f ns beside a flood of cheap commands (%.2fx)\n",
           qelbench::median(quiet), qelbench::median(flooded), ratio);
    qelbench::target("binderdriver-flood", ratio, true, 3,
                     "another pair's round trip beside a flood <= 3x without it");
}

}  // namespace

int main() {
    qeltest::BrokerFixture fixture(true);  // the broker, its log in a file of its own
    if (!fixture.alive()) return 1;
    pid_t broker = fixture.pid();
    int ready[2];
    if (pipe(ready) != 0) return 1;
    pid_t server = child([&] { qelbench::serveEcho("/dev/binder", ready[1]); });
    waitReady(ready[0]);

    errorsNeverRead(broker);
    oneWayNeverRead(broker);
    roundTripUnderFlood();

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    qelbench::printTargets();
    return 0;
}
