#ifndef BINDERDRIVER_BUFFERALLOCATOR_H
#define BINDERDRIVER_BUFFERALLOCATOR_H

#include <stddef.h>

#include <map>
#include <set>
#include <utility>

namespace android::binderdriver {

// Places transaction buffers in one process's mapped area: best fit (the smallest free block
// that takes it, the lowest of those), 8-byte granules, free neighbours merged; each step costs
// a few lookups however fragmented the area (its process may fragment it at will, and the broker
// serves everyone meanwhile). Knows offsets only; the mapping is the process's. Not thread-safe
// (the broker has one thread).
class BufferAllocator {
public:
    void reset(size_t size);
    size_t size() const { return mSize; }

    // The offset of `size` bytes (at least one granule); false when no free block is that large.
    bool allocate(size_t size, size_t* offset);
    // Gives back the block at `offset`; false when no block starts there.
    bool release(size_t offset);
    // The size of the block at `offset`, 0 when none starts there.
    size_t sizeAt(size_t offset) const;

    static size_t align(size_t size) { return (size + 7) & ~static_cast<size_t>(7); }

private:
    size_t mSize = 0;
    void addFree(size_t offset, size_t size);
    void removeFree(std::map<size_t, size_t>::iterator it);

    std::map<size_t, size_t> mFree;                   // offset -> size
    std::set<std::pair<size_t, size_t>> mFreeBySize;  // (size, offset) of each in mFree
    std::map<size_t, size_t> mUsed;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BUFFERALLOCATOR_H
