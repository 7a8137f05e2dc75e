// The module's answers: the response interface, the producers that queue callback records, and
// the callback thread "callbackh" that delivers them to the listener.
//
// Locks: the answers go through the state's AnswerQueue, which takes none (mQueueLock and
// mCallbackQueue stay the client's, unused by the answers' path). mHandlerLock guards
// mStopRequested, the state's handlerRunning and stopFromCallbackThread, and the start/stop
// handshakes; the state's stopPending mirrors the flag for the thread's test between records.
// mWakeLock with mWakeCond puts the idle thread to sleep and wakes it (the queue's wake word
// says when; AnswerQueue::Wake). The only nesting is mHandlerLock then mWakeLock
// (stopCallbackHandler). Producers read the listener through ListenerSlots without a lock, and find
// the state through QELClientRegistry without one.
#include <QELClient.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "callback/AnswerQueue.h"
#include "callback/ListenerSlots.h"
#include "callback/QueuedRecord.h"
#include "client/QELClientRegistry.h"
#include "client/QELClientState.h"
#include "client/QELLog.h"

namespace android {

namespace {

// The idle watch's pause between looks.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// The start and stop handshakes yield this many times before they sleep.
constexpr int kHandshakeYields = 4;

// Delivered records given back at once when this many have gathered; the rest go when the thread
// is about to sleep. Bounds what a never-empty queue keeps delivered and not yet given back.
constexpr size_t kReleaseBatch = 64;

// After the queue ran empty behind a delivery, the idle thread watches for the next record this
// long before it sleeps, about twice what waking a thread on another processor costs here (25-30
// us): a producer that waits for each answer would otherwise pay that wake-up per answer, and
// with several such producers the next answer often comes later than one wake-up. It watches only
// while that pays (one of its last sixteen watches found a record; else once in an interval, to
// look again), and never while it may run on one processor only, where it would only hold off the
// producers. The interval doubles with every look that finds nothing, up to kIdleSpinProbeMost:
// a thread that shares its processor with its producer (the others busy) finds nothing in any
// look, and each look would hold the producer off for the whole watch.
constexpr int64_t kIdleSpinNs = int64_t{50} * 1000;
constexpr unsigned kIdleSpinHistoryMask = 0xffff;
constexpr unsigned kIdleSpinProbeFirst = 32;
constexpr unsigned kIdleSpinProbeMost = 1024;
// The thread's processors are looked up again after this many watches: they may be changed.
constexpr unsigned kAffinityCheckEvery = 256;

int64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool onOneCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) == 1;
}

// The callback thread's watch before it sleeps (its own state, callback thread only).
class IdleSpin {
public:
    // True when `arrived` (a record or the stop) became true during the watch.
    template <typename Arrived>
    bool watch(Arrived arrived) {
        if (mChecks++ % kAffinityCheckEvery == 0) mOneCpu = onOneCpu();
        if (mOneCpu) return false;
        const bool probe = mHits == 0;
        if (probe && ++mSkipped < mProbeEvery) return false;
        mSkipped = 0;
        bool found = false;
        const int64_t start = monotonicNs();
        for (int turn = 1; !found; ++turn) {
            found = arrived();
            cpuRelax();
            if (turn % 16 == 0 && monotonicNs() - start >= kIdleSpinNs) break;
        }
        mHits = ((mHits << 1) | (found ? 1u : 0u)) & kIdleSpinHistoryMask;
        if (found) {
            mProbeEvery = kIdleSpinProbeFirst;
        } else if (probe && mProbeEvery < kIdleSpinProbeMost) {
            mProbeEvery *= 2;
        }
        return found;
    }

private:
    unsigned mChecks = 0;
    bool mOneCpu = true;
    unsigned mHits = 1;
    unsigned mSkipped = 0;
    unsigned mProbeEvery = kIdleSpinProbeFirst;
};

const char kNoCallbackThread[] = "fail to create the callback handler thread";
const char kDeleteFromListener[] =
        "deleteInstance called from the listener: the callback thread stops when the listener "
        "returns";

// With `lock` (the client's mHandlerLock) held: until the thread's start signal (`running`) or
// its end signal. The thread reaches either soon: a few yields first, which on a shared
// processor let it run there at once (it then signals no one), before the sleep on `cond` (the
// client's mHandlerCond) that its signal ends.
void waitForHandler(QELMutex* lock, pthread_cond_t* cond, const QELClientState* state, bool running)
        QEL_REQUIRES(*lock) QEL_NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < kHandshakeYields && state->handlerRunning != running; ++i) {
        qelUnlock(lock);
        // Through syscall(), whose code the process has mapped already: sched_yield's own page
        // would add 64 KiB of libc to a fresh process's resident memory.
        syscall(SYS_sched_yield);
        qelLock(lock);
    }
    while (state->handlerRunning != running) pthread_cond_wait(cond, lock);
}

// What a record holds against the queue's bound: the record and its copy.
size_t answerBytes(size_t copyBytes) {
    return sizeof(QELClient::CallbackHandler) + copyBytes;
}

// The producers' shared last step: count the record within the bounds, append it, then the
// wake. Never waits for the listener: a full queue drops the answer (its line once per burst).
// Takes the record's strong reference either way. False when the answer was dropped.
bool queueRecord(QELClientState* state, QueuedRecord* record, size_t copyBytes) {
    AnswerQueue& queue = state->answers;
    size_t heldAnswers = 0;
    size_t heldBytes = 0;
    if (!queue.reserve(record, answerBytes(copyBytes), &heldAnswers, &heldBytes)) {
        QueuedRecord::recycle(record);
        queue.noteDrop(heldAnswers, heldBytes);
        return false;
    }
    queue.push(record);
    // A wake is still pending: the thread clears it only right before it looks at the queue
    // again (sequentially consistent with the append's exchange), so it will see this record.
    std::atomic<int>& wake = queue.wake();
    if (wake.load(std::memory_order_seq_cst) == AnswerQueue::kPending) return true;
    if (wake.exchange(AnswerQueue::kPending, std::memory_order_seq_cst) == AnswerQueue::kSleeping) {
        // Only a sleeping thread costs a signal. It holds mWakeLock from its look at the word
        // until it waits, so once we hold the lock it waits.
        qelLock(state->wake.lock);
        qelUnlock(state->wake.lock);
        pthread_cond_signal(state->wake.cond);
    }
    return true;
}

// Holds a new record until it is handed to the queue; else gives it back to the pool.
class NewRecord {
public:
    explicit NewRecord(QueuedRecord* record) : mRecord(record) {}
    ~NewRecord() {
        if (mRecord != nullptr) QueuedRecord::recycle(mRecord);
    }
    QueuedRecord* get() const { return mRecord; }
    QueuedRecord* release() {
        QueuedRecord* record = mRecord;
        mRecord = nullptr;
        return record;
    }

private:
    NewRecord(const NewRecord&) = delete;
    NewRecord& operator=(const NewRecord&) = delete;
    QueuedRecord* mRecord;
};

// Fills a text record with the copy of `text` (`copyBytes` with its terminator; a null text is
// the empty string), in the room the record keeps when it has enough; false (with the line) when
// there is no memory for the copy.
bool fillText(QueuedRecord* record, int arg1, int arg2, int arg3, const char* text,
              size_t copyBytes) {
    record->mArg1 = arg1;
    record->mArg2 = arg2;
    record->mArg3 = arg3;
    record->mRun = &QELClient::CallbackHandler::runNotifyCallback;
    char* copy = static_cast<char*>(record->keptCopy(copyBytes));
    if (copy == nullptr) {
        copy = new (std::nothrow) char[copyBytes];
        if (copy == nullptr) {
            // The listener always gets a string, never a null pointer: not even the empty one.
            QEL_LOGE(text == nullptr ? "fail to alloc mem" : "fail to alloc memory");
            return false;
        }
    }
    record->mText = copy;
    if (text != nullptr) memcpy(copy, text, copyBytes - 1);
    copy[copyBytes - 1] = '\0';
    return true;
}

bool fillData(QueuedRecord* record, int arg1, int arg2, unsigned long size, const void* data) {
    // Shifted on purpose: a data record's two integers are mArg2 and mArg3 (they reach
    // notifyDataCallback), and mArg1 stays 0.
    record->mArg2 = arg1;
    record->mArg3 = arg2;
    record->mDataSize = size;
    record->mRun = &QELClient::CallbackHandler::runNotifyDataCallback;
    if (size > 0) {
        void* copy = record->keptCopy(size);
        if (copy == nullptr) {
            copy = malloc(size);
            if (copy == nullptr) {
                QEL_LOGE("fail to alloc data mem");
                return false;
            }
        }
        record->mData = copy;
        memcpy(copy, data, size);
    }
    return true;
}

size_t textCopyBytes(const char* text) {
    return text == nullptr ? 1 : strlen(text) + 1;
}

}  // namespace

// ---- Response interface (module threads) ----

void QELClient::responseToService(const char* text) {
    // Through the virtual table, so an override of the two-argument form sees these too.
    responseToService(0, text);
}

void QELClient::responseToService(int what, const char* text) {
    // Without a state the client never had a listener.
    QELClientState* state = QELClientRegistry::find(this);
    if (state == nullptr) return;
    state->answers.prepare();
    const size_t copyBytes = textCopyBytes(text);
    // The listener test runs on the record's own copy of mListener, so the copy is taken once.
    NewRecord record(ListenerSlots::newRecord(state));
    if (record.get() == nullptr) {
        if (ListenerSlots::copy(state).promote() == nullptr) return;
        QEL_LOGE("fail to create instance");
        QEL_LOGE("fail to executeCallback");
        return;
    }
    if (record.get()->mListener.promote() == nullptr) return;
    if (!fillText(record.get(), 0, what, mClientNumber, text, copyBytes)) {
        QEL_LOGE("fail to executeCallback");
        return;
    }
    // A full queue has written its own line for the burst.
    queueRecord(state, record.release(), copyBytes);
}

void QELClient::responseToService(int what, unsigned long size, const void* data) {
    QELClientState* state = QELClientRegistry::find(this);
    if (state == nullptr) return;
    state->answers.prepare();
    const bool valid = data != nullptr && size > 0;
    // Listener first: without one, even bad parameters go unreported.
    NewRecord record(ListenerSlots::newRecord(state));
    if (record.get() == nullptr) {
        if (ListenerSlots::copy(state).promote() == nullptr) return;
    } else if (record.get()->mListener.promote() == nullptr) {
        return;
    }
    if (!valid) {
        QEL_LOGE("invalid parameters: please check the size is 0 or data is null");
        return;
    }
    if (record.get() == nullptr) {
        QEL_LOGE("fail to create instance");
        QEL_LOGE("fail to executeDataCallback");
        return;
    }
    if (!fillData(record.get(), what, mClientNumber, size, data)) {
        QEL_LOGE("fail to executeDataCallback");
        return;
    }
    queueRecord(state, record.release(), size);
}

// ---- Producers (any thread) ----

bool QELClient::executeCallback(int arg1, int arg2, int arg3, const char* text) {
    QELClientState* state = QELClientRegistry::find(this);
    const size_t copyBytes = textCopyBytes(text);
    NewRecord record(state != nullptr ? ListenerSlots::newRecord(state) : nullptr);
    if (record.get() == nullptr) {
        QEL_LOGE("fail to create instance");
        return false;
    }
    if (!fillText(record.get(), arg1, arg2, arg3, text, copyBytes)) return false;
    return queueRecord(state, record.release(), copyBytes);
}

bool QELClient::executeDataCallback(int arg1, int arg2, unsigned long size, const void* data) {
    QELClientState* state = QELClientRegistry::find(this);
    NewRecord record(state != nullptr ? ListenerSlots::newRecord(state) : nullptr);
    if (record.get() == nullptr) {
        QEL_LOGE("fail to create instance");
        return false;
    }
    if (!fillData(record.get(), arg1, arg2, size, data)) return false;
    return queueRecord(state, record.release(), size);
}

// ---- The callback thread ----

void QELClient::startCallbackHandler() {
    QELClientState* state = QELClientRegistry::find(this);
    qelLock(&mHandlerLock);
    if (mCallbackThread != static_cast<pthread_t>(-1) || state == nullptr) {
        // Running or stopped: there is no second thread. Without a state, no thread at all.
        qelUnlock(&mHandlerLock);
        if (state == nullptr) QEL_LOGE("%s", kNoCallbackThread);
        return;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runCallbackHandler, this) != 0) {
        // No thread will signal: do not wait. mCallbackThread stays -1 and the stop returns at
        // once, since handlerRunning never becomes true.
        QEL_LOGE("%s", kNoCallbackThread);
        qelUnlock(&mHandlerLock);
        return;
    }
    mCallbackThread = thread;
    // The thread names itself before its start signal (one prctl, where naming it from here
    // writes its /proc entry), so it carries its name once this returns. It cannot end before we
    // release mHandlerLock, so detaching it is safe; nothing joins it: the end signal is all the
    // stop needs.
    pthread_detach(thread);
    mStopRequested = false;
    state->stopPending.store(false, std::memory_order_relaxed);
    waitForHandler(&mHandlerLock, &mHandlerCond, state, true);
    qelUnlock(&mHandlerLock);
}

void QELClient::stopCallbackHandler() {
    QELClientState* state = QELClientRegistry::find(this);
    if (state == nullptr) return;  // never had a thread
    qelLock(&mHandlerLock);
    if (!state->handlerRunning) {
        // Never started, failed to start or already stopped: no one would answer.
        qelUnlock(&mHandlerLock);
        return;
    }
    if (pthread_equal(pthread_self(), mCallbackThread)) {
        // From the listener: the thread is this caller and cannot answer until it returns. It
        // sees the flag as soon as the listener returns and ends then, on its own.
        mStopRequested = true;
        state->stopPending.store(true, std::memory_order_release);
        state->stopFromCallbackThread = true;
        qelUnlock(&mHandlerLock);
        QEL_LOGE("%s", kDeleteFromListener);
        return;
    }
    mStopRequested = true;
    state->stopPending.store(true, std::memory_order_release);
    if (state->answers.wake().exchange(AnswerQueue::kPending, std::memory_order_seq_cst) ==
        AnswerQueue::kSleeping) {
        // The thread waits once we hold mWakeLock. The signal after it is released: a woken
        // thread on this processor would otherwise find it held and sleep once more.
        qelLock(&mWakeLock);
        qelUnlock(&mWakeLock);
        pthread_cond_signal(&mWakeCond);
    }
    // Also waits out a delivery in progress: the thread tests the flag between records.
    waitForHandler(&mHandlerLock, &mHandlerCond, state, false);
    qelUnlock(&mHandlerLock);
}

void* QELClient::runCallbackHandler(void* arg) {
    QEL_LOGI("Callback Handler is starting...");
    QELClient* self = static_cast<QELClient*>(arg);
    // Keeps the client alive until the stop; the creator holds a reference while it waits.
    sp<QELClient> client = self;
    // Looked up once: the state lives as long as the client.
    QELClientState* state = QELClientRegistry::find(self);
    pthread_setname_np(pthread_self(), "callbackh");

    qelLock(&self->mHandlerLock);
    state->handlerRunning = true;
    qelUnlock(&self->mHandlerLock);
    // After the unlock, so the waking creator finds the lock free; it holds a strong reference
    // while it waits, so the client is still there.
    pthread_cond_broadcast(&self->mHandlerCond);

    AnswerQueue& queue = state->answers;
    std::atomic<int>& wake = queue.wake();
    // Delivered records, chained through their links, emptied and given back to the pool
    // together when the thread is about to sleep (or the batch is full), with no lock held.
    // What delivered records counted against the bounds is given back at the same moments.
    QueuedRecord* doneFirst = nullptr;
    QueuedRecord* doneLast = nullptr;
    int doneCount = 0;
    size_t deliveredCount = 0;
    size_t deliveredBytes = 0;
    auto releaseDelivered = [&] {
        if (doneCount > 0) QueuedRecord::recycleChain(doneFirst, doneLast, doneCount);
        doneFirst = nullptr;
        doneLast = nullptr;
        doneCount = 0;
        if (deliveredCount > 0) queue.release(deliveredCount, deliveredBytes);
        deliveredCount = 0;
        deliveredBytes = 0;
    };
    // The last record delivered, still the queue's head: emptied before the thread sleeps, so an
    // idle client holds no copy.
    QueuedRecord* lastTaken = nullptr;
    IdleSpin spin;
    bool watched = false;
    for (;;) {
        // The stop wins over records still queued, tested before every record (the flag under
        // mHandlerLock once stopPending says one is on its way).
        if (state->stopPending.load(std::memory_order_acquire)) {
            qelLock(&self->mHandlerLock);
            const bool stop = self->mStopRequested;
            qelUnlock(&self->mHandlerLock);
            if (stop) break;
        }

        QueuedRecord* done = nullptr;
        QueuedRecord* taken = queue.take(&done);
        if (done != nullptr) {
            if (doneLast != nullptr) {
                doneLast->next.store(done, std::memory_order_relaxed);
            } else {
                doneFirst = done;
            }
            doneLast = done;
            ++doneCount;
        }
        if (taken != nullptr) {
            watched = false;
            lastTaken = taken;
            // The next record, if linked already, is on its way from its producer's cache while
            // this one is delivered.
            const QueueLink* after = taken->next.load(std::memory_order_relaxed);
            if (after != nullptr) {
                __builtin_prefetch(after);
                __builtin_prefetch(reinterpret_cast<const char*>(after) + 64);
            }
            // No lock held: the listener may answer again through the same client.
            taken->mRun(taken->mOwner);
            ++deliveredCount;
            deliveredBytes += taken->mCharge;
            // Its listener goes now, its copy with its batch (the frees then meet the producers'
            // allocations less often); the record is the queue's head until the next is taken.
            taken->releaseListener();
            if (deliveredCount == kReleaseBatch) releaseDelivered();
            continue;
        }
        if (deliveredCount > 0 && !watched) {
            // Right after deliveries, watch for the next record a while before sleeping. The
            // wake word stays as it is meanwhile: producers that find it pending write nothing.
            watched = true;
            if (spin.watch([&] {
                    return !queue.looksEmpty() ||
                           state->stopPending.load(std::memory_order_relaxed);
                })) {
                continue;
            }
        }
        // Acquire: a stop's kPending carries its stopPending to the look after the clear. The
        // queue's tail is looked at again before the sleep; the stop has no such second look.
        if (wake.load(std::memory_order_acquire) == AnswerQueue::kPending) {
            // Cleared before the last look: an append after that look sets it again.
            wake.store(AnswerQueue::kLooking, std::memory_order_seq_cst);
            continue;
        }
        releaseDelivered();
        if (lastTaken != nullptr) {
            lastTaken->empty();
            lastTaken = nullptr;
        }
        watched = false;
        if (!queue.empty()) {
            // An append half done: it completes without waiting for anyone.
            cpuRelax();
            continue;
        }
        // Idle: sleep until a producer or the stop sets kPending. From the look at the word to
        // the wait mWakeLock is held, so whoever sets it and finds kSleeping signals a waiter.
        qelLock(&self->mWakeLock);
        int looking = AnswerQueue::kLooking;
        if (wake.compare_exchange_strong(looking, AnswerQueue::kSleeping,
                                         std::memory_order_seq_cst)) {
            while (wake.load(std::memory_order_seq_cst) == AnswerQueue::kSleeping) {
                pthread_cond_wait(&self->mWakeCond, &self->mWakeLock);
            }
        }
        qelUnlock(&self->mWakeLock);
    }
    // Records not delivered stay queued and go with the client.
    releaseDelivered();
    queue.tellDrops(AnswerQueue::Told::ClientEnds);

    qelLock(&self->mHandlerLock);
    if (state->stopFromCallbackThread) {
        // Nobody waits for this end: signal first, then drop the reference, which may be the
        // last one (the client is then destroyed here, on this thread).
        state->handlerRunning = false;
        pthread_cond_broadcast(&self->mHandlerCond);
        qelUnlock(&self->mHandlerLock);
        QEL_LOGI("Callback Handler was stopped");
        client.clear();
        return nullptr;
    }
    qelUnlock(&self->mHandlerLock);
    // Drop our reference before the end signal; the stopping caller holds its own.
    client.clear();
    qelLock(&self->mHandlerLock);
    state->handlerRunning = false;
    pthread_cond_broadcast(&self->mHandlerCond);
    qelUnlock(&self->mHandlerLock);
    // From here on nothing of the client is touched.
    QEL_LOGI("Callback Handler was stopped");
    return nullptr;
}

}  // namespace android
