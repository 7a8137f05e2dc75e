#ifndef IPC_REFGUARD_H
#define IPC_REFGUARD_H

#include <binder/IBinder.h>
#include <ipc/TransportLimits.h>

namespace android {

class SocketTransport;

// Constructions of reference-counted objects of this library. libutils' RefBase constructor
// allocates its counts with a throwing new, which code built without exceptions cannot stop:
// each construction is made here, in a file built with exceptions, and its failure is null.
class RefGuard {
public:
    static SocketTransport* newSocketTransport(int fd, const sp<IBinder>& root,
                                               const TransportLimits& limits);
};

}  // namespace android

#endif  // IPC_REFGUARD_H
