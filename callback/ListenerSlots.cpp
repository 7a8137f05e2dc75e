#include "callback/ListenerSlots.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "client/QELLog.h"

namespace android {

namespace {

using Slot = QELClientState::ListenerSlot;

// A producer thread's mark of the slot it is copying from. Marks are made once per thread, kept
// in one list for the process and never freed: a thread that ends gives its mark to the next one.
// A mark is a line of its own, written by its thread only, so readers never meet on a count.
struct alignas(64) Hazard {
    std::atomic<const Slot*> slot{nullptr};
    std::atomic<bool> taken{false};
    Hazard* next = nullptr;
};

std::atomic<Hazard*> gHazards{nullptr};

Hazard* takeHazard() {
    for (Hazard* h = gHazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
        bool expected = false;
        if (!h->taken.load(std::memory_order_relaxed) &&
            h->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return h;
        }
    }
    Hazard* h = new (std::nothrow) Hazard;
    if (h == nullptr) return nullptr;
    h->taken.store(true, std::memory_order_relaxed);
    Hazard* head = gHazards.load(std::memory_order_relaxed);
    do {
        h->next = head;
    } while (!gHazards.compare_exchange_weak(head, h, std::memory_order_release,
                                             std::memory_order_relaxed));
    return h;
}

// The thread's mark, given back when the thread ends. Touched once per thread; the readers use
// the plain pointer below, which costs one load.
__thread Hazard* tHazard __attribute__((tls_model("initial-exec"))) = nullptr;
__thread bool tHazardTried __attribute__((tls_model("initial-exec"))) = false;

// Gives the mark back when its thread ends: a key's destructor (a thread_local one would end
// the process when its registration finds no memory).
void giveBackHazard(void* mark) {
    // Answers made later in this thread's end (other destructors) count themselves instead: the
    // mark may belong to another thread by then.
    tHazard = nullptr;
    static_cast<Hazard*>(mark)->taken.store(false, std::memory_order_release);
}

pthread_key_t gHazardKey;
pthread_once_t gHazardKeyOnce = PTHREAD_ONCE_INIT;
bool gHazardKeyMade = false;

void makeHazardKey() {
    gHazardKeyMade = pthread_key_create(&gHazardKey, giveBackHazard) == 0;
}

// Registers `h` to be given back when this thread ends; false (nothing registered) without
// memory for it.
bool holdUntilThreadEnds(Hazard* h) {
    pthread_once(&gHazardKeyOnce, makeHazardKey);
    return gHazardKeyMade && pthread_setspecific(gHazardKey, h) == 0;
}

// The calling thread's mark, or null without one (no memory for it, or a read already under way
// on this thread): the caller then counts itself in listenerReaders instead.
inline Hazard* myHazard() {
    Hazard* h = tHazard;
    if (__builtin_expect(h == nullptr, 0)) {
        if (tHazardTried) return nullptr;
        tHazardTried = true;
        h = takeHazard();
        if (h == nullptr) return nullptr;
        if (!holdUntilThreadEnds(h)) {
            h->taken.store(false, std::memory_order_release);
            return nullptr;
        }
        tHazard = h;
    }
    if (h->slot.load(std::memory_order_relaxed) != nullptr) return nullptr;
    return h;
}

const wp<QELUserListener> kNoListener;

// The mark's store must be ordered before the producer's second load of the slot. A full fence
// there waits for the producer's earlier stores to drain (the last answer's copy, up to its whole
// size), so where the kernel offers it (membarrier, Linux 4.14) the cost moves to setListener:
// it makes every thread of the process pass a full barrier before it reads the marks, and the
// producers need only keep the compiler from reordering. Elsewhere, and under the thread
// sanitizer (which does not see the kernel's barrier), the producers fence themselves.
bool registerAsymmetricFence() {
#if defined(__SANITIZE_THREAD__) || !defined(__NR_membarrier)
    return false;
#else
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#endif
}

// Set once the registration succeeded; read by the producers on every answer.
std::atomic<bool> gAsymmetricFence{false};

// Registers the process for the writer's barrier, once; true when the producers may rely on it.
bool asymmetricFenceRegistered() {
    static const bool registered = [] {
        const bool ok = registerAsymmetricFence();
        if (ok) gAsymmetricFence.store(true, std::memory_order_release);
        return ok;
    }();
    return registered;
}

// The writer's side: true when the producers may rely on it (then it has run).
bool heavyFence() {
    const bool registered = asymmetricFenceRegistered();
#if defined(__NR_membarrier)
    if (registered) syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
#endif
    return registered;
}

bool markedByAnyThread(const Slot* slot) {
    for (Hazard* h = gHazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
        if (h->slot.load(std::memory_order_seq_cst) == slot) return true;
    }
    return false;
}

// Frees the retired slots no producer reads. The marks and the count are read after the new
// slot's store (all sequentially consistent): a producer not seen here loads the new slot, so a
// retired slot that is neither marked nor possibly held by a counted reader is unreachable.
// With `wait`, waits until every retired slot is free.
void reclaimLocked(QELClientState* state, bool wait) QEL_REQUIRES(state->listenerLock) {
    for (;;) {
        heavyFence();
        const bool counted = state->listenerReaders.load(std::memory_order_seq_cst) != 0;
        Slot** link = &state->retiredSlots;
        while (*link != nullptr) {
            Slot* slot = *link;
            if (counted || markedByAnyThread(slot)) {
                link = &slot->retired;
                continue;
            }
            *link = slot->retired;
            delete slot;
            --state->retiredCount;
        }
        if (!wait || state->retiredSlots == nullptr) return;
        sched_yield();
    }
}

// Holds the listener of this moment for the caller's copy: through the thread's mark, or else
// counted in listenerReaders.
class ReaderScope {
public:
    explicit ReaderScope(QELClientState* state) : mState(state), mHazard(myHazard()) {
        if (mHazard != nullptr) {
            // Marked, then loaded again: once the two agree, setListener sees the mark before it
            // could free the slot.
            const Slot* slot = mState->listenerSlot.load(std::memory_order_acquire);
            const bool light = gAsymmetricFence.load(std::memory_order_relaxed);
            for (;;) {
                if (light) {
                    mHazard->slot.store(slot, std::memory_order_relaxed);
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                } else {
                    mHazard->slot.store(slot, std::memory_order_seq_cst);
                }
                const Slot* again = mState->listenerSlot.load(std::memory_order_seq_cst);
                if (again == slot) break;
                slot = again;
            }
            mSlot = slot;
        } else {
            mState->listenerReaders.fetch_add(1, std::memory_order_seq_cst);
            mSlot = mState->listenerSlot.load(std::memory_order_seq_cst);
        }
    }
    ~ReaderScope() {
        if (mHazard != nullptr) {
            mHazard->slot.store(nullptr, std::memory_order_release);
        } else {
            mState->listenerReaders.fetch_sub(1, std::memory_order_release);
        }
    }
    const wp<QELUserListener>& listener() const {
        return mSlot != nullptr ? mSlot->listener : kNoListener;
    }

private:
    QELClientState* mState;
    Hazard* mHazard;
    const Slot* mSlot;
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
    // Nothing replaced, nothing to free: no barrier (a client's first listener costs none), but
    // the producers' light side from the first listener on.
    if (state->retiredSlots == nullptr) {
        asymmetricFenceRegistered();
        return;
    }
    reclaimLocked(state, state->retiredCount >= QELClientState::kMaxRetiredListeners);
}

QueuedRecord* ListenerSlots::newRecord(QELClientState* state) {
    // The record copies the listener straight from the slot: one weak count taken, no other.
    ReaderScope reader(state);
    return QueuedRecord::obtain(reader.listener());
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

}  // namespace android
