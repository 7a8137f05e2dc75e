#include "InterposedDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BinderCommandDecoder.h"
#include "MessageSocket.h"

namespace android::binderdriver {

namespace {

// The interposer's own calls of what it takes over go straight to the kernel.
int closeFd(int fd) {
    return static_cast<int>(syscall(SYS_close, fd));
}
void* mapRaw(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, prot, flags, fd, offset));
}
int unmapRaw(void* address, size_t length) {
    return static_cast<int>(syscall(SYS_munmap, address, length));
}

bool sendRequest(int fd, const BrokerRequest& request, const std::vector<int>& fds) {
    return MessageSocket::send(fd, &request, sizeof(request), fds, 0) ==
           static_cast<ssize_t>(sizeof(request));
}

// Waits for the reply; a signal does not cut the wait short (the broker answers each request).
bool receiveReply(int fd, BrokerReply* reply, std::vector<int>* fds) {
    int flags = 0;
    ssize_t n = MessageSocket::receive(fd, reply, sizeof(*reply), fds, 0, &flags);
    return n >= static_cast<ssize_t>(replySize(0)) &&
           static_cast<size_t>(n) >= replySize(reply->fixupCount) &&
           reply->fixupCount <= kMaxFdsPerMessage;
}

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        closeFd(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// In the broker's child before exec: its standard streams are /dev/null and it keeps no other
// descriptor of the process that started it, so that a pipe the first client never reads cannot
// stop it and no client's file stays open for the broker's life. Only async-signal-safe calls.
void ownStreams() {
    int null = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
    for (int fd = STDIN_FILENO; null >= 0 && fd <= STDERR_FILENO; fd++) {
        if (null != fd) dup2(null, fd);
    }
    if (null > STDERR_FILENO) closeFd(null);
    if (syscall(SYS_close_range, STDERR_FILENO + 1, ~0u, 0) != 0) {
        for (int fd = STDERR_FILENO + 1; fd < 65536; fd++) closeFd(fd);
    }
}

// Starts the broker named by kBrokerVariable for `path` (detached: it outlives no client but
// belongs to none; its output goes nowhere, see ownStreams()) and waits until it answers; one
// process at a time starts it.
int startBroker(const std::string& path) {
    const char* broker = getenv(kBrokerVariable);
    if (broker == nullptr || broker[0] == '\0') return -1;
    std::string lockPath = path + ".lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return -1;
    flock(lock, LOCK_EX);
    int fd = connectTo(path);
    if (fd < 0) {
        pid_t child = fork();
        if (child == 0) {
            setsid();
            if (fork() == 0) {
                ownStreams();
                execl(broker, broker, path.c_str(), static_cast<char*>(nullptr));
            }
            _exit(0);
        }
        if (child > 0) waitpid(child, nullptr, 0);
        for (int i = 0; i < 500 && fd < 0; i++) {
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            fd = connectTo(path);
        }
    }
    flock(lock, LOCK_UN);
    closeFd(lock);
    return fd;
}

bool copyIn(uint64_t address, size_t size, std::vector<uint8_t>* to) {
    to->resize(size);
    if (size == 0) return true;
    iovec local{to->data(), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool copyOut(uint64_t address, const void* from, size_t size) {
    iovec local{const_cast<void*>(from), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// This thread's sockets, one per device it used; closed when the thread ends.
struct ThreadSockets {
    struct Entry {
        std::weak_ptr<InterposedDevice> mDevice;
        int mFd;
    };
    std::vector<Entry> mEntries;
    ~ThreadSockets();
};

thread_local ThreadSockets tThreadSockets;
// Set once this thread's ThreadSockets is gone: the thread's last binder calls (libbinder's own
// thread-exit handler runs after the C++ thread_local destructors) use a socket of their own.
thread_local bool tThreadSocketsGone = false;

}  // namespace

std::shared_ptr<InterposedDevice> InterposedDevice::open(const char* socketPath, const char* device,
                                                         bool nonBlocking) {
    std::shared_ptr<InterposedDevice> self(new (std::nothrow) InterposedDevice());
    if (!self) {
        errno = ENOMEM;
        return nullptr;
    }
    self->mSocketPath = socketPath;
    self->mNonBlocking = nonBlocking;
    self->mFd = connectTo(self->mSocketPath);
    if (self->mFd < 0 && (errno == ENOENT || errno == ECONNREFUSED)) {
        self->mFd = startBroker(self->mSocketPath);
    }
    if (self->mFd < 0) {
        errno = ENODEV;
        return nullptr;
    }
    BrokerRequest request;
    request.kind = kOpenProcess;
    strncpy(request.device, device, sizeof(request.device) - 1);
    BrokerReply reply;
    std::vector<int> fds;
    if (!sendRequest(self->mFd, request, {}) || !receiveReply(self->mFd, &reply, &fds) ||
        reply.status != 0) {
        for (int fd : fds) closeFd(fd);
        errno = ENODEV;
        return nullptr;
    }
    self->mToken = reply.token;
    return self;
}

InterposedDevice::~InterposedDevice() {
    close();
}

int InterposedDevice::control(BrokerRequest& request, int attachFd) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mFd < 0) {
        errno = EBADF;
        return -1;
    }
    std::vector<int> attach;
    if (attachFd >= 0) attach.push_back(attachFd);
    BrokerReply reply;
    std::vector<int> fds;
    if (!sendRequest(mFd, request, attach) || !receiveReply(mFd, &reply, &fds)) {
        for (int fd : fds) closeFd(fd);
        errno = EIO;
        return -1;
    }
    for (int fd : fds) closeFd(fd);
    if (reply.status < 0) {
        errno = -reply.status;
        return -1;
    }
    return 0;
}

int InterposedDevice::ioctl(unsigned long request, void* arg) {
    switch (request) {
        case BINDER_WRITE_READ:
            return writeRead(static_cast<binder_write_read*>(arg));
        case BINDER_VERSION:
            if (arg == nullptr) break;
            static_cast<binder_version*>(arg)->protocol_version = BINDER_CURRENT_PROTOCOL_VERSION;
            return 0;
        case BINDER_SET_MAX_THREADS: {
            if (arg == nullptr) break;
            BrokerRequest r;
            r.kind = kSetMaxThreads;
            r.value = *static_cast<const uint32_t*>(arg);
            return control(r);
        }
        case BINDER_SET_CONTEXT_MGR: {
            BrokerRequest r;
            r.kind = kSetContextMgr;
            return control(r);
        }
        case BINDER_THREAD_EXIT: {
            if (tThreadSocketsGone) return 0;
            auto& entries = tThreadSockets.mEntries;
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (it->mDevice.lock().get() != this) continue;
                closeThreadSocket(it->mFd);
                entries.erase(it);
                break;
            }
            return 0;
        }
        default:
            break;  // the security-context variant and the rest: not this driver's
    }
    errno = EINVAL;
    return -1;
}

int InterposedDevice::threadSocket(bool* temporary) {
    *temporary = tThreadSocketsGone;
    if (!*temporary) {
        for (auto& entry : tThreadSockets.mEntries) {
            if (entry.mDevice.lock().get() == this) return entry.mFd;
        }
    }
    int fd = connectTo(mSocketPath);
    if (fd < 0) return -1;
    BrokerRequest request;
    request.kind = kOpenThread;
    request.token = mToken;
    request.tid = static_cast<int32_t>(gettid());
    BrokerReply reply;
    std::vector<int> fds;
    if (!sendRequest(fd, request, {}) || !receiveReply(fd, &reply, &fds) || reply.status != 0) {
        for (int received : fds) closeFd(received);
        closeFd(fd);
        return -1;
    }
    std::lock_guard<std::mutex> guard(mLock);
    if (mFd < 0) {
        closeFd(fd);
        return -1;
    }
    mThreadFds.insert(fd);
    if (!*temporary) tThreadSockets.mEntries.push_back({weak_from_this(), fd});
    return fd;
}

int InterposedDevice::pollStart() {
    bool temporary = false;
    int fd = threadSocket(&temporary);
    if (fd < 0) return -1;
    BrokerRequest request;
    request.kind = kPoll;
    if (temporary || !sendRequest(fd, request, {})) {
        if (temporary) closeThreadSocket(fd);
        return -1;
    }
    return fd;
}

bool InterposedDevice::pollFinish(int fd, bool readable) {
    BrokerRequest cancel;
    cancel.kind = kPollCancel;
    if (!readable && !sendRequest(fd, cancel, {})) return false;
    BrokerReply answer, done;
    std::vector<int> fds;
    bool ok = receiveReply(fd, &answer, &fds) && (readable || receiveReply(fd, &done, &fds));
    for (int received : fds) closeFd(received);
    return ok && answer.value == 1;
}

void InterposedDevice::collectFds(const binder_write_read& bwr, std::vector<int>* fds,
                                  bool* missing) const {
    if (bwr.write_consumed >= bwr.write_size) return;
    size_t size = bwr.write_size - bwr.write_consumed;
    std::vector<uint8_t> stream;
    // A stream the broker cannot read either fails there, with EFAULT or EINVAL.
    if (size > kMaxWriteSize || !copyIn(bwr.write_buffer + bwr.write_consumed, size, &stream)) {
        return;
    }
    size_t pos = 0;
    BinderCommandDecoder::Command command;
    while (BinderCommandDecoder::next(stream.data(), size, &pos, &command) ==
           BinderCommandDecoder::Result::kOk) {
        if (!BinderCommandDecoder::isTransaction(command.code)) continue;
        uint64_t extra;
        binder_transaction_data tr = BinderCommandDecoder::transactionOf(command, &extra);
        std::vector<uint8_t> offsets;
        if (tr.offsets_size == 0 || tr.offsets_size > kMaxMapSize ||
            !copyIn(tr.data.ptr.offsets, tr.offsets_size, &offsets)) {
            continue;
        }
        // Malformed objects are the broker's to refuse; only those in the data are looked at.
        for (size_t i = 0; i + sizeof(binder_size_t) <= offsets.size();
             i += sizeof(binder_size_t)) {
            binder_size_t offset;
            memcpy(&offset, offsets.data() + i, sizeof(offset));
            std::vector<uint8_t> bytes;
            if (offset > tr.data_size || tr.data_size - offset < sizeof(binder_fd_object) ||
                !copyIn(tr.data.ptr.buffer + offset, sizeof(binder_fd_object), &bytes)) {
                continue;
            }
            binder_fd_object object;
            memcpy(&object, bytes.data(), sizeof(object));
            if (object.hdr.type != BINDER_TYPE_FD) continue;
            int fd = static_cast<int>(object.fd);
            if (fds->size() >= kMaxFdsPerMessage || fcntl(fd, F_GETFD) < 0) {
                *missing = true;
            } else {
                fds->push_back(fd);
            }
        }
    }
}

int InterposedDevice::writeRead(binder_write_read* arg) {
    // The caller's memory is read and written as the kernel would: a bad address is EFAULT.
    std::vector<uint8_t> bytes;
    if (!copyIn(reinterpret_cast<uint64_t>(arg), sizeof(binder_write_read), &bytes)) {
        errno = EFAULT;
        return -1;
    }
    binder_write_read copy;
    memcpy(&copy, bytes.data(), sizeof(copy));
    binder_write_read* bwr = &copy;
    bool temporary = false;
    int fd = threadSocket(&temporary);
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    struct Closer {
        InterposedDevice* mDevice;
        int mFd;
        bool mTemporary;
        ~Closer() {
            if (mTemporary) mDevice->closeThreadSocket(mFd);
        }
    } closer{this, fd, temporary};
    BrokerRequest request;
    request.kind = kWriteRead;
    request.bwr = *bwr;
    // A read from the start writes BR_NOOP first, before it takes any work, as the kernel does:
    // a read buffer that cannot be written fails there with EFAULT and leaves the thread's work
    // queued for its next read. The write part still goes.
    bool readFault = false;
    if (bwr->read_size > 0 && bwr->read_consumed == 0) {
        const uint32_t noop = BR_NOOP;
        readFault = !copyOut(bwr->read_buffer, &noop, sizeof(noop));
        if (readFault) request.bwr.read_size = 0;
    }
    request.flags = mNonBlocking ? static_cast<uint32_t>(kNonBlocking) : 0u;
    std::vector<int> sendFds;
    bool missing = false;
    collectFds(*bwr, &sendFds, &missing);
    if (missing) request.flags |= kFdsMissing;
    request.fdCount = static_cast<uint32_t>(sendFds.size());
    BrokerReply reply;
    std::vector<int> fds;
    if (!sendRequest(fd, request, sendFds) || !receiveReply(fd, &reply, &fds)) {
        for (int received : fds) closeFd(received);
        errno = EIO;
        return -1;
    }
    // The descriptors of a transaction read arrive as new ones here; their numbers go where the
    // broker says, in this process's view of its buffer.
    for (size_t i = 0; i < reply.fixupCount; i++) {
        int32_t value = i < fds.size() ? fds[i] : -1;
        if (mWritable != nullptr && reply.fixups[i] <= mMapSize - sizeof(value)) {
            memcpy(mWritable + reply.fixups[i], &value, sizeof(value));
        } else if (value >= 0) {
            closeFd(value);
        }
    }
    for (size_t i = reply.fixupCount; i < fds.size(); i++) closeFd(fds[i]);
    bwr->write_consumed = reply.writeConsumed;
    bwr->read_consumed = reply.readConsumed;
    if (!copyOut(reinterpret_cast<uint64_t>(arg), bwr, sizeof(*bwr))) {
        errno = EFAULT;
        return -1;
    }
    if (reply.status < 0 || readFault) {
        errno = reply.status < 0 ? -reply.status : EFAULT;
        return -1;
    }
    return 0;
}

void* InterposedDevice::map(void* address, size_t length, int prot, int flags, off_t offset) {
    if ((prot & PROT_WRITE) != 0) {
        errno = EPERM;
        return MAP_FAILED;
    }
    if (offset != 0 || length == 0 || mMapped != nullptr) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    int memfd = static_cast<int>(syscall(SYS_memfd_create, "binder", MFD_CLOEXEC));
    if (memfd < 0) return MAP_FAILED;
    void* mapped = MAP_FAILED;
    void* writable = MAP_FAILED;
    if (ftruncate(memfd, static_cast<off_t>(length)) == 0) {
        mapped = mapRaw(address, length, prot, MAP_SHARED | (flags & MAP_FIXED), memfd, 0);
        writable = mapRaw(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    }
    BrokerRequest request;
    request.kind = kMap;
    request.value = length;
    request.address = reinterpret_cast<uint64_t>(mapped);
    if (mapped == MAP_FAILED || writable == MAP_FAILED || control(request, memfd) != 0) {
        int error = errno;
        if (mapped != MAP_FAILED) unmapRaw(mapped, length);
        if (writable != MAP_FAILED) unmapRaw(writable, length);
        closeFd(memfd);
        errno = error;
        return MAP_FAILED;
    }
    closeFd(memfd);
    mMapped = static_cast<uint8_t*>(mapped);
    mWritable = static_cast<uint8_t*>(writable);
    mMapSize = length;
    return mapped;
}

bool InterposedDevice::unmap(void* address, size_t length, int* result) {
    if (mMapped == nullptr || address != mMapped) return false;
    BrokerRequest request;
    request.kind = kUnmap;
    control(request);
    *result = unmapRaw(address, length);
    unmapRaw(mWritable, mMapSize);
    mMapped = mWritable = nullptr;
    return true;
}

void InterposedDevice::closeThreadSocket(int fd) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mThreadFds.erase(fd) != 0) closeFd(fd);
}

void InterposedDevice::close() {
    std::lock_guard<std::mutex> guard(mLock);
    for (int fd : mThreadFds) closeFd(fd);
    mThreadFds.clear();
    if (mFd >= 0) closeFd(mFd);
    mFd = -1;
}

void InterposedDevice::forget() {
    // The child's copies of the sockets close; the parent's stay connected. No lock: another
    // thread of the parent may have held it at fork().
    for (int fd : mThreadFds) closeFd(fd);
    mThreadFds.clear();
    if (mFd >= 0) closeFd(mFd);
    mFd = -1;
    if (mWritable != nullptr) unmapRaw(mWritable, mMapSize);
    mWritable = nullptr;
}

ThreadSockets::~ThreadSockets() {
    tThreadSocketsGone = true;
    for (Entry& entry : mEntries) {
        std::shared_ptr<InterposedDevice> device = entry.mDevice.lock();
        if (device) device->closeThreadSocket(entry.mFd);
    }
}

}  // namespace android::binderdriver
