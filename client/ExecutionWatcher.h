#ifndef QEL_CLIENT_EXECUTIONWATCHER_H
#define QEL_CLIENT_EXECUTIONWATCHER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

namespace android {

// Scoped timer around a call into the wave module: a local object created right before the call
// and destroyed right after it. When the call used more processor time (libc clock(), the whole
// process) than the limit, the destructor writes an error line naming the call. It only reports:
// it never interrupts the call. No lock, nothing shared; one watcher belongs to one thread.
// Nothing here throws: a name that has to be built is allocated without throwing, and a caller
// that gets no name (hasName() false) fails its call instead of making it unwatched.
class ExecutionWatcher {
public:
    // Seconds of processor time any watched call into the module may use before it is reported;
    // the dispatcher and the module's init both use it.
    static constexpr int64_t kModuleCallLimitSeconds = 5;

    // `fixedName` is a text of static storage (one of the fixed names): kept, not copied.
    ExecutionWatcher(const char* fixedName, int64_t limitSeconds);
    // The name is `prefix` directly followed by the `length` characters at `text`, built once into
    // the watcher's own buffer; `text` need not outlive the constructor.
    ExecutionWatcher(const char* prefix, const char* text, size_t length, int64_t limitSeconds);
    // A copy of `name` (callers may pass temporaries).
    ExecutionWatcher(const std::string& name, int64_t limitSeconds);
    virtual ~ExecutionWatcher();

    // False when there was no memory for the watcher's own copy of its name.
    bool hasName() const { return mName != nullptr; }

private:
    ExecutionWatcher(const ExecutionWatcher&) = delete;
    ExecutionWatcher& operator=(const ExecutionWatcher&) = delete;

    // Names this long (terminator included) are built in mInlineName: a command's name costs a
    // copy but no allocation. Longer ones (a stream text) go to the heap.
    static constexpr size_t kInlineNameSize = 128;

    // Fills mInlineName, or else mOwnedName allocated without throwing; mName stays null when
    // that fails.
    void buildName(const char* prefix, size_t prefixLength, const char* text, size_t length);

    clock_t mStart;
    int64_t mLimit;     // in clock ticks
    const char* mName;  // the fixed name, mInlineName or mOwnedName; null when none could be had
    char* mOwnedName;   // new[]; null for a fixed or an inline name
    char mInlineName[kInlineNameSize];
};

}  // namespace android

#endif  // QEL_CLIENT_EXECUTIONWATCHER_H
