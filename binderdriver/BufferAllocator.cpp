/*
 * Tracks one area in two offset-keyed maps: allocate() moves the front of the first free block
 * that fits into mUsed, and release() moves it back and joins it with adjacent free blocks.
 */
#include "BufferAllocator.h"

namespace android::binderdriver {

void BufferAllocator::reset(size_t size) {
    // Rounds down to whole granules, so an area of 4099 bytes is used as 4096.
    mSize = size & ~static_cast<size_t>(7);
    mFree.clear();
    mUsed.clear();
    if (mSize > 0) mFree[0] = mSize;
}

bool BufferAllocator::allocate(size_t size, size_t* offset) {
    size = align(size == 0 ? 1 : size);
    if (size < 1) return false;  // wrapped
    for (auto it = mFree.begin(); it != mFree.end(); ++it) {
        if (it->second < size) continue;
        *offset = it->first;
        size_t rest = it->second - size;
        mFree.erase(it);
        if (rest > 0) mFree[*offset + size] = rest;
        mUsed[*offset] = size;
        return true;
    }
    return false;
}

bool BufferAllocator::release(size_t offset) {
    auto used = mUsed.find(offset);
    if (used == mUsed.end()) return false;
    size_t size = used->second;
    mUsed.erase(used);
    // With free blocks of 16 bytes at 0 and 8 at 32, releasing 16 bytes at 16 absorbs the later
    // block (24 bytes), then grows the one at 0 to 40.
    auto next = mFree.lower_bound(offset);
    if (next != mFree.end() && offset + size == next->first) {
        size += next->second;
        next = mFree.erase(next);
    }
    if (next != mFree.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += size;
            return true;
        }
    }
    mFree[offset] = size;
    return true;
}

size_t BufferAllocator::sizeAt(size_t offset) const {
    auto used = mUsed.find(offset);
    return used == mUsed.end() ? 0 : used->second;
}

}  // namespace android::binderdriver
