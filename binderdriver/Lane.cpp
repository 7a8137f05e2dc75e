#include "Lane.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "LaneBuffers.h"

namespace android::binderdriver {

Lane::Lane(int fd, const BrokerReply& offer, uint32_t releases)
    : mFd(fd),
      mRole(offer.laneOffer),
      mHandle(offer.laneHandle),
      mPtr(offer.lanePtr),
      mCookie(offer.laneCookie),
      mPid(offer.lanePid),
      mEuid(offer.laneEuid),
      mReleases(releases) {}

Lane::~Lane() {
    LaneBuffers::instance().put(mKept);
    LaneBuffers::instance().put(mLeft);
    // Straight to the kernel: the interposer takes over close.
    if (mFd >= 0) syscall(SYS_close, mFd);
}

bool Lane::send(const LaneHeader& header, const void* data, size_t size, bool wait) const {
    iovec parts[2] = {{const_cast<LaneHeader*>(&header), sizeof(header)},
                      {const_cast<void*>(data), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = size == 0 ? 1 : 2;
    size_t left = sizeof(header) + size;
    for (;;) {
        ssize_t sent = sendmsg(mFd, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        left -= static_cast<size_t>(sent);
        if (left == 0) return true;
        // Part of it went: the rest must follow (a message cut short ends the lane for the
        // peer), unless this send may not wait.
        if (!wait) {
            errno = EAGAIN;
            return false;
        }
        while (sent > 0) {
            size_t step = std::min(static_cast<size_t>(sent), message.msg_iov->iov_len);
            message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + step;
            message.msg_iov->iov_len -= step;
            sent -= static_cast<ssize_t>(step);
            if (message.msg_iov->iov_len == 0) {
                message.msg_iov++;
                message.msg_iovlen--;
            }
        }
    }
}

Lane::Received Lane::receive(LaneHeader* header, uint8_t** buffer, bool wait) {
    uint8_t* room = LaneBuffers::instance().take();
    if (room == nullptr) return Received::kGone;  // no memory for it: the broker's way
    size_t have = 0;
    if (mLeft != nullptr) {  // the start of this message came with the one before
        memcpy(room, mLeft, mLeftSize);
        have = mLeftSize;
        LaneBuffers::instance().put(mLeft);
        mLeft = nullptr;
        mLeftSize = 0;
    }
    size_t total = 0;         // the message's size, once its header is here
    timespec deadline{0, 0};  // for the rest of it, once it had to be waited for
    for (;;) {
        if (total == 0 && have >= sizeof(LaneHeader)) {
            // Copied out of the received bytes once: the header the caller acts on is this one.
            memcpy(header, room, sizeof(*header));
            if (header->dataSize > kLaneMaxData || header->seq == 0) break;
            total = sizeof(LaneHeader) + header->dataSize;
        }
        if (total != 0 && have >= total) {
            if (have > total) {  // the next message's start: kept for the next receive
                mLeft = LaneBuffers::instance().take();
                if (mLeft == nullptr) break;
                mLeftSize = have - total;
                memcpy(mLeft, room + total, mLeftSize);
            }
            *buffer = room;
            return Received::kMessage;
        }
        // A message begun is read to its end within kLaneTimeoutSeconds of its first part (a
        // peer cannot hold this thread with half a message, nor with one it trickles); none
        // begun, the wait is without end (`wait`) or none.
        size_t ask = total == 0 ? LaneBuffers::kSize - have : total - have;
        ssize_t n = recv(mFd, room + have, ask, wait && have == 0 ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (have == 0) {
                LaneBuffers::instance().put(room);
                return Received::kNothing;
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (deadline.tv_sec == 0) {
                deadline = now;
                deadline.tv_sec += kLaneTimeoutSeconds;
            }
            long long left = (deadline.tv_sec - now.tv_sec) * 1000000000LL +
                             (deadline.tv_nsec - now.tv_nsec);
            if (left > 0) {
                // Straight to the kernel: the interposer takes over poll.
                pollfd rest{mFd, POLLIN, 0};
                timespec timeout{static_cast<time_t>(left / 1000000000LL),
                                 static_cast<long>(left % 1000000000LL)};
                int ready = static_cast<int>(syscall(SYS_ppoll, &rest, 1, &timeout, nullptr, 0));
                if (ready == 1 || (ready < 0 && errno == EINTR)) continue;
            }
        }
        if (n <= 0) break;  // the end, an error, or a message left unfinished
        have += static_cast<size_t>(n);
    }
    LaneBuffers::instance().put(room);
    return Received::kGone;
}

void Lane::dissolve() {
    if (mDissolved || mFd < 0) return;
    mDissolved = true;
    // From here a client's send fails (EPIPE), so every call it sent is among those read below.
    shutdown(mFd, SHUT_RD);
    for (;;) {
        LaneHeader header;
        uint8_t* buffer = nullptr;
        if (receive(&header, &buffer, false) != Received::kMessage) break;
        if (header.kind == kLaneCall) {
            LaneHeader retry = header;
            retry.kind = kLaneRetry;
            send(retry, buffer + LaneBuffers::kDataOffset, header.dataSize, false);
        }
        LaneBuffers::instance().put(buffer);
    }
}

}  // namespace android::binderdriver
