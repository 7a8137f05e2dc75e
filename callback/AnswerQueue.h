#ifndef QEL_CALLBACK_ANSWERQUEUE_H
#define QEL_CALLBACK_ANSWERQUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "callback/QueuedRecord.h"

namespace android {

// A client's queue of answers on their way to the callback thread: many producers, the one
// callback thread taking. Records are linked through themselves, so an append allocates nothing
// and takes no lock: a producer counts its record against the bounds (one compare-and-swap) and
// links it at the tail (one exchange), both on one line. The exchanges give the one order of
// delivery: an append that ended before another began is delivered first, whichever threads
// made them. A record whose producer has swapped the tail but not yet linked it holds the ones
// behind it back until it is linked.
//
// Threads: reserve, push and noteDrop on any thread; take, looksEmpty, release and tellDrops on
// the callback thread (or, once no producer runs, the destructor's).
class AnswerQueue {
public:
    // Records waiting or being delivered, at most: an answer beyond either bound is dropped.
    // Every record holds a weak reference to the listener, whose count stops at 0xFFFFF in
    // libutils (the process aborts): the count bound keeps any listener far from it even when
    // shared by dozens of clients. The bytes bound is what the copies may hold (records
    // included); an answer larger than it still passes into an empty queue.
    static constexpr size_t kMaxAnswers = 16384;
    static constexpr size_t kMaxBytes = 64u << 20;

    AnswerQueue();
    // Releases every record still queued: no producer runs any more.
    ~AnswerQueue();

    // Producers: counts `record`, of `charge` bytes, against the bounds (and keeps in it what it
    // counted). False when the queue is full (nothing counted); `*answers` and `*bytes` receive
    // what the queue held.
    bool reserve(QueuedRecord* record, size_t charge, size_t* answers, size_t* bytes);
    // Producers, before they build their record: asks for the producers' line for writing, so it
    // is on its way while the record is filled (the reserve would otherwise read it, then write
    // it: two transfers when another processor wrote it last).
    void prepare() { __builtin_prefetch(&mShared, 1, 3); }
    // Producers, after a reserve: appends the record, with the strong reference it was made with.
    void push(QueuedRecord* record);
    // Producers: an answer was dropped for want of room. The first drop of a burst writes its
    // line; the burst is told in numbers when the listener has caught up (tellDrops).
    void noteDrop(size_t answers, size_t bytes);

    // Callback thread: the record after the last one taken, or null while none is linked there
    // (the queue is empty, or an append is half done: it completes without waiting for anyone).
    // The record taken before stays in the queue as its head until then, so taking never
    // writes the producers' line; it comes back in `*done` (null for the queue's own stub),
    // the caller's to recycle.
    QueuedRecord* take(QueuedRecord** done);
    // Callback thread: true when take() would find nothing. Reads the thread's own lines only
    // (what the last append linked), so a thread that watches the queue does not pull the
    // producers' line away from them.
    bool looksEmpty() const { return mHead->next.load(std::memory_order_acquire) == nullptr; }
    // Callback thread, before it sleeps: true when nothing is queued and no append is half
    // done. Sequentially consistent with the appends' exchanges.
    bool empty() const {
        return looksEmpty() && mShared.tail.load(std::memory_order_seq_cst) == mHead;
    }
    // Callback thread: what delivered (and released) records counted is given back. Once the
    // queue holds half its bounds or less after a burst of drops, the burst is told.
    void release(size_t answers, size_t bytes);

    enum class Told { CaughtUp, ClientEnds };
    // Writes the number of answers dropped since the burst began, if any are not yet told.
    void tellDrops(Told when);

    // The callback thread's wake (all sequentially consistent with the appends' exchanges, so no
    // append goes unseen): kLooking while it looks at the queue, kPending once an append or the
    // stop came since it last cleared it (it clears it right before it looks again), kSleeping
    // while it sleeps on the client's mWakeCond (set under mWakeLock, which it holds until it
    // waits). Whoever finds kSleeping as it sets kPending signals the thread, under mWakeLock.
    enum Wake : int { kLooking = 0, kPending = 1, kSleeping = 2 };
    std::atomic<int>& wake() { return mWake; }
    // Answers dropped since the client was made (any thread may read it).
    uint64_t droppedAnswers() const { return mDropped.load(std::memory_order_relaxed); }

private:
    AnswerQueue(const AnswerQueue&) = delete;
    AnswerQueue& operator=(const AnswerQueue&) = delete;

    // The line every producer writes once per answer.
    struct alignas(64) Shared {
        std::atomic<QueueLink*> tail;
        // Answers (bits 40 and up) and bytes (bits 0-39) counted against the bounds.
        std::atomic<uint64_t> held;
        // Drops since the burst began (0: no burst).
        std::atomic<uint64_t> burstDropped;
    } mShared;
    // Read by every producer, written on the thread's idle turns only: a line of its own, so the
    // producers' reads find it in their caches while the thread is busy.
    alignas(64) std::atomic<int> mWake;
    // The callback thread's own.
    alignas(64) QueueLink* mHead;
    QueueLink mStub;
    // Written on drops only.
    alignas(64) std::atomic<uint64_t> mDropped;
};

}  // namespace android

#endif  // QEL_CALLBACK_ANSWERQUEUE_H
