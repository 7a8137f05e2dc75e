// Both ends of one socket pair as connections: the server end serves `root`, the client end's
// root binder is the proxy the test calls through.
#ifndef QEL_TESTS_IPC_TRANSPORTPAIR_H
#define QEL_TESTS_IPC_TRANSPORTPAIR_H

#include <binder/IBinder.h>
#include <ipc/SocketTransport.h>
#include <sys/socket.h>

namespace qeltest {

struct TransportPair {
    android::sp<android::SocketTransport> server;
    android::sp<android::SocketTransport> client;
    android::sp<android::IBinder> proxy;
};

// What could be made is set: every member is null when the socket pair cannot be had.
inline TransportPair connectPair(const android::sp<android::IBinder>& root) {
    TransportPair pair;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return pair;
    pair.server = android::SocketTransport::create(sv[0], root);
    pair.client = android::SocketTransport::create(sv[1], nullptr);
    if (pair.client != nullptr) pair.proxy = pair.client->rootBinder();
    return pair;
}

}  // namespace qeltest

#endif  // QEL_TESTS_IPC_TRANSPORTPAIR_H
