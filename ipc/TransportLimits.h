#ifndef IPC_TRANSPORTLIMITS_H
#define IPC_TRANSPORTLIMITS_H

#include <stddef.h>

namespace android {

// What one peer, and all peers together, may make this process hold, besides the per-frame
// limits of TransportFrame.h. The defaults suit a local service; tests pass smaller ones.
// Read-only once a connection or a registry has it. The "process" limits count what every
// connection of the process holds; each connection checks the process's total against its own
// limits. ConnectionPolicy applies them all; ipc/README.md has the table.
struct TransportLimits {
    // Connections served at once for one published name (ServiceRegistry). When the table is
    // full, the connection that has been silent, incomplete or idle longest (and runs nothing)
    // is dropped for the new one; only when every one is busy is the new one refused.
    static constexpr size_t kDefaultMaxConnections = 64;
    // A served connection's first whole frame must have come within this time of its accept: a
    // legitimate client (ServiceRegistry::get) pings at once.
    static constexpr int kDefaultFirstFrameTimeoutMs = 5000;
    // Once a frame's first bytes have come, the whole frame must come within this time (a
    // deadline for the frame, not for each byte): a legitimate peer writes whole frames at once.
    static constexpr int kDefaultFrameTimeoutMs = 10000;
    // A frame going out must be taken by the peer within this time; a peer that reads nothing
    // for that long is dropped, and while a write waits none of its further calls are run (they
    // wait in line, within its budgets; the socket is still read, for a peer that is itself
    // waiting for us to read).
    static constexpr int kDefaultWriteTimeoutMs = 10000;
    // Data of the peer's transactions held at once per connection (being read, queued or
    // running): two of the largest frames.
    static constexpr size_t kDefaultMaxBytesInFlight = size_t{128} * 1024 * 1024;
    // The peer's transactions held at once per connection, whatever their size: a call without
    // data still holds a record, a reference to its target and, queued, a place in line.
    // Generous for pipelined one-way calls (four threads serve a connection).
    static constexpr size_t kDefaultMaxCallsInFlight = 256;
    // Descriptors received from one peer and still held here (in a frame being read or in its
    // transactions in flight): two frames full of them.
    static constexpr size_t kDefaultMaxFdsHeld = 128;
    // Heaps of this process (each one a descriptor and a mapping) the peer holds at once.
    static constexpr size_t kDefaultMaxHeapsExported = 64;
    // For the whole process: frame data held (transactions in flight and replies being read)
    // across all connections, twice one connection's share.
    static constexpr size_t kDefaultMaxProcessBytes = size_t{256} * 1024 * 1024;
    // For the whole process: descriptors held from peers, and heaps held by peers. Together they
    // stay below half of the 1024 descriptors of a default RLIMIT_NOFILE.
    static constexpr size_t kDefaultMaxProcessFds = 256;
    static constexpr size_t kDefaultMaxProcessHeaps = 256;
    // For the whole process: connection threads. A connection has at most
    // SocketTransport::kMaxThreads running calls and one more watching; its first thread counts
    // too, and a connection that cannot have one is not made.
    static constexpr size_t kDefaultMaxProcessThreads = 128;

    size_t maxConnections = kDefaultMaxConnections;
    int firstFrameTimeoutMs = kDefaultFirstFrameTimeoutMs;
    int frameTimeoutMs = kDefaultFrameTimeoutMs;
    int writeTimeoutMs = kDefaultWriteTimeoutMs;
    size_t maxBytesInFlight = kDefaultMaxBytesInFlight;
    size_t maxCallsInFlight = kDefaultMaxCallsInFlight;
    size_t maxFdsHeld = kDefaultMaxFdsHeld;
    size_t maxHeapsExported = kDefaultMaxHeapsExported;
    size_t maxProcessBytes = kDefaultMaxProcessBytes;
    size_t maxProcessFds = kDefaultMaxProcessFds;
    size_t maxProcessHeaps = kDefaultMaxProcessHeaps;
    size_t maxProcessThreads = kDefaultMaxProcessThreads;
};

}  // namespace android

#endif  // IPC_TRANSPORTLIMITS_H
