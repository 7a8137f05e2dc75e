#include "callback/AnswerQueue.h"

#include <inttypes.h>

#include "client/QELLog.h"

namespace android {

constexpr size_t AnswerQueue::kMaxAnswers;
constexpr size_t AnswerQueue::kMaxBytes;

namespace {

constexpr int kAnswerShift = 40;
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

AnswerQueue::AnswerQueue() : mShared(), mHead(&mStub), mStub(), mDropped(0) {
    mShared.tail.store(&mStub, std::memory_order_relaxed);
    mShared.held.store(0, std::memory_order_relaxed);
    mShared.wake.store(kLooking, std::memory_order_relaxed);
    mShared.burstDropped.store(0, std::memory_order_relaxed);
}

AnswerQueue::~AnswerQueue() {
    QueuedRecord* record = nullptr;
    while (take(&record) == Take::Record) QueuedRecord::destroy(record);
}

bool AnswerQueue::reserve(QueuedRecord* record, size_t charge, size_t* answers, size_t* bytes) {
    const uint64_t counted = charge < kMaxCharge ? charge : kMaxCharge;
    record->mCharge = static_cast<size_t>(counted);
    uint64_t held = mShared.held.load(std::memory_order_relaxed);
    for (;;) {
        *answers = static_cast<size_t>(held >> kAnswerShift);
        *bytes = static_cast<size_t>(held & kBytesMask);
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

void AnswerQueue::link(QueueLink* link) {
    link->next.store(nullptr, std::memory_order_relaxed);
    // Sequentially consistent: the producer's look at the wake after it cannot come before it.
    QueueLink* previous = mShared.tail.exchange(link, std::memory_order_seq_cst);
    previous->next.store(link, std::memory_order_release);
}

void AnswerQueue::push(QueuedRecord* record) {
    link(record);
}

void AnswerQueue::noteDrop(size_t answers, size_t bytes) {
    mDropped.fetch_add(1, std::memory_order_relaxed);
    if (mShared.burstDropped.fetch_add(1, std::memory_order_relaxed) == 0) {
        QEL_LOGE(kQueueFull, answers, bytes);
    }
}

AnswerQueue::Take AnswerQueue::take(QueuedRecord** record) {
    QueueLink* head = mHead;
    QueueLink* next = head->next.load(std::memory_order_acquire);
    if (head == &mStub) {
        if (next == nullptr) {
            return mShared.tail.load(std::memory_order_seq_cst) == &mStub ? Take::Empty
                                                                          : Take::Busy;
        }
        mHead = next;
        head = next;
        next = next->next.load(std::memory_order_acquire);
    }
    if (next == nullptr) {
        if (mShared.tail.load(std::memory_order_seq_cst) != head) return Take::Busy;
        // The head is the last record: the stub goes behind it, so the record can be taken.
        link(&mStub);
        next = head->next.load(std::memory_order_acquire);
        if (next == nullptr) return Take::Busy;
    }
    mHead = next;
    *record = static_cast<QueuedRecord*>(head);
    return Take::Record;
}

void AnswerQueue::release(size_t answers, size_t bytes) {
    const uint64_t given = static_cast<uint64_t>(answers) * kOneAnswer + bytes;
    const uint64_t held = mShared.held.fetch_sub(given, std::memory_order_relaxed) - given;
    if (mShared.burstDropped.load(std::memory_order_relaxed) == 0) return;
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
