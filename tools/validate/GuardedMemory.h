#ifndef QEL_TOOLS_VALIDATE_GUARDEDMEMORY_H
#define QEL_TOOLS_VALIDATE_GUARDEDMEMORY_H

#include <stddef.h>

namespace qelvalidate {

// Memory the validator hands the module, laid out so that a misuse crashes where it happens
// rather than corrupting what lies beside it: a guard page (no access) right after it, and no
// access at all once the call (a stream) or the heap's release (a request) is over; the addresses
// stay taken, so no later mapping hides a use that comes late. In a check's child; the check's
// thread hands it out.
class GuardedMemory {
public:
    // While one lives on this thread, the shared memory it maps (the heap of a request) gets the
    // guard page and is poisoned at its release (see RealtimeInterpose.c).
    class HeapScope {
    public:
        HeapScope();
        ~HeapScope();
        HeapScope(const HeapScope&) = delete;
        HeapScope& operator=(const HeapScope&) = delete;

    private:
        int mSaved;
    };

    // A copy of a stream's bytes, ending at a guard page.
    struct Block {
        const void* data = nullptr;  // null when `size` was 0 or nothing could be mapped
        void* area = nullptr;
        size_t length = 0;  // of the pages holding the bytes
    };
    // The copy, read-only: writing into the stream's const bytes crashes in the call.
    static Block readOnlyCopy(const void* data, long size);
    // No access to the copy from now on.
    static void poison(Block& block);

private:
    GuardedMemory() = delete;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_GUARDEDMEMORY_H
