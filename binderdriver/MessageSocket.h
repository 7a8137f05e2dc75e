#ifndef BINDERDRIVER_MESSAGESOCKET_H
#define BINDERDRIVER_MESSAGESOCKET_H

#include <stddef.h>
#include <sys/types.h>

#include <vector>

namespace android::binderdriver {

// One message with descriptors (SCM_RIGHTS) on a SOCK_SEQPACKET socket, for the broker and the
// interposer alike. A signal does not cut either short.
namespace MessageSocket {

// Sends `size` bytes and `fds` (at most kMaxFdsPerMessage) with `flags` (MSG_NOSIGNAL added).
// The bytes sent, or -1 with errno.
ssize_t send(int fd, const void* data, size_t size, const std::vector<int>& fds, int flags);

// Receives one message into [data, data + size) and appends the descriptors it carries (close
// on exec) to `fds`; `msgFlags` gets recvmsg's flags (MSG_TRUNC, MSG_CTRUNC). The bytes
// received, 0 at the end, or -1 with errno.
ssize_t receive(int fd, void* data, size_t size, std::vector<int>* fds, int flags, int* msgFlags);

}  // namespace MessageSocket
}  // namespace android::binderdriver

#endif  // BINDERDRIVER_MESSAGESOCKET_H
