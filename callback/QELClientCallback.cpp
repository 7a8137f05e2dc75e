// The module's answers: the response interface, the producers that queue callback records, and
// the callback thread "callbackh" that delivers them to the listener.
//
// Locks: mQueueLock guards mCallbackQueue and is held for one pointer move, never with another
// lock. mHandlerLock guards mStopRequested, mHandlerRunning and the start/stop handshakes.
// mWakeLock guards mWakeWaiting and the writes of mWakePending. The only nesting is mHandlerLock
// then mWakeLock (stopCallbackHandler). mListenerLock is taken only by setListener; producers read
// the listener from mListenerSlot without a lock.
#include <QELClient.h>
#include <string.h>

#include <deque>
#include <iterator>
#include <new>
#include <utility>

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

}  // namespace

// One published copy of the listener. Never changed once published; freed with the client.
struct QELClient::ListenerSlot {
    wp<QELUserListener> listener;
    ListenerSlot* retired;  // the slot replaced before this one was retired, or null
};

// ---- The listener as the producers see it ----

void QELClient::publishListenerLocked() {
    ListenerSlot* current = mListenerSlot.load(std::memory_order_relaxed);
    if (current != nullptr ? current->listener == mListener : mListener.unsafe_get() == nullptr) {
        return;  // nothing new to publish
    }
    // A retired slot that holds this very listener is published again instead of a new one: it
    // never changed, so a producer still copying from it reads the same value. The slots kept
    // are then one per distinct listener (the empty one included) the client was ever given.
    ListenerSlot* slot = takeRetiredSlotLocked(mListener);
    // A new slot is filled before its release store, so a producer that loads it sees it whole.
    if (slot == nullptr) slot = new (std::nothrow) ListenerSlot{mListener, nullptr};
    // Without a slot the producers see no listener (answers dropped) rather than the old one.
    mListenerSlot.store(slot, std::memory_order_release);
    if (current != nullptr) {
        // A producer may be copying from it right now: keep it for the client's life.
        current->retired = mRetiredListenerSlots;
        mRetiredListenerSlots = current;
    }
}

QELClient::ListenerSlot* QELClient::takeRetiredSlotLocked(const wp<QELUserListener>& listener) {
    // The weak references compare by object and by reference counts, so a new listener at the
    // address of a destroyed one does not match that one's slot.
    for (ListenerSlot** link = &mRetiredListenerSlots; *link != nullptr; link = &(*link)->retired) {
        ListenerSlot* slot = *link;
        if (slot->listener == listener) {
            *link = slot->retired;
            slot->retired = nullptr;
            return slot;
        }
    }
    return nullptr;
}

void QELClient::releaseListenerSlots() QEL_NO_THREAD_SAFETY_ANALYSIS {
    // The last reference is gone: no producer and no setListener runs any more.
    delete mListenerSlot.exchange(nullptr, std::memory_order_acquire);
    while (mRetiredListenerSlots != nullptr) {
        ListenerSlot* next = mRetiredListenerSlots->retired;
        delete mRetiredListenerSlots;
        mRetiredListenerSlots = next;
    }
}

const wp<QELUserListener>& QELClient::currentListener() const {
    static const wp<QELUserListener> kNone;
    // No lock and no read-modify-write: the copy the caller makes is the only count touched.
    const ListenerSlot* slot = mListenerSlot.load(std::memory_order_acquire);
    return slot != nullptr ? slot->listener : kNone;
}

wp<QELUserListener> QELClient::copyListener() const {
    return currentListener();
}

// ---- Response interface (module threads) ----

void QELClient::responseToService(const char* text) {
    // Through the virtual table, so an override of the two-argument form sees these too.
    responseToService(0, text);
}

void QELClient::responseToService(int what, const char* text) {
    // The listener test runs on the record's own copy of mListener, so the copy is taken once.
    sp<CallbackHandler> record = newRecord();
    if (record == nullptr) {
        if (copyListener().promote() == nullptr) return;
        QEL_LOGE("fail to create instance");
        QEL_LOGE("fail to executeCallback");
        return;
    }
    if (record->mListener.promote() == nullptr) return;
    if (!fillText(record.get(), 0, what, mClientNumber, text)) {
        QEL_LOGE("fail to executeCallback");
        return;
    }
    queueRecord(std::move(record));
}

void QELClient::responseToService(int what, unsigned long size, const void* data) {
    // Listener first: without one, even bad parameters go unreported.
    sp<CallbackHandler> record = newRecord();
    if (record == nullptr) {
        if (copyListener().promote() == nullptr) return;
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
    queueRecord(std::move(record));
}

// ---- Producers (any thread) ----

bool QELClient::executeCallback(int arg1, int arg2, int arg3, const char* text) {
    sp<CallbackHandler> record = newRecord();
    if (record == nullptr) {
        QEL_LOGE("fail to create instance");
        return false;
    }
    if (!fillText(record.get(), arg1, arg2, arg3, text)) return false;
    queueRecord(std::move(record));
    return true;
}

bool QELClient::executeDataCallback(int arg1, int arg2, unsigned long size, const void* data) {
    sp<CallbackHandler> record = newRecord();
    if (record == nullptr) {
        QEL_LOGE("fail to create instance");
        return false;
    }
    if (!fillData(record.get(), arg1, arg2, size, data)) return false;
    queueRecord(std::move(record));
    return true;
}

sp<QELClient::CallbackHandler> QELClient::newRecord() {
    // The record copies the listener of this moment; a later setListener does not reach it.
    return new (std::nothrow) CallbackHandler(currentListener());
}

bool QELClient::fillText(CallbackHandler* record, int arg1, int arg2, int arg3, const char* text) {
    record->mArg1 = arg1;
    record->mArg2 = arg2;
    record->mArg3 = arg3;
    record->mRun = &CallbackHandler::runNotifyCallback;
    if (text == nullptr) {
        // The listener always gets a string, never a null pointer.
        record->mText = new (std::nothrow) char[1];
        if (record->mText == nullptr) {
            QEL_LOGE("fail to alloc mem");
            return false;
        }
        record->mText[0] = '\0';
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
    return true;
}

bool QELClient::fillData(CallbackHandler* record, int arg1, int arg2, unsigned long size,
                         const void* data) {
    // Shifted on purpose: a data record's two integers are mArg2 and mArg3 (they reach
    // notifyDataCallback), and mArg1 stays 0.
    record->mArg2 = arg1;
    record->mArg3 = arg2;
    record->mDataSize = size;
    record->mRun = &CallbackHandler::runNotifyDataCallback;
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

void QELClient::queueRecord(sp<CallbackHandler>&& record) {
    lockQueue(&mQueueLock);
    mCallbackQueue.push_back(std::move(record));
    qelUnlock(&mQueueLock);

    // A wake is still pending: the thread has not yet cleared it, and it clears it only right
    // before it looks at the queue again, so it will see the record just appended.
    if (mWakePending.load(std::memory_order_acquire)) return;
    bool signal = false;
    qelLock(&mWakeLock);
    mWakePending.store(true, std::memory_order_relaxed);
    if (mWakeWaiting) {
        // Only a sleeping thread costs a signal; clearing the flag spares the other producers.
        mWakeWaiting = false;
        signal = true;
    }
    qelUnlock(&mWakeLock);
    if (signal) pthread_cond_signal(&mWakeCond);
}

// ---- The callback thread ----

void QELClient::startCallbackHandler() {
    qelLock(&mHandlerLock);
    if (mCallbackThread != static_cast<pthread_t>(-1)) {
        // Running or stopped: there is no second thread.
        qelUnlock(&mHandlerLock);
        return;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runCallbackHandler, this) != 0) {
        // No thread will signal: do not wait. mCallbackThread stays -1 and the stop returns at
        // once, since mHandlerRunning never becomes true.
        QEL_LOGE("fail to create the callback handler thread");
        qelUnlock(&mHandlerLock);
        return;
    }
    mCallbackThread = thread;
    // The thread cannot end before we release mHandlerLock, so naming and detaching it is safe.
    // Nothing joins it: the end signal is all the stop needs.
    pthread_setname_np(thread, "callbackh");
    pthread_detach(thread);
    mStopRequested = false;
    while (!mHandlerRunning) pthread_cond_wait(&mHandlerCond, &mHandlerLock);
    qelUnlock(&mHandlerLock);
}

void QELClient::stopCallbackHandler() {
    qelLock(&mHandlerLock);
    if (!mHandlerRunning) {
        // Never started, failed to start or already stopped: no one would answer.
        qelUnlock(&mHandlerLock);
        return;
    }
    mStopRequested = true;
    qelLock(&mWakeLock);
    mWakePending.store(true, std::memory_order_relaxed);
    mWakeWaiting = false;
    pthread_cond_signal(&mWakeCond);
    qelUnlock(&mWakeLock);
    // Also waits out a delivery in progress: the thread tests the flag between records.
    while (mHandlerRunning) pthread_cond_wait(&mHandlerCond, &mHandlerLock);
    qelUnlock(&mHandlerLock);
}

void* QELClient::runCallbackHandler(void* arg) {
    QEL_LOGI("Callback Handler is starting...");
    QELClient* self = static_cast<QELClient*>(arg);
    // Keeps the client alive until the stop; the creator holds a reference while it waits.
    sp<QELClient> client = self;

    qelLock(&self->mHandlerLock);
    self->mHandlerRunning = true;
    pthread_cond_broadcast(&self->mHandlerCond);
    qelUnlock(&self->mHandlerLock);

    // Records taken from mCallbackQueue in one swap, delivered front to back. One lock hold then
    // serves many records, so the producers meet the thread on mQueueLock far less often.
    std::deque<sp<CallbackHandler>> taken;
    // Delivered records, released together when the queue runs empty (or the batch is full),
    // with no lock held: the frees then meet the producers' allocations less often.
    sp<CallbackHandler> delivered[kReleaseBatch];
    int deliveredCount = 0;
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
            lockQueue(&self->mQueueLock);
            taken.swap(self->mCallbackQueue);
            qelUnlock(&self->mQueueLock);
        }
        if (taken.empty() && deliveredCount > 0) {
            // The queue ran empty: release what was delivered, then look again.
            releaseDelivered();
            continue;
        }
        if (taken.empty()) {
            // Idle: sleep until a producer or the stop sets mWakePending. Either sets it under
            // mWakeLock after its append or its flag, so nothing slips in before the wait.
            qelLock(&self->mWakeLock);
            while (!self->mWakePending.load(std::memory_order_relaxed)) {
                self->mWakeWaiting = true;
                pthread_cond_wait(&self->mWakeCond, &self->mWakeLock);
            }
            self->mWakeWaiting = false;
            self->mWakePending.store(false, std::memory_order_relaxed);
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
        // Undelivered records go back in front, in order, and are released with the queue.
        qelLock(&self->mQueueLock);
        self->mCallbackQueue.insert(self->mCallbackQueue.begin(),
                                    std::make_move_iterator(taken.begin()),
                                    std::make_move_iterator(taken.end()));
        qelUnlock(&self->mQueueLock);
        taken.clear();
    }

    // Drop our reference before the end signal; the stopping caller holds its own.
    client.clear();
    qelLock(&self->mHandlerLock);
    self->mHandlerRunning = false;
    pthread_cond_broadcast(&self->mHandlerCond);
    qelUnlock(&self->mHandlerLock);
    // From here on nothing of the client is touched.
    QEL_LOGI("Callback Handler was stopped");
    return nullptr;
}

}  // namespace android
