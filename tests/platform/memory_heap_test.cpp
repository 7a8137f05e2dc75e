/*
 * Checks shared memory heaps from both ends: the MemoryHeapBase that owns the memory, and the
 * proxy a client gets, which asks for descriptor, size, flags and offset and then has its own
 * mapping. RemoteBinder puts a link between the two inside one process, so that asInterface yields
 * a proxy and not the local heap. HeapServer hands a heap out in a reply, while LyingHeap answers
 * the heap query with values the test picks, to see which ones the proxy refuses. A heap that
 * could not be made looks the same from either end: descriptor -1, base MAP_FAILED and size 0.
 */
#include <binder/IMemory.h>
#include <binder/MemoryHeapBase.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ipc/RemoteBinder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace android;

namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Permissions of the mapping that holds `addr`, as /proc/self/maps shows them ("rw-s").
std::string mappingPerms(const void* addr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        // The addresses are written in hexadecimal without a prefix, hence the explicit base 16.
        uintptr_t lo = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        uintptr_t hi = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // The upper address is the first one past the mapping, so it is left out of the range.
        if (a >= lo && a < hi) return perms;
    }
    // No mapping holds the address; the empty string matches none of the permissions a test
    // expects.
    return "";
}

// Gives out a heap in its replies, as a service handing shared memory to a caller would.
class HeapServer : public BBinder {
public:
    explicit HeapServer(const sp<IMemoryHeap>& heap) : mHeap(heap) {}
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // Other codes, pings among them, keep the base class's answers.
        if (code != FIRST_CALL_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
        return reply->writeStrongBinder(IInterface::asBinder(mHeap));
    }

private:
    // Keeps the heap alive for as long as the service is, even if the caller passed a temporary.
    sp<IMemoryHeap> mHeap;
};

// Answers the heap query with whatever it is told: a lying heap.
class LyingHeap : public BBinder {
public:
    // The descriptor is borrowed: it is lent out in replies and not closed here, so the test must
    // keep it open while this object can be asked.
    LyingHeap(int fd, uint64_t size, int64_t offset, uint32_t heapFlags = 0)
        : mFd(fd), mSize(size), mOffset(offset), mFlags(heapFlags) {}
    // Names the heap interface, so whoever asks for the descriptor takes this object for a heap.
    const String16& getInterfaceDescriptor() const override { return IMemoryHeap::descriptor; }
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != BnMemoryHeap::HEAP_ID) return BBinder::onTransact(code, data, reply, flags);
        ++queries;
        // Descriptor, 64-bit size, 32-bit flags, 64-bit offset: the proxy reads them back in this
        // order and with these widths, so neither side can change alone.
        reply->writeFileDescriptor(mFd);
        reply->writeUint64(mSize);
        reply->writeUint32(mFlags);
        reply->writeInt64(mOffset);
        return NO_ERROR;
    }

    // Counts heap queries and no other calls, which lets a test show that the proxy remembers its
    // answer.
    std::atomic<int> queries{0};

private:
    int mFd;
    uint64_t mSize;
    int64_t mOffset;
    uint32_t mFlags;
};

sp<IMemoryHeap> heapThroughReply(const sp<IMemoryHeap>& heap) {
    // Without the RemoteBinder the reply would carry the local heap and asInterface would return
    // that very object.
    sp<RemoteBinder> service = new RemoteBinder(new HeapServer(heap));
    Parcel data, reply;
    if (service->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply) != NO_ERROR) {
        // Null means that the service call failed. A heap that failed on its own side still comes
        // back as a proxy, whose accessors report the failure.
        return nullptr;
    }
    return IMemoryHeap::asInterface(reply.readStrongBinder());
}

}  // namespace

TEST(MemoryHeapBase, SizeBaseAndFd) {
    struct Case {
        size_t requested;
        size_t reported;
    };
    // A reported size of 0 is a marker telling the loop to work out the expected size.
    const Case cases[] = {{1, kPage}, {kPage, kPage}, {kPage + 1, 2 * kPage}, {100000, 0}};
    for (const Case& c : cases) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(c.requested, 0, "qel-test-heap");
        // Adding a page less one before the integer division rounds up: with 4096-byte pages,
        // 100000 becomes 104095, then 25 pages, then 102400.
        const size_t expected =
                c.reported != 0 ? c.reported : (c.requested + kPage - 1) / kPage * kPage;
        EXPECT_GE(heap->getHeapID(), 0);
        ASSERT_NE(heap->getBase(), MAP_FAILED);
        EXPECT_EQ(heap->getSize(), expected) << c.requested;
        EXPECT_EQ(heap->getFlags(), 0u);
        EXPECT_EQ(heap->getOffset(), 0);
        EXPECT_EQ(heap->base(), heap->getBase());
        EXPECT_EQ(heap->heapID(), heap->getHeapID());
        // The memory is there, zeroed, to its last byte.
        const uint8_t* bytes = static_cast<const uint8_t*>(heap->getBase());
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(bytes[expected - 1], 0);
        char link[256] = {};
        std::string fdPath = "/proc/self/fd/" + std::to_string(heap->getHeapID());
        // readlink adds no terminator; the zeroed buffer and the length of one less than its size
        // leave room for one.
        ASSERT_GT(readlink(fdPath.c_str(), link, sizeof(link) - 1), 0);
        // A search, not an equality, because Linux puts a slash before the name and a deleted mark
        // after it.
        EXPECT_NE(std::string(link).find("memfd:qel-test-heap"), std::string::npos) << link;
    }
    // A size_t: an int first argument picks the (fd, size) constructor, as on the platform.
    sp<MemoryHeapBase> flagged = new MemoryHeapBase(size_t(10), IMemoryHeap::READ_ONLY);
    EXPECT_EQ(flagged->getFlags(), static_cast<uint32_t>(IMemoryHeap::READ_ONLY));
    EXPECT_EQ(mappingPerms(flagged->getBase()), "rw-s") << "the owner can still fill it";
}

TEST(MemoryHeapBase, SecondMappingOfTheFdSeesTheSameMemory) {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(3 * kPage);
    ASSERT_NE(heap->getBase(), MAP_FAILED);
    // MAP_SHARED makes the two views one memory; writes through a private mapping would stay in
    // it.
    void* second = mmap(nullptr, heap->getSize(), PROT_READ | PROT_WRITE, MAP_SHARED,
                        heap->getHeapID(), 0);
    ASSERT_NE(second, MAP_FAILED);
    ASSERT_NE(second, heap->getBase());
    char* a = static_cast<char*>(heap->getBase());
    char* b = static_cast<char*>(second);
    // Seven bytes into the third page, so a mapping that is too short or starts at the wrong
    // offset would miss the text. The heaps made further down look for it at the same place.
    strcpy(a + 2 * kPage + 7, "through one");
    EXPECT_STREQ(b + 2 * kPage + 7, "through one");
    b[0] = 'x';
    EXPECT_EQ(a[0], 'x');
    munmap(second, heap->getSize());

    // A heap made over another heap's fd maps it again.
    sp<MemoryHeapBase> again = new MemoryHeapBase(heap->getHeapID(), 0);
    // The size of 0 passed above stands for all the descriptor's memory, three pages.
    ASSERT_NE(again->getBase(), MAP_FAILED);
    EXPECT_NE(again->getHeapID(), heap->getHeapID());
    EXPECT_EQ(again->getSize(), heap->getSize());
    EXPECT_STREQ(static_cast<char*>(again->getBase()) + 2 * kPage + 7, "through one");
    sp<MemoryHeapBase> tail = new MemoryHeapBase(heap->getHeapID(), kPage, 0, 2 * kPage);
    ASSERT_NE(tail->getBase(), MAP_FAILED);
    EXPECT_EQ(tail->getOffset(), static_cast<off_t>(2 * kPage));
    // The offset already skips two pages, so the text is at base + 7 here.
    EXPECT_STREQ(static_cast<char*>(tail->getBase()) + 7, "through one");
}

TEST(MemoryHeapBase, FailuresReportAsThePlatformDoes) {
    // Adding a page less one to size_t(-1) or size_t(-5) wraps past zero, and a plain round-up
    // would turn either into 0. They have to fail as too large.
    const size_t cases[] = {0, static_cast<size_t>(-1), static_cast<size_t>(-5),
                            static_cast<size_t>(PTRDIFF_MAX), size_t(1) << 50};
    for (size_t size : cases) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(size);
        EXPECT_EQ(heap->getHeapID(), -1) << size;
        EXPECT_EQ(heap->getBase(), MAP_FAILED) << size;
        EXPECT_EQ(heap->getSize(), 0u) << size;
    }
    struct FdCase {
        int fd;
        size_t size;
        off_t offset;
    };
    sp<MemoryHeapBase> real = new MemoryHeapBase(kPage);
    // No descriptor, an offset that is not a multiple of the page size, a negative one, and size 0
    // from four pages into a one-page memory, which leaves nothing to map.
    const FdCase fdCases[] = {{-1, kPage, 0},
                              {real->getHeapID(), kPage, 5},
                              {real->getHeapID(), kPage, -static_cast<off_t>(kPage)},
                              {real->getHeapID(), 0, static_cast<off_t>(4 * kPage)}};
    for (const FdCase& c : fdCases) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(c.fd, c.size, 0, c.offset);
        EXPECT_EQ(heap->getHeapID(), -1);
        EXPECT_EQ(heap->getBase(), MAP_FAILED);
        EXPECT_EQ(heap->getSize(), 0u);
    }
    real->dispose();
    EXPECT_EQ(real->getHeapID(), -1);
    EXPECT_EQ(real->getBase(), MAP_FAILED);
    EXPECT_EQ(real->getSize(), 0u);
}

TEST(MemoryHeapBase, LocalHeapIsItsOwnInterface) {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(kPage);
    sp<IMemoryHeap> asHeap = heap;
    sp<IBinder> binder = IInterface::asBinder(asHeap);
    // Going to the binder and back gives the same object, so a local heap needs neither a proxy
    // nor a second mapping.
    EXPECT_EQ(IMemoryHeap::asInterface(binder), asHeap);
    EXPECT_EQ(binder->getInterfaceDescriptor(), String16("android.utils.IMemoryHeap"));
}

TEST(MemoryHeapBase, RemoteHeapMapsTheSameMemory) {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(2 * kPage, 0, "shared");
    ASSERT_NE(heap->getBase(), MAP_FAILED);
    sp<IMemoryHeap> remote = heapThroughReply(heap);
    ASSERT_NE(remote, nullptr);
    EXPECT_NE(remote.get(), static_cast<IMemoryHeap*>(heap.get())) << "a proxy, not the heap";
    ASSERT_NE(remote->getBase(), MAP_FAILED);
    // Two addresses for one memory: the proxy maps it through a descriptor of its own.
    EXPECT_NE(remote->getBase(), heap->getBase());
    EXPECT_GE(remote->getHeapID(), 0);
    EXPECT_NE(remote->getHeapID(), heap->getHeapID());
    EXPECT_EQ(remote->getSize(), heap->getSize());
    EXPECT_EQ(remote->getFlags(), 0u);
    EXPECT_EQ(remote->getOffset(), 0);
    // Writes must show in both directions. This one lands in the second page, so a proxy that
    // mapped only the first would not pass.
    strcpy(static_cast<char*>(heap->getBase()) + kPage, "written by the owner");
    EXPECT_STREQ(static_cast<char*>(remote->getBase()) + kPage, "written by the owner");
    static_cast<char*>(remote->getBase())[3] = 'r';
    EXPECT_EQ(static_cast<char*>(heap->getBase())[3], 'r');

    sp<MemoryHeapBase> readOnly = new MemoryHeapBase(kPage, IMemoryHeap::READ_ONLY);
    sp<IMemoryHeap> ro = heapThroughReply(readOnly);
    ASSERT_NE(ro->getBase(), MAP_FAILED);
    EXPECT_EQ(ro->getFlags(), static_cast<uint32_t>(IMemoryHeap::READ_ONLY));
    // The client's mapping drops write access, while the owner of such a heap keeps "rw-s".
    // Writing through ro would therefore crash the test.
    EXPECT_EQ(mappingPerms(ro->getBase()), "r--s");
}

TEST(MemoryHeapBase, RemoteHeapMappedOnceFromManyThreads) {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(kPage);
    // Nothing has used this proxy's accessors yet, so the four threads may race to make the first
    // mapping.
    sp<IMemoryHeap> remote = IMemoryHeap::asInterface(new RemoteBinder(heap));
    std::vector<void*> bases(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < bases.size(); ++t) {
        // t is copied because the loop goes on changing it. Each thread writes its own slot in a
        // vector already at full size, so no lock is needed, and the joins come before the slots
        // are read.
        threads.emplace_back([&, t] { bases[t] = remote->getBase(); });
    }
    for (std::thread& t : threads) t.join();
    // Ruled out first, since four equal failures would pass the loop below.
    ASSERT_NE(bases[0], MAP_FAILED);
    // Separate live mappings would have separate addresses, so equal ones mean the memory was
    // mapped once.
    for (void* b : bases) EXPECT_EQ(b, bases[0]);
}

TEST(MemoryHeapBase, RemoteHeapFailures) {
    // A heap that failed on its side is a failed heap here too.
    sp<IMemoryHeap> failed = heapThroughReply(new MemoryHeapBase(0));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->getHeapID(), -1);
    EXPECT_EQ(failed->getBase(), MAP_FAILED);
    EXPECT_EQ(failed->getSize(), 0u);

    // Sizes and offsets that the memory does not back are refused, not mapped.
    sp<MemoryHeapBase> real = new MemoryHeapBase(kPage);
    struct Case {
        uint64_t size;
        int64_t offset;
    };
    // The memory is one page. In turn: two pages, a page starting where the memory ends, an
    // unaligned offset, a negative one, no bytes, and a size that wraps when rounded up. The
    // kernel may accept a mapping beyond the end of the memory and then raise SIGBUS on access, so
    // the size has to be checked beforehand.
    const Case cases[] = {{2 * kPage, 0}, {kPage, static_cast<int64_t>(kPage)},
                          {kPage, 3},     {kPage, -static_cast<int64_t>(kPage)},
                          {0, 0},         {UINT64_MAX, 0}};
    for (const Case& c : cases) {
        // real outlives the loop because LyingHeap only borrows its descriptor.
        sp<IMemoryHeap> lying = IMemoryHeap::asInterface(
                new RemoteBinder(new LyingHeap(real->getHeapID(), c.size, c.offset)));
        EXPECT_EQ(lying->getBase(), MAP_FAILED) << c.size << " at " << c.offset;
        EXPECT_EQ(lying->getHeapID(), -1);
        EXPECT_EQ(lying->getSize(), 0u);
    }

    // Gone before it was asked.
    sp<RemoteBinder> link = new RemoteBinder(real);
    sp<IMemoryHeap> dead = IMemoryHeap::asInterface(link);
    // Done after the proxy is made but before its first accessor, so it has no mapping to fall
    // back on when the query fails.
    link->markDead();
    EXPECT_EQ(dead->getBase(), MAP_FAILED);
    EXPECT_EQ(dead->getSize(), 0u);
}

TEST(MemoryHeapBase, AWriteSealedHeapIsRefusedAtOnceUnlessReadOnly) {
    // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
    int memfd = memfd_create("sealed-heap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memfd, 0);
    // The length must be set before sealing, as F_SEAL_GROW would make this call fail.
    ASSERT_EQ(ftruncate(memfd, static_cast<off_t>(kPage)), 0);
    // F_SEAL_WRITE makes the kernel refuse a shared writable mapping, which is what a heap without
    // READ_ONLY asks for.
    ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
    struct Case {
        const char* what;
        uint32_t flags;
        bool mapped;
    };
    const Case cases[] = {{"to be written", 0, false}, {"read-only", IMemoryHeap::READ_ONLY, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case starts its count at 0, and keeping it by name lets the test
        // read the count afterwards.
        sp<LyingHeap> lying = new LyingHeap(memfd, kPage, 0, c.flags);
        sp<IMemoryHeap> heap = IMemoryHeap::asInterface(new RemoteBinder(lying));
        // Every accessor, many times: one query in all.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(heap->getBase() != MAP_FAILED, c.mapped);
            EXPECT_EQ(heap->getSize(), c.mapped ? kPage : 0u);
            EXPECT_EQ(heap->getHeapID() >= 0, c.mapped);
        }
        // The five rounds make fifteen accessor calls. The refused heap must also stop at one
        // query, so a failure is remembered like a success.
        EXPECT_EQ(lying->queries.load(), 1);
    }
    // Closed after the loop because each case's LyingHeap lends out this same descriptor.
    close(memfd);
}
