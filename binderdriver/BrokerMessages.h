#ifndef BINDERDRIVER_BROKERMESSAGES_H
#define BINDERDRIVER_BROKERMESSAGES_H

#include <linux/android/binder.h>
#include <stddef.h>
#include <stdint.h>

// What the interposer and the broker say to each other over their SOCK_SEQPACKET Unix sockets:
// one request, one reply, in this order, on each socket. A process has one socket per opened
// device (control requests; the descriptor open() hands out is the device's readiness channel,
// kOpenProcess) and one per thread that reads or writes (BINDER_WRITE_READ, so that each thread
// blocks on its own). The bytes of a write stream, of a transaction's data and of a read buffer
// never cross a socket, and the broker never looks into a process's own memory: each thread has
// an exchange area (below) the broker made, into which the interposer copies what the thread
// sends and out of which it copies what it reads; the broker copies a transaction's data once
// from the sender's area into the receiver's mapped buffer, memory the broker made too, that the
// receiver can only read. File descriptors travel as SCM_RIGHTS.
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

// A thread's exchange area: a memfd of kAreaSize bytes the broker creates on kOpenThread, sealed
// so that it can neither shrink nor grow, mapped by the broker and the thread's process, which
// may write all of it. The broker copies out once whatever it reads there before it looks at it.
constexpr size_t kAreaNoopOffset = 0;  // a BR_NOOP, written once by the broker
// kFixFds: the received descriptors' numbers, 32 bits each, in the order they came.
constexpr size_t kAreaFdsOffset = 128;
// A lane's client (below) writes here the call it waits for on its lane (its sequence number,
// 64 bits; 0: none), so that the broker knows which call a server may tell it of (kLaneServing).
// The client's own word: wrong, it misleads only the client.
constexpr size_t kAreaLaneOffset = 2048;
// What a read gives, as the broker wrote it (at most kAreaReadSize bytes).
constexpr size_t kAreaReadOffset = 4096;
constexpr size_t kAreaReadSize = 64u << 10;
// What a BINDER_WRITE_READ sends: the write stream, then, for each BC_TRANSACTION/BC_REPLY of
// the stream in order, a 64-bit word (0: copied; else the sender's memory could not be read)
// followed by the data and the offsets, each padded to 8 bytes (sentSpan()).
constexpr size_t kAreaSendOffset = kAreaReadOffset + kAreaReadSize + 4096;
constexpr size_t kAreaSize = kAreaSendOffset + kMaxWriteSize + kMaxMapSize;
// The interposer's copy of the ioctl's argument, right before the stream so that one copy can
// bring both (the broker looks at neither).
constexpr size_t kAreaArgOffset = kAreaSendOffset - sizeof(binder_write_read);

constexpr uint64_t alignSent(uint64_t size) {
    return (size + 7) & ~static_cast<uint64_t>(7);
}
// What one transaction takes of the send part after the stream; UINT64_MAX when it cannot fit.
constexpr uint64_t sentSpan(uint64_t dataSize, uint64_t offsetsSize) {
    return dataSize > kAreaSize || offsetsSize > kAreaSize
                   ? UINT64_MAX
                   : sizeof(uint64_t) + alignSent(dataSize) + alignSent(offsetsSize);
}

// A lane: a SOCK_STREAM pair the broker makes between one thread that made a two-way call
// (the client) and the looper thread that served it (the server), bound by the broker to the
// node the call went to. Later two-way calls of the client to that handle that carry no objects
// go straight to the server and back, each message one LaneHeader and the data: the kernel
// copies the bytes once into the receiver's socket and the receiver once out of it, into memory
// of its own that no one else can write. Neither side trusts the other: the server takes the
// node, the sender's pid and euid from the broker (BrokerReply::lane*), checks every header, and
// hands its process nothing the client could change afterwards. The broker keeps the node held
// for the lane's life, drops the lane when the client lets go of its handle, and keeps a copy of
// each end, through which it wakes a thread that waits on its lane (kLaneKick): a server when its
// process has work no other thread takes, a client when the broker has something for it (a call
// back into its process, an answer the server made the broker's). Everything else (objects,
// one-way calls, nested calls) goes through the broker as before.
enum LaneKind : uint32_t {
    kLaneCall = 1,  // client to server: a call (code, flags, data)
    kLaneReply,     // server to client: its reply (flags, data)
    kLaneRetry,     // server to client: the call was not taken, send it through the broker
    kLaneServing,   // server to client: the reply comes through the broker (kLaneMaterialize)
    kLaneKick,      // the broker: it has something for the thread (a peer may send it too:
                    // all it does is send the thread back to the broker)
};
struct LaneHeader {
    uint32_t kind = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    uint32_t reserved = 0;
    uint64_t seq = 0;  // the client's number of the call, never 0; a reply carries its call's
    uint64_t dataSize = 0;
};
// The most data a call or a reply carries on a lane; larger ones go through the broker. A message
// stays within what the kernel queues at once on a socket of the default size (half of
// net.core.wmem_default, some 104 KiB), so that a kick the broker sends meanwhile comes before
// or after it, never inside.
constexpr size_t kLaneMaxData = 96u << 10;
// The roles of BrokerReply::laneOffer.
enum LaneRole : uint32_t { kLaneNone = 0, kLaneServer = 1, kLaneClient = 2 };

enum RequestKind : uint32_t {
    // device: the device's path; attached, the broker's end of a SOCK_SEQPACKET pair whose
    // other end the process hands out as the device's descriptor (the readiness channel, see
    // BrokerReply::readyTaken). Reply: token
    kOpenProcess = 1,
    kOpenThread,     // token, tid. Reply: the thread's exchange area attached
    kSetMaxThreads,  // value
    kSetContextMgr,
    // value: size, address: where the process maps it. Reply: the buffer's memfd attached,
    // sealed against writes, shrinking and growing: the process maps it read-only.
    kMap,
    kUnmap,
    // bwr, flags; the descriptors that the stream's BINDER_TYPE_FD send. The stream and the
    // transactions' bytes are in the area (kAreaSendOffset); the reply's readConsumed says how
    // much the broker wrote at kAreaReadOffset.
    kWriteRead,
    // poll() of the device: answered (value 1) once the thread has something to read; value 0
    // when kPollCancel (or any other request) comes first, which is then answered on its own.
    kPoll,
    kPollCancel,
    // The numbers (kAreaFdsOffset, fdCount of them) the descriptors of the read just before got
    // in the process: the broker writes them into the objects of the delivered buffer.
    kFixFds,
    // The thread waits on the device's descriptor (epoll_ctl, select): the readiness channel
    // counts its work from now on.
    kWatch,
    // The process closed the device's descriptor while calls of it may still be in the driver
    // (the process goes only once the last of them is done, when the control socket closes):
    // every thread's read returns now with what it has, a BR_NOOP at least, and so does the next
    // read of a thread not reading now.
    kFlush,
};

// Flags of a kWriteRead request.
enum RequestFlag : uint32_t {
    kNonBlocking = 1,  // the device was opened O_NONBLOCK: a read with no work gives -EAGAIN
    kFdsMissing = 2,   // the stream sends descriptors that could not be attached
    // The thread let go of its lane (either role): the broker forgets it.
    kLaneClosed = 4,
    // The server: the lane call `laneSeq` it serves is to be the broker's, as if it had come
    // through it, before this stream (a nested call, or a reply the lane cannot carry): the
    // broker puts it on both threads' stacks when the client waits for that call.
    kLaneMaterialize = 8,
    // The client: its lane ended while it waited for call `laneSeq`, which the server had said
    // was the broker's (kLaneServing): unless the broker has it, the call failed.
    kLaneEnded = 16,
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
    // kWriteRead: the calling thread's scheduling, which a synchronous call it makes lends the
    // thread that serves it: its policy, and its real-time priority (SCHED_FIFO, SCHED_RR) or
    // its nice value (the others).
    int32_t schedPolicy = 0;
    int32_t schedPriority = 0;
    uint64_t laneSeq = 0;
    // The client: the last lane call it had its reply of on the lane itself.
    uint64_t laneDone = 0;
};

struct BrokerReply {
    int32_t status = 0;  // 0 or a negative errno, the ioctl's result
    // kWriteRead: how many descriptors of the delivered transaction's objects are attached; the
    // process answers with kFixFds before anything else when there are any.
    uint32_t fdCount = 0;
    uint64_t token = 0;
    uint64_t value = 0;  // kPoll: 1 when there is something to read
    uint64_t writeConsumed = 0;
    uint64_t readConsumed = 0;
    // kWriteRead: the readiness channel's messages (a uint64_t sequence number each) up to this
    // one are to be taken out of the device's descriptor: no thread finds work there now. 0: none.
    uint64_t readyTaken = 0;
    // kWriteRead: the thread goes back to the scheduling it had before the calls it answered
    // (this many, in order), then, when schedTake is 1, takes the caller's of the call it reads
    // (the kernel's priority inheritance).
    uint32_t schedRestore = 0;
    uint32_t schedTake = 0;
    int32_t schedPolicy = 0;
    int32_t schedPriority = 0;
    // kWriteRead: the thread's stack is empty after this request (it serves no call).
    uint32_t idleStack = 0;
    // kWriteRead: the last descriptor attached is a lane of this role (LaneRole), for the
    // client's handle laneHandle; the server's calls on it go to node lanePtr/laneCookie, from
    // lanePid/laneEuid.
    uint32_t laneOffer = 0;
    uint32_t laneHandle = 0;
    uint64_t lanePtr = 0;
    uint64_t laneCookie = 0;
    int32_t lanePid = 0;
    uint32_t laneEuid = 0;
    // kWriteRead: the BR_REPLY, BR_DEAD_REPLY or BR_FAILED_REPLY this read gives ends lane call
    // laneReplySeq (one the server made the broker's).
    uint64_t laneReplySeq = 0;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BROKERMESSAGES_H
