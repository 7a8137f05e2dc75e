#ifndef BINDER_MEMORYHEAPBASE_H
#define BINDER_MEMORYHEAPBASE_H

#include <binder/IMemory.h>
#include <stdint.h>
#include <sys/types.h>

namespace android {

// Anonymous shared memory made in this process: a memfd of the size rounded up to whole pages,
// sealed against shrinking and growing, mapped read-write. The heap owns the descriptor and the
// mapping until it is destroyed or disposed. Its getters may be called from any thread.
class MemoryHeapBase : public BnMemoryHeap {
public:
    // New memory of `size` bytes; `name` labels it (for /proc maps). Size 0, a size that
    // cannot be mapped and a lack of memory leave a failed heap (fd -1, MAP_FAILED, size 0).
    explicit MemoryHeapBase(size_t size, uint32_t flags = 0, const char* name = nullptr);
    // Maps `size` bytes rounded up to whole pages (0: the rest of the memory) at `offset` of a
    // duplicate of `fd`; the caller keeps `fd`. An int first argument with a second one chooses
    // this constructor.
    MemoryHeapBase(int fd, size_t size, uint32_t flags = 0, off_t offset = 0);

    int getHeapID() const override;
    void* getBase() const override;
    size_t getSize() const override;
    uint32_t getFlags() const override;
    off_t getOffset() const override;

    // Unmaps and closes now; the heap then has fd -1, size 0 and a null base.
    void dispose();

protected:
    ~MemoryHeapBase() override;

private:
    status_t mapfd(int fd, size_t size, off_t offset);

    int mFD;
    size_t mSize;
    void* mBase;
    uint32_t mFlags;
    off_t mOffset;
};

}  // namespace android

#endif  // BINDER_MEMORYHEAPBASE_H
