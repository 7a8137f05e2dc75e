#ifndef BINDERDRIVER_LANE_H
#define BINDERDRIVER_LANE_H

#include <stddef.h>
#include <stdint.h>

#include "BrokerMessages.h"

namespace android::binderdriver {

// One thread's end of a lane (BrokerMessages.h), in the interposer, with what the thread is
// doing on it. Used by its own thread only (the device's close() releases it with the channel).
class Lane {
public:
    Lane(int fd, const BrokerReply& offer, uint32_t releases);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    int fd() const { return mFd; }
    bool server() const { return mRole == kLaneServer; }

    // Sends one message: `header`, then `size` bytes at `data` (the caller's memory, read by
    // the kernel: false with EFAULT when it cannot be). Never raises SIGPIPE; `wait`: blocks
    // while the peer's queue is full (a caller's call), else fails with EAGAIN (an answer: a
    // peer that does not read its answers holds no thread of this process).
    bool send(const LaneHeader& header, const void* data, size_t size, bool wait) const;
    enum class Received { kMessage, kNothing, kGone };
    // Receives one message (`wait`: waits for one; else kNothing when there is none) into a
    // buffer of LaneBuffers, checked to be whole and of its header's size (anything else ends
    // the lane: kGone). kMessage: `*buffer` holds it and is the caller's.
    Received receive(LaneHeader* header, uint8_t** buffer, bool wait);
    // The server lets go: no call comes in any more, and those that came but were not taken go
    // back to the client (kLaneRetry, with their bytes) to be sent through the broker.
    void dissolve();

    const int mFd;
    const uint32_t mRole;
    const uint32_t mHandle;  // the client's handle
    // The server's: the node its calls go to, and who makes them (the broker's word).
    const uint64_t mPtr;
    const uint64_t mCookie;
    const int32_t mPid;
    const uint32_t mEuid;
    const uint32_t mReleases;  // the client's LaneBuffers::releases(mHandle) when it came

    // The client: its calls' numbers; the call it waits for (0: none); whether the server said
    // that call's reply comes through the broker (kLaneServing).
    uint64_t mNextSeq = 0;
    uint64_t mAwaiting = 0;
    bool mAwaitingBroker = false;
    // The reply a read could not take (its buffer was not writable), for the next read.
    uint8_t* mKept = nullptr;
    LaneHeader mKeptHeader;
    // The server: the call it serves (0: none), its flags, and whether it made it the broker's.
    uint64_t mServing = 0;
    uint32_t mServingFlags = 0;
    bool mMaterialized = false;

private:
    // How long each part of the rest of a message that began may take to come.
    static constexpr long kLaneTimeoutSeconds = 1;
    bool mDissolved = false;
    // What came of the message after the last one received (a buffer of LaneBuffers).
    uint8_t* mLeft = nullptr;
    size_t mLeftSize = 0;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_LANE_H
