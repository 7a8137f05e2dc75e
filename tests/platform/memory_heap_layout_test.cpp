// What a local heap reports (descriptor, base, size, flags, offset), the same on the stand-in and
// on the platform's libbinder: sizes whole pages, the flags as given, the offset as asked, the
// descriptor its own duplicate.
#include <binder/IMemory.h>
#include <binder/MemoryHeapBase.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "BinderBuild.h"

using namespace android;

namespace {

// Asked at run time because the page size differs between devices; the expected sizes are built
// from it.
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

bool fdIsOpen(int fd) {
    // F_GETFD only reads the descriptor's flags, so the probe changes nothing, and it fails on a
    // closed one.
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

TEST(MemoryHeapLayout, NewMemory) {
    struct Case {
        size_t requested;
        uint32_t flags;
        size_t size;
    };
    // One byte takes a page, a full page stays one, and a single byte more takes two. The last two
    // rows show that flags do not affect the size.
    const Case cases[] = {{1, 0, kPage},
                          {kPage, 0, kPage},
                          {kPage + 1, 0, 2 * kPage},
                          {10, IMemoryHeap::READ_ONLY, kPage},
                          {3 * kPage, 0x40, 3 * kPage}};
    for (const Case& c : cases) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(c.requested, c.flags, "qel-layout");
        SCOPED_TRACE(c.requested);
        EXPECT_GE(heap->getHeapID(), 0);
        ASSERT_NE(heap->getBase(), MAP_FAILED);
        EXPECT_EQ(heap->getSize(), c.size);
        EXPECT_EQ(heap->getFlags(), c.flags);
        EXPECT_EQ(heap->getOffset(), 0);
        // Zeroed and writable to its last byte, by its owner whatever the flags.
        uint8_t* bytes = static_cast<uint8_t*>(heap->getBase());
        // The end of the rounded size, not of the request: for 10 bytes this is offset kPage - 1.
        EXPECT_EQ(bytes[c.size - 1], 0);
        bytes[c.size - 1] = 7;
        EXPECT_EQ(bytes[c.size - 1], 7);
    }
}

TEST(MemoryHeapLayout, FailedNewMemory) {
    // Zero bytes, then sizes that no mapping can satisfy; size_t(-1) would wrap if it were rounded
    // up to a page.
    const size_t sizes[] = {0, static_cast<size_t>(-1), static_cast<size_t>(PTRDIFF_MAX),
                            size_t(1) << 50};
    for (size_t size : sizes) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(size);
        EXPECT_EQ(heap->getHeapID(), -1) << size;
        EXPECT_EQ(heap->getBase(), MAP_FAILED) << size;
        EXPECT_EQ(heap->getSize(), 0u) << size;
    }
}

TEST(MemoryHeapLayout, OverADescriptor) {
    sp<MemoryHeapBase> owner = new MemoryHeapBase(3 * kPage);
    ASSERT_NE(owner->getBase(), MAP_FAILED);
    // Placed at the start of the third page so that each case below can find it, whether it maps
    // all the memory or just that page.
    strcpy(static_cast<char*>(owner->getBase()) + 2 * kPage, "third page");
    struct Case {
        const char* what;
        size_t size;
        uint32_t flags;
        off_t offset;
        size_t reported;
    };
    // Size 0 takes the descriptor's full length, three pages here, and size 1 rounds up to a page
    // as it does for new memory.
    const Case cases[] = {
            {"the whole memory", 0, 0, 0, 3 * kPage},
            {"one page at the third", kPage, 0, static_cast<off_t>(2 * kPage), kPage},
            {"a byte: a page", 1, IMemoryHeap::READ_ONLY, static_cast<off_t>(2 * kPage), kPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sp<MemoryHeapBase> heap = new MemoryHeapBase(owner->getHeapID(), c.size, c.flags, c.offset);
        ASSERT_NE(heap->getBase(), MAP_FAILED);
        EXPECT_GE(heap->getHeapID(), 0);
        EXPECT_NE(heap->getHeapID(), owner->getHeapID()) << "a duplicate";
        EXPECT_EQ(heap->getSize(), c.reported);
        EXPECT_EQ(heap->getFlags(), c.flags);
        EXPECT_EQ(heap->getOffset(), c.offset);
        // Turns a place in the memory into a place in the mapping: offset 0 leaves base + 2 pages,
        // while an offset of 2 pages cancels out and leaves base itself.
        const char* at = static_cast<const char*>(heap->getBase()) + 2 * kPage - c.offset;
        EXPECT_STREQ(at, "third page");
    }
    // Offsets mmap cannot take, and no descriptor: failed heaps.
    const off_t bad[] = {5, -static_cast<off_t>(kPage)};
    for (off_t offset : bad) {
        sp<MemoryHeapBase> heap = new MemoryHeapBase(owner->getHeapID(), kPage, 0, offset);
        EXPECT_EQ(heap->getHeapID(), -1) << offset;
        EXPECT_EQ(heap->getBase(), MAP_FAILED) << offset;
        EXPECT_EQ(heap->getSize(), 0u) << offset;
    }
    sp<MemoryHeapBase> none = new MemoryHeapBase(-1, kPage);
    EXPECT_EQ(none->getHeapID(), -1);
    EXPECT_EQ(none->getBase(), MAP_FAILED);
    EXPECT_EQ(none->getSize(), 0u);
    // Checked last, after the heaps made over this descriptor have come and gone.
    EXPECT_TRUE(fdIsOpen(owner->getHeapID())) << "the caller keeps its descriptor";
}

// Disposing unmaps and closes at once: no descriptor, no size, and a null base.
TEST(MemoryHeapLayout, Dispose) {
    sp<MemoryHeapBase> heap = new MemoryHeapBase(kPage);
    // Saved now because getHeapID() answers -1 after dispose().
    const int fd = heap->getHeapID();
    ASSERT_GE(fd, 0);
    heap->dispose();
    EXPECT_EQ(heap->getHeapID(), -1);
    EXPECT_EQ(heap->getSize(), 0u);
    EXPECT_EQ(heap->getBase(), nullptr);
    // Must run before anything opens a new descriptor, as the kernel hands out the lowest free
    // number and could reuse this one.
    EXPECT_FALSE(fdIsOpen(fd));
    // A repeated dispose must leave the heap as it is.
    heap->dispose();
    EXPECT_EQ(heap->getHeapID(), -1);
}
