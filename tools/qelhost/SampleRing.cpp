/*
 * Copies samples in at most two runs, up to the end of the storage and on from its start; each
 * side moves its own index only after its copy, so the other side never touches slots still being
 * written or read.
 */
#include "SampleRing.h"

#include <algorithm>

namespace qelhost {

bool SampleRing::push(const float* samples, size_t count) {
    size_t write = mWrite.load(std::memory_order_relaxed);
    size_t read = mRead.load(std::memory_order_acquire);
    // With 5 slots, write 3 and read 1, two samples are held and (1 + 5 - 3 - 1) % 5 = 2 more fit.
    size_t room = (read + mCapacity - write - 1) % mCapacity;
    if (count > room) return false;
    size_t first = std::min(count, mCapacity - write);
    std::copy(samples, samples + first, mSamples.get() + write);
    std::copy(samples + first, samples + count, mSamples.get());
    mWrite.store((write + count) % mCapacity, std::memory_order_release);
    return true;
}

size_t SampleRing::pop(float* out, size_t max) {
    size_t read = mRead.load(std::memory_order_relaxed);
    size_t write = mWrite.load(std::memory_order_acquire);
    size_t count = std::min(max, (write + mCapacity - read) % mCapacity);
    size_t first = std::min(count, mCapacity - read);
    std::copy(mSamples.get() + read, mSamples.get() + read + first, out);
    std::copy(mSamples.get(), mSamples.get() + (count - first), out + first);
    mRead.store((read + count) % mCapacity, std::memory_order_release);
    return count;
}

}  // namespace qelhost
