/*
 * Splits a write stream into commands and measures the objects inside a transaction. next() reads
 * a code, asks payloadSize() how many bytes follow it and hands back a pointer into the caller's
 * stream, so the stream has to outlive the Command. transactionOf() copies such a payload into a
 * struct, and checkObjects() walks a transaction's offsets, taking each object's length from
 * objectSize().
 */
#include "BinderCommandDecoder.h"

#include <string.h>

namespace android::binderdriver::BinderCommandDecoder {

long payloadSize(uint32_t code) {
    switch (code) {
        case BC_TRANSACTION:
        case BC_REPLY:
            return sizeof(binder_transaction_data);
        case BC_TRANSACTION_SG:
        case BC_REPLY_SG:
            return sizeof(binder_transaction_data_sg);
        case BC_FREE_BUFFER:
        case BC_DEAD_BINDER_DONE:
            return sizeof(binder_uintptr_t);
        case BC_INCREFS:
        case BC_ACQUIRE:
        case BC_RELEASE:
        case BC_DECREFS:
            return sizeof(uint32_t);
        case BC_INCREFS_DONE:
        case BC_ACQUIRE_DONE:
            return sizeof(binder_ptr_cookie);
        // Zero is a valid size: the code alone is the whole command. That is why next() tests for
        // a negative size.
        case BC_REGISTER_LOOPER:
        case BC_ENTER_LOOPER:
        case BC_EXIT_LOOPER:
            return 0;
        case BC_REQUEST_DEATH_NOTIFICATION:
        case BC_CLEAR_DEATH_NOTIFICATION:
            return sizeof(binder_handle_cookie);
        default:
            return -1;
    }
}

Result next(const uint8_t* data, size_t size, size_t* pos, Command* command) {
    if (*pos >= size) return Result::kEnd;
    // `*pos` is below `size` here, so the subtraction cannot wrap.
    if (size - *pos < sizeof(uint32_t)) return Result::kTruncated;
    uint32_t code;
    memcpy(&code, data + *pos, sizeof(code));
    long payload = payloadSize(code);
    // With no known length there is no way to step over the command; `*pos` stays on its code.
    if (payload < 0) return Result::kUnknown;
    size_t start = *pos + sizeof(code);
    // With 12 bytes and `*pos` 0, BC_FREE_BUFFER has start 4 and 8 bytes left for its 8, so `*pos`
    // becomes 12; with 11 bytes it is truncated and `*pos` stays 0.
    if (size - start < static_cast<size_t>(payload)) return Result::kTruncated;
    command->code = code;
    command->payload = data + start;
    command->payloadSize = static_cast<size_t>(payload);
    *pos = start + static_cast<size_t>(payload);
    return Result::kOk;
}

bool isTransaction(uint32_t code) {
    return code == BC_TRANSACTION || code == BC_TRANSACTION_SG || isReply(code);
}

bool isReply(uint32_t code) {
    return code == BC_REPLY || code == BC_REPLY_SG;
}

binder_transaction_data transactionOf(const Command& command, uint64_t* extraBuffersSize) {
    // The plain struct is the first member of the _SG one, so either payload can be copied to the
    // front; the copy stops at the shorter of the two sizes.
    binder_transaction_data_sg sg{};
    memcpy(&sg, command.payload,
           command.payloadSize < sizeof(sg) ? command.payloadSize : sizeof(sg));
    *extraBuffersSize = command.payloadSize >= sizeof(sg) ? sg.buffers_size : 0;
    return sg.transaction_data;
}

size_t objectSize(uint32_t type) {
    switch (type) {
        case BINDER_TYPE_BINDER:
        case BINDER_TYPE_WEAK_BINDER:
        case BINDER_TYPE_HANDLE:
        case BINDER_TYPE_WEAK_HANDLE:
            return sizeof(flat_binder_object);
        case BINDER_TYPE_FD:
            return sizeof(binder_fd_object);
        case BINDER_TYPE_PTR:
            return sizeof(binder_buffer_object);
        case BINDER_TYPE_FDA:
            return sizeof(binder_fd_array_object);
        default:
            return 0;
    }
}

ObjectsResult checkObjects(const uint8_t* data, size_t dataSize, const uint8_t* offsets,
                           size_t offsetsSize, std::vector<uint32_t>* types) {
    types->clear();
    if (offsetsSize % sizeof(binder_size_t) != 0) return ObjectsResult::kBadOffsetsSize;
    size_t count = offsetsSize / sizeof(binder_size_t);
    // The end of the previous object. After a 24-byte object at 0 it is 24: a next offset of 24
    // passes, while 20 or a repeated 0 is out of order.
    uint64_t end = 0;
    for (size_t i = 0; i < count; i++) {
        binder_size_t offset;
        memcpy(&offset, offsets + i * sizeof(offset), sizeof(offset));
        if (offset % sizeof(uint32_t) != 0) return ObjectsResult::kMisaligned;
        if (offset < end) return ObjectsResult::kOutOfOrder;
        // The offset is compared first, as `dataSize - offset` would wrap for one past the data.
        if (offset > dataSize || dataSize - offset < sizeof(binder_object_header)) {
            return ObjectsResult::kOutOfBounds;
        }
        uint32_t type;
        memcpy(&type, data + offset, sizeof(type));
        size_t size = objectSize(type);
        if (size == 0) return ObjectsResult::kUnknownType;
        if (dataSize - offset < size) return ObjectsResult::kOutOfBounds;
        end = offset + size;
        // On a failure `types` keeps the objects accepted before the bad one.
        types->push_back(type);
    }
    return ObjectsResult::kOk;
}

}  // namespace android::binderdriver::BinderCommandDecoder
