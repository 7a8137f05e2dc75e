// Raw peers' writes: one frame's bytes in one sendmsg, with descriptors riding along.
#ifndef QEL_TESTS_IPC_RAWSEND_H
#define QEL_TESTS_IPC_RAWSEND_H

#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <vector>

namespace qeltest {

// Sends `size` bytes at `bytes` in one sendmsg, `fds` as SCM_RIGHTS on them (`flags` besides
// MSG_NOSIGNAL); true when every byte went.
inline bool sendWithFds(int fd, const void* bytes, size_t size, const std::vector<int>& fds,
                        int flags = 0) {
    struct iovec iov = {const_cast<void*>(bytes), size};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL | flags) == static_cast<ssize_t>(size);
}

}  // namespace qeltest

#endif  // QEL_TESTS_IPC_RAWSEND_H
