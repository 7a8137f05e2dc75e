#include <QELClient.h>
#include <stdlib.h>

#include "client/QELLog.h"

namespace android {

QELClient::CallbackHandler::CallbackHandler(const wp<QELUserListener>& listener)
    : mArg1(0),
      mArg2(0),
      mArg3(0),
      mText(nullptr),
      mDataSize(0),
      mData(nullptr),
      mListener(listener),
      mRun(nullptr) {}

QELClient::CallbackHandler::~CallbackHandler() {
    // The two buffers come from different allocators: new[] for the text, malloc for the data.
    if (mText != nullptr) delete[] mText;
    if (mData != nullptr) {
        free(mData);
        mData = nullptr;
    }
}

void QELClient::CallbackHandler::runNotifyCallback(const sp<CallbackHandler>& record) {
    if (record == nullptr) {
        QEL_LOGE("instance is null.");
        return;
    }
    // The listener may be gone; then the answer is dropped without a word.
    sp<QELUserListener> listener = record->mListener.promote();
    if (listener == nullptr) return;
    listener->notifyCallback(record->mArg1, record->mArg2, record->mArg3, record->mText);
}

void QELClient::CallbackHandler::runNotifyDataCallback(const sp<CallbackHandler>& record) {
    if (record == nullptr) {
        QEL_LOGE("instance is null");
        return;
    }
    sp<QELUserListener> listener = record->mListener.promote();
    if (listener == nullptr) return;
    listener->notifyDataCallback(record->mArg2, record->mArg3, record->mDataSize, record->mData);
}

}  // namespace android
