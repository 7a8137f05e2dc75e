#ifndef BINDERDRIVER_BINDERBUFFER_H
#define BINDERDRIVER_BINDERBUFFER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace android::binderdriver {

class BinderNode;

// What a buffer holds for its life, released when the receiver frees it.
struct BufferHold {
    enum Kind { kLocalNode, kRef };
    Kind mKind = kRef;
    bool mStrong = false;
    std::shared_ptr<BinderNode> mNode;  // kLocalNode
    uint32_t mDesc = 0;                 // kRef: the receiver's handle
};

// A transaction's buffer in the receiver's mapping.
struct BinderBuffer {
    size_t mOffset = 0;  // into the receiver's mapping
    size_t mSize = 0;    // as allocated
    uint64_t mDataSize = 0;
    uint64_t mOffsetsSize = 0;
    bool mAsync = false;
    std::shared_ptr<BinderNode> mAsyncNode;  // the node whose one-way queue this buffer holds
    std::vector<BufferHold> mHolds;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERBUFFER_H
