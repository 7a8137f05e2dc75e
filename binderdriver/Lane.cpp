#include "Lane.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "LaneBuffers.h"

namespace android::binderdriver {

Lane::~Lane() {
    LaneBuffers::instance().put(mKept);
    // Straight to the kernel: the interposer takes over close.
    if (mFd >= 0) syscall(SYS_close, mFd);
}

bool Lane::send(const LaneHeader& header, const void* data, size_t size, bool wait) const {
    iovec parts[2] = {{const_cast<LaneHeader*>(&header), sizeof(header)},
                      {const_cast<void*>(data), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = size == 0 ? 1 : 2;
    ssize_t sent;
    do {
        sent = sendmsg(mFd, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof(header) + size);
}

Lane::Received Lane::receive(LaneHeader* header, uint8_t** buffer, bool wait) const {
    uint8_t* room = LaneBuffers::instance().take();
    if (room == nullptr) return Received::kNothing;
    ssize_t n;
    do {
        n = recv(mFd, room, LaneBuffers::kSize, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        LaneBuffers::instance().put(room);
        return Received::kNothing;
    }
    // Copied out of the received bytes once: the header the caller acts on is this one.
    bool whole = n >= static_cast<ssize_t>(sizeof(LaneHeader)) &&
                 static_cast<size_t>(n) <= LaneBuffers::kSize;
    if (whole) {
        memcpy(header, room, sizeof(*header));
        whole = header->dataSize <= kLaneMaxData &&
                header->dataSize == static_cast<size_t>(n) - sizeof(LaneHeader) && header->seq != 0;
    }
    if (!whole) {
        LaneBuffers::instance().put(room);
        return Received::kGone;
    }
    *buffer = room;
    return Received::kMessage;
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
