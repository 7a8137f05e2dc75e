#ifndef BINDERDRIVER_BINDERCOMMANDDECODER_H
#define BINDERDRIVER_BINDERCOMMANDDECODER_H

#include <linux/android/binder.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace android::binderdriver {

// The driver's reading of a BINDER_WRITE_READ write stream and of a transaction's objects, as
// pure functions over bytes: no state, no allocation but the result vectors, safe on any input.
// Shared by the broker (which acts on the commands) and the interposer (which finds the file
// descriptors a stream sends).
namespace BinderCommandDecoder {

enum class Result {
    kOk,         // `command` holds the next command
    kEnd,        // the stream ends here
    kUnknown,    // not a command this driver takes (BC_ATTEMPT_ACQUIRE and kin included)
    kTruncated,  // the command's payload runs past the end of the stream
};

struct Command {
    uint32_t code = 0;
    const uint8_t* payload = nullptr;  // into the stream; unaligned
    size_t payloadSize = 0;
};

// The payload size of command `code`; -1 when it is not a command the driver takes.
long payloadSize(uint32_t code);

// Decodes the command at `*pos` of [data, data + size) and moves `*pos` past it on kOk.
Result next(const uint8_t* data, size_t size, size_t* pos, Command* command);

// A transaction's description from a BC_TRANSACTION/BC_REPLY(_SG) payload (copied out, as the
// payload is unaligned). `extraBuffersSize` is the _SG commands' buffers_size, 0 otherwise.
bool isTransaction(uint32_t code);
bool isReply(uint32_t code);
binder_transaction_data transactionOf(const Command& command, uint64_t* extraBuffersSize);

// The size of an object of type `type` in a transaction's data; 0 for an unknown type.
size_t objectSize(uint32_t type);

enum class ObjectsResult {
    kOk,
    kBadOffsetsSize,  // not a whole number of offsets
    kMisaligned,      // an offset not on a 4-byte boundary
    kOutOfOrder,      // an object starts inside the one before it
    kOutOfBounds,     // an object (or its type word) runs past the data
    kUnknownType,
};

// Checks the objects that `offsets` (`offsetsSize` bytes, read as binder_size_t) place in
// `data` (`dataSize` bytes), in order; fills `types` with each object's type on kOk.
ObjectsResult checkObjects(const uint8_t* data, size_t dataSize, const uint8_t* offsets,
                           size_t offsetsSize, std::vector<uint32_t>* types);

}  // namespace BinderCommandDecoder
}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERCOMMANDDECODER_H
