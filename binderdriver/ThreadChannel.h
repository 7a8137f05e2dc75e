#ifndef BINDERDRIVER_THREADCHANNEL_H
#define BINDERDRIVER_THREADCHANNEL_H

#include <stdint.h>

#include <atomic>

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
