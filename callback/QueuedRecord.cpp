// Built with exceptions (callback/CMakeLists.txt): RefBase's constructor allocates with a throwing
// new, caught here in place.
#include "callback/QueuedRecord.h"

#include <stdlib.h>

#include <cstdint>
#include <new>

namespace android {

QueuedRecord::QueuedRecord(const wp<QELUserListener>& listener, size_t inlineBytes)
    : CallbackHandler(listener), mCharge(0), mInlineBytes(inlineBytes) {}

QueuedRecord::~QueuedRecord() {
    // A copy inside the block goes with the block, not through the record's own release.
    void* inside = inlineCopy();
    if (inside != nullptr) {
        if (mText == inside) mText = nullptr;
        if (mData == inside) mData = nullptr;
    }
}

void QueuedRecord::operator delete(void* block) {
    free(block);
}

QueuedRecord* QueuedRecord::create(const wp<QELUserListener>& listener, size_t copyBytes) {
    // Aligned as malloc aligns, so a copy of data starts as a block of its own would.
    constexpr size_t kAlign = alignof(std::max_align_t);
    static_assert(sizeof(QueuedRecord) % kAlign == 0, "the copy follows the record, aligned");
    size_t inlineBytes = copyBytes;
    void* block = copyBytes <= SIZE_MAX - sizeof(QueuedRecord)
                          ? malloc(sizeof(QueuedRecord) + copyBytes)
                          : nullptr;
    if (block == nullptr && copyBytes > 0) {
        // Without memory for both, the record alone (its copy is then tried apart).
        inlineBytes = 0;
        block = malloc(sizeof(QueuedRecord));
    }
    if (block == nullptr) return nullptr;
    QueuedRecord* record;
    try {
        record = ::new (block) QueuedRecord(listener, inlineBytes);
    } catch (const std::bad_alloc&) {
        free(block);
        return nullptr;
    }
    record->incStrong(record);
    return record;
}

}  // namespace android
