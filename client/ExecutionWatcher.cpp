#include "client/ExecutionWatcher.h"

#include "client/QELLog.h"

namespace android {

namespace {
// clock() ticks per second on the platform; the limit is given in seconds.
constexpr int64_t kTicksPerSecond = 1000000;
}  // namespace

constexpr int64_t ExecutionWatcher::kModuleCallLimitSeconds;

ExecutionWatcher::ExecutionWatcher(const char* fixedName, int64_t limitSeconds)
    : ExecutionWatcher(fixedName, "", limitSeconds) {}

ExecutionWatcher::ExecutionWatcher(const char* prefix, const char* text, int64_t limitSeconds)
    : mStart(0), mLimit(limitSeconds * kTicksPerSecond), mPrefix(prefix), mText(text) {
    mStart = clock();
}

ExecutionWatcher::~ExecutionWatcher() {
    int64_t elapsed = static_cast<int64_t>(clock()) - static_cast<int64_t>(mStart);
    if (elapsed > mLimit) {
        // The name may hold a command text with '%': it is an argument, never the format.
        QEL_LOGE("%s%s tooks long time. You have to optimize!!!", mPrefix, mText);
    }
}

}  // namespace android
