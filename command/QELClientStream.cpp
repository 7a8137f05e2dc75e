// Streams, JACK client names and shared memory for the loaded wave module (QELClient's stream
// operations).
// Owns no state of the client.
// Only reads: mWaveClient, mJackClient, mClientInterfaceVersion and mJackInterfaceVersion.
#include <QELClient.h>
#include <QELWaveModule.h>
#include <binder/MemoryHeapBase.h>
#include <sys/mman.h>

#include "client/GuardedNew.h"
#include "client/QELLog.h"
#include "command/StreamText.h"

namespace android {

// Command thread. No lock: the module fields belong to the one command thread. The module's own
// sendStream is not watched; the text form is, by the dispatcher's pass-through.
int QELClient::sendStream(const void* data, long size, int id) {
    if (mWaveClient == nullptr) {
        QEL_LOGE("fail to send stream. The processing module is not loaded");
        return 1;
    }
    if (mClientInterfaceVersion >= 2) {
        return mWaveClient->sendStream(data, size, id);
    }
    StreamText text;
    if (!text.encode(id, data, size)) {
        QEL_LOGE("fail to send stream. The stream is too large");
        return 1;
    }
    // Begins with "stream:", so it always takes the pass-through to the module's sendCommand.
    return handleCommand(text.c_str());
}

// Command thread. The result's ownership passes from the module to the caller unchanged.
char* QELClient::getJackClientName(const char* arg) {
    if (mJackClient == nullptr) {
        QEL_LOGE("fail to get the jack client name. The processing module is not loaded");
        return nullptr;
    }
    if (mJackInterfaceVersion < 2) {
        QEL_LOGI("the getJackClientName() is not support. return NULL.");
        return nullptr;
    }
    return mJackClient->getJackClientName(arg);
}

// Command thread. The heap lives as long as references to it: the caller's on success, only the
// local one on any failure.
sp<IMemoryHeap> QELClient::request(const char* name, long param, long size,
                                   unsigned long& outSize) {
    if (mWaveClient == nullptr) {
        QEL_LOGD(
                "Fail to request: The processing module doesn't exist. Maybe The QELClient has a "
                "problem...");
        return nullptr;
    }
    // A module must never be handed memory that is not there: no size, or a heap that failed.
    sp<MemoryHeapBase> heap;
    if (size > 0) heap = guarded::newHeap(static_cast<size_t>(size));
    if (heap == nullptr || heap->getHeapID() < 0 || heap->getBase() == MAP_FAILED ||
        heap->getSize() == 0) {
        QEL_LOGE("Fail to request: cannot create the shared memory");
        return nullptr;
    }
    void* base = heap->getBase();
    unsigned long reportedSize = heap->getSize();
    if (mWaveClient->request(name, param, size, &reportedSize, base) != 0) {
        QEL_LOGE("Fail to reqeust : The processing module return error. please check it again");
        return nullptr;
    }
    outSize = reportedSize;
    return heap;
}

}  // namespace android
