// The module's answers: the response interface, the producers that queue callback records, and
// the callback thread "callbackh" that delivers them to the listener.
//
// Locks: mQueueLock guards mCallbackQueue and the queue's accounting in the client's state, and
// is held for one pointer move, never with another lock. mHandlerLock guards mStopRequested, the
// state's handlerRunning and stopFromCallbackThread, and the start/stop handshakes. mWakeLock
// guards the state's wakeWaiting and the writes of its wakePending. The only nesting is
// mHandlerLock then mWakeLock (stopCallbackHandler). Producers read the listener through
// ListenerSlots without a lock, and find the state through QELClientRegistry without one.
#include <QELClient.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include <new>
#include <utility>

#include "callback/ListenerSlots.h"
#include "client/GuardedNew.h"
#include "client/QELClientRegistry.h"
#include "client/QELClientState.h"
#include "client/QELLog.h"

namespace android {

namespace {

// mQueueLock is held for a pointer move at a time, so a contender does better spinning briefly
// than sleeping in the kernel (and costing the holder a wake-up call on unlock).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

inline void lockQueue(QELMutex* lock) QEL_ACQUIRE(*lock) QEL_NO_THREAD_SAFETY_ANALYSIS {
    // A few tries with growing pauses between them, then the ordinary (sleeping) lock.
    for (int pauses = 1; pauses <= 128; pauses *= 2) {
        if (qelTryLock(lock)) return;
        for (int i = 0; i < pauses; ++i) cpuRelax();
    }
    qelLock(lock);
}

// Delivered records released at once when this many have gathered; the rest go when the queue
// runs empty. Bounds what a never-empty queue keeps alive, and the stack it takes (8 bytes each).
constexpr int kReleaseBatch = 64;

// After the queue ran empty behind a delivery, the idle thread watches for the next record this
// long before it sleeps, about what waking a thread on another processor costs: a producer that
// waits for each answer would otherwise pay that wake-up per answer. It watches only while that
// pays (one of its last sixteen watches found a record; else once in kIdleSpinProbeEvery, to look
// again), and never while it may run on one processor only, where it would only hold off the
// producers.
constexpr int64_t kIdleSpinNs = int64_t{10} * 1000;
constexpr unsigned kIdleSpinHistoryMask = 0xffff;
constexpr unsigned kIdleSpinProbeEvery = 32;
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
    // True when a record or the stop was signalled in `pending` during the watch.
    bool watch(const std::atomic<bool>& pending) {
        if (mChecks++ % kAffinityCheckEvery == 0) mOneCpu = onOneCpu();
        if (mOneCpu) return false;
        if (mHits == 0 && mSkipped++ % kIdleSpinProbeEvery != 0) return false;
        bool found = false;
        const int64_t start = monotonicNs();
        for (int turn = 1; !found; ++turn) {
            found = pending.load(std::memory_order_acquire);
            cpuRelax();
            if (turn % 16 == 0 && monotonicNs() - start >= kIdleSpinNs) break;
        }
        mHits = ((mHits << 1) | (found ? 1u : 0u)) & kIdleSpinHistoryMask;
        return found;
    }

private:
    unsigned mChecks = 0;
    bool mOneCpu = true;
    unsigned mHits = 1;
    unsigned mSkipped = 0;
};

const char kQueueFull[] =
        "fail to queue a callback: the queue is full (%zu answers, %zu bytes), answers are "
        "dropped until the listener catches up";
const char kNoMemoryToQueue[] = "fail to queue a callback: no memory";
const char kNoCallbackThread[] = "fail to create the callback handler thread";
const char kDeleteFromListener[] =
        "deleteInstance called from the listener: the callback thread stops when the listener "
        "returns";

enum class Queued { Yes, Full, NoMemory };

// What a record holds against the queue's bound: the record and its copy.
size_t answerBytes(size_t copyBytes) {
    return sizeof(QELClient::CallbackHandler) + copyBytes;
}

// The producers' shared last step: append under mQueueLock within the bounds, then the wake.
// Never waits for the listener: a full queue drops the answer, with one line per burst.
Queued queueRecord(QELClientState* state, sp<QELClient::CallbackHandler>* record,
                   size_t copyBytes) {
    const QELClientState::Queue& queue = state->queue;
    const size_t bytes = answerBytes(copyBytes);
    bool firstDrop = false;
    size_t heldAnswers = 0;
    size_t heldBytes = 0;
    Queued result = Queued::Yes;
    lockQueue(queue.lock);
    // Kept short: the other producers spin for this lock.
    heldAnswers = state->queuedAnswers + state->takenAnswers;
    heldBytes = state->queuedBytes + state->takenBytes;
    if (heldAnswers >= QELClientState::kMaxQueuedAnswers ||
        (heldAnswers > 0 && bytes > QELClientState::kMaxQueuedBytes - heldBytes)) {
        result = Queued::Full;
    } else {
        // The append allocates a block now and then: its failure is a result here (this file
        // is built with exceptions for this one catch), never an exception with the lock held.
        try {
            queue.records->push_back(std::move(*record));
        } catch (const std::bad_alloc&) {
            result = Queued::NoMemory;
        }
        if (result == Queued::Yes) {
            ++state->queuedAnswers;
            state->queuedBytes += bytes;
            if (state->dropping) state->dropping = false;
        }
    }
    if (result != Queued::Yes) {
        state->droppedAnswers.fetch_add(1, std::memory_order_relaxed);
        firstDrop = result == Queued::Full && !state->dropping;
        if (result == Queued::Full) state->dropping = true;
    }
    qelUnlock(queue.lock);

    if (result == Queued::NoMemory) {
        QEL_LOGE("%s", kNoMemoryToQueue);
        return result;
    }
    if (result == Queued::Full) {
        if (firstDrop) QEL_LOGE(kQueueFull, heldAnswers, heldBytes);
        return result;
    }
    // A wake is still pending: the thread has not yet cleared it, and it clears it only right
    // before it looks at the queue again, so it will see the record just appended.
    if (state->wakePending.load(std::memory_order_acquire)) return result;
    bool signal = false;
    qelLock(queue.wakeLock);
    state->wakePending.store(true, std::memory_order_relaxed);
    if (state->wakeWaiting) {
        // Only a sleeping thread costs a signal; clearing the flag spares the other producers.
        state->wakeWaiting = false;
        signal = true;
    }
    qelUnlock(queue.wakeLock);
    if (signal) pthread_cond_signal(queue.wakeCond);
    return result;
}

// Fills a text record; false (with the line) when there is no memory for the copy. `*copyBytes`
// receives the copy's size.
bool fillText(QELClient::CallbackHandler* record, int arg1, int arg2, int arg3, const char* text,
              size_t* copyBytes) {
    record->mArg1 = arg1;
    record->mArg2 = arg2;
    record->mArg3 = arg3;
    record->mRun = &QELClient::CallbackHandler::runNotifyCallback;
    if (text == nullptr) {
        // The listener always gets a string, never a null pointer.
        record->mText = new (std::nothrow) char[1];
        if (record->mText == nullptr) {
            QEL_LOGE("fail to alloc mem");
            return false;
        }
        record->mText[0] = '\0';
        *copyBytes = 1;
        return true;
    }
    size_t length = strlen(text);
    record->mText = new (std::nothrow) char[length + 1];
    if (record->mText == nullptr) {
        QEL_LOGE("fail to alloc memory");
        return false;
    }
    memcpy(record->mText, text, length);
    record->mText[length] = '\0';
    *copyBytes = length + 1;
    return true;
}

bool fillData(QELClient::CallbackHandler* record, int arg1, int arg2, unsigned long size,
              const void* data) {
    // Shifted on purpose: a data record's two integers are mArg2 and mArg3 (they reach
    // notifyDataCallback), and mArg1 stays 0.
    record->mArg2 = arg1;
    record->mArg3 = arg2;
    record->mDataSize = size;
    record->mRun = &QELClient::CallbackHandler::runNotifyDataCallback;
    if (size > 0) {
        record->mData = malloc(size);
        if (record->mData == nullptr) {
            QEL_LOGE("fail to alloc data mem");
            return false;
        }
        memcpy(record->mData, data, size);
    }
    return true;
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
    // The listener test runs on the record's own copy of mListener, so the copy is taken once.
    sp<CallbackHandler> record = ListenerSlots::newRecord(state);
    if (record == nullptr) {
        if (ListenerSlots::copy(state).promote() == nullptr) return;
        QEL_LOGE("fail to create instance");
        QEL_LOGE("fail to executeCallback");
        return;
    }
    if (record->mListener.promote() == nullptr) return;
    size_t copyBytes = 0;
    if (!fillText(record.get(), 0, what, mClientNumber, text, &copyBytes)) {
        QEL_LOGE("fail to executeCallback");
        return;
    }
    // A full queue has written its own line for the burst.
    if (queueRecord(state, &record, copyBytes) == Queued::NoMemory) {
        QEL_LOGE("fail to executeCallback");
    }
}

void QELClient::responseToService(int what, unsigned long size, const void* data) {
    QELClientState* state = QELClientRegistry::find(this);
    if (state == nullptr) return;
    // Listener first: without one, even bad parameters go unreported.
    sp<CallbackHandler> record = ListenerSlots::newRecord(state);
    if (record == nullptr) {
        if (ListenerSlots::copy(state).promote() == nullptr) return;
    } else if (record->mListener.promote() == nullptr) {
        return;
    }
    if (data == nullptr || size == 0) {
        QEL_LOGE("invalid parameters: please check the size is 0 or data is null");
        return;
    }
    if (record == nullptr) {
        QEL_LOGE("fail to create instance");
        QEL_LOGE("fail to executeDataCallback");
        return;
    }
    if (!fillData(record.get(), what, mClientNumber, size, data)) {
        QEL_LOGE("fail to executeDataCallback");
        return;
    }
    if (queueRecord(state, &record, size) == Queued::NoMemory) {
        QEL_LOGE("fail to executeDataCallback");
    }
}

// ---- Producers (any thread) ----

bool QELClient::executeCallback(int arg1, int arg2, int arg3, const char* text) {
    QELClientState* state = QELClientRegistry::find(this);
    sp<CallbackHandler> record = state != nullptr ? ListenerSlots::newRecord(state) : nullptr;
    if (record == nullptr) {
        QEL_LOGE("fail to create instance");
        return false;
    }
    size_t copyBytes = 0;
    if (!fillText(record.get(), arg1, arg2, arg3, text, &copyBytes)) return false;
    return queueRecord(state, &record, copyBytes) == Queued::Yes;
}

bool QELClient::executeDataCallback(int arg1, int arg2, unsigned long size, const void* data) {
    QELClientState* state = QELClientRegistry::find(this);
    sp<CallbackHandler> record = state != nullptr ? ListenerSlots::newRecord(state) : nullptr;
    if (record == nullptr) {
        QEL_LOGE("fail to create instance");
        return false;
    }
    if (!fillData(record.get(), arg1, arg2, size, data)) return false;
    return queueRecord(state, &record, size) == Queued::Yes;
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
    while (!state->handlerRunning) pthread_cond_wait(&mHandlerCond, &mHandlerLock);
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
        state->stopFromCallbackThread = true;
        qelUnlock(&mHandlerLock);
        QEL_LOGE("%s", kDeleteFromListener);
        return;
    }
    mStopRequested = true;
    qelLock(&mWakeLock);
    state->wakePending.store(true, std::memory_order_relaxed);
    state->wakeWaiting = false;
    qelUnlock(&mWakeLock);
    // After mWakeLock is released: a woken thread on this processor would otherwise find it held
    // and sleep once more. The flag is set, so the signal cannot be missed.
    pthread_cond_signal(&mWakeCond);
    // Also waits out a delivery in progress: the thread tests the flag between records.
    while (state->handlerRunning) pthread_cond_wait(&mHandlerCond, &mHandlerLock);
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

    // Records taken from mCallbackQueue in one swap (into the state's own queue), delivered front
    // to back. One lock hold then serves many records, so the producers meet the thread on
    // mQueueLock far less often.
    std::deque<sp<CallbackHandler>>& taken = state->taken;
    // Delivered records, released together when the queue runs empty (or the batch is full),
    // with no lock held: the frees then meet the producers' allocations less often.
    sp<CallbackHandler> delivered[kReleaseBatch];
    int deliveredCount = 0;
    IdleSpin spin;
    bool justReleased = false;
    auto releaseDelivered = [&] {
        for (int i = 0; i < deliveredCount; ++i) delivered[i].clear();
        deliveredCount = 0;
    };
    for (;;) {
        // The stop wins over records still queued, tested before every record.
        qelLock(&self->mHandlerLock);
        bool stop = self->mStopRequested;
        qelUnlock(&self->mHandlerLock);
        if (stop) break;

        if (taken.empty()) {
            // The batch taken last is delivered: it no longer counts against the bound.
            lockQueue(&self->mQueueLock);
            state->takenAnswers = state->queuedAnswers;
            state->takenBytes = state->queuedBytes;
            state->queuedAnswers = 0;
            state->queuedBytes = 0;
            taken.swap(self->mCallbackQueue);
            qelUnlock(&self->mQueueLock);
        }
        if (taken.empty() && deliveredCount > 0) {
            // The queue ran empty: release what was delivered, then look again.
            releaseDelivered();
            justReleased = true;
            continue;
        }
        if (taken.empty() && justReleased) {
            // Right after deliveries, watch for the next record a while before sleeping.
            justReleased = false;
            if (spin.watch(state->wakePending)) {
                qelLock(&self->mWakeLock);
                state->wakePending.store(false, std::memory_order_relaxed);
                qelUnlock(&self->mWakeLock);
                continue;
            }
        }
        if (taken.empty()) {
            // Idle: sleep until a producer or the stop sets wakePending. Either sets it under
            // mWakeLock after its append or its flag, so nothing slips in before the wait.
            qelLock(&self->mWakeLock);
            while (!state->wakePending.load(std::memory_order_relaxed)) {
                state->wakeWaiting = true;
                pthread_cond_wait(&self->mWakeCond, &self->mWakeLock);
            }
            state->wakeWaiting = false;
            state->wakePending.store(false, std::memory_order_relaxed);
            qelUnlock(&self->mWakeLock);
            continue;
        }

        sp<CallbackHandler> record = std::move(taken.front());
        taken.pop_front();
        if (record == nullptr) {
            QEL_LOGE("you never get here!");
            continue;
        }
        // No lock held: the listener may answer again through the same client.
        record->mRun(record);
        // The record (and its buffers) goes with the batch.
        delivered[deliveredCount++] = std::move(record);
        if (deliveredCount == kReleaseBatch) releaseDelivered();
    }
    releaseDelivered();
    if (!taken.empty()) {
        // Undelivered records go back in front, in order, and are released with the queue
        // (without memory for that, now).
        lockQueue(&self->mQueueLock);
        guarded::prependAll(&self->mCallbackQueue, &taken);
        qelUnlock(&self->mQueueLock);
    }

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
