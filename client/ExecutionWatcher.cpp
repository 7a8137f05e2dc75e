#include "client/ExecutionWatcher.h"

#include <string.h>

#include <new>

#include "client/QELLog.h"

namespace android {

namespace {
// clock() ticks per second on the platform; the limit is given in seconds.
constexpr int64_t kTicksPerSecond = 1000000;
}  // namespace

constexpr int64_t ExecutionWatcher::kModuleCallLimitSeconds;
constexpr size_t ExecutionWatcher::kInlineNameSize;

ExecutionWatcher::ExecutionWatcher(const char* fixedName, int64_t limitSeconds)
    : mStart(0), mLimit(limitSeconds * kTicksPerSecond), mName(fixedName), mOwnedName(nullptr) {
    mStart = clock();
}

ExecutionWatcher::ExecutionWatcher(const char* prefix, const char* text, size_t length,
                                   int64_t limitSeconds)
    : mStart(0), mLimit(limitSeconds * kTicksPerSecond), mName(nullptr), mOwnedName(nullptr) {
    buildName(prefix, strlen(prefix), text, length);
    // Read last, so building the name is not charged to the watched call.
    mStart = clock();
}

ExecutionWatcher::ExecutionWatcher(const std::string& name, int64_t limitSeconds)
    : mStart(0), mLimit(limitSeconds * kTicksPerSecond), mName(nullptr), mOwnedName(nullptr) {
    buildName(name.data(), name.size(), "", 0);
    mStart = clock();
}

void ExecutionWatcher::buildName(const char* prefix, size_t prefixLength, const char* text,
                                 size_t length) {
    if (length > SIZE_MAX - 1 - prefixLength) return;
    char* name = mInlineName;
    if (prefixLength + length + 1 > kInlineNameSize) {
        mOwnedName = new (std::nothrow) char[prefixLength + length + 1];
        if (mOwnedName == nullptr) return;
        name = mOwnedName;
    }
    memcpy(name, prefix, prefixLength);
    memcpy(name + prefixLength, text, length);
    name[prefixLength + length] = '\0';
    mName = name;
}

ExecutionWatcher::~ExecutionWatcher() {
    int64_t elapsed = static_cast<int64_t>(clock()) - static_cast<int64_t>(mStart);
    if (mName != nullptr && elapsed > mLimit) {
        // The name may hold a command text with '%': it is an argument, never the format.
        QEL_LOGE("%s tooks long time. You have to optimize!!!", mName);
    }
    if (mOwnedName != nullptr) delete[] mOwnedName;
}

}  // namespace android
