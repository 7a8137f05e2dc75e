/*
 * Pools message buffers of one size: take() reuses a free one or allocates, and put() keeps up to
 * kKept and frees the rest. handOut() records a buffer's data address, by which release() tells a
 * lane buffer from any other address before it goes back to the pool.
 */
#include "LaneBuffers.h"

#include <stdlib.h>

#include <new>

namespace android::binderdriver {

LaneBuffers& LaneBuffers::instance() {
    // Never destroyed: a thread's last binder calls may run after the process's statics went.
    static LaneBuffers* buffers = new (std::nothrow) LaneBuffers();
    return *buffers;
}

uint8_t* LaneBuffers::take() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mFree.empty()) {
            uint8_t* buffer = mFree.back();
            mFree.pop_back();
            return buffer;
        }
    }
    return static_cast<uint8_t*>(malloc(kSize));
}

void LaneBuffers::put(uint8_t* buffer) {
    if (buffer == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mFree.size() < kKept) {
            // Reserved before, so that a full vector never throws here.
            if (mFree.capacity() < kKept) mFree.reserve(kKept);
            mFree.push_back(buffer);
            return;
        }
    }
    free(buffer);
}

void LaneBuffers::handOut(uint8_t* buffer) {
    std::lock_guard<std::mutex> guard(mLock);
    mOut.insert(reinterpret_cast<uint64_t>(buffer + kDataOffset));
    mOutCount.store(mOut.size(), std::memory_order_release);
}

bool LaneBuffers::release(uint64_t data) {
    if (mOutCount.load(std::memory_order_acquire) == 0) return false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto it = mOut.find(data);
        if (it == mOut.end()) return false;
        mOut.erase(it);
        mOutCount.store(mOut.size(), std::memory_order_release);
    }
    // Outside the lock's scope, since put() locks mLock itself and a std::mutex is not recursive.
    // Taking kDataOffset off undoes what handOut() added and gives the address that malloc
    // returned.
    put(reinterpret_cast<uint8_t*>(data - kDataOffset));
    return true;
}

}  // namespace android::binderdriver
