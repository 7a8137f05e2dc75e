#ifndef BINDERDRIVER_BROKERMESSAGES_H
#define BINDERDRIVER_BROKERMESSAGES_H

#include <linux/android/binder.h>
#include <stddef.h>
#include <stdint.h>

// What the interposer and the broker say to each other over their SOCK_SEQPACKET Unix sockets:
// one request, one reply, in this order, on each socket. A process has one socket per opened
// device (the descriptor open() hands out: control requests) and one per thread that reads or
// writes (BINDER_WRITE_READ, so that each thread blocks on its own). The bytes of a write stream,
// of a transaction's data and of a read buffer never cross a socket: the broker reads and writes
// them in the process's memory (process_vm_readv/writev), the data straight into the receiver's
// mapped buffer. File descriptors travel as SCM_RIGHTS.
namespace android::binderdriver {

// The broker's socket path; the interposer takes over the binder devices only when it is set.
constexpr char kSocketVariable[] = "QEL_BINDERDRIVER_SOCKET";
// The broker's executable, started on demand when the socket does not answer (optional).
constexpr char kBrokerVariable[] = "QEL_BINDERDRIVER_BROKER";

// The devices taken over; each is a context of its own (its own context manager).
constexpr const char* kDevices[] = {"/dev/binder", "/dev/vndbinder", "/dev/hwbinder"};
constexpr size_t kDeviceNameSize = 32;

// The most descriptors one message carries (the kernel's SCM_MAX_FD).
constexpr size_t kMaxFdsPerMessage = 253;
// The largest mapping the driver uses, as the kernel's.
constexpr size_t kMaxMapSize = 4u << 20;
// The largest write stream one BINDER_WRITE_READ may carry.
constexpr size_t kMaxWriteSize = 1u << 20;

enum RequestKind : uint32_t {
    kOpenProcess = 1,  // device: the device's path. Reply: token
    kOpenThread,       // token, tid
    kSetMaxThreads,    // value
    kSetContextMgr,
    kMap,  // value: size, address: where the process mapped it; a memfd attached
    kUnmap,
    kWriteRead,  // bwr, flags; the descriptors that the stream's BINDER_TYPE_FD send
};

// Flags of a kWriteRead request.
enum RequestFlag : uint32_t {
    kNonBlocking = 1,  // the device was opened O_NONBLOCK: a read with no work gives -EAGAIN
    kFdsMissing = 2,   // the stream sends descriptors that could not be attached
};

struct BrokerRequest {
    uint32_t kind = 0;
    uint32_t flags = 0;
    uint64_t token = 0;
    int32_t tid = 0;
    uint32_t fdCount = 0;
    uint64_t value = 0;
    uint64_t address = 0;
    binder_write_read bwr{};
    char device[kDeviceNameSize] = {};
};

struct BrokerReply {
    int32_t status = 0;  // 0 or a negative errno, the ioctl's result
    uint32_t fixupCount = 0;
    uint64_t token = 0;
    uint64_t writeConsumed = 0;
    uint64_t readConsumed = 0;
    // Where, as offsets into the mapping, the attached descriptors' numbers go (32 bits each).
    uint64_t fixups[kMaxFdsPerMessage] = {};
};

// The bytes of a reply with `fixupCount` fixups.
constexpr size_t replySize(uint32_t fixupCount) {
    return offsetof(BrokerReply, fixups) + fixupCount * sizeof(uint64_t);
}

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BROKERMESSAGES_H
