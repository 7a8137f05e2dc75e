/*
 * Keeps each free block in two indexes that must change together, by offset for merging and by
 * size for fitting, and each taken block in mUsed. Nothing can be allocated before reset(), which
 * also forgets every block given out; allocate() and release() then move blocks between free and
 * used.
 */
#include "BufferAllocator.h"

namespace android::binderdriver {

void BufferAllocator::reset(size_t size) {
    // Rounded down so that no block passes the end: 4100 gives 4096, under 8 an empty area.
    mSize = size & ~static_cast<size_t>(7);
    mFree.clear();
    mFreeBySize.clear();
    mUsed.clear();
    if (mSize > 0) addFree(0, mSize);
}

void BufferAllocator::addFree(size_t offset, size_t size) {
    mFree[offset] = size;
    mFreeBySize.emplace(size, offset);
}

void BufferAllocator::removeFree(std::map<size_t, size_t>::iterator it) {
    mFreeBySize.erase({it->second, it->first});
    mFree.erase(it);
}

bool BufferAllocator::allocate(size_t size, size_t* offset) {
    size = align(size == 0 ? 1 : size);
    if (size < 1) return false;  // wrapped
    auto best = mFreeBySize.lower_bound({size, 0});
    if (best == mFreeBySize.end()) return false;
    *offset = best->second;
    // Read before removeFree(), which erases the entry best points at.
    size_t rest = best->first - size;
    removeFree(mFree.find(*offset));
    if (rest > 0) addFree(*offset + size, rest);
    mUsed[*offset] = size;
    return true;
}

bool BufferAllocator::release(size_t offset) {
    auto used = mUsed.find(offset);
    if (used == mUsed.end()) return false;
    size_t size = used->second;
    mUsed.erase(used);
    size_t start = offset;
    // Freeing 16 bytes at 8 between free blocks 0-8 and 24-32 leaves one block, 0-32.
    auto next = mFree.lower_bound(offset);
    if (next != mFree.end() && offset + size == next->first) {
        size += next->second;
        auto after = std::next(next);
        removeFree(next);
        next = after;
    }
    if (next != mFree.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            start = prev->first;
            size += prev->second;
            removeFree(prev);
        }
    }
    addFree(start, size);
    return true;
}

size_t BufferAllocator::sizeAt(size_t offset) const {
    auto used = mUsed.find(offset);
    return used == mUsed.end() ? 0 : used->second;
}

}  // namespace android::binderdriver
