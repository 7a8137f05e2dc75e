// Round trips through the user-space binder driver (binderdriver/) between two processes of raw
// ioctls, as libbinder makes them (a two-way call to a service found at the context manager, the
// server's reply, its next read), against a
// socketpair ping-pong of the same size between two processes, interleaved in one run: 64 bytes
// and 64 KiB each way, with every process pinned to one CPU, spread over two, and unpinned.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BenchPlacement.h"
#include "BenchReport.h"
#include "EchoManager.h"
#include "RawBinder.h"

using qeltest::BinderReturn;
using qeltest::RawBinder;

namespace {

constexpr int kRoundsPerBatch = 200;
// An odd count, so the median is one real batch: index 15 / 2 = 7 of the sorted times, with seven
// on each side.
constexpr int kBatches = 15;

using Clock = std::chrono::steady_clock;

// Returns as soon as the child is forked, so the caller has to allow for the broker's start. The
// parent-death signal stays set across the exec, so the broker also dies when the benchmark leaves
// early, through an exit or return that kills nothing.
pid_t startBroker(const std::string& socket) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(QEL_BINDERD, QEL_BINDERD, "--stay", socket.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// A stream read may return part of a message, so bytes are gathered until `size` of them are
// there. End of file, when the parent closes its end, is the normal way out. Leaving by _exit
// keeps this fork from flushing a second copy of stdout text the parent had still buffered.
[[noreturn]] void serveSocketEcho(int fd, size_t size) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char> buffer(size);
    for (;;) {
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, buffer.data() + got, size - got);
            if (n <= 0) _exit(0);
            got += static_cast<size_t>(n);
        }
        if (write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) _exit(1);
    }
}

// Nanoseconds per round trip over one batch.
double binderBatch(RawBinder& client, uint32_t handle, const std::vector<char>& data) {
    auto start = Clock::now();
    for (int i = 0; i < kRoundsPerBatch; i++) {
        client.transaction(BC_TRANSACTION, handle, 1, data.data(), data.size());
        BinderReturn reply;
        if (client.writeRead() != 0 || !client.waitFor(BR_REPLY, &reply) ||
            reply.tr.data_size != data.size()) {
            fprintf(stderr, "binderdriver_bench: a round trip failed\n");
            exit(1);
        }
        client.freeBuffer(reply);
        client.seen().clear();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRoundsPerBatch;
}

// The echo is read back over `data` itself, which leaves the same bytes for the next round.
double socketBatch(int fd, std::vector<char>& data) {
    auto start = Clock::now();
    for (int i = 0; i < kRoundsPerBatch; i++) {
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) exit(1);
        size_t got = 0;
        while (got < data.size()) {
            ssize_t n = read(fd, data.data() + got, data.size() - got);
            if (n <= 0) exit(1);
            got += static_cast<size_t>(n);
        }
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRoundsPerBatch;
}

// Unlike qelbench::Placement, this also places the broker, a third process. An empty list means
// unpinned.
struct Placement {
    const char* name;
    std::vector<int> client, server, broker;
};

}  // namespace

int main() {
    char dir[] = "/tmp/qelbinderbenchXXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    std::string socket = std::string(dir) + "/broker";
    setenv("QEL_BINDERDRIVER_SOCKET", socket.c_str(), 1);
    pid_t broker = startBroker(socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int ready[2];
    if (pipe(ready) != 0) return 1;
    pid_t server = fork();
    if (server == 0) qelbench::serveEcho("/dev/binder", ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) return 1;
    RawBinder client;
    if (!client.ok()) return 1;
    // A service found at the manager, as a platform client calls one.
    uint32_t handle = qelbench::echoHandle(client);
    if (handle == 0) return 1;

    const std::vector<int>& cpus = qelbench::allowedCpus();
    int a = cpus.empty() ? 0 : cpus[0];
    int b = cpus.size() > 1 ? cpus[1] : a;
    const Placement placements[] = {
            {"1 CPU", {a}, {a}, {a}},
            {"2 CPUs", {a}, {b}, {a, b}},
            {"unpinned", {}, {}, {}},
    };
    printf("%-10s %8s %14s %14s %7s\n", "placement", "size", "binder ns", "socketpair ns", "ratio");
    for (const Placement& p : placements) {
        for (size_t size : {size_t{64}, size_t{64} << 10}) {
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            pid_t echo = fork();
            if (echo == 0) {
                close(pair[0]);
                serveSocketEcho(pair[1], size);
            }
            close(pair[1]);
            qelbench::pinProcess(getpid(), p.client);
            qelbench::pinProcess(server, p.server);
            qelbench::pinProcess(echo, p.server);
            qelbench::pinProcess(broker, p.broker);
            std::vector<char> data(size, 'b');
            std::vector<double> binder, sockets;
            binderBatch(client, handle, data);  // warm-up
            socketBatch(pair[0], data);
            for (int i = 0; i < kBatches; i++) {
                binder.push_back(binderBatch(client, handle, data));
                sockets.push_back(socketBatch(pair[0], data));
            }
            close(pair[0]);
            waitpid(echo, nullptr, 0);
            double ratio = qelbench::median(binder) / qelbench::median(sockets);
            printf("%-10s %8zu %14.0f %14.0f %7.2f\n", p.name, size, qelbench::median(binder),
                   qelbench::median(sockets), ratio);
            // One line per size, its worst placement: a small call within 1.3x, a large one
            // (where the copy weighs more than the wake-ups) within 1.5x.
            double goal = size == 64 ? 1.3 : 1.5;
            char text[96];
            snprintf(text, sizeof(text), "<= %.1fx socketpair ping-pong, every placement; worst %s",
                     goal, p.name);
            qelbench::target(size == 64 ? "binderdriver-64B" : "binderdriver-64KiB", ratio, true,
                             goal, text);
        }
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
    rmdir(dir);
    qelbench::printTargets();
    return 0;
}
