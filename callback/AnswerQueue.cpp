/*
 * Queues records from several threads for one consumer, as a linked list that begins with a stub,
 * bounded by count and bytes. A producer's reserve() charges the record before push() links it;
 * the consumer's take() moves along the list and release() gives the charge back. Both totals
 * share one atomic word, so they are checked and changed without a lock. noteDrop() counts refused
 * answers, and release() tells their number once the queue has drained to half.
 */
#include "callback/AnswerQueue.h"

#include <inttypes.h>

#include "client/QELLog.h"

namespace android {

constexpr size_t AnswerQueue::kMaxAnswers;
constexpr size_t AnswerQueue::kMaxBytes;

namespace {

constexpr int kAnswerShift = 40;
// The count sits above bit 40 and the bytes below, so one atomic operation changes both: three
// answers of 100 bytes in all are held as 3 * 2^40 + 100.
constexpr uint64_t kOneAnswer = uint64_t{1} << kAnswerShift;
constexpr uint64_t kBytesMask = kOneAnswer - 1;
// What one answer counts at most: with the bound beside it, the held bytes stay within their
// 40 bits (no block that large can be had anyway).
constexpr uint64_t kMaxCharge = uint64_t{1} << (kAnswerShift - 1);

const char kQueueFull[] =
        "fail to queue a callback: the queue is full (%zu answers, %zu bytes), answers are "
        "dropped until the listener catches up";
const char kDropsCaughtUp[] =
        "callbacks are queued again: %" PRIu64 " answers were dropped while the queue was full";
const char kDropsAtEnd[] =
        "the client ends: %" PRIu64 " answers were dropped while the queue was full";

}  // namespace

AnswerQueue::AnswerQueue() : mShared(), mWake(kLooking), mHead(&mStub), mStub(), mDropped(0) {
    mShared.tail.store(&mStub, std::memory_order_relaxed);
    mShared.held.store(0, std::memory_order_relaxed);
    mShared.burstDropped.store(0, std::memory_order_relaxed);
}

AnswerQueue::~AnswerQueue() {
    // The head (a delivered record, or the stub) and every record still queued behind it.
    for (QueueLink* link = mHead; link != nullptr;) {
        QueueLink* next = link->next.load(std::memory_order_acquire);
        if (link != &mStub) QueuedRecord::destroy(static_cast<QueuedRecord*>(link));
        link = next;
    }
}

bool AnswerQueue::reserve(QueuedRecord* record, size_t charge, size_t* answers, size_t* bytes) {
    const uint64_t counted = charge < kMaxCharge ? charge : kMaxCharge;
    record->mCharge = static_cast<size_t>(counted);
    uint64_t held = mShared.held.load(std::memory_order_relaxed);
    for (;;) {
        *answers = static_cast<size_t>(held >> kAnswerShift);
        *bytes = static_cast<size_t>(held & kBytesMask);
        // An empty queue accepts an answer of any size, even one above kMaxBytes. The bytes held
        // can therefore exceed the limit, and testing that first keeps kMaxBytes - *bytes from
        // wrapping.
        if (*answers >= kMaxAnswers ||
            (*answers > 0 && (*bytes > kMaxBytes || counted > kMaxBytes - *bytes))) {
            return false;
        }
        if (mShared.held.compare_exchange_weak(held, held + kOneAnswer + counted,
                                               std::memory_order_relaxed)) {
            return true;
        }
    }
}

void AnswerQueue::push(QueuedRecord* record) {
    record->next.store(nullptr, std::memory_order_relaxed);
    // Sequentially consistent: the producer's look at the wake after it cannot come before it.
    QueueLink* previous = mShared.tail.exchange(record, std::memory_order_seq_cst);
    // Until this store the list is cut at `previous`: take() finds null there and stops, even if
    // later pushes have already linked on behind.
    previous->next.store(record, std::memory_order_release);
}

void AnswerQueue::noteDrop(size_t answers, size_t bytes) {
    mDropped.fetch_add(1, std::memory_order_relaxed);
    if (mShared.burstDropped.fetch_add(1, std::memory_order_relaxed) == 0) {
        QEL_LOGE(kQueueFull, answers, bytes);
    }
}

QueuedRecord* AnswerQueue::take(QueuedRecord** done) {
    QueueLink* next = mHead->next.load(std::memory_order_acquire);
    if (next == nullptr) {
        *done = nullptr;
        return nullptr;
    }
    *done = mHead != &mStub ? static_cast<QueuedRecord*>(mHead) : nullptr;
    // The record returned stays as the head, because a producer may yet write its next link. The
    // following successful take() hands it over as done.
    mHead = next;
    return static_cast<QueuedRecord*>(next);
}

void AnswerQueue::release(size_t answers, size_t bytes) {
    const uint64_t given = static_cast<uint64_t>(answers) * kOneAnswer + bytes;
    const uint64_t held = mShared.held.fetch_sub(given, std::memory_order_relaxed) - given;
    if (mShared.burstDropped.load(std::memory_order_relaxed) == 0) return;
    // Waiting for half of both limits keeps a queue that hovers at full from logging for each
    // drop.
    if ((held >> kAnswerShift) <= kMaxAnswers / 2 && (held & kBytesMask) <= kMaxBytes / 2) {
        tellDrops(Told::CaughtUp);
    }
}

void AnswerQueue::tellDrops(Told when) {
    const uint64_t dropped = mShared.burstDropped.exchange(0, std::memory_order_relaxed);
    if (dropped == 0) return;
    QEL_LOGE(when == Told::CaughtUp ? kDropsCaughtUp : kDropsAtEnd, dropped);
}

}  // namespace android
