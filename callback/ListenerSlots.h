#ifndef QEL_CALLBACK_LISTENERSLOTS_H
#define QEL_CALLBACK_LISTENERSLOTS_H

#include <QELClient.h>

#include "callback/QueuedRecord.h"
#include "client/QELClientState.h"

namespace android {

// The listener as the producers read it: an immutable copy of mListener (a slot) published by
// setListener, read without a lock. A producer marks the slot it copies from with a mark of its
// thread's own (or, without one, counts itself in listenerReaders), so setListener frees a slot
// it replaced as soon as no producer holds it; it keeps at most
// QELClientState::kMaxRetiredListeners of them before it waits for that moment.
class ListenerSlots {
public:
    // setListener, under state->listenerLock: publishes `listener` (the new mListener).
    static void publishLocked(QELClientState* state, const wp<QELUserListener>& listener)
            QEL_REQUIRES(state->listenerLock);
    // Producers, any thread: a record carrying the listener of this moment (QueuedRecord::obtain);
    // null when there is no memory for it.
    static QueuedRecord* newRecord(QELClientState* state);
    // Producers, any thread: a copy of the listener of this moment.
    static wp<QELUserListener> copy(QELClientState* state);
    // The client's destructor: frees every slot (no producer runs any more).
    static void releaseAll(QELClientState* state);

private:
    ListenerSlots() = delete;
};

}  // namespace android

#endif  // QEL_CALLBACK_LISTENERSLOTS_H
