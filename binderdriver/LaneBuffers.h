#ifndef BINDERDRIVER_LANEBUFFERS_H
#define BINDERDRIVER_LANEBUFFERS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "BrokerMessages.h"

namespace android::binderdriver {

// The process's buffers of lane messages (BrokerMessages.h), in the interposer: a message is
// received whole into one, and the transaction it brings points into it until the process frees
// it (BC_FREE_BUFFER, from any thread: the interposer takes those commands out of the stream).
// Memory of this process alone: the peer that sent the bytes cannot change them. Kept for reuse
// up to kKept; thread-safe.
class LaneBuffers {
public:
    // A message's room: its header, then the data (8-byte aligned, as a mapping's buffer is).
    static constexpr size_t kSize = sizeof(LaneHeader) + kLaneMaxData;
    static constexpr size_t kDataOffset = sizeof(LaneHeader);

    static LaneBuffers& instance();

    // A buffer of kSize bytes not in use; null when memory runs out.
    uint8_t* take();
    // Gives back a buffer take() gave that was never handed out.
    void put(uint8_t* buffer);
    // The buffer is handed to the process: its data, at buffer + kDataOffset, until release().
    void handOut(uint8_t* buffer);
    // BC_FREE_BUFFER of `data`: true (and the buffer is back) when it was a lane buffer handed
    // out, false when it is the driver's.
    bool release(uint64_t data);

    // A handle's release count (BC_RELEASE, BC_DECREFS of it, by any thread): a lane made
    // before the count changed may no longer be used for it (its number may be another node's
    // by now). Hashed, so that a release of another handle may end a lane too, never the other
    // way round.
    uint32_t releases(uint32_t handle) const {
        return mReleases[handle % kReleaseSlots].load(std::memory_order_acquire);
    }
    void released(uint32_t handle) {
        mReleases[handle % kReleaseSlots].fetch_add(1, std::memory_order_acq_rel);
    }

private:
    static constexpr size_t kKept = 16;
    static constexpr size_t kReleaseSlots = 256;
    std::mutex mLock;  // mFree, mOut
    std::vector<uint8_t*> mFree;
    std::unordered_set<uint64_t> mOut;  // data addresses handed out
    std::atomic<size_t> mOutCount{0};   // mOut's size, read without the lock
    std::atomic<uint32_t> mReleases[kReleaseSlots] = {};
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_LANEBUFFERS_H
