#include "client/ExecutionWatcher.h"

#include "client/QELLog.h"

namespace android {

namespace {
// clock() ticks per second on the platform; the limit is given in seconds.
constexpr int64_t kTicksPerSecond = 1000000;
}  // namespace

ExecutionWatcher::ExecutionWatcher(const std::string& name, int64_t limitSeconds)
    : mStart(0), mLimit(limitSeconds * kTicksPerSecond), mName(name) {
    // Read last, so the copy of the name is not charged to the watched call.
    mStart = clock();
}

ExecutionWatcher::~ExecutionWatcher() {
    int64_t elapsed = static_cast<int64_t>(clock()) - static_cast<int64_t>(mStart);
    if (elapsed > mLimit) {
        // The name may hold a command text with '%': it is an argument, never the format.
        QEL_LOGE("%s tooks long time. You have to optimize!!!", mName.c_str());
    }
}

}  // namespace android
