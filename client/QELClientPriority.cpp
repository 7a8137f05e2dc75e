// QELClient::setPriority: the priority datagram to the JACK service.
// Owns no state of the client; reads none.
#include <QELClient.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "client/QELLog.h"

namespace android {

// The JACK service listens on this abstract name (the path with its first byte zeroed).
static const char kPriorityPath[] = "/dev/socket/jack/set.priority";
static_assert(sizeof(struct sockaddr_un) == 110, "the service expects the whole 110-byte address");

void QELClient::setPriority(int first, int second, int third) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd == -1) {
        QEL_LOGI("failed to create socket\n");
        return;
    }

    char message[108];
    memset(message, 0, sizeof(message));
    // Three ints and the punctuation always fit in the buffer.
    (void)snprintf(message, sizeof(message), "*4%d,%d,%d,", first, second, third);

    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    static_assert(sizeof(kPriorityPath) <= sizeof(address.sun_path), "socket path too long");
    memcpy(address.sun_path, kPriorityPath, sizeof(kPriorityPath));
    address.sun_path[0] = '\0';

    // The terminator is part of the datagram; the whole address structure is passed.
    if (sendto(fd, message, strlen(message) + 1, 0, reinterpret_cast<struct sockaddr*>(&address),
               sizeof(address)) == -1) {
        QEL_LOGE("QELClient: fail to send a priority message to service");
    }
    close(fd);
}

}  // namespace android
