#ifndef QEL_CLIENT_EXECUTIONWATCHER_H
#define QEL_CLIENT_EXECUTIONWATCHER_H

#include <stdint.h>
#include <time.h>

namespace android {

// Scoped timer around a call into the wave module: a local object created right before the call
// and destroyed right after it. When the call used more processor time (libc clock(), the whole
// process) than the limit, the destructor writes an error line naming the call. It only reports:
// it never interrupts the call. No lock, nothing shared, nothing allocated; one watcher belongs
// to one thread.
class ExecutionWatcher {
public:
    // Seconds of processor time any watched call into the module may use before it is reported;
    // the dispatcher and the module's init both use it.
    static constexpr int64_t kModuleCallLimitSeconds = 5;

    // `fixedName` is a text of static storage (one of the fixed names): kept, not copied.
    ExecutionWatcher(const char* fixedName, int64_t limitSeconds);
    // The name is `prefix` (static storage) directly followed by `text`, a NUL-terminated text
    // that must outlive the watcher (the command the watched call is given). Neither is copied:
    // a stream's text is the bulk of what the process holds during its call, and a copy of it
    // would double that for a line that is rarely written.
    ExecutionWatcher(const char* prefix, const char* text, int64_t limitSeconds);
    virtual ~ExecutionWatcher();

private:
    ExecutionWatcher(const ExecutionWatcher&) = delete;
    ExecutionWatcher& operator=(const ExecutionWatcher&) = delete;

    clock_t mStart;
    int64_t mLimit;       // in clock ticks
    const char* mPrefix;  // the fixed name, or the first part of the name
    const char* mText;    // the rest of the name ("" for a fixed name)
};

}  // namespace android

#endif  // QEL_CLIENT_EXECUTIONWATCHER_H
