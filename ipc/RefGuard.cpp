// Built with exceptions, unlike the rest of the library (RefGuard.h says why). No exception
// leaves it.
#include <ipc/RefGuard.h>
#include <ipc/SocketTransport.h>

#include <new>

namespace android {

SocketTransport* RefGuard::newSocketTransport(int fd, const sp<IBinder>& root,
                                              const TransportLimits& limits) {
    try {
        return new SocketTransport(fd, root, limits);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace android
