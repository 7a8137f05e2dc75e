#ifndef BINDERDRIVER_INTERPOSEDDEVICE_H
#define BINDERDRIVER_INTERPOSEDDEVICE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BrokerMessages.h"
#include "ThreadChannel.h"

namespace android::binderdriver {

// The client side of one opened binder device, in the process that opened it: the control
// socket, the readiness channel (whose descriptor open() returned: readable while a thread that
// is not reading would find work, for poll, select and epoll alike), the mapping (read-only: the
// broker's memory), and a socket and an exchange area per thread that reads or writes. The caller's
// memory is copied into and out of the area by the kernel (pwrite/pread of the area's memfd), so
// that a bad address is EFAULT as from the kernel's driver. Thread-safe: control requests take
// mLock; each thread uses its own socket and area.
class InterposedDevice : public std::enable_shared_from_this<InterposedDevice> {
public:
    // Connects to the broker at `socketPath` as a new process of `device`. Null with errno.
    static std::shared_ptr<InterposedDevice> open(const char* socketPath, const char* device,
                                                  bool nonBlocking);
    ~InterposedDevice();

    int fd() const { return mReadyFd; }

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
    // The calling thread waits on the device's descriptor (epoll_ctl, select): from now on its
    // work makes the descriptor readable, as the kernel's device is for the thread that polls.
    void watch();
    bool pollFinish(int fd, bool readable);
    // The calling thread's socket goes (its thread ends, or BINDER_THREAD_EXIT).
    void closeThreadSocket(int fd);
    // close() of the device's descriptor: its number goes, and the threads' reads return (the
    // kernel's flush). The process stays in the driver while a call of it holds the device (as a
    // call holds the kernel's file), until the last reference goes (the destructor).
    void closeDescriptor();
    // The descriptors are closed; the broker drops the process.
    void close();
    // After fork(): the child lets go of every socket without telling the broker.
    void forget();

private:
    InterposedDevice() = default;
    // A control request; `received` gets the descriptor the reply carries (-1 when none).
    int control(BrokerRequest& request, int* received = nullptr);
    int writeRead(binder_write_read* bwr);
    // What a write stream holds, as the interposer sees it before it goes anywhere: the lane
    // buffers it frees are freed here (and taken out of it), a release of a handle noted.
    struct StreamShape {
        bool onlyLocal = true;  // nothing for the broker (nothing, or lane buffers freed)
        bool laneable = false;  // one BC_TRANSACTION or BC_REPLY, and lane buffers freed
        // Commands for the broker, then one BC_TRANSACTION or BC_REPLY (at transactionAt), last.
        bool laneableAfterPrefix = false;
        bool reply = false;
        size_t transactionAt = 0;
        binder_transaction_data transaction{};
    };
    StreamShape inspectStream(ThreadChannel& channel, size_t size) const;
    // One BINDER_WRITE_READ through the broker of the stream in the area (streamSize bytes;
    // `synthesized`: the interposer's, the caller's own being done with), with `flags` besides
    // the device's; its answer copied out to the caller (`arg`, `bwr`).
    struct BrokerCall {
        size_t streamSize = 0;
        bool synthesized = false;
        uint32_t flags = 0;
        uint64_t laneSeq = 0;
        uint64_t value = 0;
    };
    int brokerWriteRead(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr,
                        const BrokerCall& call);
    // Lanes (BrokerMessages.h): the client's call and its wait, the server's wait for a call and
    // its reply. Each says (true) when it did the ioctl itself, with `*result` its result.
    bool callOnLane(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr,
                    size_t size, const StreamShape& shape, int* result);
    int sendRest(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr,
                 size_t size, size_t sent);
    int awaitLane(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr);
    int giveReply(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr,
                  const LaneHeader& header, uint8_t* buffer);
    int laneGone(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr);
    int laneRetry(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr,
                  const LaneHeader& header, uint8_t* buffer);
    bool serveOnLane(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr,
                     size_t size, const StreamShape& shape, int* result);
    int serveLane(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr);
    // A lane the broker hands over (BrokerReply::laneOffer), and what a reply says of the calls
    // on the thread's lane.
    void adoptLane(ThreadChannel& channel, const BrokerReply& reply, int laneFd);
    void dropLane(ThreadChannel& channel);
    static void setAwaiting(ThreadChannel& channel, uint64_t seq);
    static bool stillAwaiting(ThreadChannel& channel, const Lane* lane);
    // Gives the caller `out` as what its read read, its whole write as consumed.
    int giveLocal(ThreadChannel& channel, binder_write_read* arg, binder_write_read& bwr,
                  const std::vector<uint8_t>& out);

    // A read that returns after its process closed the device's descriptor waits a moment first.
    void flushedReturn();
    // The calling thread's channel, entered (ThreadChannel::enter()); `temporary` when it is for
    // this one call (the thread ends). Null when there is none.
    std::shared_ptr<ThreadChannel> threadChannel(bool* temporary);
    // Copies the transactions' bytes of the stream that the area holds (`size` bytes) into the
    // area after it, and finds the descriptors they send.
    void copyTransactions(const ThreadChannel& channel, size_t size, std::vector<int>* fds,
                          bool* missing) const;
    // Hands the broker the numbers the descriptors of a read got here.
    bool fixFds(const ThreadChannel& channel, uint32_t count, std::vector<int>& fds);
    // Takes the readiness channel's messages up to `seq` out of the device's descriptor.
    void takeReady(uint64_t seq);

    std::mutex mLock;  // control requests, the thread channels
    std::string mSocketPath;
    int mFd = -1;
    int mReadyFd = -1;
    std::mutex mReadyLock;                       // takeReady(), mReadyFd's closing
    std::atomic<bool> mDescriptorClosed{false};  // closeDescriptor()
    uint64_t mToken = 0;
    bool mNonBlocking = false;
    std::map<int, std::shared_ptr<ThreadChannel>> mThreads;  // by socket
    uint8_t* mMapped = nullptr;
    size_t mMapSize = 0;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_INTERPOSEDDEVICE_H
