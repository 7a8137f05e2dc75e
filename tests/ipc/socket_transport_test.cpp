// The socket transport against a peer that writes raw frames (malformed ones above all), and
// the registry's names, permissions and peer checks.
#include <binder/Binder.h>
#include <binder/FlatBinderObject.h>
#include <binder/IMemory.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ipc/ConnectionPolicy.h>
#include <ipc/FrameCodec.h>
#include <ipc/ServiceRegistry.h>
#include <ipc/SocketTransport.h>
#include <ipc/TransportFrame.h>
#include <ipc/TransportLimits.h>
#include <malloc.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FdCount.h"
#include "LogCapture.h"
#include "RawSend.h"
#include "TestEmulator.h"
#include "TransportPair.h"

// Under ASan and TSan the sanitizer's allocator serves malloc, and it says what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_TEST_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_TEST_SANITIZED_HEAP 1
#endif
#endif
#if QEL_TEST_SANITIZED_HEAP
// The sanitizer runtimes' own count of the bytes their allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace android;
using qeltest::openFdCount;
using qeltest::settle;

namespace {

// The frame layout as it travels.
using Header = frame::Header;
using Entry = frame::Object;
using frame::kFd;
using frame::kReceiverNode;
using frame::kRelease;
using frame::kReply;
using frame::kRootNode;
using frame::kSenderNode;
using frame::kTransaction;
constexpr int kMaxNesting = SocketTransport::kMaxNestingDepth;

// Codes of the test root: kAddOne answers n + 1; kSleepThenCount sleeps the given ms and
// counts (for one-way calls); kCallPeer calls the peer's root with kCallPeer again and answers
// with that call's status; kMapHeap maps the heap it is given and notes what it saw; kHold waits
// until the test lets it go; kEcho answers with the request's bytes; kMakeHeap answers with a
// new heap of one page.
enum : uint32_t { kAddOne = 1, kSleepThenCount, kCallPeer, kMapHeap, kHold, kEcho, kMakeHeap };

class CountingRoot : public BBinder {
public:
    std::atomic<int> calls{0};
    std::atomic<int> counted{0};
    // kCallPeer: the peer's root, how deep the calls went and the statuses seen.
    sp<IBinder> peer;
    std::atomic<int> depth{0};
    std::atomic<int> maxDepth{0};
    std::atomic<int> refusedCalls{0};
    // kMapHeap: what the heap reported.
    std::atomic<int> heapFd{-2};
    std::atomic<void*> heapBase{nullptr};
    std::atomic<size_t> heapSize{0};
    std::atomic<int> heapFirstByte{-1};
    // kHold: held calls wait until released.
    std::mutex holdLock;
    std::condition_variable holdCond;
    bool released = false;
    std::atomic<int> holding{0};

    void release() {
        std::lock_guard<std::mutex> lock(holdLock);
        released = true;
        holdCond.notify_all();
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case kAddOne:
                ++calls;
                return reply->writeInt32(data.readInt32() + 1);
            case kSleepThenCount:
                std::this_thread::sleep_for(std::chrono::milliseconds(data.readInt32()));
                ++counted;
                return NO_ERROR;
            case kCallPeer: {
                const int d = ++depth;
                if (d > maxDepth) maxDepth = d;
                Parcel request, answer;
                const status_t status = peer->transact(kCallPeer, request, &answer);
                if (status != NO_ERROR) ++refusedCalls;
                --depth;
                return status;
            }
            case kMapHeap: {
                sp<IMemoryHeap> heap = interface_cast<IMemoryHeap>(data.readStrongBinder());
                if (heap == nullptr) return BAD_VALUE;
                heapFd = heap->getHeapID();
                heapBase = heap->getBase();
                heapSize = heap->getSize();
                if (heap->getBase() != MAP_FAILED) {
                    heapFirstByte = *static_cast<volatile uint8_t*>(heap->getBase());
                }
                return NO_ERROR;
            }
            case kEcho:
                return reply->setData(data.data(), data.dataSize());
            case kMakeHeap:
                return reply->writeStrongBinder(
                        IInterface::asBinder(sp<IMemoryHeap>(new MemoryHeapBase(4096))));
            case kHold: {
                ++holding;
                std::unique_lock<std::mutex> lock(holdLock);
                holdCond.wait(lock, [this] { return released; });
                --holding;
                return NO_ERROR;
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }
};

bool sendRaw(int fd, const Header& h, const std::vector<Entry>& entries,
             const std::vector<uint8_t>& data, const std::vector<int>& fds, size_t cut = SIZE_MAX) {
    std::vector<uint8_t> bytes(sizeof(h));
    memcpy(bytes.data(), &h, sizeof(h));
    const uint8_t* e = reinterpret_cast<const uint8_t*>(entries.data());
    bytes.insert(bytes.end(), e, e + entries.size() * sizeof(Entry));
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (cut < bytes.size()) bytes.resize(cut);
    return qeltest::sendWithFds(fd, bytes.data(), bytes.size(), fds);
}

// Reads one frame header (skipping its body); false on end of stream or after 10 s.
bool readHeader(int fd, Header* h) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    size_t got = 0;
    while (got < sizeof(*h)) {
        ssize_t n = read(fd, reinterpret_cast<uint8_t*>(h) + got, sizeof(*h) - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    std::vector<uint8_t> rest(h->objectCount * sizeof(Entry) + h->dataSize);
    got = 0;
    while (got < rest.size()) {
        ssize_t n = read(fd, rest.data() + got, rest.size() - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// End of stream within 10 s.
bool dropped(int fd) {
    Header h;
    while (readHeader(fd, &h)) {
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char c;
    return read(fd, &c, 1) == 0;
}

Header transaction(uint32_t target, uint32_t dataSize, uint32_t objects) {
    Header h;
    memset(&h, 0, sizeof(h));
    h.kind = kTransaction;
    h.code = 1;
    h.target = target;
    h.id = 77;
    h.dataSize = dataSize;
    h.objectCount = objects;
    return h;
}

class RawPeer : public ::testing::Test {
protected:
    void SetUp() override {
        baseline = openFdCount();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        raw = sv[1];
        root = new CountingRoot();
        transport = SocketTransport::create(sv[0], root);
        ASSERT_NE(transport, nullptr);
    }
    void TearDown() override {
        if (raw >= 0) close(raw);
        transport.clear();
        // Every descriptor of the connection and of the frames is gone again.
        EXPECT_EQ(settle(openFdCount, baseline), baseline);
    }

    int baseline = 0;
    int raw = -1;
    sp<CountingRoot> root;
    sp<SocketTransport> transport;
};

TEST_F(RawPeer, WellFormedTransactionIsAnswered) {
    std::vector<uint8_t> data(4);
    const int32_t n = 41;
    memcpy(data.data(), &n, 4);
    ASSERT_TRUE(sendRaw(raw, transaction(0, 4, 0), {}, data, {}));
    Header h;
    ASSERT_TRUE(readHeader(raw, &h));
    EXPECT_EQ(h.kind, static_cast<uint32_t>(kReply));
    EXPECT_EQ(h.id, 77u);
    EXPECT_EQ(static_cast<int32_t>(h.code), NO_ERROR);
    EXPECT_EQ(h.dataSize, 4u);
    EXPECT_EQ(root->calls.load(), 1);
    EXPECT_TRUE(transport->isAlive());
}

struct BadFrame {
    const char* what;
    Header header;
    std::vector<Entry> entries;
    size_t dataSize;
    int fds;          // descriptors sent along
    size_t cut;       // bytes actually sent, then the write side is shut
    bool errorReply;  // a BAD_VALUE reply comes before the connection goes
};

TEST_F(RawPeer, MalformedFramesAreRefusedAndTheConnectionDropped) {
    // Each case on a connection of its own, made here.
    transport->shutdown();
    close(raw);
    raw = -1;
    transport.clear();
    ASSERT_EQ(settle(openFdCount, baseline), baseline);

    Header release;
    memset(&release, 0, sizeof(release));
    release.kind = kRelease;
    release.target = 5;
    release.id = 1;
    Header reply;
    memset(&reply, 0, sizeof(reply));
    reply.kind = kReply;
    reply.id = 12345;
    Header failedWithData = reply;
    failedWithData.code = static_cast<uint32_t>(BAD_VALUE);
    failedWithData.dataSize = 4;
    Header unknownKind = transaction(0, 0, 0);
    unknownKind.kind = 77;

    const std::vector<BadFrame> cases = {
            {"truncated header", transaction(0, 0, 0), {}, 0, 0, 20, false},
            {"truncated data", transaction(0, 64, 0), {}, 64, 0, 50, false},
            {"huge length", transaction(0, 1u << 30, 0), {}, 0, 0, SIZE_MAX, false},
            {"unknown kind", unknownKind, {}, 0, 0, SIZE_MAX, false},
            {"more objects than the data holds", transaction(0, 24, 2), {}, 24, 0, SIZE_MAX, false},
            {"object past the data",
             transaction(0, 24, 1),
             {{8, kFd, 0, 0}},
             24,
             1,
             SIZE_MAX,
             true},
            {"misaligned object",
             transaction(0, 48, 1),
             {{2, kSenderNode, 1, 0}},
             48,
             0,
             SIZE_MAX,
             true},
            {"overlapping objects",
             transaction(0, 48, 2),
             {{0, kSenderNode, 1, 0}, {8, kSenderNode, 2, 0}},
             48,
             0,
             SIZE_MAX,
             true},
            {"unknown object kind", transaction(0, 24, 1), {{0, 9, 0, 0}}, 24, 0, SIZE_MAX, true},
            {"bogus handle of ours",
             transaction(0, 24, 1),
             {{0, kReceiverNode, 999, 0}},
             24,
             0,
             SIZE_MAX,
             true},
            {"bogus target", transaction(42, 0, 0), {}, 0, 0, SIZE_MAX, true},
            {"descriptor object without a descriptor",
             transaction(0, 24, 1),
             {{0, kFd, 0, 0}},
             24,
             0,
             SIZE_MAX,
             true},
            {"descriptors without objects", transaction(0, 0, 0), {}, 0, 3, SIZE_MAX, true},
            {"too many descriptors", transaction(0, 0, 0), {}, 0, 70, SIZE_MAX, false},
            {"reply nobody waits for", reply, {}, 0, 0, SIZE_MAX, false},
            {"failed reply with data", failedWithData, {}, 4, 0, SIZE_MAX, false},
            {"release of what was never sent", release, {}, 0, 0, SIZE_MAX, false},
    };
    for (const BadFrame& c : cases) {
        SCOPED_TRACE(c.what);
        // qemu-user takes in every descriptor a peer sends, also those past the receiver's room,
        // and keeps the extra ones open: that case cannot be judged under the test emulator.
        if (c.fds > 64 && !qeltest::emulatorArgv().empty()) continue;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        sp<SocketTransport> t = SocketTransport::create(sv[0], root);
        ASSERT_NE(t, nullptr);
        std::vector<int> fds;
        for (int i = 0; i < c.fds; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(
                sendRaw(sv[1], c.header, c.entries, std::vector<uint8_t>(c.dataSize), fds, c.cut));
        for (int fd : fds) close(fd);
        if (c.cut != SIZE_MAX) shutdown(sv[1], SHUT_WR);
        if (c.errorReply) {
            Header h;
            ASSERT_TRUE(readHeader(sv[1], &h));
            EXPECT_EQ(h.kind, static_cast<uint32_t>(kReply));
            EXPECT_EQ(h.id, c.header.id);
            EXPECT_EQ(static_cast<int32_t>(h.code), BAD_VALUE);
        }
        EXPECT_TRUE(dropped(sv[1]));
        EXPECT_FALSE(t->isAlive());
        close(sv[1]);
        t.clear();
        EXPECT_EQ(settle(openFdCount, baseline), baseline);
    }
    EXPECT_EQ(root->calls.load(), 0);
}

TEST_F(RawPeer, CallsFailWithDeadObjectWhenThePeerGoes) {
    // A call of ours in flight, then the peer closes without answering.
    sp<IBinder> peerRoot = transport->rootBinder();
    ASSERT_NE(peerRoot, nullptr);
    std::atomic<status_t> result{NO_ERROR};
    std::thread caller([&] {
        Parcel data, reply;
        data.writeInt32(1);
        result = peerRoot->transact(1, data, &reply);
    });
    Header h;
    ASSERT_TRUE(readHeader(raw, &h));  // the call arrived
    EXPECT_EQ(h.kind, static_cast<uint32_t>(kTransaction));
    close(raw);
    raw = -1;
    caller.join();
    EXPECT_EQ(result.load(), DEAD_OBJECT);
    Parcel data, reply;
    EXPECT_EQ(peerRoot->transact(1, data, &reply), DEAD_OBJECT);
    EXPECT_FALSE(peerRoot->isBinderAlive());
}

// ---- a hostile or careless peer ----------------------------------------------------------

std::vector<uint8_t> int32Data(int32_t value) {
    std::vector<uint8_t> data(4);
    memcpy(data.data(), &value, 4);
    return data;
}

Header replyTo(uint64_t id) {
    return frame::replyHeader(id, NO_ERROR);
}

// Reads frames until one of `kind` (releases and the like in between are skipped).
bool readKind(int fd, uint32_t kind, Header* h) {
    while (readHeader(fd, h)) {
        if (h->kind == kind) return true;
    }
    return false;
}

// The bytes this process holds from the allocator (not its address space, which new threads'
// arenas and stacks and an emulator's own mappings also grow).
size_t heapInUse() {
#if QEL_TEST_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

TEST_F(RawPeer, OneWayCallsNestedInACallAllRun) {
    sp<IBinder> peerRoot = transport->rootBinder();
    ASSERT_NE(peerRoot, nullptr);
    for (int round = 1; round <= 5; ++round) {
        std::atomic<status_t> result{UNKNOWN_ERROR};
        std::thread caller([&] {
            Parcel data, reply;
            result = peerRoot->transact(kAddOne, data, &reply);
        });
        Header call;
        ASSERT_TRUE(readHeader(raw, &call));
        ASSERT_EQ(call.kind, static_cast<uint32_t>(kTransaction));
        // Two one-way callbacks within the call, the first long enough for the second to arrive
        // while it runs, then the reply.
        for (int32_t ms : {100, 0}) {
            Header h = transaction(kRootNode, 4, 0);
            h.code = kSleepThenCount;
            h.flags = IBinder::FLAG_ONEWAY;
            h.parent = call.id;
            ASSERT_TRUE(sendRaw(raw, h, {}, int32Data(ms), {}));
        }
        ASSERT_TRUE(sendRaw(raw, replyTo(call.id), {}, {}, {}));
        caller.join();
        EXPECT_EQ(result.load(), NO_ERROR);
        for (int i = 0; i < 200 && root->counted.load() < 2 * round; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(root->counted.load(), 2 * round) << "round " << round;
    }
}

TEST_F(RawPeer, NestedCallsStopAtTheDepthLimit) {
    sp<IBinder> peerRoot = transport->rootBinder();
    ASSERT_NE(peerRoot, nullptr);
    root->peer = peerRoot;
    std::atomic<status_t> result{UNKNOWN_ERROR};
    std::thread caller([&] {
        Parcel data, reply;
        result = peerRoot->transact(kCallPeer, data, &reply);
    });
    // The peer answers every call of ours with a call back nested in it, and every answer of
    // ours with the answer to the call it was nested in.
    std::vector<uint64_t> open;  // our calls waiting, innermost last
    uint64_t next = 1000;
    int nested = 0;
    Header h;
    while (nested < 20000 && readHeader(raw, &h)) {
        if (h.kind == kTransaction) {
            open.push_back(h.id);
            Header back = transaction(kRootNode, 0, 0);
            back.code = kCallPeer;
            back.id = next++;
            back.parent = h.id;
            ASSERT_TRUE(sendRaw(raw, back, {}, {}, {}));
            ++nested;
        } else if (h.kind == kReply) {
            ASSERT_FALSE(open.empty());
            ASSERT_TRUE(sendRaw(raw, replyTo(open.back()), {}, {}, {}));
            open.pop_back();
            if (open.empty()) break;
        }
    }
    caller.join();
    EXPECT_EQ(result.load(), NO_ERROR);
    EXPECT_EQ(nested, kMaxNesting);
    EXPECT_EQ(root->maxDepth.load(), kMaxNesting);
    EXPECT_EQ(root->refusedCalls.load(), 1);
    root->peer.clear();
}

struct HeapCase {
    const char* what;
    unsigned seals;
    bool mapped;
};

TEST_F(RawPeer, AReceivedHeapMustBeSealedAgainstShrinking) {
    const size_t kSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const HeapCase cases[] = {
            {"unsealed", 0, false},
            {"sealed against growing only", F_SEAL_GROW, false},
            {"sealed against shrinking", F_SEAL_SHRINK, true},
            {"sealed against both", F_SEAL_SHRINK | F_SEAL_GROW, true},
    };
    for (const HeapCase& c : cases) {
        SCOPED_TRACE(c.what);
        root->heapFd = -2;
        root->heapBase = nullptr;
        root->heapSize = 0;
        root->heapFirstByte = -1;
        int memfd = memfd_create("peer-heap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(memfd, 0);
        ASSERT_EQ(ftruncate(memfd, static_cast<off_t>(kSize)), 0);
        const uint8_t mark = 0x5a;
        ASSERT_EQ(pwrite(memfd, &mark, 1, 0), 1);
        if (c.seals != 0) {
            ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, c.seals), 0);
        }
        qeltest::LogCapture log;

        // The peer hands over a heap object of its own (node 9) ...
        Header give = transaction(kRootNode, sizeof(flat_binder_object), 1);
        give.code = kMapHeap;
        give.id = 500;
        ASSERT_TRUE(sendRaw(raw, give, {{0, kSenderNode, 9, 0}},
                            std::vector<uint8_t>(sizeof(flat_binder_object)), {}));
        // ... and answers the heap query with its memfd: fd, uint64 size, uint32 flags, int64
        // offset.
        Header query;
        ASSERT_TRUE(readKind(raw, kTransaction, &query));
        EXPECT_EQ(query.target, 9u);
        EXPECT_EQ(query.parent, 500u);
        std::vector<uint8_t> answer(sizeof(flat_binder_object) + 8 + 4 + 8, 0);
        const uint64_t size = kSize;
        memcpy(answer.data() + 24, &size, 8);
        Header r = replyTo(query.id);
        r.dataSize = static_cast<uint32_t>(answer.size());
        r.objectCount = 1;
        ASSERT_TRUE(sendRaw(raw, r, {{0, kFd, 0, 0}}, answer, {memfd}));
        Header done;
        ASSERT_TRUE(readKind(raw, kReply, &done));
        EXPECT_EQ(done.id, 500u);
        EXPECT_EQ(static_cast<status_t>(done.code), NO_ERROR);
        if (c.mapped) {
            EXPECT_GE(root->heapFd.load(), 0);
            EXPECT_NE(root->heapBase.load(), MAP_FAILED);
            EXPECT_EQ(root->heapSize.load(), kSize);
            EXPECT_EQ(root->heapFirstByte.load(), mark);
            EXPECT_NE(ftruncate(memfd, 0), 0);  // the peer cannot pull it away
        } else {
            // Refused: mapped as a failed heap, with a line that says why.
            EXPECT_EQ(root->heapFd.load(), -1);
            EXPECT_EQ(root->heapBase.load(), MAP_FAILED);
            EXPECT_EQ(root->heapSize.load(), 0u);
            EXPECT_EQ(root->heapFirstByte.load(), -1);
            bool said = false;
            for (const qeltest::LogLine& line : log.lines()) {
                said = said ||
                       (line.tag == "IMemory" && line.text.find("not sealed") != std::string::npos);
            }
            EXPECT_TRUE(said);
        }
        close(memfd);
    }
    EXPECT_TRUE(transport->isAlive());
}

TEST_F(RawPeer, AFrameTakesMemoryAsItsBytesArrive) {
    // One call first, so that the connection thread has made its malloc arena before counting.
    Header warm;
    ASSERT_TRUE(sendRaw(raw, transaction(kRootNode, 4, 0), {}, int32Data(1), {}));
    ASSERT_TRUE(readHeader(raw, &warm));
    const size_t before = heapInUse();
    // A header that claims (almost) the largest frame, and only a little of its data.
    Header big = transaction(kRootNode, 64u * 1024 * 1024 - 4, 0);
    ASSERT_TRUE(sendRaw(raw, big, {}, std::vector<uint8_t>(4096), {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t during = heapInUse();
    EXPECT_LT(during > before ? during - before : 0, size_t{16} * 1024 * 1024);
    EXPECT_TRUE(transport->isAlive());
}

// A connection of its own with small limits, the raw peer on the other end.
struct LimitedPeer {
    explicit LimitedPeer(const TransportLimits& limits) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        raw = sv[1];
        root = new CountingRoot();
        transport = SocketTransport::create(sv[0], root, limits);
    }
    ~LimitedPeer() {
        if (root != nullptr) root->release();
        if (raw >= 0) close(raw);
    }
    int raw = -1;
    sp<CountingRoot> root;
    sp<SocketTransport> transport;
};

TEST(TransportLimits, AFrameBegunMustBeCompletedInTime) {
    const int baseline = openFdCount();
    {
        TransportLimits limits;
        limits.frameTimeoutMs = 300;
        LimitedPeer peer(limits);
        ASSERT_NE(peer.transport, nullptr);
        qeltest::LogCapture log;
        // Half a header, then nothing: dropped once the deadline passes.
        const auto start = std::chrono::steady_clock::now();
        Header h = transaction(kRootNode, 4, 0);
        ASSERT_TRUE(sendRaw(peer.raw, h, {}, int32Data(1), {}, sizeof(h) / 2));
        EXPECT_TRUE(dropped(peer.raw));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_FALSE(peer.transport->isAlive());
        bool said = false;
        for (const qeltest::LogLine& line : log.lines()) {
            said = said || line.text.find("not completed in time") != std::string::npos;
        }
        EXPECT_TRUE(said);
    }
    {
        // An idle connection, and one whose frames come whole, are never timed out.
        TransportLimits limits;
        limits.frameTimeoutMs = 100;
        LimitedPeer peer(limits);
        ASSERT_NE(peer.transport, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(sendRaw(peer.raw, transaction(kRootNode, 4, 0), {}, int32Data(1), {}));
        Header answer;
        ASSERT_TRUE(readHeader(peer.raw, &answer));
        EXPECT_EQ(static_cast<status_t>(answer.code), NO_ERROR);
        EXPECT_TRUE(peer.transport->isAlive());
    }
    EXPECT_EQ(settle(openFdCount, baseline), baseline);
}

TEST(TransportLimits, TransactionsBeyondTheBytesInFlightAreRefused) {
    constexpr uint32_t kMiB = 1024 * 1024;
    TransportLimits limits;
    limits.maxBytesInFlight = 4 * kMiB;
    LimitedPeer peer(limits);
    ASSERT_NE(peer.transport, nullptr);
    qeltest::LogCapture log;
    // Four calls of 1 MiB held by the object: the budget is spent; a fifth is refused, and
    // its descriptor closed, while the connection stays.
    for (uint64_t id = 1; id <= 4; ++id) {
        Header h = transaction(kRootNode, kMiB, 0);
        h.code = kHold;
        h.id = id;
        ASSERT_TRUE(sendRaw(peer.raw, h, {}, std::vector<uint8_t>(kMiB), {}));
    }
    for (int i = 0; i < 500 && peer.root->holding.load() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(peer.root->holding.load(), 4);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Header extra = transaction(kRootNode, kMiB, 1);
    extra.code = kHold;
    extra.id = 5;
    ASSERT_TRUE(sendRaw(peer.raw, extra, {{0, kFd, 0, 0}}, std::vector<uint8_t>(kMiB), {pair[0]}));
    close(pair[0]);
    Header answer;
    ASSERT_TRUE(readKind(peer.raw, kReply, &answer));
    EXPECT_EQ(answer.id, 5u);
    EXPECT_EQ(static_cast<status_t>(answer.code), FAILED_TRANSACTION);
    // The refused frame's descriptor is gone: its socket's other end sees the end of stream.
    struct pollfd p = {pair[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(read(pair[1], &c, 1), 0);
    close(pair[1]);
    bool said = false;
    for (const qeltest::LogLine& line : log.lines()) {
        said = said || line.text.find("bytes in flight") != std::string::npos;
    }
    EXPECT_TRUE(said);
    // Once they end, their budget is back.
    peer.root->release();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(readKind(peer.raw, kReply, &answer));
        EXPECT_EQ(static_cast<status_t>(answer.code), NO_ERROR);
    }
    Header again = transaction(kRootNode, kMiB, 0);
    again.code = kHold;
    again.id = 6;
    ASSERT_TRUE(sendRaw(peer.raw, again, {}, std::vector<uint8_t>(kMiB), {}));
    ASSERT_TRUE(readKind(peer.raw, kReply, &answer));
    EXPECT_EQ(answer.id, 6u);
    EXPECT_EQ(static_cast<status_t>(answer.code), NO_ERROR);
    EXPECT_TRUE(peer.transport->isAlive());
}

// ---- budgets and deadlines -----------------------------------------------------------------

bool logSays(const qeltest::LogCapture& log, const std::string& text) {
    for (const qeltest::LogLine& line : log.lines()) {
        if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
}

// `count` kHold calls of `bytes` each, ids from `firstId` on.
bool sendHolds(int raw, int count, uint32_t bytes, uint64_t firstId) {
    for (int i = 0; i < count; ++i) {
        Header h = transaction(kRootNode, bytes, 0);
        h.code = kHold;
        h.id = firstId + static_cast<uint64_t>(i);
        if (!sendRaw(raw, h, {}, std::vector<uint8_t>(bytes), {})) return false;
    }
    return true;
}

bool holdingReaches(const CountingRoot& root, int count) {
    for (int i = 0; i < 500 && root.holding.load() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return root.holding.load() == count;
}

// Threads of this process named "binder:sock".
int connectionThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "binder:sock") ++n;
    }
    return n;
}

TEST(TransportLimits, CallsWithoutDataCountAgainstTheCallsInFlight) {
    TransportLimits limits;
    limits.maxCallsInFlight = 6;
    LimitedPeer peer(limits);
    ASSERT_NE(peer.transport, nullptr);
    qeltest::LogCapture log;
    // Six calls without data held or queued: the budget is spent; a seventh is refused while
    // the connection stays.
    ASSERT_TRUE(sendHolds(peer.raw, 6, 0, 1));
    EXPECT_TRUE(holdingReaches(*peer.root, SocketTransport::kMaxThreads));
    ASSERT_TRUE(sendRaw(peer.raw, transaction(kRootNode, 4, 0), {}, int32Data(1), {}));
    Header answer;
    ASSERT_TRUE(readKind(peer.raw, kReply, &answer));
    EXPECT_EQ(answer.id, 77u);
    EXPECT_EQ(static_cast<status_t>(answer.code), FAILED_TRANSACTION);
    EXPECT_TRUE(logSays(log, "6 calls and 0 bytes in flight"));
    // Served four at a time, all six are answered once let go, and the budget is back.
    EXPECT_EQ(peer.root->holding.load(), SocketTransport::kMaxThreads);
    peer.root->release();
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(readKind(peer.raw, kReply, &answer));
        EXPECT_EQ(static_cast<status_t>(answer.code), NO_ERROR);
    }
    ASSERT_TRUE(sendRaw(peer.raw, transaction(kRootNode, 4, 0), {}, int32Data(1), {}));
    ASSERT_TRUE(readKind(peer.raw, kReply, &answer));
    EXPECT_EQ(static_cast<status_t>(answer.code), NO_ERROR);
}

// A refused transaction's references to the peer's objects are given back, one release per node
// with their number, before the refusal: the peer counted them as sent, and would otherwise keep
// the objects exported (and the connection open) for a frame nobody took.
TEST(TransportLimits, ARefusedFrameGivesBackThePeersReferences) {
    TransportLimits limits;
    limits.maxCallsInFlight = 6;
    LimitedPeer peer(limits);
    ASSERT_NE(peer.transport, nullptr);
    ASSERT_TRUE(sendHolds(peer.raw, 6, 0, 1));
    EXPECT_TRUE(holdingReaches(*peer.root, SocketTransport::kMaxThreads));
    // Node 9 twice, node 12 once, and a node of this side's own, which carries no count.
    Header refused = transaction(kRootNode, 4 * 24, 4);
    refused.id = 30;
    ASSERT_TRUE(sendRaw(peer.raw, refused,
                        {{0, kSenderNode, 9, 0},
                         {24, kSenderNode, 12, 0},
                         {48, kSenderNode, 9, 0},
                         {72, kReceiverNode, kRootNode, 0}},
                        std::vector<uint8_t>(4 * 24), {}));
    std::map<uint32_t, uint64_t> given;
    Header h;
    while (readHeader(peer.raw, &h) && h.kind != kReply) {
        if (h.kind == kRelease) given[h.target] += h.id;
    }
    ASSERT_EQ(h.kind, static_cast<uint32_t>(kReply));
    EXPECT_EQ(h.id, 30u);
    EXPECT_EQ(static_cast<status_t>(h.code), FAILED_TRANSACTION);
    EXPECT_EQ(given, (std::map<uint32_t, uint64_t>{{9, 2}, {12, 1}}));
    EXPECT_TRUE(peer.transport->isAlive());
}

TEST(TransportLimits, AConnectionWhoseThreadsAreAllBusyStillSeesItsPeerGo) {
    LimitedPeer peer{TransportLimits()};
    ASSERT_NE(peer.transport, nullptr);
    // Every serving thread held in a call, and more calls waiting: the socket is still watched.
    ASSERT_TRUE(sendHolds(peer.raw, SocketTransport::kMaxThreads + 2, 0, 1));
    EXPECT_TRUE(holdingReaches(*peer.root, SocketTransport::kMaxThreads));
    close(peer.raw);
    peer.raw = -1;
    for (int i = 0; i < 500 && peer.transport->isAlive(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(peer.transport->isAlive());
    EXPECT_EQ(peer.root->holding.load(), SocketTransport::kMaxThreads);
}

TEST(TransportLimits, AServedConnectionMustSpeakFirstInTime) {
    const int baseline = openFdCount();
    {
        TransportLimits limits;
        limits.firstFrameTimeoutMs = 200;
        LimitedPeer silent(limits);
        ASSERT_NE(silent.transport, nullptr);
        qeltest::LogCapture log;
        EXPECT_TRUE(dropped(silent.raw));
        EXPECT_FALSE(silent.transport->isAlive());
        EXPECT_TRUE(logSays(log, "no first frame in time"));
        // Once it has spoken, a connection may stay idle.
        LimitedPeer speaks(limits);
        ASSERT_NE(speaks.transport, nullptr);
        Header answer;
        ASSERT_TRUE(sendRaw(speaks.raw, transaction(kRootNode, 4, 0), {}, int32Data(1), {}));
        ASSERT_TRUE(readHeader(speaks.raw, &answer));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_TRUE(speaks.transport->isAlive());
    }
    EXPECT_EQ(settle(openFdCount, baseline), baseline);
}

TEST(TransportLimits, APeerThatReadsNothingIsDroppedAndHoldsFewThreads) {
    TransportLimits limits;
    limits.writeTimeoutMs = 300;
    LimitedPeer peer(limits);
    ASSERT_NE(peer.transport, nullptr);
    qeltest::LogCapture log;
    const int before = connectionThreads();
    // Calls whose replies fill the socket, and nobody reads them.
    constexpr uint32_t kBytes = 64 * 1024;
    for (uint64_t id = 1; id <= 64; ++id) {
        Header h = transaction(kRootNode, kBytes, 0);
        h.code = kEcho;
        h.id = id;
        if (!sendRaw(peer.raw, h, {}, std::vector<uint8_t>(kBytes), {}, SIZE_MAX)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(connectionThreads() - before, SocketTransport::kMaxThreads + 1);
    for (int i = 0; i < 500 && peer.transport->isAlive(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(peer.transport->isAlive());
    // The socket is shut down after the reason is written (the connection is marked dead first).
    EXPECT_TRUE(dropped(peer.raw));
    EXPECT_TRUE(logSays(log, "the peer reads nothing"));
}

TEST(TransportLimits, HeapsThePeerHoldsAreBounded) {
    TransportLimits limits;
    limits.maxHeapsExported = 2;
    LimitedPeer peer(limits);
    ASSERT_NE(peer.transport, nullptr);
    qeltest::LogCapture log;
    // Asks for heaps and keeps them: the third is refused.
    auto askHeap = [&](uint64_t id, Header* answer, Entry* entry) {
        Header h = transaction(kRootNode, 0, 0);
        h.code = kMakeHeap;
        h.id = id;
        if (!sendRaw(peer.raw, h, {}, {}, {})) return false;
        // The reply's entry names the heap's node.
        struct pollfd p = {peer.raw, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        if (read(peer.raw, answer, sizeof(*answer)) != sizeof(*answer)) return false;
        std::vector<uint8_t> rest(answer->objectCount * sizeof(Entry) + answer->dataSize);
        size_t got = 0;
        while (got < rest.size()) {
            const ssize_t n = read(peer.raw, rest.data() + got, rest.size() - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        if (answer->objectCount > 0) memcpy(entry, rest.data(), sizeof(*entry));
        return true;
    };
    Header answer;
    Entry entry = {};
    std::vector<uint32_t> nodes;
    for (uint64_t id = 1; id <= 2; ++id) {
        ASSERT_TRUE(askHeap(id, &answer, &entry));
        EXPECT_EQ(static_cast<status_t>(answer.code), NO_ERROR);
        ASSERT_EQ(answer.objectCount, 1u);
        nodes.push_back(entry.node);
    }
    ASSERT_TRUE(askHeap(3, &answer, &entry));
    EXPECT_EQ(static_cast<status_t>(answer.code), FAILED_TRANSACTION);
    EXPECT_TRUE(logSays(log, "heap not sent"));
    // One given back: there is room for another.
    Header release;
    memset(&release, 0, sizeof(release));
    release.kind = kRelease;
    release.target = nodes[0];
    release.id = 1;
    ASSERT_TRUE(sendRaw(peer.raw, release, {}, {}, {}));
    bool taken = false;
    for (uint64_t id = 4; id < 40 && !taken; ++id) {
        ASSERT_TRUE(askHeap(id, &answer, &entry));
        taken = static_cast<status_t>(answer.code) == NO_ERROR;
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(peer.transport->isAlive());
}

TEST(TransportLimits, DescriptorsHeldAreBoundedForTheProcess) {
    TransportLimits limits;
    limits.maxProcessFds = 80;
    LimitedPeer first(limits);
    LimitedPeer second(limits);
    ASSERT_NE(first.transport, nullptr);
    ASSERT_NE(second.transport, nullptr);
    qeltest::LogCapture log;
    // The first peer sends half a frame with 64 descriptors and holds it there.
    std::vector<int> fds;
    for (size_t i = 0; i < frame::kMaxFds; ++i) {
        fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < frame::kMaxFds; ++i) entries.push_back({i * 24, kFd, 0, 0});
    Header half = transaction(kRootNode, frame::kMaxFds * 24, frame::kMaxFds);
    ASSERT_TRUE(sendRaw(first.raw, half, entries, std::vector<uint8_t>(frame::kMaxFds * 24), fds,
                        sizeof(half) + 16));
    for (int fd : fds) close(fd);
    for (int i = 0; i < 500 && ConnectionPolicy::processUsage().fds < frame::kMaxFds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ConnectionPolicy::processUsage().fds, frame::kMaxFds);
    // The second peer's call with 20 more is refused and its descriptors closed; it stays.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<int> more(20, pair[0]);
    entries.resize(20);
    Header call = transaction(kRootNode, 20 * 24, 20);
    ASSERT_TRUE(sendRaw(second.raw, call, entries, std::vector<uint8_t>(20 * 24), more));
    close(pair[0]);
    Header answer;
    ASSERT_TRUE(readKind(second.raw, kReply, &answer));
    EXPECT_EQ(static_cast<status_t>(answer.code), FAILED_TRANSACTION);
    EXPECT_TRUE(logSays(log, "descriptors held already"));
    struct pollfd p = {pair[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(read(pair[1], &c, 1), 0);
    close(pair[1]);
    EXPECT_TRUE(second.transport->isAlive());
}

TEST(TransportLimits, FrameDataIsBudgetedForTheProcess) {
    constexpr uint32_t kMiB = 1024 * 1024;
    TransportLimits limits;
    limits.maxBytesInFlight = 2 * kMiB;
    limits.maxProcessBytes = 3 * kMiB;
    LimitedPeer first(limits);
    LimitedPeer second(limits);
    ASSERT_NE(first.transport, nullptr);
    ASSERT_NE(second.transport, nullptr);
    qeltest::LogCapture log;
    // Each peer within its own share; together past the process's.
    ASSERT_TRUE(sendHolds(first.raw, 1, 2 * kMiB, 1));
    EXPECT_TRUE(holdingReaches(*first.root, 1));
    ASSERT_TRUE(sendHolds(second.raw, 1, 2 * kMiB, 1));
    Header answer;
    ASSERT_TRUE(readKind(second.raw, kReply, &answer));
    EXPECT_EQ(static_cast<status_t>(answer.code), FAILED_TRANSACTION);
    EXPECT_TRUE(logSays(log, "bytes in the process"));
    first.root->release();
    ASSERT_TRUE(readKind(first.raw, kReply, &answer));
    EXPECT_EQ(settle([] { return static_cast<int>(ConnectionPolicy::processUsage().bytes); }, 0),
              0);
}

TEST(SocketPair, OneWayCallsReturnAtOnceAndRun) {
    const int baseline = openFdCount();
    sp<CountingRoot> root = new CountingRoot();
    qeltest::TransportPair pair = qeltest::connectPair(root);
    ASSERT_NE(pair.server, nullptr);
    ASSERT_NE(pair.client, nullptr);
    ASSERT_NE(pair.proxy, nullptr);
    for (int i = 0; i < 10; ++i) {
        Parcel data;
        data.writeInt32(i);
        EXPECT_EQ(pair.proxy->transact(1, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
    }
    // A two-way call after them: the connection still answers, and they have arrived.
    Parcel data, reply;
    data.writeInt32(1);
    ASSERT_EQ(pair.proxy->transact(1, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 2);
    for (int i = 0; i < 500 && root->calls.load() < 11; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(root->calls.load(), 11);
    // The last proxy goes: the connection closes on both ends.
    pair.proxy.clear();
    for (int i = 0; i < 500 && (pair.client->isAlive() || pair.server->isAlive()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(pair.client->isAlive());
    EXPECT_FALSE(pair.server->isAlive());
    pair.client.clear();
    pair.server.clear();
    EXPECT_EQ(settle(openFdCount, baseline), baseline);
}

// ---- registry ------------------------------------------------------------------------------

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-reg-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        base = pattern;
        dir = base + "/services";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    std::string base;
    std::string dir;
};

TEST_F(Registry, NamesArePlainFileNames) {
    for (const char* good : {"qelclient", "a.b-c_9", "X"}) {
        EXPECT_TRUE(ServiceRegistry::isValidName(good)) << good;
    }
    for (const char* bad :
         {"", ".", "..", ".hidden", "a/b", "../x", "a b", "a\n", "name\xc3\xa9"}) {
        EXPECT_FALSE(ServiceRegistry::isValidName(bad)) << bad;
    }
    EXPECT_FALSE(ServiceRegistry::isValidName(std::string(65, 'a')));
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    EXPECT_EQ(registry->publish("../escape", new CountingRoot()), BAD_VALUE);
    EXPECT_EQ(registry->get("../escape"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(base + "/escape"));
}

TEST_F(Registry, OwnerOnlyDirectoryAndSockets) {
    sp<CountingRoot> root = new CountingRoot();
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    ASSERT_EQ(registry->publish("svc", root), NO_ERROR);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/svc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    sp<IBinder> proxy = registry->get("svc");
    ASSERT_NE(proxy, nullptr);
    Parcel data, reply;
    data.writeInt32(4);
    ASSERT_EQ(proxy->transact(1, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 5);
    EXPECT_EQ(registry->get("other"), nullptr);

    // A second server for a live name is refused; once it is gone the name is free again.
    sp<ServiceRegistry> second = new ServiceRegistry(dir);
    EXPECT_EQ(second->publish("svc", root), ALREADY_EXISTS);
    EXPECT_EQ(registry->unpublish("svc"), NO_ERROR);
    EXPECT_FALSE(std::filesystem::exists(dir + "/svc"));
    EXPECT_EQ(second->publish("svc", root), NO_ERROR);
}

TEST_F(Registry, StaleSocketIsReplaced) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, (dir + "/svc").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);  // left behind, as by a process that died
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    EXPECT_EQ(registry->publish("svc", new CountingRoot()), NO_ERROR);
    sp<IBinder> proxy = registry->get("svc");
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->pingBinder(), NO_ERROR);
}

TEST_F(Registry, DirectoryOpenToOthersIsRefused) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    EXPECT_EQ(registry->publish("svc", new CountingRoot()), PERMISSION_DENIED);
    EXPECT_FALSE(std::filesystem::exists(dir + "/svc"));
    EXPECT_EQ(registry->get("svc"), nullptr);
}

// A plain socket connected to `path`; -1 when it cannot connect.
int connectTo(const std::string& path, int extraType = 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extraType, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Registry, WaitForAndPublishKeepTheirTimeWhenTheBacklogIsFull) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/svc";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // A server that never accepts: its backlog filled with connections nobody takes.
    std::vector<int> pending;
    for (int fd; pending.size() < 64 && (fd = connectTo(path, SOCK_NONBLOCK)) >= 0;) {
        pending.push_back(fd);
    }
    ASSERT_LT(pending.size(), 64u);

    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    std::atomic<bool> waited{false};
    std::atomic<bool> published{false};
    std::atomic<status_t> publishStatus{NO_ERROR};
    std::atomic<bool> found{true};
    std::thread waiter([&] {
        found = registry->waitFor("svc", 500) != nullptr;
        waited = true;
    });
    std::thread publisher([&] {
        publishStatus = registry->publish("svc", new CountingRoot());
        published = true;
    });
    for (int i = 0; i < 300 && !(waited && published); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waited.load());
    EXPECT_TRUE(published.load());
    // Lets blocked connects go, should they be.
    close(listener);
    for (int fd : pending) close(fd);
    waiter.join();
    publisher.join();
    EXPECT_FALSE(found.load());
    EXPECT_EQ(publishStatus.load(), ALREADY_EXISTS);  // somebody listens there
}

TEST_F(Registry, AFullTableDropsTheSilentLongestAndRefusesOnlyWhenAllAreBusy) {
    TransportLimits limits;
    limits.maxConnections = 4;
    sp<CountingRoot> root = new CountingRoot();
    sp<ServiceRegistry> registry = new ServiceRegistry(dir, limits);
    ASSERT_EQ(registry->publish("svc", root), NO_ERROR);
    ASSERT_EQ(registry->publish("busy", root), NO_ERROR);
    qeltest::LogCapture log;

    // Peers that connect and never speak hold every place; a peer that speaks still gets in,
    // in the place of the one silent longest.
    std::vector<int> silent;
    for (size_t i = 0; i < limits.maxConnections; ++i) {
        const int fd = connectTo(dir + "/svc");
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int round = 0; round < 3; ++round) {
        sp<IBinder> proxy = registry->get("svc");
        ASSERT_NE(proxy, nullptr) << round;
        EXPECT_EQ(proxy->pingBinder(), NO_ERROR);
        EXPECT_TRUE(dropped(silent[round])) << round;  // the oldest one went
        // The silent peer comes back at once: the newest now.
        close(silent[round]);
        silent[round] = connectTo(dir + "/svc");
        ASSERT_GE(silent[round], 0);
    }
    EXPECT_TRUE(logSays(log, "silent longest"));
    for (int fd : silent) close(fd);

    // Every place busy with a call: the next connection is refused, and nothing is found.
    std::vector<int> busy;
    for (size_t i = 0; i < limits.maxConnections; ++i) {
        const int fd = connectTo(dir + "/busy");
        ASSERT_GE(fd, 0);
        busy.push_back(fd);
        ASSERT_TRUE(sendHolds(fd, 1, 0, 1));
    }
    EXPECT_TRUE(holdingReaches(*root, static_cast<int>(limits.maxConnections)));
    const int extra = connectTo(dir + "/busy");
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(dropped(extra));
    close(extra);
    EXPECT_TRUE(logSays(log, "4 connections served already"));
    // Refused, so not found: a proxy whose connection was closed at once is no proxy.
    EXPECT_EQ(registry->waitFor("busy", 200), nullptr);
    root->release();
    for (int fd : busy) {
        Header answer;
        EXPECT_TRUE(readKind(fd, kReply, &answer));
        close(fd);
    }
    // Free again: one gets in.
    sp<IBinder> again;
    for (int i = 0; i < 100 && again == nullptr; ++i) again = registry->waitFor("busy", 100);
    EXPECT_NE(again, nullptr);
}

// Needs root, to run a peer as another user.
TEST_F(Registry, PeerOfAnotherUidIsRefusedUnlessAllowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a peer of another uid";
    // The peer starts threads in a child forked from a threaded process, which qemu-user's
    // emulation does not survive.
    if (!qeltest::emulatorArgv().empty()) GTEST_SKIP() << "not under the test emulator";
    constexpr uid_t kOther = 65534;
    sp<CountingRoot> root = new CountingRoot();
    sp<ServiceRegistry> registry = new ServiceRegistry(dir);
    ASSERT_EQ(registry->publish("svc", root), NO_ERROR);
    // Opened up only so that the other user can reach the socket at all.
    ASSERT_EQ(chmod(base.c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod((dir + "/svc").c_str(), 0666), 0);
    const std::string path = dir + "/svc";
    // The other user's answer: 0 when its ping got through, 1 when it was refused.
    auto peer = [&path]() -> int {
        pid_t pid = fork();
        if (pid == 0) {
            if (setuid(kOther) != 0) _exit(3);
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un addr;
            memset(&addr, 0, sizeof(addr));
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, path.c_str());
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
                _exit(4);
            }
            // A ping in raw frames: no threads in a child forked from a threaded process.
            Header ping = transaction(0, 0, 0);
            ping.code = IBinder::PING_TRANSACTION;
            Header answer;
            if (!sendRaw(fd, ping, {}, {}, {})) _exit(1);
            _exit(readHeader(fd, &answer) && answer.kind == kReply && answer.code == NO_ERROR ? 0
                                                                                              : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(peer(), 1);
    registry->allowUid(kOther);
    EXPECT_EQ(peer(), 0);
}

}  // namespace
