#include <android/log.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace android {

namespace {

const char* const kTag = "IMemory";

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010  // Linux 5.1; older headers lack it
#endif

// strerror's text for the log, kept per thread by glibc and bionic.
const char* errorText(int err) {
    return strerror(err);  // NOLINT(concurrency-mt-unsafe)
}

// The calling side of a heap in another process: asks for the descriptor, size, flags and
// offset once and maps a duplicate of the descriptor. Mapping is retried on each use while it
// fails for a lack of memory; a heap refused for what it is (unsealed, sealed against writing,
// sizes the memory does not hold, a descriptor that cannot be mapped) stays a failed heap (fd
// -1, MAP_FAILED, size 0) without asking again.
class BpMemoryHeap : public BpInterface<IMemoryHeap> {
public:
    explicit BpMemoryHeap(const sp<IBinder>& impl) : BpInterface<IMemoryHeap>(impl) {}

    int getHeapID() const override {
        std::lock_guard<std::mutex> lock(mLock);
        mapLocked();
        return mHeapId;
    }
    void* getBase() const override {
        std::lock_guard<std::mutex> lock(mLock);
        mapLocked();
        return mBase;
    }
    size_t getSize() const override {
        std::lock_guard<std::mutex> lock(mLock);
        mapLocked();
        return mSize;
    }
    uint32_t getFlags() const override {
        std::lock_guard<std::mutex> lock(mLock);
        mapLocked();
        return mFlags;
    }
    off_t getOffset() const override {
        std::lock_guard<std::mutex> lock(mLock);
        mapLocked();
        return mOffset;
    }

protected:
    ~BpMemoryHeap() override {
        if (mBase != MAP_FAILED) munmap(mBase, mSize);
        if (mHeapId >= 0) close(mHeapId);
    }

private:
    // Called with mLock held.
    void mapLocked() const;

    mutable bool mRefused = false;
    mutable std::mutex mLock;
    mutable int mHeapId = -1;
    mutable void* mBase = MAP_FAILED;
    mutable size_t mSize = 0;
    mutable uint32_t mFlags = 0;
    mutable off_t mOffset = 0;
};

void BpMemoryHeap::mapLocked() const {
    if (mHeapId >= 0 || mRefused) return;
    Parcel data, reply;
    data.writeInterfaceToken(IMemoryHeap::descriptor);
    status_t err = remote()->transact(BnMemoryHeap::HEAP_ID, data, &reply);
    if (err != NO_ERROR) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "heap query failed (%d)", err);
        return;
    }
    // The reply's descriptor belongs to the reply: duplicate it before the reply goes.
    int fd = reply.readFileDescriptor();
    uint64_t size = 0;
    uint32_t flags = 0;
    int64_t offset = 0;
    if (fd < 0 || reply.readUint64(&size) != NO_ERROR || reply.readUint32(&flags) != NO_ERROR ||
        reply.readInt64(&offset) != NO_ERROR) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "malformed heap reply");
        return;
    }
    // The memory comes from another process: it must be sealed against shrinking, or the peer
    // could cut it short under the mapping (a SIGBUS on the next read here). The seal is looked
    // at before the size, which it then holds.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "heap refused: its memory is not sealed against shrinking");
        mRefused = true;
        return;
    }
    // Memory sealed against writing cannot be mapped shared for writing: every use would fail
    // again, so a heap to be written is refused at once.
    if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0 && (flags & READ_ONLY) == 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "heap refused: its memory is sealed against writing");
        mRefused = true;
        return;
    }
    // Sizes come from another process: map only what the memory really holds.
    const long page = sysconf(_SC_PAGESIZE);
    struct stat st;
    if (size == 0 || size > static_cast<uint64_t>(PTRDIFF_MAX) || offset < 0 ||
        offset % page != 0 || fstat(fd, &st) != 0 || st.st_size < offset ||
        size > static_cast<uint64_t>(st.st_size - offset)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "heap reply of size %llu at %lld refused",
                            static_cast<unsigned long long>(size), static_cast<long long>(offset));
        mRefused = true;
        return;
    }
    int dupFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot duplicate heap fd %d", fd);
        return;
    }
    const int prot = PROT_READ | ((flags & READ_ONLY) ? 0 : PROT_WRITE);
    void* base = mmap(nullptr, size, prot, MAP_SHARED, dupFd, offset);
    if (base == MAP_FAILED) {
        const int err = errno;
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot map heap of %llu bytes (%s)",
                            static_cast<unsigned long long>(size), errorText(err));
        close(dupFd);
        // Only a lack of memory may pass; anything else fails again on every use.
        if (err != ENOMEM && err != EAGAIN) mRefused = true;
        return;
    }
    mHeapId = dupFd;
    mBase = base;
    mSize = size;
    mFlags = flags;
    mOffset = offset;
}

}  // namespace

IMPLEMENT_META_INTERFACE(MemoryHeap, "android.utils.IMemoryHeap")

BnMemoryHeap::BnMemoryHeap() {}

BnMemoryHeap::~BnMemoryHeap() {}

status_t BnMemoryHeap::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags) {
    switch (code) {
        case HEAP_ID: {
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            const int fd = getHeapID();
            if (fd < 0) return NO_INIT;
            reply->writeFileDescriptor(fd);
            reply->writeUint64(getSize());
            reply->writeUint32(getFlags());
            reply->writeInt64(getOffset());
            return NO_ERROR;
        }
        default:
            return BBinder::onTransact(code, data, reply, flags);
    }
}

}  // namespace android
