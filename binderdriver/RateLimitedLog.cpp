/*
 * Writes warnings up to a burst per window and counts the rest; no timer runs, so a window ends
 * only when a later warn() finds it over.
 */
#include "RateLimitedLog.h"

#include <log/log.h>
#include <stdarg.h>

namespace android::binderdriver {

void RateLimitedLog::warn(const char* format, ...) {
    auto now = std::chrono::steady_clock::now();
    if (now - mWindowStart >= mInterval) {
        // With a burst of 3, five calls in one window leave 2 to tell here.
        if (mDropped > 0) {
            __android_log_print(ANDROID_LOG_WARN, mTag,
                                "%u more lines not written (at most %u in %lld s)", mDropped,
                                mBurst, static_cast<long long>(mInterval.count()));
        }
        mWindowStart = now;
        mWritten = 0;
        mDropped = 0;
    }
    if (mWritten >= mBurst) {
        mDropped++;
        return;
    }
    mWritten++;
    va_list args;
    va_start(args, format);
    __android_log_vprint(ANDROID_LOG_WARN, mTag, format, args);
    va_end(args);
}

}  // namespace android::binderdriver
