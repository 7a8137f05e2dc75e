/*
 * Checks and builds frame headers, checks object entries against the header's data size, and steps
 * iovecs past finished bytes. The caller keeps the running end offset from one entry to the next.
 */
#include <binder/FlatBinderObject.h>
#include <ipc/FrameCodec.h>
#include <string.h>

namespace android {
namespace frame {

bool headerHoldsUp(const Header& h) {
    const bool sizes = h.dataSize <= kMaxDataSize && h.objectCount <= kMaxObjects &&
                       h.objectCount <= h.dataSize / sizeof(flat_binder_object);
    switch (h.kind) {
        case kTransaction:
            return sizes;
        case kReply:
            // A reply with an error status is accepted only without data or objects.
            return sizes && (h.code == NO_ERROR || (h.dataSize == 0 && h.objectCount == 0));
        case kRelease:
            return sizes && h.dataSize == 0 && h.objectCount == 0;
        default:
            return false;
    }
}

bool objectHoldsUp(const Header& h, const Object& e, size_t* end) {
    // Testing the offset against dataSize first keeps the subtraction from going below zero.
    if (e.offset % 4 != 0 || e.offset < *end || e.offset > h.dataSize ||
        h.dataSize - e.offset < sizeof(flat_binder_object)) {
        return false;
    }
    *end = e.offset + sizeof(flat_binder_object);
    return true;
}

size_t entriesSize(const Header& h) {
    return size_t{h.objectCount} * sizeof(Object);
}

Header replyHeader(uint64_t id, status_t status) {
    Header h;
    memset(&h, 0, sizeof(h));
    h.kind = kReply;
    h.code = static_cast<uint32_t>(status);
    h.id = id;
    return h;
}

Header releaseHeader(uint32_t node, uint64_t count) {
    Header h;
    memset(&h, 0, sizeof(h));
    h.kind = kRelease;
    h.target = node;
    h.id = count;
    return h;
}

void advance(struct iovec** iov, int* count, size_t n) {
    // With lengths 4 and 6 and n = 7, the first is skipped and the second resumes 3 bytes in with
    // 3 left. Empty iovecs are skipped even when n is 0. `n` must not exceed the total left.
    while (*count > 0 && n >= (*iov)->iov_len) {
        n -= (*iov)->iov_len;
        ++*iov;
        --*count;
    }
    if (n > 0) {
        (*iov)->iov_base = static_cast<uint8_t*>((*iov)->iov_base) + n;
        (*iov)->iov_len -= n;
    }
}

}  // namespace frame
}  // namespace android
