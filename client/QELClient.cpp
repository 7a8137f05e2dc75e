// QELClient's creation, name and end (the class's other members live beside their subsystems).
// Owns: the constructor's initial values of every field and the locks' initialisation, the
// client's QELClientState (made and registered here, destroyed with the client), mClientName and
// mClientNumber (written once, at creation), and mListener (under the state's listenerLock).
// Only reads: mJackClient, in the destructor, before the module's unload (module/) clears it.
#include <QELClient.h>
#include <QELWaveModule.h>
#include <qelproxy/IQELUser.h>

#include <new>

#include "callback/ListenerSlots.h"
#include "client/GuardedNew.h"
#include "client/QELClientRegistry.h"
#include "client/QELClientState.h"
#include "client/QELLog.h"

namespace android {

// Out-of-line definition: the level is exported as data for modules and tools that read it.
const int QELClient::QELCLIENT_API_LEVEL;

namespace {

// The number after the last "_", or false when the name has none.
bool parseClientNumber(const std::string& name, int* number) {
    std::string::size_type underscore = name.rfind('_');
    if (underscore == std::string::npos) return false;
    // atoi's reading on purpose: the digits up to the first other character, 0 for none.
    *number = atoi(name.c_str() + underscore + 1);  // NOLINT(cert-err34-c)
    return true;
}

const char kNoMemoryForClient[] = "fail to create instance";

}  // namespace

QELClient::QELClient()
    : mStopRequested(true),
      mCallbackThread(static_cast<pthread_t>(-1)),
      mClientNumber(0),
      mWaveClient(nullptr),
      mResponseUser(nullptr),
      mLibJackHandle(nullptr),
      mJackClient(nullptr),
      mJackClientStarted(0),
      mResponseMajor(0),
      mClientInterfaceVersion(0),
      mJackInterfaceVersion(0),
      mNdkVersion(0),
      mResponseMinor(0),
      mResponsePatch(0),
      mQELClientFuncs(nullptr) {
    // Initialised once and never destroyed: the callback thread still unlocks mHandlerLock after
    // its end signal, when the client may already be on its way out.
    pthread_mutex_init(&mQueueLock, nullptr);
    pthread_mutex_init(&mHandlerLock, nullptr);
    pthread_cond_init(&mHandlerCond, nullptr);
    pthread_mutex_init(&mWakeLock, nullptr);
    pthread_cond_init(&mWakeCond, nullptr);

    // Without its state a client refuses every operation that needs it (createInstance then
    // gives back no client at all).
    QELClientState* state = guarded::newState();
    if (state == nullptr) return;
    state->fields = {
            &mQELClientFuncs,    &mWaveClient,    &mResponseUser,           &mJackClient,
            &mJackClientStarted, &mNdkVersion,    &mClientInterfaceVersion, &mJackInterfaceVersion,
            &mResponseMajor,     &mResponseMinor, &mResponsePatch};
    state->wake = {&mWakeLock, &mWakeCond};
    if (!QELClientRegistry::add(this, state)) delete state;
}

QELClient::~QELClient() {
    QEL_LOGD("QELClient::destructor: entering");
    QELClientState* state = QELClientRegistry::find(this);
    // Also after "tear_down" or a failed setUp: the module's tearDown must tolerate both.
    if (mJackClient != nullptr) {
        mJackClient->tearDown();
    } else {
        QEL_LOGI("QELClient::destructor: teardown NOT called, mJackClient is null");
    }
    // The unload below is the destructor's: the JACK client was torn down just above.
    if (state != nullptr) state->destroying = true;
    unloadUserObject();
    QEL_LOGD("QELClient::destructor: done");
    // Records still queued go with the state's answer queue, undelivered, and drops not yet told
    // are told; the state goes now (no producer and no setListener can run any more).
    if (state != nullptr) state->answers.tellDrops(AnswerQueue::Told::ClientEnds);
    delete QELClientRegistry::remove(this);
}

sp<QELClient> QELClient::createInstance(const std::string& clientName,
                                        const std::string& reservedText, int reservedValue) {
    // A name without a number must not take the application down: refuse it here, before any
    // client or thread exists.
    int number = 0;
    if (!parseClientNumber(clientName, &number)) {
        QEL_LOGE("invalid client name");
        return nullptr;
    }
    // Held strongly before the thread starts, so its reference is never the first one. The
    // name is parsed once, here; init's own parse is for callers that construct a client
    // themselves. The reserved arguments are not used.
    (void)reservedText;
    (void)reservedValue;
    sp<QELClient> client = guarded::newClient();
    if (client == nullptr || QELClientRegistry::find(client.get()) == nullptr ||
        !guarded::assign(&client->mClientName, clientName.data(), clientName.size())) {
        QEL_LOGE("%s", kNoMemoryForClient);
        return nullptr;
    }
    client->mClientNumber = number;
    client->startCallbackHandler();
    return client;
}

void QELClient::init(const std::string& clientName, const std::string& /*reservedText*/,
                     int /*reservedValue*/) {
    if (!guarded::assign(&mClientName, clientName.data(), clientName.size())) {
        QEL_LOGE("%s", kNoMemoryForClient);
        return;
    }
    int number = 0;
    if (!parseClientNumber(clientName, &number)) {
        QEL_LOGE("invalid client name");
        return;
    }
    mClientNumber = number;
    startCallbackHandler();
}

void QELClient::deleteInstance(const sp<QELClient>& client) {
    if (client == nullptr) return;
    // The caller's reference keeps the client alive through the stop handshake.
    client->stopCallbackHandler();
}

void QELClient::setListener(const sp<QELUserListener>& listener) {
    QELClientState* state = QELClientRegistry::find(this);
    if (state == nullptr) {
        QEL_LOGE("%s", kNoMemoryForClient);
        return;
    }
    // Writers take the state's listenerLock; the producers read the published copy without it.
    qelLock(&state->listenerLock);
    mListener = listener;
    ListenerSlots::publishLocked(state, mListener);
    qelUnlock(&state->listenerLock);
}

int QELClient::getTargetAPILevel() {
    return QELCLIENT_API_LEVEL;
}

int QELClient::connect(const sp<IQELUser>& /*user*/, const char* /*name*/) {
    return 0;
}

}  // namespace android
