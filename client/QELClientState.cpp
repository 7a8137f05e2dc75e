#include "client/QELClientState.h"

#include "callback/ListenerSlots.h"

namespace android {

// Before C++17 these constants need a definition here if code binds a reference to them.
constexpr size_t QELClientState::kMaxQueuedAnswers;
constexpr size_t QELClientState::kMaxQueuedBytes;
constexpr int QELClientState::kMaxRetiredListeners;

QELClientState::QELClientState()
    : wake(),
      listenerSlot(nullptr),
      retiredSlots(nullptr),
      retiredCount(0),
      listenerReaders(0),
      handlerRunning(false),
      stopFromCallbackThread(false),
      stopPending(false),
      destroying(false),
      fields() {
    pthread_mutex_init(&listenerLock, nullptr);
}

QELClientState::~QELClientState() {
    // The client is gone: no producer and no setListener runs any more.
    ListenerSlots::releaseAll(this);
    pthread_mutex_destroy(&listenerLock);
}

}  // namespace android
