#ifndef QEL_CLIENT_EXECUTIONWATCHER_H
#define QEL_CLIENT_EXECUTIONWATCHER_H

#include <stdint.h>
#include <time.h>

#include <string>

namespace android {

// Scoped timer around a call into the wave module: a local object created right before the call
// and destroyed right after it. When the call used more processor time (libc clock(), the whole
// process) than the limit, the destructor writes an error line naming the call. It only reports:
// it never interrupts the call. No lock, nothing shared; one watcher belongs to one thread.
class ExecutionWatcher {
public:
    // `name` is copied (callers pass temporaries); `limitSeconds` is in seconds of processor time.
    ExecutionWatcher(const std::string& name, int64_t limitSeconds);
    virtual ~ExecutionWatcher();

private:
    ExecutionWatcher(const ExecutionWatcher&) = delete;
    ExecutionWatcher& operator=(const ExecutionWatcher&) = delete;

    clock_t mStart;
    int64_t mLimit;  // in clock ticks
    std::string mName;
};

}  // namespace android

#endif  // QEL_CLIENT_EXECUTIONWATCHER_H
