#ifndef QELHOST_SAMPLERING_H
#define QELHOST_SAMPLERING_H

#include <stddef.h>

#include <atomic>
#include <memory>
#include <new>

namespace qelhost {

// A fixed ring of samples from one producer thread (JACK's process thread: push never allocates,
// locks or waits) to one consumer thread (the recorder's writer). The two indices are atomics with
// release and acquire order and nothing else, which the thread sanitizer follows; JACK's own ring
// buffer (uninstrumented, with barriers of its own) and fence-based queues it cannot.
class SampleRing {
public:
    // Room for `capacity` samples; valid() is false when that much memory was not to be had.
    explicit SampleRing(size_t capacity)
        : mCapacity(capacity + 1), mSamples(new (std::nothrow) float[capacity + 1]) {}

    bool valid() const { return mSamples != nullptr; }

    // Producer: all `count` samples, or none (false) when there is not room for all of them.
    bool push(const float* samples, size_t count);
    // Consumer: up to `max` samples into `out`; how many.
    size_t pop(float* out, size_t max);

private:
    const size_t mCapacity;  // one slot stays empty, so that full and empty differ
    const std::unique_ptr<float[]> mSamples;
    std::atomic<size_t> mWrite{0};  // written by the producer only
    std::atomic<size_t> mRead{0};   // written by the consumer only
};

}  // namespace qelhost

#endif  // QELHOST_SAMPLERING_H
