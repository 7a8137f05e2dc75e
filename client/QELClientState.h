#ifndef QEL_CLIENT_QELCLIENTSTATE_H
#define QEL_CLIENT_QELCLIENTSTATE_H

#include <QELClient.h>
#include <QELThreadSafety.h>
#include <QELUserListener.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "callback/AnswerQueue.h"

namespace android {

// What the library keeps for one client beyond the client's own fields (whose layout is fixed by
// the public declaration): the listener as the producers read it, the callback thread's wake and
// run flags, the queue's accounting, and the names of the loaded module. Made with the client
// (its constructor), found through QELClientRegistry without a lock, and destroyed by its
// destructor. Each member says which lock, if any, guards it; the client's own locks are the
// ones of the fields named here.
struct QELClientState {
    // The answer queue's bounds (AnswerQueue); the public header states both figures.
    static constexpr size_t kMaxQueuedAnswers = AnswerQueue::kMaxAnswers;
    static constexpr size_t kMaxQueuedBytes = AnswerQueue::kMaxBytes;
    // Replaced listener copies kept before setListener waits for the producers reading one.
    static constexpr int kMaxRetiredListeners = 8;

    // One published copy of mListener; never changed once published. A line of its own: the
    // producers read it on every answer, and a small block beside it may be a reference count
    // that others write all the time.
    struct alignas(64) ListenerSlot {
        wp<QELUserListener> listener;
        ListenerSlot* retired;  // the slot retired before this one, or null
    };

    QELClientState();
    ~QELClientState();

    // The members are grouped by who writes them, each group on lines of its own, so that the
    // callback thread's writes never move a line the producers read on every answer.

    // ---- Read on every answer, written rarely ----
    // The client's wake, for the producers' last step (set by the constructor).
    struct Wake {
        QELMutex* lock;
        pthread_cond_t* cond;
    } wake;
    // The producers' copy of mListener: published by setListener, read without a lock.
    std::atomic<ListenerSlot*> listenerSlot;
    // Taken by setListener only; guards mListener and publishing.
    QELMutex listenerLock;
    // Slots replaced while a producer may still be copying from them (under listenerLock).
    ListenerSlot* retiredSlots QEL_GUARDED_BY(listenerLock);
    int retiredCount QEL_GUARDED_BY(listenerLock);

    // Producers between their load of listenerSlot and the end of their copy that have no mark
    // of their thread's own to hold the slot with (ListenerSlots).
    alignas(64) std::atomic<unsigned> listenerReaders;

    // ---- The answers on their way (lines of their own inside) ----
    AnswerQueue answers;

    // ---- The callback thread ----
    // Under mHandlerLock: from the thread's start signal to its end signal.
    alignas(64) bool handlerRunning;
    // Under mHandlerLock: the stop came from the listener, on the thread itself; nobody waits for
    // the end signal.
    bool stopFromCallbackThread;
    // Set with mStopRequested (under mHandlerLock), read by the thread without it before every
    // record: the lock is taken only once a stop is on its way.
    std::atomic<bool> stopPending;

    // ---- The module (command thread) ----
    alignas(64) std::string modulePackage;
    std::string moduleLibrary;
    bool destroying;  // the destructor runs: its unload does not tear the JACK client down
    // The client's fields that the library's tools read (QELClientInfo); set by the constructor.
    struct Fields {
        QELClientFuncs* const* funcs;
        WaveClient* const* waveClient;
        void* const* responseUser;
        JackClient* const* jackClient;
        const int* jackClientStarted;
        const int* ndkVersion;
        const int* clientInterfaceVersion;
        const int* jackInterfaceVersion;
        const int* responseMajor;
        const int* responseMinor;
        const int* responsePatch;
    } fields;

private:
    QELClientState(const QELClientState&) = delete;
    QELClientState& operator=(const QELClientState&) = delete;
};

}  // namespace android

#endif  // QEL_CLIENT_QELCLIENTSTATE_H
