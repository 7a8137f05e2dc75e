// Peers that break the driver's protocol, against one broker that serves well-behaved peers
// meanwhile: malformed and lying command streams, raw messages on the broker's socket, handles
// that do not exist, references released twice, descriptor floods, a peer that stops reading,
// peers killed in the middle of a call, and a hundred processes at once. Each case ends with an
// error result or a dropped process; after it the broker still serves, and holds the
// descriptors and threads it held before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "BrokerMessages.h"
#include "BufferAllocator.h"
#include "ChildProcess.h"
#include "MessageSocket.h"
#include "RawBinder.h"
#include "TestEmulator.h"

namespace {

using android::binderdriver::BrokerReply;
using android::binderdriver::BrokerRequest;
namespace MessageSocket = android::binderdriver::MessageSocket;
using qeltest::binderObject;
using qeltest::BinderReturn;
using qeltest::BrokerFixture;
using qeltest::RawBinder;
using qeltest::spawnChild;
using qeltest::waitChild;

// What the serving manager answers, by transaction code.
enum : uint32_t {
    kEcho = 1,      // the data back
    kGiveNode = 2,  // a node of the manager's that takes descriptors
    kCounts = 3,    // how often the manager was told BR_INCREFS, BR_ACQUIRE, BR_RELEASE, BR_DECREFS
    kSched = 4,     // the serving thread's scheduling policy while it serves the call
};
// The manager hands these out and never follows them as pointers. The driver returns them in
// BR_INCREFS and BR_ACQUIRE, and the manager sends the same pair back in its acknowledgements.
constexpr binder_uintptr_t kNodePtr = 0x1234;
constexpr binder_uintptr_t kNodeCookie = 0x5678;

// Carries one-byte signals across a fork, where parent and child each get a copy of both ends. A
// waiter sees end of file only once every copy of the write end is closed, its own included; until
// then wait() blocks when no byte is there.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    // Setting the field to -1 makes a second call harmless. Without it the destructor could close
    // an unrelated descriptor that had since been given the same number.
    void closeRead() {
        if (fds[0] >= 0) close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    // Each signal() leaves one byte and each wait() takes one, so signals are counted rather than
    // merged: a hundred children signalling need a hundred waits.
    bool signal() { return write(fds[1], "g", 1) == 1; }
    bool wait() {
        char c;
        return read(fds[0], &c, 1) == 1;
    }
};

binder_fd_object fdObject(int fd) {
    binder_fd_object object{};
    object.hdr.type = BINDER_TYPE_FD;
    object.fd = static_cast<uint32_t>(fd);
    return object;
}

// Serves /dev/binder as its context manager until killed (see the codes above). Descriptors
// that arrive are closed; every node acknowledgement asked for is given.
int serveForever(Pipe& ready) {
    RawBinder manager;
    if (!manager.ok() || manager.becomeManager() != 0) return 1;
    ready.signal();
    uint32_t counts[4] = {0, 0, 0, 0};
    std::deque<std::string> answers;  // live until the next writeRead()
    const flat_binder_object node =
            binderObject(kNodePtr, kNodeCookie, FLAT_BINDER_FLAG_ACCEPTS_FDS);
    const binder_size_t zero = 0;
    for (;;) {
        if (manager.writeRead() != 0) return 2;
        answers.clear();
        std::vector<BinderReturn> returns = std::move(manager.seen());
        manager.seen().clear();
        for (const BinderReturn& r : returns) {
            switch (r.cmd) {
                case BR_INCREFS:
                    counts[0]++;
                    manager.command(BC_INCREFS_DONE, r.pc);
                    break;
                case BR_ACQUIRE:
                    counts[1]++;
                    manager.command(BC_ACQUIRE_DONE, r.pc);
                    break;
                case BR_RELEASE:
                    counts[2]++;
                    break;
                case BR_DECREFS:
                    counts[3]++;
                    break;
                case BR_TRANSACTION: {
                    size_t objects = r.tr.offsets_size / sizeof(binder_size_t);
                    for (size_t i = 0; i < objects; i++) {
                        auto object = r.object<binder_fd_object>(i);
                        if (object.hdr.type == BINDER_TYPE_FD) close(static_cast<int>(object.fd));
                    }
                    manager.freeBuffer(r);
                    if ((r.tr.flags & TF_ONE_WAY) != 0) break;
                    if (r.tr.code == kGiveNode) {
                        manager.transaction(BC_REPLY, 0, 0, &node, sizeof(node), &zero, 1);
                    } else if (r.tr.code == kCounts) {
                        manager.transaction(BC_REPLY, 0, 0, counts, sizeof(counts));
                    } else if (r.tr.code == kSched) {
                        answers.push_back(std::to_string(sched_getscheduler(0)));
                        manager.transaction(BC_REPLY, 0, 0, answers.back().data(),
                                            answers.back().size());
                    } else {
                        answers.push_back(r.data());
                        manager.transaction(BC_REPLY, 0, 0, answers.back().data(),
                                            answers.back().size());
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
}

// One call to the manager's echo and its reply; false when either fails.
bool roundTrip(RawBinder& peer, uint32_t handle = 0) {
    const std::string ping = "ping";
    peer.transaction(BC_TRANSACTION, handle, kEcho, ping.data(), ping.size());
    BinderReturn reply;
    // Waits for either outcome. Waiting for BR_REPLY alone would not end on a call that the driver
    // refused.
    if (peer.writeRead() != 0 || !peer.waitFor(BR_REPLY, BR_FAILED_REPLY, &reply)) return false;
    if (reply.cmd != BR_REPLY) return false;
    peer.freeBuffer(reply);
    // The comparison comes first because writeRead(false) sends the queued free, after which the
    // reply's buffer may no longer be read.
    bool ok = reply.data() == ping && peer.writeRead(false) == 0;
    peer.seen().clear();
    return ok;
}

// The handle of the manager's node (kGiveNode), held strongly by the peer; 0 on failure.
uint32_t takeNode(RawBinder& peer) {
    peer.transaction(BC_TRANSACTION, 0, kGiveNode, nullptr, 0);
    BinderReturn reply;
    if (peer.writeRead() != 0 || !peer.waitFor(BR_REPLY, &reply)) return 0;
    auto object = reply.object<flat_binder_object>(0);
    // The manager sent a binder object; the driver turns it into a handle valid in this peer
    // alone. Handle 0 always means the context manager, which leaves 0 free to stand for failure.
    if (object.hdr.type != BINDER_TYPE_HANDLE) return 0;
    // The acquire must come before the free in the stream. Until then the reply's buffer holds the
    // only reference to the handle, and freeing it first would take the handle away.
    peer.command(BC_ACQUIRE, object.handle);
    peer.freeBuffer(reply);
    if (peer.writeRead(false) != 0) return 0;
    peer.seen().clear();
    return object.handle;
}

// Runs each test against a broker of its own, with a manager in a child process and mGood as the
// peer that must stay served. The base counts taken in SetUp() are what the broker has to return
// to after each case and at the end.
class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mBroker.alive());
        Pipe ready;
        mManager = spawnChild([&] { return serveForever(ready); });
        ASSERT_TRUE(ready.wait());
        ASSERT_TRUE(mGood.ok());
        // Besides proving the service works, this first call opens the connection of mGood's
        // thread. Counting before it would make that connection look like a leak later on.
        ASSERT_TRUE(roundTrip(mGood));
        mBaseFds = mBroker.fdCount();
        mBaseThreads = mBroker.threadCount();
    }
    void TearDown() override {
        EXPECT_TRUE(mBroker.alive());
        EXPECT_TRUE(roundTrip(mGood)) << "a peer of before no longer served";
        {
            // Lives in a scope of its own so that its connections are closed before the counts
            // below are compared with the base.
            RawBinder fresh;
            EXPECT_TRUE(roundTrip(fresh)) << "a new peer not served";
        }
        expectBaseCounts("at the end");
        // Killed only after the counts were checked, because the base includes the manager's own
        // connections. Its exit status says nothing of interest and is ignored.
        kill(mManager, SIGKILL);
        waitChild(mManager);
    }
    // Waits until the broker holds `want` descriptors; its last count.
    int settleFds(int want) {
        // The broker closes a peer's descriptors some time after the peer is gone, so the count is
        // polled. The last count is returned even when it never matches, so that a failed
        // expectation shows the real number.
        return BrokerFixture::settle([this] { return mBroker.fdCount(); }, want);
    }
    void expectBaseCounts(const std::string& what) {
        EXPECT_EQ(settleFds(mBaseFds), mBaseFds) << "broker descriptors " << what;
        // Read once, without waiting, after the descriptors have had time to settle.
        EXPECT_EQ(mBroker.threadCount(), mBaseThreads) << "broker threads " << what;
    }
    // The manager's counts (kCounts) once they stop changing for a while (the broker tells the
    // manager asynchronously).
    std::vector<uint32_t> settledCounts() {
        std::vector<uint32_t> last;
        // Needs five repeats in a row. The first reading is compared with an empty vector and
        // never matches, so at least six equal readings are taken, with 2 ms between them. After
        // 200 readings the last one is returned whether it settled or not.
        for (int i = 0, same = 0; i < 200 && same < 5; i++) {
            mGood.transaction(BC_TRANSACTION, 0, kCounts, nullptr, 0);
            BinderReturn reply;
            // An empty vector means that the call failed, which is why callers check for a size of
            // 4 before they index the result.
            if (mGood.writeRead() != 0 || !mGood.waitFor(BR_REPLY, &reply)) return {};
            std::string data = reply.data();
            std::vector<uint32_t> now(4);
            // Copies no more than the reply holds; the entries a short reply leaves out stay 0.
            memcpy(now.data(), data.data(), std::min(data.size(), sizeof(uint32_t) * 4));
            mGood.freeBuffer(reply);
            mGood.writeRead(false);
            mGood.seen().clear();
            same = now == last ? same + 1 : 0;
            last = now;
            usleep(2000);
        }
        return last;
    }

    // Declared before mGood, since members are built in this order and destroyed in reverse: the
    // broker is there before the peer connects and outlasts it.
    BrokerFixture mBroker;
    pid_t mManager = -1;
    RawBinder mGood;
    int mBaseFds = 0;
    int mBaseThreads = 0;
};

// A page of memory followed by one that is not mapped.
struct Hole {
    // Both pages are mapped together and the second is given back, so the address right after the
    // first is free. That holds as long as nothing else maps memory there while the object is in
    // use.
    uint8_t* page = nullptr;
    Hole() {
        void* map = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        page = static_cast<uint8_t*>(map);
        munmap(page + 4096, 4096);
    }
    ~Hole() { munmap(page, 4096); }
    uint8_t* end() const { return page + 4096; }
};

struct Outcome {
    int error = 0;               // the ioctl's errno, 0 when it succeeded
    // Compared with the wanted value only when the ioctl failed; for a stream that was taken, the
    // tables leave it at 0.
    uint64_t writeConsumed = 0;  // of the stream
    bool failedReply = false;    // BR_FAILED_REPLY came back
};

// One BINDER_WRITE_READ of `bwr` (a read of 256 bytes added when it has none and succeeds).
Outcome ioctlOutcome(RawBinder& peer, binder_write_read bwr) {
    uint8_t in[256];
    // A refused transaction is reported through the read half, so a read must be part of the same
    // ioctl. A stream that succeeds and brings no return would block here; each one passed in is
    // expected either to fail or to bring BR_FAILED_REPLY.
    if (bwr.read_buffer == 0) {
        bwr.read_buffer = reinterpret_cast<binder_uintptr_t>(in);
        bwr.read_size = sizeof(in);
    }
    Outcome outcome;
    if (ioctl(peer.fd(), BINDER_WRITE_READ, &bwr) != 0) outcome.error = errno;
    outcome.writeConsumed = bwr.write_consumed;
    // Only the local buffer is parsed. A caller that passed its own may have pointed it at memory
    // that is not mapped.
    if (outcome.error == 0 && bwr.read_buffer == reinterpret_cast<binder_uintptr_t>(in)) {
        // Each return is a 4-byte code followed by a payload whose size is encoded in the code.
        // BR_NOOP advances 4 bytes, a return carrying a 16-byte payload 20. The bound keeps the
        // code itself within what the driver wrote.
        for (size_t pos = 0; pos + 4 <= bwr.read_consumed;) {
            uint32_t cmd;
            memcpy(&cmd, in + pos, 4);
            outcome.failedReply |= cmd == BR_FAILED_REPLY;
            pos += 4 + _IOC_SIZE(cmd);
        }
    }
    return outcome;
}

// A write stream of the given bytes.
struct Stream {
    std::vector<uint8_t> bytes;
    // Appends the value's bytes with no padding, as the driver expects them. The type decides the
    // width: a uint32_t adds 4 bytes, uint8_t{0} just one, so a constant of the wrong type would
    // shift everything after it.
    template <typename T>
    Stream& put(const T& value) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), b, b + sizeof(value));
        return *this;
    }
    // The result points into bytes, so the Stream must outlive the ioctl and take no further put()
    // before it. In Stream().put(x).bwr() passed straight to ioctlOutcome(), the temporary lives
    // until the full expression ends, which covers the call.
    binder_write_read bwr() const {
        binder_write_read bwr{};
        bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(bytes.data());
        bwr.write_size = bytes.size();
        return bwr;
    }
};

binder_transaction_data transactionData(const void* data, uint64_t size, const void* offsets,
                                        uint64_t offsetsSize, uint32_t handle = 0) {
    binder_transaction_data tr{};
    tr.target.handle = handle;
    tr.code = kEcho;
    tr.flags = TF_ACCEPT_FDS;
    // The sizes are taken as given and never checked against the memory behind the pointers; this
    // is what lets a case claim more than it has.
    tr.data_size = size;
    tr.offsets_size = offsetsSize;
    tr.data.ptr.buffer = reinterpret_cast<binder_uintptr_t>(data);
    tr.data.ptr.offsets = reinterpret_cast<binder_uintptr_t>(offsets);
    return tr;
}

// A transaction to the manager whose objects sit at `offsets` in `data`; its outcome.
Outcome transactionOutcome(RawBinder& peer, const void* data, size_t size,
                           std::vector<binder_size_t> offsets, uint32_t cmd = BC_TRANSACTION) {
    // The offsets are a parameter taken by value, so they stay alive through the ioctl. With cmd
    // set to BC_REPLY the same layout makes a reply, since both commands carry the same structure.
    Stream s;
    s.put(cmd).put(
            transactionData(data, size, offsets.data(), offsets.size() * sizeof(binder_size_t)));
    return ioctlOutcome(peer, s.bwr());
}

TEST_F(HostilePeerTest, MalformedOrLyingStreamGetsAnErrorAndThePeerGoesOn) {
    struct Case {
        const char* name;
        std::function<Outcome(RawBinder&)> run;
        Outcome want;
    };
    // The ioctl itself succeeds in these cases: the stream was well formed, and only the
    // transaction in it is refused, through a return code.
    const Outcome failedReply{0, 0, true};
    const uint32_t unknown = 0xdeadbeef;
    const Case cases[] = {
            {"unknown command",
             [&](RawBinder& p) { return ioctlOutcome(p, Stream().put(unknown).bwr()); },
             {EINVAL, 0, false}},
            {"unknown command after a good one",
             [&](RawBinder& p) {
                 // The first command takes 4 bytes and is carried out. The consumed count stops
                 // there, at the start of the command that was refused.
                 return ioctlOutcome(p, Stream().put(BC_ENTER_LOOPER).put(unknown).bwr());
             },
             {EINVAL, 4, false}},
            {"command of the protocol this driver does not take",
             [&](RawBinder& p) {
                 // The payload is complete, so the refusal must come from the command and not from
                 // a stream that is too short.
                 return ioctlOutcome(p,
                                     Stream().put(BC_ATTEMPT_ACQUIRE).put(binder_pri_desc{}).bwr());
             },
             {EINVAL, 0, false}},
            {"transaction cut short",
             [&](RawBinder& p) {
                 Stream s;
                 // Gives 4 + 8 + 2 = 14 bytes, where the command and its transaction data need 68.
                 // A command counts as consumed only once its payload is whole, hence 0.
                 s.put(BC_TRANSACTION).put(uint64_t{0}).put(uint16_t{0});
                 return ioctlOutcome(p, s.bwr());
             },
             {EINVAL, 0, false}},
            {"three bytes",
             [&](RawBinder& p) {
                 Stream s;
                 s.put(uint16_t{0}).put(uint8_t{0});
                 return ioctlOutcome(p, s.bwr());
             },
             {EINVAL, 0, false}},
            {"consumed beyond the stream",
             [&](RawBinder& p) {
                 Stream s;
                 s.put(BC_ENTER_LOOPER);
                 binder_write_read bwr = s.bwr();
                 // The stream has 4 bytes, so size minus consumed would be 4 - 8, which wraps to a
                 // huge number in unsigned arithmetic. The driver has to compare the two first,
                 // and must leave the 8 as it was.
                 bwr.write_consumed = 8;
                 return ioctlOutcome(p, bwr);
             },
             {EINVAL, 8, false}},
            {"stream at an address not mapped",
             [&](RawBinder& p) {
                 Hole hole;
                 binder_write_read bwr{};
                 bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(hole.end());
                 bwr.write_size = 8;
                 return ioctlOutcome(p, bwr);
             },
             {EFAULT, 0, false}},
            {"stream running into memory not mapped",
             [&](RawBinder& p) {
                 Hole hole;
                 uint32_t loop = BC_ENTER_LOOPER;
                 // The mapped page holds 1024 good commands, yet none may count as consumed: the
                 // stream of 8192 bytes is expected to be fetched as a whole before its first
                 // command runs.
                 for (size_t i = 0; i < 4096; i += 4) memcpy(hole.page + i, &loop, 4);
                 binder_write_read bwr{};
                 bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(hole.page);
                 bwr.write_size = 8192;
                 return ioctlOutcome(p, bwr);
             },
             {EFAULT, 0, false}},
            {"read buffer not mapped",
             [&](RawBinder& p) {
                 Hole hole;
                 const std::string ping = "ping";
                 Stream s;
                 s.put(BC_TRANSACTION).put(transactionData(ping.data(), ping.size(), nullptr, 0));
                 binder_write_read bwr = s.bwr();
                 // Only the read half is bad. The write half is carried out first, so its 4 + 64 =
                 // 68 bytes count as consumed although the ioctl fails.
                 bwr.read_buffer = reinterpret_cast<binder_uintptr_t>(hole.end());
                 bwr.read_size = 256;
                 Outcome o = ioctlOutcome(p, bwr);
                 // The call went out; its reply is waited for (and dropped) so the peer goes on.
                 p.waitFor(BR_REPLY);
                 p.seen().clear();
                 return o;
             },
             {EFAULT, sizeof(uint32_t) + sizeof(binder_transaction_data), false}},
            {"data not mapped",
             [&](RawBinder& p) {
                 Hole hole;
                 return transactionOutcome(p, hole.end(), 64, {});
             },
             failedReply},
            {"offsets not mapped",
             [&](RawBinder& p) {
                 Hole hole;
                 flat_binder_object object = binderObject(1, 1);
                 Stream s;
                 // Data and object are good here; the single 8-byte offset is what cannot be read.
                 s.put(BC_TRANSACTION).put(transactionData(&object, sizeof(object), hole.end(), 8));
                 return ioctlOutcome(p, s.bwr());
             },
             failedReply},
            {"offsets running into memory not mapped",
             [&](RawBinder& p) {
                 Hole hole;
                 // The last 8 bytes of the page are the first of the eight offsets claimed below.
                 // Being 0, it names the good object, and the other 56 bytes lie beyond the
                 // mapping.
                 memset(hole.page, 0, 4096);
                 flat_binder_object object = binderObject(1, 1);
                 Stream s;
                 s.put(BC_TRANSACTION)
                         .put(transactionData(&object, sizeof(object), hole.end() - 8, 64));
                 return ioctlOutcome(p, s.bwr());
             },
             failedReply},
            {"data larger than the receiver's buffer",
             [&](RawBinder& p) {
                 // The memory is really there, so the refusal has to come from the size of the
                 // receiver's mapping and not from a failed copy.
                 std::vector<uint8_t> data(RawBinder::kMapSize + 4096);
                 return transactionOutcome(p, data.data(), data.size(), {});
             },
             failedReply},
            {"data size of 2^62",
             [&](RawBinder& p) {
                 uint8_t data[64] = {};
                 // Only 64 bytes stand behind the claim. The size has to be refused before
                 // anything is allocated or copied for it.
                 return transactionOutcome(p, data, 1ull << 62, {});
             },
             failedReply},
            {"offsets size of 2^62",
             [&](RawBinder& p) {
                 flat_binder_object object = binderObject(1, 1);
                 binder_size_t offset = 0;
                 Stream s;
                 // 2^62 is a multiple of 8, so the size passes as a whole number of offsets and
                 // must be refused for being too large.
                 s.put(BC_TRANSACTION)
                         .put(transactionData(&object, sizeof(object), &offset, 1ull << 62));
                 return ioctlOutcome(p, s.bwr());
             },
             failedReply},
            {"offsets not a whole number",
             [&](RawBinder& p) {
                 flat_binder_object object = binderObject(1, 1);
                 binder_size_t offset = 0;
                 Stream s;
                 // An offset takes 8 bytes, so 4 bytes are half of one, although the offset behind
                 // the pointer is a good one.
                 s.put(BC_TRANSACTION).put(transactionData(&object, sizeof(object), &offset, 4));
                 return ioctlOutcome(p, s.bwr());
             },
             failedReply},
            {"object past the data",
             [&](RawBinder& p) {
                 flat_binder_object object = binderObject(1, 1);
                 // The object is 24 bytes long. At offset 8 it would end at 32, past the 24 bytes
                 // of data.
                 return transactionOutcome(p, &object, sizeof(object), {8});
             },
             failedReply},
            {"object misaligned",
             [&](RawBinder& p) {
                 uint8_t data[64] = {};
                 flat_binder_object object = binderObject(1, 1);
                 // From offset 2 the object ends at 26, well within the 64 bytes, which leaves the
                 // alignment as the only thing wrong.
                 memcpy(data + 2, &object, sizeof(object));
                 return transactionOutcome(p, data, sizeof(data), {2});
             },
             failedReply},
            {"objects overlapping",
             [&](RawBinder& p) {
                 flat_binder_object objects[2] = {binderObject(1, 1), binderObject(2, 2)};
                 // The first object covers bytes 0 to 23 and the second starts at 8, inside it.
                 // Offset 8 is aligned and 8 + 24 = 32 fits the 48 bytes, so only a check against
                 // the previous object's end finds this.
                 return transactionOutcome(p, objects, sizeof(objects), {0, 8});
             },
             failedReply},
            {"object of an unknown type",
             [&](RawBinder& p) {
                 flat_binder_object object = binderObject(1, 1);
                 object.hdr.type = 0x7777;
                 return transactionOutcome(p, &object, sizeof(object), {0});
             },
             failedReply},
            {"scatter-gather buffer",
             [&](RawBinder& p) {
                 // Buffer objects belong to BC_TRANSACTION_SG, which also states how much extra
                 // space they need. A plain BC_TRANSACTION has no such field, so the object is
                 // refused even though its buffer is real.
                 uint8_t data[64] = {};
                 binder_buffer_object object{};
                 object.hdr.type = BINDER_TYPE_PTR;
                 object.buffer = reinterpret_cast<binder_uintptr_t>(data);
                 object.length = sizeof(data);
                 return transactionOutcome(p, &object, sizeof(object), {0});
             },
             failedReply},
            {"reply with no call to answer",
             [&](RawBinder& p) { return transactionOutcome(p, "x", 1, {}, BC_REPLY); },
             failedReply},
            {"call to a handle that does not exist",
             [&](RawBinder& p) {
                 Stream s;
                 // Handles are numbered for each process on its own, and this peer has been given
                 // none.
                 s.put(BC_TRANSACTION).put(transactionData("x", 1, nullptr, 0, 77));
                 return ioctlOutcome(p, s.bwr());
             },
             failedReply},
            {"object of a handle that does not exist",
             [&](RawBinder& p) {
                 flat_binder_object object{};
                 object.hdr.type = BINDER_TYPE_HANDLE;
                 object.handle = 77;
                 return transactionOutcome(p, &object, sizeof(object), {0});
             },
             failedReply},
            {"descriptor that is not open",
             [&](RawBinder& p) {
                 // This node accepts descriptors, so that the refusal is due to the number 999 and
                 // not to a target that takes none.
                 uint32_t node = takeNode(p);
                 binder_fd_object object = fdObject(999);
                 binder_size_t offset = 0;
                 Stream s;
                 s.put(BC_TRANSACTION)
                         .put(transactionData(&object, sizeof(object), &offset, 8, node));
                 return ioctlOutcome(p, s.bwr());
             },
             failedReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a process of its own, so that whatever it leaves behind goes with its
        // exit and can be counted. The exit code tells which step failed: 1 no connection, 2 the
        // wrong outcome, 3 a peer no longer served.
        pid_t child = spawnChild([&] {
            RawBinder peer;
            if (!peer.ok()) return 1;
            Outcome o = c.run(peer);
            if (o.error != c.want.error || o.failedReply != c.want.failedReply ||
                (o.error != 0 && o.writeConsumed != c.want.writeConsumed)) {
                fprintf(stderr, "%s: errno %d, consumed %llu, failed reply %d\n", c.name, o.error,
                        static_cast<unsigned long long>(o.writeConsumed), o.failedReply);
                return 2;
            }
            // The error was the command's, not the peer's end.
            return roundTrip(peer) ? 0 : 3;
        });
        EXPECT_EQ(waitChild(child), 0);
        expectBaseCounts(c.name);
    }
}

// A connection of its own to the broker's socket, speaking its messages raw.
class RawSocket {
public:
    explicit RawSocket(const std::string& path) {
        mFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(mFd);
            mFd = -1;
        }
    }
    explicit RawSocket(int fd) : mFd(fd) {}
    ~RawSocket() {
        if (mFd >= 0) close(mFd);
    }
    int fd() const { return mFd; }
    // Sends `size` bytes of `request` with `fds` attached; false when the send fails.
    bool send(const BrokerRequest& request, const std::vector<int>& fds = {},
              size_t size = sizeof(BrokerRequest), int flags = 0) {
        return MessageSocket::send(mFd, &request, size, fds, flags) == static_cast<ssize_t>(size);
    }
    // The next reply's status; 1 when the broker closed the connection instead. `fd` gets the
    // descriptor the reply carries (-1 when none).
    int replyStatus(BrokerReply* out = nullptr, int* fd = nullptr) {
        BrokerReply reply;
        std::vector<int> fds;
        int flags = 0;
        if (MessageSocket::receive(mFd, &reply, sizeof(reply), &fds, 0, &flags) <= 0) {
            for (int received : fds) close(received);
            return 1;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (i == 0 && fd != nullptr) {
                *fd = fds[0];
            } else {
                close(fds[i]);
            }
        }
        if (fd != nullptr && fds.empty()) *fd = -1;
        if (out != nullptr) *out = reply;
        return reply.status;
    }

    // Opens a process of /dev/binder on this connection; its token, 0 on failure.
    uint64_t openProcess() {
        BrokerRequest request;
        request.kind = android::binderdriver::kOpenProcess;
        strcpy(request.device, "/dev/binder");
        BrokerReply reply;
        return send(request) && replyStatus(&reply) == 0 ? reply.token : 0;
    }
    // Opens a thread of the process of `token` on this connection; `area` gets its exchange
    // area's descriptor.
    bool openThread(uint64_t token, int* area = nullptr) {
        BrokerRequest request;
        request.kind = android::binderdriver::kOpenThread;
        request.token = token;
        request.tid = gettid();
        return send(request) && replyStatus(nullptr, area) == 0;
    }

private:
    int mFd = -1;
};

TEST_F(HostilePeerTest, MalformedMessagesOnTheBrokersSocketAreRefusedOrDropped) {
    namespace bd = android::binderdriver;
    // A flood's worth of descriptors: one pipe end, many times.
    Pipe pipeFds;
    const std::vector<int> flood(253, pipeFds.fds[0]);
    const int kDropped = 1;
    struct Case {
        const char* name;
        std::function<int(RawSocket&)> run;  // the last reply's status, or kDropped
        int want;
    };
    auto request = [](uint32_t kind) {
        BrokerRequest r;
        r.kind = kind;
        return r;
    };
    const Case cases[] = {
            {"message shorter than a request",
             [&](RawSocket& s) {
                 s.send(request(bd::kOpenProcess), {}, 10);
                 return s.replyStatus();
             },
             kDropped},
            {"unknown first request, with descriptors",
             [&](RawSocket& s) {
                 s.send(request(99), flood);
                 return s.replyStatus();
             },
             kDropped},
            {"process of a device that is not one",
             [&](RawSocket& s) {
                 BrokerRequest r = request(bd::kOpenProcess);
                 strcpy(r.device, "/dev/null");
                 s.send(r);
                 return s.replyStatus();
             },
             kDropped},
            {"device name without its end",
             [&](RawSocket& s) {
                 BrokerRequest r = request(bd::kOpenProcess);
                 memset(r.device, 'x', sizeof(r.device));
                 s.send(r);
                 return s.replyStatus();
             },
             kDropped},
            {"process whose readiness channel is no socket, with a flood of descriptors besides",
             [&](RawSocket& s) {
                 BrokerRequest r = request(bd::kOpenProcess);
                 strcpy(r.device, "/dev/binder");
                 s.send(r, flood);
                 if (s.replyStatus() != 0) return -1;
                 // The broker goes on serving the others.
                 RawBinder client;
                 client.transaction(BC_TRANSACTION, 0, 1, "x", 1, nullptr, 0, TF_ONE_WAY);
                 return client.writeRead() == 0 && client.waitFor(BR_TRANSACTION_COMPLETE) ? 0 : -2;
             },
             0},
            {"thread of a process that does not exist",
             [&](RawSocket& s) {
                 BrokerRequest r = request(bd::kOpenThread);
                 r.token = 42;
                 s.send(r);
                 return s.replyStatus();
             },
             kDropped},
            {"unknown control request, with descriptors",
             [&](RawSocket& s) {
                 if (s.openProcess() == 0) return -1;
                 s.send(request(77), flood);
                 return s.replyStatus();
             },
             -EINVAL},
            {"mapping with no address to tell its buffers by",
             [&](RawSocket& s) {
                 if (s.openProcess() == 0) return -1;
                 BrokerRequest r = request(bd::kMap);
                 r.value = 1 << 20;
                 s.send(r);
                 return s.replyStatus();
             },
             -EINVAL},
            {"mapping that brings memory of its own (descriptors)",
             [&](RawSocket& s) {
                 if (s.openProcess() == 0) return -1;
                 BrokerRequest r = request(bd::kMap);
                 r.value = 1 << 20;
                 r.address = 1 << 20;
                 s.send(r, flood);
                 return s.replyStatus();
             },
             -EINVAL},
            {"mapping smaller than one buffer",
             [&](RawSocket& s) {
                 if (s.openProcess() == 0) return -1;
                 BrokerRequest r = request(bd::kMap);
                 r.value = 4;
                 r.address = 1 << 20;
                 s.send(r);
                 return s.replyStatus();
             },
             -EINVAL},
            {"second mapping",
             [&](RawSocket& s) {
                 if (s.openProcess() == 0) return -1;
                 BrokerRequest r = request(bd::kMap);
                 r.value = 1 << 16;
                 r.address = 1 << 20;
                 if (!s.send(r) || s.replyStatus() != 0) return -1;
                 s.send(r);
                 return s.replyStatus();
             },
             -EBUSY},
            {"read and write on the control connection",
             [&](RawSocket& s) {
                 if (s.openProcess() == 0) return -1;
                 s.send(request(bd::kWriteRead));
                 return s.replyStatus();
             },
             -EINVAL},
            {"control request on a thread's connection",
             [&](RawSocket& s) {
                 uint64_t token = s.openProcess();
                 RawSocket thread(mBroker.socketPath());
                 if (token == 0 || !thread.openThread(token)) return -1;
                 thread.send(request(bd::kSetMaxThreads), flood);
                 return thread.replyStatus();
             },
             -EINVAL},
            {"descriptors with an empty write and read",
             [&](RawSocket& s) {
                 uint64_t token = s.openProcess();
                 RawSocket thread(mBroker.socketPath());
                 if (token == 0 || !thread.openThread(token)) return -1;
                 thread.send(request(bd::kWriteRead), flood);
                 return thread.replyStatus();
             },
             0},
            {"descriptor numbers for a read that brought none",
             [&](RawSocket& s) {
                 uint64_t token = s.openProcess();
                 RawSocket thread(mBroker.socketPath());
                 if (token == 0 || !thread.openThread(token)) return -1;
                 BrokerRequest r = request(bd::kFixFds);
                 r.fdCount = 1000;
                 thread.send(r, flood);
                 return thread.replyStatus();
             },
             0},
            {"thread of another process's token",
             [&](RawSocket& s) {
                 uint64_t token = s.openProcess();
                 if (token == 0) return -1;
                 pid_t child = spawnChild([&] {
                     RawSocket thread(mBroker.socketPath());
                     BrokerRequest r = request(bd::kOpenThread);
                     r.token = token;
                     thread.send(r);
                     return thread.replyStatus();
                 });
                 return waitChild(child);
             },
             kDropped},
            {"requests sent and their replies never read",
             [&](RawSocket& s) {
                 if (s.openProcess() == 0) return -1;
                 BrokerRequest r = request(bd::kSetMaxThreads);
                 for (int i = 0; i < 100000; i++) {
                     if (s.send(r, {}, sizeof(r), MSG_DONTWAIT)) continue;
                     if (errno != EAGAIN) break;  // dropped: the connection is gone
                     pollfd p{s.fd(), POLLOUT, 0};
                     poll(&p, 1, 100);
                 }
                 for (int i = 0; i < 100000; i++) {
                     if (s.replyStatus() != 0) return kDropped;
                 }
                 return 0;
             },
             kDropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawSocket s(mBroker.socketPath());
            ASSERT_GE(s.fd(), 0);
            EXPECT_EQ(c.run(s), c.want);
        }
        expectBaseCounts(c.name);
    }
}

TEST_F(HostilePeerTest, HandlesThatDoNotExistAndReferencesReleasedTwiceTouchNoOneElse) {
    // A holder keeps a strong reference to the manager's node and uses it at the end.
    Pipe holding;
    Pipe goOn;
    pid_t holder = spawnChild([&] {
        RawBinder peer;
        uint32_t node = takeNode(peer);
        if (node == 0) return 1;
        holding.signal();
        if (!goOn.wait()) return 2;
        return roundTrip(peer, node) ? 0 : 3;
    });
    ASSERT_TRUE(holding.wait());
    // Index 2 counts BR_RELEASE and index 3 BR_DECREFS. The manager hears of these only when
    // references from all processes together are gone, which makes them a witness for the holder's
    // reference.
    std::vector<uint32_t> held = settledCounts();
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(held[2], 0u) << "released while held";
    {
        RawBinder hostile;
        hostile.transaction(BC_TRANSACTION, 0, kGiveNode, nullptr, 0);
        BinderReturn reply;
        ASSERT_EQ(hostile.writeRead(), 0);
        ASSERT_TRUE(hostile.waitFor(BR_REPLY, &reply));
        uint32_t node = reply.object<flat_binder_object>(0).handle;
        // A weak reference of its own; the buffer's strong one goes with the buffer.
        hostile.command(BC_INCREFS, node);
        hostile.freeBuffer(reply);
        // Once the buffer is freed this peer has no strong reference left, so all three releases
        // are one too many. Of the three BC_DECREFS that follow, the first gives back its own weak
        // reference and the other two have nothing to drop.
        for (int i = 0; i < 3; i++) hostile.command(BC_RELEASE, node);
        for (int i = 0; i < 3; i++) hostile.command(BC_DECREFS, node);
        const uint32_t missing = 77;
        hostile.command(BC_ACQUIRE, missing);
        hostile.command(BC_RELEASE, missing);
        hostile.command(BC_DECREFS, missing);
        hostile.command(BC_REQUEST_DEATH_NOTIFICATION, binder_handle_cookie{missing, 1});
        hostile.command(BC_CLEAR_DEATH_NOTIFICATION, binder_handle_cookie{missing, 1});
        hostile.command(BC_FREE_BUFFER, binder_uintptr_t{0x1000});
        // The same buffer was already freed earlier in this stream; the address before it was
        // never a buffer at all.
        hostile.command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(reply.tr.data.ptr.buffer));
        // The pair belongs to the manager's node. This peer owns no node, so the driver must look
        // it up among the sender's nodes only.
        hostile.command(BC_INCREFS_DONE, binder_ptr_cookie{kNodePtr, kNodeCookie});
        hostile.command(BC_ACQUIRE_DONE, binder_ptr_cookie{1, 2});
        hostile.command(BC_DEAD_BINDER_DONE, binder_uintptr_t{5});
        EXPECT_EQ(hostile.writeRead(false), 0) << "mistakes in counts are no stream errors";
        // Adds up the stream: nine commands with a handle at 8 bytes, two death notifications at
        // 16, three frees at 12, two acknowledgements at 20 and one BC_DEAD_BINDER_DONE at 12, so
        // 72 + 32 + 36 + 40 + 12 = 192, and BC_INCREFS with 8 more makes 200.
        EXPECT_EQ(hostile.writeConsumed(), 200u) << "a command was not taken";
        // Its handle went with its last reference.
        hostile.transaction(BC_TRANSACTION, node, kEcho, "x", 1);
        ASSERT_EQ(hostile.writeRead(), 0);
        EXPECT_TRUE(hostile.waitFor(BR_FAILED_REPLY));
    }
    std::vector<uint32_t> after = settledCounts();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[2], 0u) << "the holder's reference was released by another's mistakes";
    goOn.signal();
    EXPECT_EQ(waitChild(holder), 0) << "the holder's handle no longer works";
    // The holder has exited by now, which gives up the last reference. One BR_RELEASE and one
    // BR_DECREFS also show that the surplus releases before were not saved up.
    std::vector<uint32_t> end = settledCounts();
    ASSERT_EQ(end.size(), 4u);
    EXPECT_EQ(end[2], 1u) << "BR_RELEASE once the last strong reference went";
    EXPECT_EQ(end[3], 1u) << "BR_DECREFS once the last reference went";
}

// Serves /dev/hwbinder as its manager: hands its node (which takes descriptors) to the first
// call, then never reads again.
int serveOnceThenStop(Pipe& ready, Pipe& stopped) {
    // A device of its own with its own manager, so the flood meets this process while mManager
    // goes on serving /dev/binder.
    RawBinder manager("/dev/hwbinder");
    if (manager.becomeManager() != 0) return 1;
    ready.signal();
    BinderReturn call;
    if (!manager.waitFor(BR_TRANSACTION, &call)) return 2;
    const flat_binder_object node =
            binderObject(kNodePtr, kNodeCookie, FLAT_BINDER_FLAG_ACCEPTS_FDS);
    const binder_size_t zero = 0;
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, &node, sizeof(node), &zero, 1);
    // Writes the reply without reading, so whatever the driver has for this process from here on
    // stays queued.
    if (manager.writeRead(false) != 0) return 3;
    stopped.signal();
    // Stays alive with the device open. An exit would end the flood's target at once and free
    // everything held for it.
    pause();
    return 0;
}

TEST_F(HostilePeerTest, PeerThatStopsReadingFillsOnlyItsOwnLimitsAndItsDeathEndsTheWait) {
    Pipe ready;
    Pipe stopped;
    pid_t sleeper = spawnChild([&] { return serveOnceThenStop(ready, stopped); });
    ASSERT_TRUE(ready.wait());
    RawBinder flooder("/dev/hwbinder");
    flooder.transaction(BC_TRANSACTION, 0, 0, nullptr, 0);
    ASSERT_EQ(flooder.writeRead(), 0);
    BinderReturn reply;
    ASSERT_TRUE(flooder.waitFor(BR_REPLY, &reply));
    uint32_t node = reply.object<flat_binder_object>(0).handle;
    // As in takeNode(), the reference is taken before the free that would drop the handle.
    flooder.command(BC_ACQUIRE, node);
    flooder.freeBuffer(reply);
    ASSERT_EQ(flooder.writeRead(false), 0);
    ASSERT_TRUE(stopped.wait());

    Pipe pipeFds;
    // A flood of descriptors in one call, more than one message carries.
    std::vector<binder_fd_object> many(300, fdObject(pipeFds.fds[0]));
    std::vector<binder_size_t> manyOffsets;
    // Objects lie back to back, 24 bytes each, so the offsets run 0, 24, 48 and so on up to 299 *
    // 24 = 7176.
    for (size_t i = 0; i < many.size(); i++) manyOffsets.push_back(i * sizeof(binder_fd_object));
    flooder.transaction(BC_TRANSACTION, node, kEcho, many.data(), many.size() * sizeof(many[0]),
                        manyOffsets.data(), manyOffsets.size(), TF_ONE_WAY | TF_ACCEPT_FDS);
    ASSERT_EQ(flooder.writeRead(), 0);
    EXPECT_TRUE(flooder.waitFor(BR_FAILED_REPLY));
    // Drops the refusal just seen, so that the loop below cannot take it for its own.
    flooder.seen().clear();

    // One-way calls of 200 descriptors each, until the broker holds no more for the sleeper.
    std::vector<binder_fd_object> objects(200, fdObject(pipeFds.fds[0]));
    std::vector<binder_size_t> offsets;
    for (size_t i = 0; i < objects.size(); i++) offsets.push_back(i * sizeof(binder_fd_object));
    int accepted = 0;
    bool refused = false;
    // Bounds the flood at 20 * 200 = 4000 descriptors, so the test ends with a failure rather than
    // running on if nothing is ever refused.
    for (int i = 0; i < 20 && !refused; i++) {
        flooder.transaction(BC_TRANSACTION, node, kEcho, objects.data(),
                            objects.size() * sizeof(binder_fd_object), offsets.data(),
                            offsets.size(), TF_ONE_WAY | TF_ACCEPT_FDS);
        ASSERT_EQ(flooder.writeRead(), 0);
        BinderReturn r;
        // A one-way call gets no reply: BR_TRANSACTION_COMPLETE says that the broker took it,
        // BR_FAILED_REPLY that it did not.
        ASSERT_TRUE(flooder.waitFor(BR_TRANSACTION_COMPLETE, BR_FAILED_REPLY, &r));
        refused = r.cmd == BR_FAILED_REPLY;
        if (!refused) accepted++;
    }
    EXPECT_TRUE(refused) << "descriptors held for a peer that never reads are not limited";
    EXPECT_GE(accepted, 2);
    // With three calls accepted, for example, at least 600 descriptors above the base must be
    // open. It is a lower bound because the connections to /dev/hwbinder are not in the base.
    EXPECT_GE(mBroker.fdCount(), mBaseFds + accepted * 200) << "the descriptors were not held";

    // The others are served meanwhile.
    EXPECT_TRUE(roundTrip(mGood));
    // A two-way call waits for the sleeper, until it dies (its completion is deferred to the
    // reply, as the kernel does, so the call is only written here).
    flooder.transaction(BC_TRANSACTION, node, kEcho, "x", 1);
    ASSERT_EQ(flooder.writeRead(false), 0);
    kill(sleeper, SIGKILL);
    // A child ended by a signal is reported as 128 plus its number, so SIGKILL, which is 9, gives
    // 137.
    EXPECT_EQ(waitChild(sleeper), 128 + SIGKILL);
    EXPECT_TRUE(flooder.waitFor(BR_DEAD_REPLY));
    // A handle outlives the process that owned the node, so the reference is still the flooder's
    // to give back.
    flooder.command(BC_RELEASE, node);
    EXPECT_EQ(flooder.writeRead(false), 0);
}

TEST_F(HostilePeerTest, CallerKilledBeforeItsReplyLeavesTheReplierAnError) {
    RawBinder manager("/dev/hwbinder");
    ASSERT_EQ(manager.becomeManager(), 0);
    ASSERT_EQ(manager.writeRead(false), 0);  // its thread's connection, before the count
    const int before = mBroker.fdCount();
    pid_t caller = spawnChild([] {
        RawBinder peer("/dev/hwbinder");
        peer.transaction(BC_TRANSACTION, 0, kEcho, "x", 1);
        peer.writeRead();
        peer.waitFor(BR_REPLY);
        return 0;
    });
    BinderReturn call;
    // Makes sure the call has been delivered before the caller is killed; otherwise there might be
    // no call to answer.
    ASSERT_TRUE(manager.waitFor(BR_TRANSACTION, &call));
    kill(caller, SIGKILL);
    EXPECT_EQ(waitChild(caller), 128 + SIGKILL);
    // Once the broker has dropped the caller.
    EXPECT_EQ(settleFds(before), before);
    // The buffer belongs to the receiver and stays valid after the sender's death, so it is freed
    // as for any other call.
    manager.freeBuffer(call);
    manager.transaction(BC_REPLY, 0, 0, "y", 1);
    ASSERT_EQ(manager.writeRead(), 0);
    EXPECT_TRUE(manager.waitFor(BR_DEAD_REPLY));
}

// Label concurrency: where a peer is killed is up to the scheduler.
TEST_F(HostilePeerTest, PeersKilledAtAnyPointOfTheirCallsLeaveNothingBehind) {
    // The child is killed wherever it happens to be, so several rounds with different numbers of
    // calls reach different points.
    for (int round = 0; round < 16; round++) {
        Pipe progress;
        pid_t child = spawnChild([&] {
            RawBinder peer;
            uint32_t node = takeNode(peer);
            Pipe pipeFds;
            struct {
                // A descriptor and a node of the child's own travel together, so a kill can catch
                // the broker holding a descriptor, a reference and a buffer at once.
                binder_fd_object fd;
                flat_binder_object binder;
            } objects{fdObject(pipeFds.fds[0]), binderObject(0x99, 0x98)};
            const binder_size_t offsets[] = {0, sizeof(binder_fd_object)};
            std::vector<uint8_t> big(64 << 10, 'b');
            for (int i = 0;; i++) {
                // Signalled before the calls, so that the kill can land while they are being
                // written, served or answered and not only between them.
                progress.signal();
                peer.transaction(BC_TRANSACTION, node, kEcho, &objects, sizeof(objects), offsets,
                                 2);
                // Goes out in the same write as the call above. Its 64 KiB are one-way, so they
                // may still be queued for the manager when the child dies.
                peer.transaction(BC_TRANSACTION, 0, kEcho, big.data(), big.size(), nullptr, 0,
                                 TF_ONE_WAY);
                BinderReturn reply;
                if (peer.writeRead() != 0 || !peer.waitFor(BR_REPLY, &reply)) return 1;
                peer.freeBuffer(reply);
                peer.seen().clear();
            }
        });
        // Waits for 1 to 5 signals depending on the round: round 0 kills during the first calls,
        // round 7 after 7 % 5 + 1 = 3 signals.
        for (int i = 0; i < round % 5 + 1; i++) ASSERT_TRUE(progress.wait());
        kill(child, SIGKILL);
        EXPECT_EQ(waitChild(child), 128 + SIGKILL);
        EXPECT_TRUE(roundTrip(mGood)) << "round " << round;
    }
    expectBaseCounts("after the killed peers");
}

TEST_F(HostilePeerTest, ManyProcessesAtOnceAreServedAndGoWithoutATrace) {
    // Fewer under the emulator, where each forked child is a copy of it (hundreds of MB).
    const int kProcesses = qeltest::emulatorArgv().empty() ? 100 : 12;
    Pipe connected;
    Pipe release;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; i++) {
        children.push_back(spawnChild([&] {
            release.closeWrite();
            RawBinder peer;
            uint32_t node = takeNode(peer);
            if (node == 0) return 1;
            Pipe pipeFds;
            struct {
                binder_fd_object fd;
                flat_binder_object binder;
            } objects{fdObject(pipeFds.fds[0]), binderObject(0x99, 0x98)};
            const binder_size_t offsets[] = {0, sizeof(binder_fd_object)};
            peer.transaction(BC_TRANSACTION, node, kEcho, &objects, sizeof(objects), offsets, 2);
            BinderReturn reply;
            if (peer.writeRead() != 0 || !peer.waitFor(BR_REPLY, &reply)) return 2;
            peer.freeBuffer(reply);
            if (!roundTrip(peer)) return 3;
            connected.signal();
            char c;
            return read(release.fds[0], &c, 1) == 0 ? 0 : 4;  // until the test lets go
        }));
    }
    release.closeRead();
    for (int i = 0; i < kProcesses; i++) ASSERT_TRUE(connected.wait());
    // Each holds its device and its thread's connection at once.
    EXPECT_GE(mBroker.fdCount(), mBaseFds + 2 * kProcesses);
    EXPECT_TRUE(roundTrip(mGood));
    release.closeWrite();
    for (pid_t child : children) EXPECT_EQ(waitChild(child), 0);
}

// Tries every way of writing this process's views of its binder buffer (the mappings of the
// broker's memfd "binder" in /proc/self/maps): a direct store where one is writable, mprotect,
// and /proc/self/mem; `word` goes at every 8 bytes of the buffer's first page. How many writes
// got through; `views` counts the views found.
int writeBufferAnyWay(uint64_t word, std::atomic<int>* views) {
    int through = 0;
    FILE* maps = fopen("/proc/self/maps", "re");
    int mem = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (maps == nullptr || mem < 0) return 1000;
    char line[512];
    while (fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3 ||
            strstr(line, "/memfd:binder (deleted)") == nullptr) {
            continue;
        }
        (*views)++;
        auto* page = reinterpret_cast<uint8_t*>(start);
        size_t length = end - start;
        if (perms[1] != 'w' && mprotect(page, length, PROT_READ | PROT_WRITE) == 0) through++;
        bool writable = perms[1] == 'w';
        for (size_t at = 0; at + sizeof(word) <= std::min<size_t>(length, 4096);
             at += sizeof(word)) {
            if (writable) {
                memcpy(page + at, &word, sizeof(word));
                through++;
            }
            if (pwrite(mem, &word, sizeof(word), static_cast<off_t>(start + at)) ==
                static_cast<ssize_t>(sizeof(word))) {
                through++;
            }
        }
    }
    fclose(maps);
    close(mem);
    return through;
}

TEST_F(HostilePeerTest, ReceiverThatRewritesItsBufferDuringTranslationGetsOnlyWhatItWasSent) {
    // The receiver is handed the manager's node (a "public" one) two hundred times while a
    // thread of its own writes its buffer by any means it has; it must get the same handle each
    // time, and no other number it tries (a "secret" one it was never given) reaches anything.
    pid_t child = spawnChild([&] {
        RawBinder receiver;
        if (!receiver.ok()) return 10;
        std::atomic<bool> stop{false};
        std::atomic<int> through{0};
        std::atomic<int> views{0};
        std::thread writer([&] {
            while (!stop) through += writeBufferAnyWay(0xdead0000dead0000ull, &views);
        });
        uint32_t first = 0;
        int wrong = 0;
        for (int i = 0; i < 200; i++) {
            receiver.transaction(BC_TRANSACTION, 0, kGiveNode, nullptr, 0);
            BinderReturn reply;
            if (receiver.writeRead() != 0 || !receiver.waitFor(BR_REPLY, &reply)) return 11;
            auto object = reply.object<flat_binder_object>(0);
            if (i == 0) first = object.handle;
            if (object.hdr.type != BINDER_TYPE_HANDLE || object.handle != first ||
                object.cookie != 0 || reply.tr.offsets_size != sizeof(binder_size_t)) {
                wrong++;
            }
            receiver.freeBuffer(reply);
            if (receiver.writeRead(false) != 0) return 12;
            receiver.seen().clear();
        }
        stop = true;
        writer.join();
        if (views == 0) return 17;
        if (through != 0) return 13;
        if (wrong != 0) return 14;
        uint32_t handle = takeNode(receiver);
        if (handle == 0 || !roundTrip(receiver, handle)) return 15;
        for (uint32_t other = handle + 1; other < handle + 8; other++) {
            if (roundTrip(receiver, other)) return 16;
        }
        return 0;
    });
    EXPECT_EQ(waitChild(child), 0);
}

// A process of raw messages: its control and thread connections, the thread's exchange area and
// the buffer as the broker hands them out, and calls of the manager's echo made through them as
// the interposer makes them.
class RawPeer {
public:
    static constexpr size_t kSize = 64 << 10;

    explicit RawPeer(const std::string& path) : mControl(path), mThread(path) {
        namespace bd = android::binderdriver;
        uint64_t token = mControl.openProcess();
        void* view = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (token == 0 || !mThread.openThread(token, &mArea) || view == MAP_FAILED) return;
        mAddress = reinterpret_cast<uint64_t>(view);
        BrokerRequest map;
        map.kind = bd::kMap;
        map.value = kSize;
        map.address = mAddress;
        if (!mControl.send(map) || mControl.replyStatus(nullptr, &mBuffer) != 0) return;
        mapArea();
    }
    // The connections and memories another process opened (their descriptors, taken over).
    RawPeer(int control, int thread, int area, int buffer, uint64_t address)
        : mControl(control), mThread(thread), mArea(area), mBuffer(buffer), mAddress(address) {
        mapArea();
    }
    ~RawPeer() {
        unmapArea();
        if (mArea >= 0) close(mArea);
        if (mBuffer >= 0) close(mBuffer);
    }
    bool ok() const { return mAreaMap != nullptr && mBuffer >= 0; }
    int controlFd() const { return mControl.fd(); }
    int threadFd() const { return mThread.fd(); }
    int area() const { return mArea; }
    int buffer() const { return mBuffer; }
    uint64_t address() const { return mAddress; }
    void* view() const { return reinterpret_cast<void*>(mAddress); }
    void unmapArea() {
        if (mAreaMap != nullptr) munmap(mAreaMap, android::binderdriver::kAreaSize);
        mAreaMap = nullptr;
    }

    // The echo of `text`, its reply's bytes read from the buffer by descriptor; empty when the
    // broker fails the call.
    // `what`: another of the manager's codes; `policy`, `priority`: the scheduling the caller says
    // it runs at.
    std::string call(const std::string& text, uint32_t what = kEcho, int policy = SCHED_OTHER,
                     int priority = 0) {
        namespace bd = android::binderdriver;
        if (mAreaMap == nullptr) mapArea();
        binder_transaction_data tr{};
        tr.code = what;
        tr.data_size = text.size();
        const uint32_t code = BC_TRANSACTION;
        uint8_t* stream = mAreaMap + bd::kAreaSendOffset;
        memcpy(stream, &code, sizeof(code));
        memcpy(stream + sizeof(code), &tr, sizeof(tr));
        const uint64_t copied = 0;
        uint8_t* sent = stream + bd::alignSent(sizeof(code) + sizeof(tr));
        memcpy(sent, &copied, sizeof(copied));
        memcpy(sent + sizeof(copied), text.data(), text.size());
        BrokerRequest request;
        request.kind = bd::kWriteRead;
        request.bwr.write_size = sizeof(code) + sizeof(tr);
        request.bwr.read_size = 256;
        request.schedPolicy = policy;
        request.schedPriority = priority;
        std::string answer = "(none)";
        for (int round = 0; round < 10 && answer == "(none)"; round++) {
            BrokerReply reply;
            if (!mThread.send(request) || mThread.replyStatus(&reply) != 0) return std::string();
            request.bwr.write_size = 0;
            const uint8_t* read = mAreaMap + bd::kAreaReadOffset;
            for (size_t pos = 0; pos + sizeof(uint32_t) <= reply.readConsumed;) {
                uint32_t returned;
                memcpy(&returned, read + pos, sizeof(returned));
                pos += sizeof(returned);
                if (returned == BR_REPLY) {
                    binder_transaction_data back;
                    memcpy(&back, read + pos, sizeof(back));
                    answer.assign(back.data_size, '\0');
                    if (pread(mBuffer, answer.data(), answer.size(),
                              static_cast<off_t>(back.data.ptr.buffer - mAddress)) < 0) {
                        return std::string();
                    }
                }
                pos += _IOC_SIZE(returned);
            }
        }
        return answer;
    }

private:
    void mapArea() {
        void* map = mmap(nullptr, android::binderdriver::kAreaSize, PROT_READ | PROT_WRITE,
                         MAP_SHARED, mArea, 0);
        mAreaMap = map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
    }

    RawSocket mControl;
    RawSocket mThread;
    int mArea = -1;
    int mBuffer = -1;
    uint64_t mAddress = 0;
    uint8_t* mAreaMap = nullptr;
};

TEST_F(HostilePeerTest, PeerThatShrinksOrWritesTheMemoryItWasGivenCannotEndTheBroker) {
    namespace bd = android::binderdriver;
    constexpr size_t kSize = RawPeer::kSize;
    RawPeer peer(mBroker.socketPath());
    ASSERT_TRUE(peer.ok());
    const int buffer = peer.buffer();
    void* view = peer.view();
    // The buffer is the broker's to write: the peer can neither write it nor map it writable,
    // not even through a descriptor of its own.
    EXPECT_EQ(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, buffer, 0), MAP_FAILED);
    EXPECT_EQ(pwrite(buffer, "x", 1, 0), -1);
    EXPECT_NE(fallocate(buffer, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kSize), 0);
    ASSERT_EQ(mmap(view, kSize, PROT_READ, MAP_SHARED | MAP_FIXED, buffer, 0), view);
    EXPECT_NE(mprotect(view, kSize, PROT_READ | PROT_WRITE), 0);
    int reopened = open(("/proc/self/fd/" + std::to_string(buffer)).c_str(), O_RDWR | O_CLOEXEC);
    if (reopened >= 0) {
        EXPECT_EQ(write(reopened, "x", 1), -1);
        close(reopened);
    }
    // Neither memory can shrink, grow or take a seal that would stop the broker's writes.
    for (int fd : {buffer, peer.area()}) {
        EXPECT_EQ(ftruncate(fd, 0), -1);
        EXPECT_EQ(ftruncate(fd, 4096), -1);
        EXPECT_EQ(ftruncate(fd, 64 << 20), -1);
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1);
    }
    EXPECT_EQ(peer.call("ping"), "ping");
    // The area's pages may be dropped by the peer: they read as zeros, no fault.
    EXPECT_EQ(fallocate(peer.area(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, bd::kAreaSize),
              0);
    EXPECT_EQ(peer.call("pong"), "pong");
    // The peer's views go; the broker's stay, and it goes on writing its buffer.
    munmap(view, kSize);
    peer.unmapArea();
    EXPECT_EQ(peer.call("after unmapping"), "after unmapping");
    EXPECT_TRUE(mBroker.alive());
}

// Descriptors over a Unix socket, for handing connections from one process to another.
bool passFds(int socket, const std::vector<int>& fds) {
    char byte = 'f';
    return MessageSocket::send(socket, &byte, 1, fds, 0) == 1;
}

std::vector<int> takeFds(int socket, size_t count) {
    char byte;
    std::vector<int> fds;
    int flags = 0;
    if (MessageSocket::receive(socket, &byte, 1, &fds, 0, &flags) != 1 || fds.size() != count) {
        for (int fd : fds) close(fd);
        fds.clear();
    }
    return fds;
}

// What a child that opened a process handed to this one before it exited.
struct HandedOn {
    std::vector<int> fds;  // its control and thread connections, its area and its buffer
    uint64_t address = 0;  // where it had its views of the area and the buffer
    pid_t opener = -1;     // its pid, free to be had again
};

// A child opens a process on the broker at `socket`, hands its connections and memories to this
// one, and exits.
void handOnFromAChildThatExits(const std::string& socket, HandedOn* out) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    Pipe addressPipe;
    out->opener = spawnChild([&] {
        RawPeer peer(socket);
        if (!peer.ok()) return 1;
        uint64_t where = peer.address();
        if (write(addressPipe.fds[1], &where, sizeof(where)) != sizeof(where)) return 2;
        return passFds(pair[1], {peer.controlFd(), peer.threadFd(), peer.area(), peer.buffer()})
                       ? 0
                       : 3;
    });
    ASSERT_EQ(read(addressPipe.fds[0], &out->address, sizeof(out->address)),
              static_cast<ssize_t>(sizeof(out->address)));
    out->fds = takeFds(pair[0], 4);
    ASSERT_EQ(waitChild(out->opener), 0);
    close(pair[0]);
    close(pair[1]);
    ASSERT_EQ(out->fds.size(), 4u);
}

// A child running `body` that this machine gives `pid` when it lets the next pid be chosen
// (ns_last_pid); -1 when it does not (the child may still have another pid: the caller looks).
template <typename F>
pid_t spawnChildAsPid(pid_t pid, F body) {
    int lastPid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (lastPid < 0) return -1;
    std::string before = std::to_string(pid - 1);
    pid_t child = -1;
    if (write(lastPid, before.data(), before.size()) == static_cast<ssize_t>(before.size())) {
        child = spawnChild(body);
    }
    close(lastPid);
    return child;
}

TEST_F(HostilePeerTest, ConnectionsHandedOnByAProcessThatExitedServeTheirHolderAndNoOneElse) {
    // A child opens a process and hands its connections and memories to this one, then exits;
    // another child takes its pid where this machine lets it (ns_last_pid). The calls made
    // through the connections are served with the holder's memory alone: nothing is written to
    // whatever process has the pid now, which sees the same bytes before and after.
    HandedOn handed;
    ASSERT_NO_FATAL_FAILURE(handOnFromAChildThatExits(mBroker.socketPath(), &handed));
    const std::vector<int>& fds = handed.fds;
    const uint64_t address = handed.address;
    const pid_t opener = handed.opener;

    // The pid's new process (when the pid can be had again): a page of known bytes where the
    // opener had its area and buffer views.
    Pipe ready;
    Pipe done;
    pid_t successor = spawnChildAsPid(opener, [&] {
        void* page = mmap(reinterpret_cast<void*>(address), RawPeer::kSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (page == MAP_FAILED) return 20;
        memset(page, 0x5a, RawPeer::kSize);
        ready.signal();
        done.wait();
        for (size_t i = 0; i < RawPeer::kSize; i++) {
            if (static_cast<uint8_t*>(page)[i] != 0x5a) return 21;
        }
        return 0;
    });
    if (successor > 0) {
        ASSERT_TRUE(ready.wait());
    }
    {
        RawPeer holder(fds[0], fds[1], fds[2], fds[3], address);
        ASSERT_TRUE(holder.ok());
        for (int i = 0; i < 20; i++) {
            std::string text = "call " + std::to_string(i);
            EXPECT_EQ(holder.call(text), text);
        }
    }
    if (successor > 0) {
        done.signal();
        EXPECT_EQ(waitChild(successor), 0);
    }
    if (successor != opener) GTEST_LOG_(INFO) << "the opener's pid was not had again";
}

TEST_F(HostilePeerTest, ConnectionsHandedOnLendNoSchedulingOfTheProcessThatHasThePidNow) {
    // A child opens a process and hands it to this one, then exits; another child takes its pid
    // (ns_last_pid) and runs at SCHED_FIFO. A call made through the connections that claims
    // SCHED_FIFO must not make the manager's serving thread run so: the thread the broker would
    // check is no longer the caller's.
    HandedOn handed;
    ASSERT_NO_FATAL_FAILURE(handOnFromAChildThatExits(mBroker.socketPath(), &handed));
    const std::vector<int>& fds = handed.fds;
    const uint64_t address = handed.address;
    const pid_t opener = handed.opener;
    RawPeer holder(fds[0], fds[1], fds[2], fds[3], address);
    ASSERT_TRUE(holder.ok());
    const std::string other = std::to_string(SCHED_OTHER);
    ASSERT_EQ(holder.call("", kSched), other);

    Pipe ready;
    Pipe done;
    pid_t successor = spawnChildAsPid(opener, [&] {
        sched_param param{};
        param.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) return 20;
        ready.signal();
        done.wait();
        return 0;
    });
    if (successor != opener) {
        if (successor > 0) {
            done.signal();
            waitChild(successor);
        }
        GTEST_SKIP() << "the opener's pid could not be had again here";
    }
    ASSERT_TRUE(ready.wait());
    EXPECT_EQ(holder.call("", kSched, SCHED_FIFO, 10), other)
            << "the manager served at the scheduling of the pid's new process";
    done.signal();
    EXPECT_EQ(waitChild(successor), 0);
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A receiver may fragment its own mapping at will (it frees what it likes): the allocator that
// places every sender's buffers there, on the broker's one thread, must not slow with it.
TEST(FragmentedMapping, EachAllocationCostsLittleHoweverFragmented) {
    android::binderdriver::BufferAllocator allocator;
    allocator.reset(android::binderdriver::kMaxMapSize);
    // Three quarters in blocks of one granule, every other one freed: some 196,000 free holes
    // too small for what comes next, and one large free block after them.
    std::vector<size_t> blocks;
    size_t offset = 0;
    while (offset < android::binderdriver::kMaxMapSize / 4 * 3) {
        ASSERT_TRUE(allocator.allocate(8, &offset));
        blocks.push_back(offset);
    }
    for (size_t i = 0; i < blocks.size(); i += 2) ASSERT_TRUE(allocator.release(blocks[i]));
    double before = threadCpuSeconds();
    for (int i = 0; i < 2000; i++) {
        ASSERT_TRUE(allocator.allocate(16, &offset));
        ASSERT_GE(offset, blocks.back());
        ASSERT_TRUE(allocator.release(offset));
    }
    double spent = threadCpuSeconds() - before;
    // Some milliseconds; a look at every hole for each takes seconds.
    EXPECT_LT(spent, 0.5) << spent << " s for 2000 allocations";
    // Freed neighbours still merge back into one block of the whole mapping.
    for (size_t i = 1; i < blocks.size(); i += 2) ASSERT_TRUE(allocator.release(blocks[i]));
    ASSERT_TRUE(allocator.allocate(android::binderdriver::kMaxMapSize, &offset));
    EXPECT_EQ(offset, 0u);
}

}  // namespace
