// What a transaction costs across processes over the socket transport, beside its floor, in the
// same run and between the same two processes (this one and a forked child):
//   - SEND_COMMAND with a 64-byte command, BpQELClient::sendCommand to a BnQELClient in the child
//     that answers 0;
//   - SEND_STREAM with a 64 KiB stream, BpQELClient::sendStream the same way;
//   - floor: a plain socketpair ping-pong of the same bytes (the request parcel's size out, the
//     4-byte reply back), read and written in full by one thread on each side.
// Each case runs with both processes on one processor, on two, and unpinned; beside the wall time
// per round trip stands the processor time of both ends. Every figure is the median of several
// repetitions; floor and transport alternate.
#include <IQELClient.h>
#include <binder/Parcel.h>
#include <ipc/SocketTransport.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "BenchPlacement.h"
#include "BenchReport.h"

using namespace android;

namespace {

constexpr int kRepetitions = 5;

double nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

bool readAll(int fd, void* buffer, size_t size) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* buffer, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child's serving object: every operation answers at once.
class NullClient : public BnQELClient {
public:
    int32_t sendCommand(const char*) override { return 0; }
    int32_t sendStream(const void*, int64_t, int32_t) override { return 0; }
    char* getJackClientName(const char*) override { return nullptr; }
    int32_t connect(const sp<IQELUser>&, const char*) override { return 0; }
    sp<IMemoryHeap> request(const char*, int64_t, int64_t, size_t&) override { return nullptr; }
};

// The child: echoes the floor's requests (a uint32 size, then that many bytes; 4 bytes back)
// and serves the transport until the parent goes.
[[noreturn]] void child(int floorFd, int transportFd) {
    sp<SocketTransport> transport = SocketTransport::create(transportFd, new NullClient());
    std::vector<uint8_t> buffer;
    uint32_t size = 0;
    while (readAll(floorFd, &size, sizeof(size))) {
        buffer.resize(size);
        const int32_t answer = 0;
        if (!readAll(floorFd, buffer.data(), size) || !writeAll(floorFd, &answer, 4)) break;
    }
    _exit(0);
}

// The request bytes of one transaction, as the proxy writes them.
size_t requestSize(bool stream, const std::string& command, const std::vector<uint8_t>& bytes) {
    Parcel data;
    data.writeInterfaceToken(IQELClient::descriptor);
    if (stream) {
        data.writeInt32(1);
        data.writeInt64(static_cast<int64_t>(bytes.size()));
        data.write(bytes.data(), bytes.size());
    } else {
        data.writeCString(command.c_str());
    }
    return data.dataSize();
}

struct Case {
    const char* name;
    bool stream;
    size_t payload;
    int iterations;
};

}  // namespace

int main() {
    int floorPair[2], transportPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, floorPair) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, transportPair) != 0) {
        perror("ipc_bench: socketpair");
        return 1;
    }
    // Before any thread exists here.
    const pid_t pid = fork();
    if (pid < 0) {
        perror("ipc_bench: fork");
        return 1;
    }
    if (pid == 0) {
        close(floorPair[0]);
        close(transportPair[0]);
        child(floorPair[1], transportPair[1]);
    }
    close(floorPair[1]);
    close(transportPair[1]);
    const int floorFd = floorPair[0];
    sp<SocketTransport> transport = SocketTransport::create(transportPair[0], nullptr);
    sp<IQELClient> client =
            transport != nullptr ? IQELClient::asInterface(transport->rootBinder()) : nullptr;
    if (client == nullptr || client->sendCommand("x") != 0) {
        fprintf(stderr, "ipc_bench: the child does not answer\n");
        return 1;
    }

    printf("== one two-way transaction across processes (median of %d; per round trip: wall "
           "time, and processor time of both processes)\n",
           kRepetitions);
    const Case cases[] = {
            {"SEND_COMMAND, 64-byte command", false, 64, 10000},
            {"SEND_STREAM, 64 KiB stream", true, 64 * 1024, 2000},
            {"SEND_STREAM, 1 MiB stream", true, 1024 * 1024, 200},
    };
    for (const qelbench::Placement& place : qelbench::placements()) {
        // Every thread of both processes; threads started later inherit their creator's set.
        qelbench::pinProcess(getpid(), place.first);
        qelbench::pinProcess(pid, place.second);
        printf("  %s\n", place.name);
        for (const Case& c : cases) {
            const std::string command(c.payload - 1, 'c');  // with its NUL, 64 bytes
            std::vector<uint8_t> bytes(c.payload, 0x5a);
            const uint32_t floorBytes =
                    static_cast<uint32_t>(requestSize(c.stream, command, bytes));
            std::vector<uint8_t> request(floorBytes + sizeof(uint32_t), 0x5a);
            memcpy(request.data(), &floorBytes, sizeof(floorBytes));

            auto runTransport = [&](int n) {
                for (int i = 0; i < n; ++i) {
                    const int32_t r =
                            c.stream ? client->sendStream(bytes.data(),
                                                          static_cast<int64_t>(bytes.size()), 1)
                                     : client->sendCommand(command.c_str());
                    if (r != 0) {
                        fprintf(stderr, "ipc_bench: call failed\n");
                        exit(1);
                    }
                }
            };
            // The size word rides in front of the floor's bytes: 4 bytes more than the parcel.
            auto runFloor = [&](int n) {
                int32_t answer;
                for (int i = 0; i < n; ++i) {
                    if (!writeAll(floorFd, request.data(), request.size()) ||
                        !readAll(floorFd, &answer, sizeof(answer))) {
                        fprintf(stderr, "ipc_bench: floor failed\n");
                        exit(1);
                    }
                }
            };
            // Wall and processor time (both processes) per round trip of `run`.
            auto timed = [&](auto run, std::vector<double>* wall, std::vector<double>* cpu) {
                const double w0 = nowNs();
                const double c0 = qelbench::processCpuNs(getpid()) + qelbench::processCpuNs(pid);
                run(c.iterations);
                const double c1 = qelbench::processCpuNs(getpid()) + qelbench::processCpuNs(pid);
                wall->push_back((nowNs() - w0) / c.iterations);
                cpu->push_back((c1 - c0) / c.iterations);
            };
            runTransport(c.iterations / 4);
            runFloor(c.iterations / 4);
            std::vector<double> ours, floor, oursCpu, floorCpu;
            for (int r = 0; r < kRepetitions; ++r) {
                timed(runFloor, &floor, &floorCpu);
                timed(runTransport, &ours, &oursCpu);
            }
            const double o = qelbench::median(ours);
            const double f = qelbench::median(floor);
            const double oc = qelbench::median(oursCpu);
            const double fc = qelbench::median(floorCpu);
            printf("    %-30s transport %7.0f ns (cpu %7.0f)   floor (%u bytes out, 4 back) "
                   "%7.0f ns (cpu %7.0f)   ratio %.2f (cpu %.2f)\n",
                   c.name, o, oc, floorBytes, f, fc, o / f, oc / fc);
            // The 64 KiB goal is held on two CPUs and unpinned (one CPU for information); the
            // 1 MiB goal in every placement.
            const bool unpinnedOrTwo = place.first.empty() || place.first != place.second;
            if (c.payload == 64 * 1024 && unpinnedOrTwo) {
                qelbench::target("ipc-64KiB", o / f, true, 1.5,
                                 std::string("<= 1.5x socketpair ping-pong, two CPUs and "
                                             "unpinned; worst ") +
                                         place.name);
            } else if (c.payload == 1024 * 1024) {
                qelbench::target("ipc-1MiB", o / f, true, 2.0,
                                 std::string("<= 2.0x socketpair ping-pong of 1 MiB, every "
                                             "placement; worst ") +
                                         place.name);
            }
        }
    }
    qelbench::pinProcess(getpid(), {});
    printf("\n");

    client.clear();
    transport->shutdown();
    transport.clear();
    close(floorFd);
    waitpid(pid, nullptr, 0);
    qelbench::printTargets();
    return 0;
}
