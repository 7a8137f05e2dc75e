#include "callback/ListenerSlots.h"

#include <sched.h>

#include <new>

#include "client/GuardedNew.h"
#include "client/QELLog.h"

namespace android {

namespace {

using Slot = QELClientState::ListenerSlot;

// Frees the retired slots once no producer is between its load and the end of its copy. The
// counter is read after the new slot's store (both sequentially consistent), so a producer not
// counted here loads the new slot; one counted may hold a retired one, and then they stay.
void reclaimLocked(QELClientState* state, bool wait) QEL_REQUIRES(state->listenerLock) {
    while (state->listenerReaders.load(std::memory_order_seq_cst) != 0) {
        if (!wait) return;
        sched_yield();
    }
    while (state->retiredSlots != nullptr) {
        Slot* next = state->retiredSlots->retired;
        delete state->retiredSlots;
        state->retiredSlots = next;
    }
    state->retiredCount = 0;
}

// Counts the caller in listenerReaders for its life.
class ReaderScope {
public:
    explicit ReaderScope(QELClientState* state) : mState(state) {
        mState->listenerReaders.fetch_add(1, std::memory_order_seq_cst);
    }
    ~ReaderScope() { mState->listenerReaders.fetch_sub(1, std::memory_order_release); }
    const wp<QELUserListener>& listener() const {
        static const wp<QELUserListener> kNone;
        const Slot* slot = mState->listenerSlot.load(std::memory_order_seq_cst);
        return slot != nullptr ? slot->listener : kNone;
    }

private:
    QELClientState* mState;
};

}  // namespace

void ListenerSlots::publishLocked(QELClientState* state, const wp<QELUserListener>& listener) {
    Slot* current = state->listenerSlot.load(std::memory_order_relaxed);
    if (current != nullptr ? current->listener == listener : listener.unsafe_get() == nullptr) {
        return;  // nothing new to publish
    }
    // Filled before its store, so a producer that loads it sees it whole. Without a slot the
    // producers see no listener (answers dropped) rather than the old one.
    Slot* slot = new (std::nothrow) Slot{listener, nullptr};
    if (slot == nullptr) QEL_LOGE("fail to create instance");
    state->listenerSlot.store(slot, std::memory_order_seq_cst);
    if (current != nullptr) {
        current->retired = state->retiredSlots;
        state->retiredSlots = current;
        ++state->retiredCount;
    }
    reclaimLocked(state, state->retiredCount >= QELClientState::kMaxRetiredListeners);
}

sp<QELClient::CallbackHandler> ListenerSlots::newRecord(QELClientState* state) {
    // The record copies the listener straight from the slot: one weak count taken, no other.
    ReaderScope reader(state);
    return guarded::newRecord(reader.listener());
}

wp<QELUserListener> ListenerSlots::copy(QELClientState* state) {
    ReaderScope reader(state);
    return reader.listener();
}

void ListenerSlots::releaseAll(QELClientState* state) QEL_NO_THREAD_SAFETY_ANALYSIS {
    delete state->listenerSlot.exchange(nullptr, std::memory_order_acquire);
    while (state->retiredSlots != nullptr) {
        Slot* next = state->retiredSlots->retired;
        delete state->retiredSlots;
        state->retiredSlots = next;
    }
    state->retiredCount = 0;
}

int ListenerSlots::retiredCount(QELClientState* state) {
    qelLock(&state->listenerLock);
    const int count = state->retiredCount;
    qelUnlock(&state->listenerLock);
    return count;
}

}  // namespace android
