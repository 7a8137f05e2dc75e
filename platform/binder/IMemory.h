#ifndef BINDER_IMEMORY_H
#define BINDER_IMEMORY_H

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <stdint.h>
#include <sys/types.h>

namespace android {

// A block of shared memory, mapped in this process. A heap made here (MemoryHeapBase) is its
// own binder; a heap from another process arrives as a proxy that maps the same memory on first
// use. A heap that could not be made or mapped reports fd -1, base MAP_FAILED and size 0.
class IMemoryHeap : public IInterface {
public:
    DECLARE_META_INTERFACE(MemoryHeap)

    // Flags of a heap.
    enum {
        // Mapped read-only by the other processes.
        READ_ONLY = 0x00000001
    };

    // The file descriptor of the memory; -1 when there is none. Owned by the heap.
    virtual int getHeapID() const = 0;
    // The start of the mapping in this process; MAP_FAILED when there is none.
    virtual void* getBase() const = 0;
    virtual size_t getSize() const = 0;
    virtual uint32_t getFlags() const = 0;
    // Where the mapping starts in the memory behind the descriptor.
    virtual off_t getOffset() const = 0;

    // Short forms.
    int heapID() const { return getHeapID(); }
    void* base() const { return getBase(); }
    size_t virtualSize() const { return getSize(); }
};

// The serving side of IMemoryHeap: answers HEAP_ID with the descriptor, size, flags and offset.
class BnMemoryHeap : public BnInterface<IMemoryHeap> {
public:
    enum { HEAP_ID = IBinder::FIRST_CALL_TRANSACTION };

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;

protected:
    BnMemoryHeap();
    ~BnMemoryHeap() override;
};

}  // namespace android

#endif  // BINDER_IMEMORY_H
