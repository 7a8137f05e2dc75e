#ifndef IPC_TRANSPORTLIMITS_H
#define IPC_TRANSPORTLIMITS_H

#include <stddef.h>

namespace android {

// What one peer may hold of this process, besides the per-frame limits of TransportFrame.h.
// The defaults suit a local service; tests pass smaller ones. Read-only once a connection or a
// registry has it.
struct TransportLimits {
    // Connections served at once for one published name (ServiceRegistry): each holds at least
    // one thread. More are accepted and closed at once, with a log line.
    static constexpr size_t kDefaultMaxConnections = 64;
    // Once a frame's first bytes have come, the rest must come within this time, or the
    // connection is dropped: a legitimate peer writes whole frames at once.
    static constexpr int kDefaultFrameTimeoutMs = 10000;
    // Data of the peer's transactions held at once per connection (being read, queued or
    // running): two of the largest frames. A transaction beyond it is read and thrown away and
    // answered with FAILED_TRANSACTION; the connection stays.
    static constexpr size_t kDefaultMaxBytesInFlight = size_t{128} * 1024 * 1024;

    size_t maxConnections = kDefaultMaxConnections;
    int frameTimeoutMs = kDefaultFrameTimeoutMs;
    size_t maxBytesInFlight = kDefaultMaxBytesInFlight;
};

}  // namespace android

#endif  // IPC_TRANSPORTLIMITS_H
