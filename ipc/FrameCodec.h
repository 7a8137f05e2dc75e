#ifndef IPC_FRAMECODEC_H
#define IPC_FRAMECODEC_H

#include <ipc/TransportFrame.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>
#include <utils/Errors.h>

// The frame codec: pure functions over the layout of TransportFrame.h, with no state, no locks
// and no system calls, so that each can be tried on its own (the transport fuzz target's unit).
namespace android {
namespace frame {

// The header's sizes are within the limits and its fields fit its kind. Everything in it is
// the peer's word: nothing is taken before this holds.
bool headerHoldsUp(const Header& h);

// Entry `e` of a frame with header `h`, following an entry that ended at `*end`: aligned, in
// order, not overlapping, inside the data. Moves `*end` past it.
bool objectHoldsUp(const Header& h, const Object& e, size_t* end);

// Bytes of the entries that follow header `h`.
size_t entriesSize(const Header& h);

// The header of a reply to call `id` with `status` (no data), and of a release of `count`
// references to node `node`.
Header replyHeader(uint64_t id, status_t status);
Header releaseHeader(uint32_t node, uint64_t count);

// Moves past `n` bytes done of the iovecs: the one loop for reads and writes alike.
void advance(struct iovec** iov, int* count, size_t n);

}  // namespace frame
}  // namespace android

#endif  // IPC_FRAMECODEC_H
