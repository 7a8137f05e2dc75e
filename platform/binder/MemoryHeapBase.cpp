#include <android/log.h>
#include <binder/MemoryHeapBase.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace android {

namespace {

const char* const kTag = "MemoryHeapBase";

// strerror's text for the log. glibc and bionic both keep that text per thread, which the
// static analysis cannot know.
const char* errorText(int err) {
    return strerror(err);  // NOLINT(concurrency-mt-unsafe)
}
// memfd names are at most 249 bytes; longer labels are cut rather than refused.
constexpr size_t kMaxNameLength = 249;

size_t pageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

MemoryHeapBase::MemoryHeapBase(size_t size, uint32_t flags, const char* name)
    : mFD(-1), mSize(0), mBase(MAP_FAILED), mFlags(flags), mOffset(0) {
    const size_t page = pageSize();
    // Zero, a negative size seen as unsigned, or more than the address space can hold.
    if (size == 0 || size > static_cast<size_t>(PTRDIFF_MAX) - page) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot make a heap of %zu bytes", size);
        return;
    }
    size = (size + page - 1) & ~(page - 1);
    char label[kMaxNameLength + 1];
    strncpy(label, name != nullptr ? name : "MemoryHeapBase", kMaxNameLength);
    label[kMaxNameLength] = '\0';
    int fd = memfd_create(label, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "memfd_create failed (%s)", errorText(errno));
        return;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot size heap to %zu bytes (%s)", size,
                            errorText(errno));
        close(fd);
        return;
    }
    // Its size is fixed from here on, so that a process it is handed to can map it without
    // fearing that it shrinks under the mapping (receivers refuse heaps without this seal).
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot seal heap (%s)", errorText(errno));
        close(fd);
        return;
    }
    if (mapfd(fd, size, 0) != NO_ERROR) close(fd);
}

MemoryHeapBase::MemoryHeapBase(int fd, size_t size, uint32_t flags, off_t offset)
    : mFD(-1), mSize(0), mBase(MAP_FAILED), mFlags(flags), mOffset(0) {
    if (fd < 0 || offset < 0 || offset % static_cast<off_t>(pageSize()) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot map fd %d at %lld", fd,
                            static_cast<long long>(offset));
        return;
    }
    int dupFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot duplicate fd %d (%s)", fd,
                            errorText(errno));
        return;
    }
    const size_t page = pageSize();
    if (size == 0) {
        // The rest of the memory behind the descriptor.
        struct stat st;
        if (fstat(dupFd, &st) == 0 && st.st_size > offset) {
            size = static_cast<size_t>(st.st_size - offset);
        }
    } else if (size <= static_cast<size_t>(PTRDIFF_MAX) - page) {
        // Whole pages, as the platform's (beyond the address space mapfd refuses it).
        size = (size + page - 1) & ~(page - 1);
    }
    if (mapfd(dupFd, size, offset) != NO_ERROR) close(dupFd);
}

status_t MemoryHeapBase::mapfd(int fd, size_t size, off_t offset) {
    if (size == 0 || size > static_cast<size_t>(PTRDIFF_MAX)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot map %zu bytes of fd %d", size, fd);
        return BAD_VALUE;
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (base == MAP_FAILED) {
        const int err = errno;
        __android_log_print(ANDROID_LOG_ERROR, kTag, "mmap(fd=%d, size=%zu) failed (%s)", fd, size,
                            errorText(err));
        return -err;
    }
    mFD = fd;
    mBase = base;
    mSize = size;
    mOffset = offset;
    return NO_ERROR;
}

MemoryHeapBase::~MemoryHeapBase() {
    dispose();
}

// As the platform's: a disposed heap has a null base (a heap that failed has MAP_FAILED).
void MemoryHeapBase::dispose() {
    if (mBase != MAP_FAILED && mBase != nullptr) munmap(mBase, mSize);
    if (mFD >= 0) close(mFD);
    mFD = -1;
    mBase = nullptr;
    mSize = 0;
}

int MemoryHeapBase::getHeapID() const {
    return mFD;
}

void* MemoryHeapBase::getBase() const {
    return mBase;
}

size_t MemoryHeapBase::getSize() const {
    return mSize;
}

uint32_t MemoryHeapBase::getFlags() const {
    return mFlags;
}

off_t MemoryHeapBase::getOffset() const {
    return mOffset;
}

}  // namespace android
