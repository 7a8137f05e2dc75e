#ifndef QEL_CALLBACK_QUEUEDRECORD_H
#define QEL_CALLBACK_QUEUEDRECORD_H

#include <QELClient.h>
#include <stddef.h>

#include <atomic>
#include <cstddef>

namespace android {

// A link of the answer queue (AnswerQueue): the queue's own stub, or a record's.
struct QueueLink {
    std::atomic<QueueLink*> next{nullptr};
};

// A callback record as the library queues it: the record (its fields as every record has them),
// a link of the answer queue, what it counts against the queue's bounds, and room for the copy
// of its text or data in its own block, so an answer costs the record's block and RefBase's
// reference block, nothing more. A record whose copy did not fit in its block (no memory for
// the larger block) holds it as any record does: new[] for a text, malloc for data.
//
// Made by the producer, which hands the queue the one strong reference it was made with;
// delivered and released on the callback thread, or released with the queue.
class alignas(alignof(std::max_align_t)) QueuedRecord : public QELClient::CallbackHandler,
                                                        public QueueLink {
public:
    // A record with room for `copyBytes` in its block (else with none), holding one strong
    // reference (to be given to the queue or dropped with decStrong); null when there is no
    // memory even for the record.
    static QueuedRecord* create(const wp<QELUserListener>& listener, size_t copyBytes);
    ~QueuedRecord() override;

    // Room for the copy inside the record's block, or null when the copy must be allocated apart.
    void* inlineCopy() { return mInlineBytes > 0 ? static_cast<void*>(this + 1) : nullptr; }
    size_t inlineBytes() const { return mInlineBytes; }

    // What the record counts against the queue's bytes bound (set by its producer).
    size_t mCharge;

    // The block is the record followed by its copy: freed as a whole.
    static void operator delete(void* block);

private:
    QueuedRecord(const wp<QELUserListener>& listener, size_t inlineBytes);
    static void* operator new(size_t size) = delete;

    const size_t mInlineBytes;
};

}  // namespace android

#endif  // QEL_CALLBACK_QUEUEDRECORD_H
