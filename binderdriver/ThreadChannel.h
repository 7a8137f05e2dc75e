#ifndef BINDERDRIVER_THREADCHANNEL_H
#define BINDERDRIVER_THREADCHANNEL_H

#include <stdint.h>

#include <atomic>
#include <memory>

#include "Lane.h"

namespace android::binderdriver {

// One thread's connection to the broker for one device, in the interposer: its socket and its
// exchange area (BrokerMessages.h), mapped here. The device may be closed by another thread
// while a call still uses the channel: the socket, the area and their descriptors go only once
// no call is in it (shut()), so that no call ever touches an unmapped area or a descriptor
// number that was given out again.
class ThreadChannel {
public:
    ThreadChannel(int socket, int areaFd, uint8_t* area)
        : mSocket(socket), mAreaFd(areaFd), mArea(area) {}
    ~ThreadChannel() { release(); }
    ThreadChannel(const ThreadChannel&) = delete;
    ThreadChannel& operator=(const ThreadChannel&) = delete;

    int socket() const { return mSocket; }
    int areaFd() const { return mAreaFd; }
    uint8_t* area() const { return mArea; }

    // A call begins: false (and nothing to leave()) when the channel is shut.
    bool enter();
    void leave();
    // The device is closed, or the thread is done with it.
    void shut();
    // Lets go of everything now, whoever uses it (a child after fork(), with one thread).
    void release();

    // The thread's lane and what the broker last said of it; its own thread's only (entered).
    std::unique_ptr<Lane> mLane;
    bool mKicked = false;      // a kLaneKick came: the broker has something for it
    bool mIdleStack = true;    // BrokerReply::idleStack of its last kWriteRead
    bool mLaneClosed = false;  // it let go of a lane the broker is yet to be told of
    uint64_t mLaneDone = 0;    // the last lane call answered on the lane (kLaneMaterialize)
    // Where the thread's last write stream was, and how much of it to copy with the next
    // argument (InterposedDevice::writeRead()).
    uint64_t mGuessAt = 0;
    size_t mGuessSize = 0;

private:
    const int mSocket;
    const int mAreaFd;
    uint8_t* const mArea;
    std::atomic<int> mUsers{0};
    std::atomic<bool> mShut{false};
    std::atomic<bool> mReleased{false};
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_THREADCHANNEL_H
