// Raw frames, with descriptors, written into one end of a socketpair whose other end a
// SocketTransport serves. In serving mode the frames call the transport's root (which echoes,
// calls back the peer two-way and one-way, and pings binders it is given); in calling mode a
// thread of ours is in a call to the peer meanwhile, so replies and calls nested in it are
// reached. After each input the connection is closed and the process must be back where it
// started: descriptors, threads and (under LeakSanitizer) memory; nothing may hang.
#include <binder/Binder.h>
#include <binder/FlatBinderObject.h>
#include <binder/Parcel.h>
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <ipc/SocketTransport.h>
#include <ipc/TransportFrame.h>
#include <ipc/TransportLimits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "FdCount.h"
#include "FuzzSupport.h"
#include "RawSend.h"

using namespace android;

namespace {

enum : uint32_t { kEcho = 1, kCallBack, kOneWayBack, kPingGiven };

int threadCount() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    }
    fclose(f);
    return n;
}

// Polls until `get()` gives `want` or the deadline passes.
template <typename F, typename T>
bool settles(F get, T want, std::chrono::steady_clock::time_point deadline) {
    while (get() != want) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void printOpenFds() {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[256];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n > 0) fprintf(stderr, "open fd %d: %.*s\n", fd, static_cast<int>(n), target);
    }
}

// Each thread's name, state and the system call it is in.
void printThreads() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char path[128], stat[256] = "", syscall[128] = "";
        snprintf(path, sizeof(path), "/proc/self/task/%s/stat", e->d_name);
        if (FILE* f = fopen(path, "r")) {
            if (fgets(stat, sizeof(stat), f) == nullptr) stat[0] = '\0';
            fclose(f);
        }
        snprintf(path, sizeof(path), "/proc/self/task/%s/syscall", e->d_name);
        if (FILE* f = fopen(path, "r")) {
            if (fgets(syscall, sizeof(syscall), f) == nullptr) syscall[0] = '\0';
            fclose(f);
        }
        stat[strcspn(stat, "\n")] = '\0';
        fprintf(stderr, "thread %.60s | syscall %s", stat, syscall);
    }
    closedir(dir);
}

class Root : public BBinder {
public:
    wp<SocketTransport> transport;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case kEcho:
                return reply->setData(data.data(), data.dataSize());
            case kCallBack:
            case kOneWayBack: {
                sp<SocketTransport> t = transport.promote();
                sp<IBinder> peer = t != nullptr ? t->rootBinder() : nullptr;
                if (peer == nullptr) return DEAD_OBJECT;
                Parcel request, answer;
                request.writeInt32(data.readInt32());
                return peer->transact(kEcho, request, code == kCallBack ? &answer : nullptr,
                                      code == kCallBack ? 0 : IBinder::FLAG_ONEWAY);
            }
            case kPingGiven: {
                sp<IBinder> given = data.readStrongBinder();
                return given != nullptr ? given->pingBinder() : BAD_VALUE;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }
};

bool sendAll(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    return qeltest::sendWithFds(fd, bytes.data(), bytes.size(), fds, MSG_DONTWAIT);
}

// Reads whatever the transport writes, closing the descriptors that come with it, and notes the
// id of the last transaction it saw go by (a frame header at a frame boundary), so that fuzzed
// replies can name real calls.
void drain(int fd, std::atomic<uint64_t>* lastCall, std::atomic<bool>* stop) {
    std::vector<uint8_t> pending;
    uint8_t buf[65536];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 70)];
    while (!stop->load()) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n == 0) return;
        if (n < 0) continue;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                close(received);
            }
        }
        pending.insert(pending.end(), buf, buf + n);
        for (;;) {
            if (pending.size() < sizeof(frame::Header)) break;
            frame::Header h;
            memcpy(&h, pending.data(), sizeof(h));
            const size_t whole =
                    sizeof(h) + size_t{h.objectCount} * sizeof(frame::Object) + h.dataSize;
            if (pending.size() < whole) break;
            if (h.kind == frame::kTransaction) *lastCall = h.id;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
        }
    }
}

// A descriptor to send along: a pipe end, a sealed memfd or an unsealed one.
int makeFd(uint8_t which) {
    switch (which % 3) {
        case 0: {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) return -1;
            close(p[1]);
            return p[0];
        }
        default: {
            int fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (fd < 0) return -1;
            if (ftruncate(fd, 4096) != 0) {
                close(fd);
                return -1;
            }
            if (which % 3 == 1) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
            return fd;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // Counted per input: the sanitizers' own helpers (the symbolizer's pipes) may open
    // descriptors between inputs.
    const int fdBaseline = qeltest::openFdCount();
    const int threadBaseline = threadCount();
    FuzzedDataProvider in(bytes, size);
    const bool calling = in.ConsumeBool();
    static const bool trace = getenv("FUZZ_TRACE") != nullptr;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    TransportLimits limits;
    limits.frameTimeoutMs = 100;  // cut frames end the connection quickly
    limits.maxBytesInFlight = 64 * 1024;
    // Small enough that fuzzed frames reach the refusals of calls and descriptors.
    limits.maxCallsInFlight = 4;
    limits.maxFdsHeld = 4;
    sp<Root> root = new Root();
    sp<SocketTransport> transport = SocketTransport::create(sv[0], root, limits);
    FUZZ_CHECK(transport != nullptr);
    root->transport = transport;

    std::atomic<uint64_t> lastCall{0};
    std::atomic<bool> stop{false};
    std::thread drainer(drain, sv[1], &lastCall, &stop);
    std::thread caller;
    if (calling) {
        const uint32_t code = in.ConsumeIntegralInRange<uint32_t>(0, 5);
        const bool oneway = in.ConsumeBool();
        if (trace) fprintf(stderr, "calling: code %u%s\n", code, oneway ? " one-way" : "");
        caller = std::thread([transport, code, oneway] {
            sp<IBinder> peer = transport->rootBinder();
            if (peer == nullptr) return;
            Parcel data, reply;
            data.writeInt32(7);
            data.writeStrongBinder(new BBinder());
            peer->transact(code, data, &reply, oneway ? IBinder::FLAG_ONEWAY : 0);
        });
    }

    for (int frames = 0; frames < 16 && in.remaining_bytes() > 0; ++frames) {
        frame::Header h;
        memset(&h, 0, sizeof(h));
        h.kind = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        h.code = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 5)
                                  : in.ConsumeIntegral<uint32_t>();
        h.flags = in.ConsumeBool() ? IBinder::FLAG_ONEWAY : in.ConsumeIntegral<uint8_t>();
        h.target = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        // Ids and parents: mostly the call just seen, so that replies and nesting are reached.
        h.id = in.ConsumeBool() ? lastCall.load() : in.ConsumeIntegralInRange<uint64_t>(0, 4);
        h.parent = in.ConsumeBool() ? lastCall.load() : 0;
        const size_t objects = in.ConsumeIntegralInRange<size_t>(0, 3);
        const size_t dataSize = in.ConsumeIntegralInRange<size_t>(0, 512);
        h.objectCount = static_cast<uint32_t>(objects);
        h.dataSize = static_cast<uint32_t>(dataSize);
        if (in.ConsumeBool()) h.dataSize = in.ConsumeIntegral<uint32_t>();  // a lying header
        std::vector<uint8_t> out(sizeof(h));
        memcpy(out.data(), &h, sizeof(h));
        std::vector<int> fds;
        for (size_t i = 0; i < objects; ++i) {
            frame::Object e;
            e.offset = in.ConsumeBool() ? static_cast<uint32_t>(i * sizeof(flat_binder_object))
                                        : in.ConsumeIntegral<uint16_t>();
            e.kind = in.ConsumeIntegralInRange<uint32_t>(0, 4);
            e.node = in.ConsumeIntegralInRange<uint32_t>(0, 3);
            e.reserved = 0;
            if (e.kind == frame::kFd && in.ConsumeBool()) {
                const int fd = makeFd(in.ConsumeIntegral<uint8_t>());
                if (fd >= 0) fds.push_back(fd);
            }
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
            out.insert(out.end(), p, p + sizeof(e));
        }
        if (in.ConsumeBool() && fds.empty()) {
            const int fd = makeFd(in.ConsumeIntegral<uint8_t>());  // a descriptor without object
            if (fd >= 0) fds.push_back(fd);
        }
        std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(dataSize);
        body.resize(dataSize);
        out.insert(out.end(), body.begin(), body.end());
        // Sometimes cut short: the rest never comes.
        if (in.ConsumeIntegralInRange<uint8_t>(0, 15) == 0)
            out.resize(in.ConsumeIntegralInRange<size_t>(1, out.size()));
        const bool sent = sendAll(sv[1], out, fds);
        if (trace) {
            fprintf(stderr,
                    "frame kind %u code %u flags %#x target %u id %llu parent %llu data %u "
                    "objects %u, %zu fds, %zu of %zu bytes%s\n",
                    h.kind, h.code, h.flags, h.target, static_cast<unsigned long long>(h.id),
                    static_cast<unsigned long long>(h.parent), h.dataSize, h.objectCount,
                    fds.size(), out.size(), sizeof(h) + objects * sizeof(frame::Object) + dataSize,
                    sent ? "" : ", not sent");
        }
        for (int fd : fds) close(fd);
        if (!sent) break;
        if (in.ConsumeBool()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    // The peer goes: everything must unwind.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shutdown(sv[1], SHUT_RDWR);
    if (caller.joinable()) caller.join();
    stop = true;
    drainer.join();
    close(sv[1]);
    transport->shutdown();
    root->transport.clear();
    wp<SocketTransport> weak = transport;
    transport.clear();
    root.clear();
    // The connection's threads drop their references as they end, which under a loaded machine
    // may take a while: wait for the connection itself to be gone, then for what it held.
    // 8 s in all, below the fuzzer's -timeout of 10 s: a slow machine is not a leak.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    const bool gone = settles([&weak] { return weak.promote() == nullptr; }, true, deadline);
    const bool fdsBack = gone && settles(qeltest::openFdCount, fdBaseline, deadline);
    if (!fdsBack) {
        // For reading a failing input: who still holds the connection, what is still open, and
        // where each thread is (a runnable thread means a starved machine, not a leak).
        sp<SocketTransport> alive = weak.promote();
        fprintf(stderr, "connection %s (%d references), %d threads (%d before)\n",
                alive != nullptr ? "still alive" : "gone",
                alive != nullptr ? alive->getStrongCount() - 1 : 0, threadCount(), threadBaseline);
        alive.clear();
        printOpenFds();
        printThreads();
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(settles(threadCount, threadBaseline, deadline));
    return 0;
}
