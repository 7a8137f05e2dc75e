/*
 * Wraps sendmsg() and recvmsg() so that one call moves one message together with its descriptors,
 * retrying when a signal interrupts.
 */
#include "MessageSocket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "BrokerMessages.h"

namespace android::binderdriver::MessageSocket {

ssize_t send(int fd, const void* data, size_t size, const std::vector<int>& fds, int flags) {
    if (fds.size() > kMaxFdsPerMessage) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<void*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control;
        // CMSG_SPACE counts the padding after the data and CMSG_LEN does not: one descriptor on
        // 64-bit Linux gives 24 and 20.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a closed peer gives EPIPE instead of killing the process with SIGPIPE.
        n = sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t receive(int fd, void* data, size_t size, std::vector<int>* fds, int flags, int* msgFlags) {
    iovec iov{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // On failure neither `fds` nor `msgFlags` is touched.
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The header is taken off first: on 64-bit Linux a cmsg_len of 28 less 16 leaves 12 bytes,
        // or three descriptors. They are open in this process from now on, and the caller must
        // close them.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* received = reinterpret_cast<const int*>(CMSG_DATA(c));
        fds->insert(fds->end(), received, received + count);
    }
    *msgFlags = msg.msg_flags;
    return n;
}

}  // namespace android::binderdriver::MessageSocket
