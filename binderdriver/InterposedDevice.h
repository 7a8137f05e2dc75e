#ifndef BINDERDRIVER_INTERPOSEDDEVICE_H
#define BINDERDRIVER_INTERPOSEDDEVICE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BrokerMessages.h"

namespace android::binderdriver {

// The client side of one opened binder device, in the process that opened it: the control
// socket (whose descriptor open() returned), the mapping, and a socket per thread that reads
// or writes. Thread-safe: control requests take mLock; each thread uses its own socket.
class InterposedDevice : public std::enable_shared_from_this<InterposedDevice> {
public:
    // Connects to the broker at `socketPath` as a new process of `device`. Null with errno.
    static std::shared_ptr<InterposedDevice> open(const char* socketPath, const char* device,
                                                  bool nonBlocking);
    ~InterposedDevice();

    int fd() const { return mFd; }

    // The ioctl()s of the device: 0, or -1 with errno.
    int ioctl(unsigned long request, void* arg);
    // mmap() of the device: PROT_READ only, as the kernel's.
    void* map(void* address, size_t length, int prot, int flags, off_t offset);
    // munmap() of [address, address + length) when it is the device's mapping; false when not.
    bool unmap(void* address, size_t length, int* result);
    // poll() of the device by the calling thread: pollStart() asks the broker to say when the
    // thread has something to read and gives the socket that becomes readable then (-1 on
    // failure); pollFinish() takes the answer (asking for it when `readable` is false) and says
    // whether there is something to read.
    int pollStart();
    bool pollFinish(int fd, bool readable);
    // The calling thread's socket goes (its thread ends, or BINDER_THREAD_EXIT).
    void closeThreadSocket(int fd);
    // The descriptors are closed; the broker drops the process.
    void close();
    // After fork(): the child lets go of every socket without telling the broker.
    void forget();

private:
    InterposedDevice() = default;
    int control(BrokerRequest& request, int attachFd = -1);
    int writeRead(binder_write_read* bwr);
    // The calling thread's socket; `temporary` when it is for this one call (the thread ends).
    int threadSocket(bool* temporary);
    void collectFds(const binder_write_read& bwr, std::vector<int>* fds, bool* missing) const;

    std::mutex mLock;  // control requests, the set of thread sockets
    std::string mSocketPath;
    int mFd = -1;
    uint64_t mToken = 0;
    bool mNonBlocking = false;
    std::set<int> mThreadFds;
    uint8_t* mWritable = nullptr;  // a writable view of the mapping (descriptor fixups)
    uint8_t* mMapped = nullptr;
    size_t mMapSize = 0;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_INTERPOSEDDEVICE_H
