#ifndef QEL_CLIENT_QELLOG_H
#define QEL_CLIENT_QELLOG_H

#include <android/log.h>

// Every line of the library goes to the Android log under one tag.
#define QEL_LOG_TAG "ORV"
#define QEL_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, QEL_LOG_TAG, __VA_ARGS__)
#define QEL_LOGI(...) __android_log_print(ANDROID_LOG_INFO, QEL_LOG_TAG, __VA_ARGS__)
#define QEL_LOGW(...) __android_log_print(ANDROID_LOG_WARN, QEL_LOG_TAG, __VA_ARGS__)
#define QEL_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, QEL_LOG_TAG, __VA_ARGS__)

#endif  // QEL_CLIENT_QELLOG_H
