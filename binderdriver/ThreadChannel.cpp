#include "ThreadChannel.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "BrokerMessages.h"

namespace android::binderdriver {

bool ThreadChannel::enter() {
    // Either this sees mShut, or shut() sees the user and leaves the release to leave().
    mUsers.fetch_add(1);
    if (!mShut.load()) return true;
    leave();
    return false;
}

void ThreadChannel::leave() {
    if (mUsers.fetch_sub(1) == 1 && mShut.load()) release();
}

void ThreadChannel::shut() {
    // A call blocked in it stays blocked, as on a closed device of the kernel's, until the broker
    // drops the process (the device's control socket closes).
    if (mShut.exchange(true)) return;
    if (mUsers.load() == 0) release();
}

void ThreadChannel::release() {
    if (mReleased.exchange(true)) return;
    mLane.reset();
    // Straight to the kernel: the interposer takes over munmap and close.
    if (mArea != nullptr) syscall(SYS_munmap, mArea, kAreaSize);
    if (mAreaFd >= 0) syscall(SYS_close, mAreaFd);
    if (mSocket >= 0) syscall(SYS_close, mSocket);
}

}  // namespace android::binderdriver
