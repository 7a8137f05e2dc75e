#ifndef QEL_CALLBACK_QUEUEDRECORD_H
#define QEL_CALLBACK_QUEUEDRECORD_H

#include <QELClient.h>
#include <stddef.h>

#include <atomic>
#include <cstddef>
#include <utility>

namespace android {

// A link of the answer queue (AnswerQueue): the queue's own stub, or a record's. A record's link
// also chains it in the record pool while it waits there.
struct QueueLink {
    std::atomic<QueueLink*> next{nullptr};
};

// A callback record as the library queues it: the record (its fields as every record has them),
// a link of the answer queue, what it counts against the queue's bounds, and room for a short
// copy (kInlineBytes) in its own block, and for one up to kMaxKeptBytes in a block it keeps; a
// longer copy is held as any record holds it (new[] for a text, malloc for data).
//
// Records are reused: a delivered record is emptied (its copy, its listener) and goes back to a
// pool of the process's instead of being destroyed, so a steady stream of answers allocates
// nothing but its long copies, and frees nothing on the callback thread. The pool keeps about
// kMaxPooled records at most; the rest are destroyed. A producing thread that finds none of its
// own takes the whole pool and keeps what it does not use until it ends. A record in use holds one
// strong reference, mOwner, its own on behalf of its owner (the producer, then the queue, then the
// callback thread): no one else can hold it beyond a delivery, so an emptied record is free.
class alignas(alignof(std::max_align_t)) QueuedRecord : public QELClient::CallbackHandler,
                                                        public QueueLink {
public:
    static constexpr size_t kInlineBytes = 256;
    static constexpr size_t kMaxKeptBytes = 4096;
    static constexpr int kMaxPooled = 1024;

    // Any thread: a record carrying `listener`, from the pool or new; null when there is no
    // memory for it.
    static QueuedRecord* obtain(const wp<QELUserListener>& listener);
    // Any thread: `record` emptied and back in the pool, or destroyed.
    static void recycle(QueuedRecord* record);
    // Any thread: `record` destroyed (its owner's reference was the last).
    static void destroy(QueuedRecord* record) {
        // Moved out first: the reference must not be released from inside the object it frees.
        sp<CallbackHandler> last = std::move(record->mOwner);
    }
    // The callback thread: the `count` records chained through their links from `first` to
    // `last`, emptied, back in the pool together (one exchange), or destroyed.
    static void recycleChain(QueuedRecord* first, QueuedRecord* last, int count);

    ~QueuedRecord() override;

    // Room the record keeps for a copy of `bytes`: inside its block, or a block of up to
    // kMaxKeptBytes it keeps from one answer to the next (made now if it has none as large);
    // null when the copy must be allocated apart (larger, or no memory for the kept block).
    void* keptCopy(size_t bytes) {
        if (bytes <= kInlineBytes) return mInline;
        return bytes <= mKeptBytes ? mKept : keepCopy(bytes);
    }

    // What the record counts against the queue's bytes bound (set by AnswerQueue::reserve).
    size_t mCharge;
    // The one strong reference of a record in use or pooled, its owner's (so the callback thread
    // hands it to mRun as it is, with no count taken and dropped per delivery).
    sp<CallbackHandler> mOwner;

    // Gives back the listener (the callback thread, right after the delivery); the copy goes
    // when the record is recycled, with its batch.
    void releaseListener() { mListener.clear(); }
    // Gives back the copy and the listener.
    void empty();

private:
    QueuedRecord();
    void* keepCopy(size_t bytes);

    void* mKept;  // malloc, kept while the record lives; mKeptBytes long
    size_t mKeptBytes;

    alignas(alignof(std::max_align_t)) char mInline[kInlineBytes];
};

}  // namespace android

#endif  // QEL_CALLBACK_QUEUEDRECORD_H
