// Whether a binder device has a context manager that serves: pings handle 0 until it replies or
// the time is up. Linked with the interposer, so it speaks to the broker that
// QEL_BINDERDRIVER_SOCKET names; qelbinder waits with it for the service managers it starts.
// Usage: qel_binderping <device> <seconds>   exit status 0: it answered, 1: it did not, 2: usage
#include <errno.h>
#include <fcntl.h>
#include <linux/android/binder.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// IBinder::PING_TRANSACTION.
constexpr uint32_t kPing = B_PACK_CHARS('_', 'P', 'N', 'G');
constexpr size_t kMapSize = 128 * 1024;

bool writeCommands(int fd, const void* commands, size_t size) {
    binder_write_read bwr{};
    bwr.write_size = size;
    bwr.write_buffer = reinterpret_cast<uintptr_t>(commands);
    return ioctl(fd, BINDER_WRITE_READ, &bwr) == 0;
}

// One ping: true once BR_REPLY comes (its buffer given back), false on a dead or failed reply.
bool ping(int fd) {
    uint8_t out[sizeof(uint32_t) + sizeof(binder_transaction_data)];
    uint32_t cmd = BC_TRANSACTION;
    binder_transaction_data tr{};
    tr.target.handle = 0;
    tr.code = kPing;
    memcpy(out, &cmd, sizeof(cmd));
    memcpy(out + sizeof(cmd), &tr, sizeof(tr));
    if (!writeCommands(fd, out, sizeof(out))) return false;
    // BR_NOOP and BR_TRANSACTION_COMPLETE come first; the read blocks until the answer.
    for (int reads = 0; reads < 16; reads++) {
        uint8_t in[256];
        binder_write_read bwr{};
        bwr.read_size = sizeof(in);
        bwr.read_buffer = reinterpret_cast<uintptr_t>(in);
        if (ioctl(fd, BINDER_WRITE_READ, &bwr) != 0) return false;
        for (size_t at = 0; at + sizeof(cmd) <= bwr.read_consumed;) {
            memcpy(&cmd, in + at, sizeof(cmd));
            at += sizeof(cmd);
            if (cmd == BR_DEAD_REPLY || cmd == BR_FAILED_REPLY) return false;
            if (cmd == BR_REPLY && at + sizeof(tr) <= bwr.read_consumed) {
                memcpy(&tr, in + at, sizeof(tr));
                uint8_t release[sizeof(uint32_t) + sizeof(binder_uintptr_t)];
                cmd = BC_FREE_BUFFER;
                binder_uintptr_t buffer = tr.data.ptr.buffer;
                memcpy(release, &cmd, sizeof(cmd));
                memcpy(release + sizeof(cmd), &buffer, sizeof(buffer));
                writeCommands(fd, release, sizeof(release));
                return true;
            }
            at += _IOC_SIZE(cmd);
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: qel_binderping <device> <seconds>\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0 ||
        mmap(nullptr, kMapSize, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0) == MAP_FAILED) {
        fprintf(stderr, "qel_binderping: %s cannot be opened: %s\n", argv[1], strerror(errno));
        return 1;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[2]));
    while (!ping(fd)) {
        if (std::chrono::steady_clock::now() >= end) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
