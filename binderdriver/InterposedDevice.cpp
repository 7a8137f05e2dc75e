#include "InterposedDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
    return n == static_cast<ssize_t>(sizeof(*reply)) && reply->fdCount <= kMaxFdsPerMessage;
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

// How long a read woken because its process closed the device waits before it returns
// (flushedReturn()).
constexpr long kFlushedReturnDelayNs = 200L * 1000 * 1000;

// The caller's memory to and from the area, by the kernel: false when [address, address + size)
// cannot be read (copyIn) or written (copyOut).
bool copyIn(int area, uint64_t address, size_t size, size_t at) {
    if (size == 0) return true;
    return pwrite(area, reinterpret_cast<const void*>(address), size, static_cast<off_t>(at)) ==
           static_cast<ssize_t>(size);
}

bool copyOut(int area, size_t at, uint64_t address, size_t size) {
    if (size == 0) return true;
    return pread(area, reinterpret_cast<void*>(address), size, static_cast<off_t>(at)) ==
           static_cast<ssize_t>(size);
}

// A thread's scheduling: its policy and real-time priority, and its nice value.
struct Sched {
    int mPolicy = SCHED_OTHER;
    sched_param mParam{};
    int mNice = 0;
};

bool realTime(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// Through pthread_*schedparam, so that the C library's own record of the thread's policy (which
// pthread_getschedparam answers from) stays true.
Sched currentSched() {
    Sched sched;
    pthread_getschedparam(pthread_self(), &sched.mPolicy, &sched.mParam);
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    sched.mNice = errno == 0 ? nice : 0;
    return sched;
}

// As far as this process may: a policy or a priority it may not take is left as it is.
void applySched(const Sched& sched) {
    pthread_setschedparam(pthread_self(), sched.mPolicy, &sched.mParam);
    if (!realTime(sched.mPolicy)) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), sched.mNice);
    }
}

bool sameSched(const Sched& a, const Sched& b) {
    return a.mPolicy == b.mPolicy &&
           (realTime(a.mPolicy) ? a.mParam.sched_priority == b.mParam.sched_priority
                                : a.mNice == b.mNice);
}

// What this thread ran at before each call it serves took its caller's scheduling (innermost
// last), and whether that changed it (mostly it does not: both run at the default).
struct LentSched {
    Sched mBefore;
    bool mChanged = false;
};
thread_local std::vector<LentSched> tLentSched;

void takeLentSched(const BrokerReply& reply) {
    bool changed = false;
    for (uint32_t i = 0; i < reply.schedRestore && !tLentSched.empty(); i++) {
        LentSched lent = tLentSched.back();
        tLentSched.pop_back();
        changed = changed || lent.mChanged;
        if ((i + 1 == reply.schedRestore || tLentSched.empty()) && changed) {
            applySched(lent.mBefore);
        }
    }
    if (reply.schedTake != 1) return;
    Sched caller;
    caller.mPolicy = reply.schedPolicy;
    if (realTime(caller.mPolicy)) {
        caller.mParam.sched_priority = reply.schedPriority;
    } else {
        caller.mNice = reply.schedPriority;
    }
    LentSched lent{currentSched(), false};
    lent.mChanged = !sameSched(lent.mBefore, caller);
    if (lent.mChanged) applySched(caller);
    tLentSched.push_back(lent);
}

// This thread's channels, one per device it used; closed when the thread ends.
struct ThreadSockets {
    struct Entry {
        std::weak_ptr<InterposedDevice> mDevice;
        std::shared_ptr<ThreadChannel> mChannel;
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
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        errno = ENODEV;
        return nullptr;
    }
    self->mReadyFd = pair[0];
    BrokerRequest request;
    request.kind = kOpenProcess;
    strncpy(request.device, device, sizeof(request.device) - 1);
    BrokerReply reply;
    std::vector<int> fds;
    bool opened = sendRequest(self->mFd, request, {pair[1]});
    closeFd(pair[1]);
    if (!opened || !receiveReply(self->mFd, &reply, &fds) || reply.status != 0) {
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

int InterposedDevice::control(BrokerRequest& request, int* received) {
    if (received != nullptr) *received = -1;
    std::lock_guard<std::mutex> guard(mLock);
    if (mFd < 0) {
        errno = EBADF;
        return -1;
    }
    BrokerReply reply;
    std::vector<int> fds;
    if (!sendRequest(mFd, request, {}) || !receiveReply(mFd, &reply, &fds)) {
        for (int fd : fds) closeFd(fd);
        errno = EIO;
        return -1;
    }
    if (received != nullptr && !fds.empty()) {
        *received = fds.front();
        fds.erase(fds.begin());
    }
    for (int fd : fds) closeFd(fd);
    if (reply.status < 0) {
        errno = -reply.status;
        return -1;
    }
    return 0;
}

int InterposedDevice::ioctl(unsigned long request, void* arg) {
    // The kernel takes the request as 32 bits: one passed through an int arrives sign-extended.
    switch (static_cast<uint32_t>(request)) {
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
                closeThreadSocket(it->mChannel->socket());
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

std::shared_ptr<ThreadChannel> InterposedDevice::threadChannel(bool* temporary) {
    *temporary = tThreadSocketsGone;
    if (!*temporary) {
        auto& entries = tThreadSockets.mEntries;
        for (auto it = entries.begin(); it != entries.end();) {
            std::shared_ptr<InterposedDevice> device = it->mDevice.lock();
            if (!device) {  // closed and gone: its channel too
                it->mChannel->shut();
                it = entries.erase(it);
                continue;
            }
            if (device.get() == this) {
                return it->mChannel->enter() ? it->mChannel : nullptr;
            }
            ++it;
        }
    }
    int fd = connectTo(mSocketPath);
    if (fd < 0) return nullptr;
    BrokerRequest request;
    request.kind = kOpenThread;
    request.token = mToken;
    request.tid = static_cast<int32_t>(gettid());
    BrokerReply reply;
    std::vector<int> fds;
    int areaFd = -1;
    void* area = MAP_FAILED;
    if (sendRequest(fd, request, {}) && receiveReply(fd, &reply, &fds) && reply.status == 0 &&
        fds.size() == 1) {
        areaFd = fds.front();
        fds.clear();
        area = mapRaw(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, areaFd, 0);
    }
    for (int received : fds) closeFd(received);
    auto channel = std::make_shared<ThreadChannel>(
            fd, areaFd, area == MAP_FAILED ? nullptr : static_cast<uint8_t*>(area));
    std::lock_guard<std::mutex> guard(mLock);
    if (area == MAP_FAILED || !channel->enter()) {
        channel->shut();
        return nullptr;
    }
    // A call that began before another thread closed the device goes on, as the kernel's does,
    // until the broker drops the process: on a channel of its own for this call.
    if (mFd < 0) {
        *temporary = true;
        return channel;
    }
    mThreads[fd] = channel;
    if (!*temporary) tThreadSockets.mEntries.push_back({weak_from_this(), channel});
    return channel;
}

void InterposedDevice::watch() {
    thread_local std::vector<std::weak_ptr<InterposedDevice>> tWatched;
    for (auto it = tWatched.begin(); it != tWatched.end();) {
        std::shared_ptr<InterposedDevice> device = it->lock();
        if (device.get() == this) return;  // said once
        it = device ? it + 1 : tWatched.erase(it);
    }
    bool temporary = false;
    std::shared_ptr<ThreadChannel> channel = threadChannel(&temporary);
    if (!channel) return;
    BrokerRequest request;
    request.kind = kWatch;
    BrokerReply reply;
    std::vector<int> fds;
    bool ok = !temporary && sendRequest(channel->socket(), request, {}) &&
              receiveReply(channel->socket(), &reply, &fds);
    for (int received : fds) closeFd(received);
    if (temporary) {
        closeThreadSocket(channel->socket());
        channel->shut();
    }
    channel->leave();
    if (!ok) return;
    if (reply.readyTaken != 0) takeReady(reply.readyTaken);
    tWatched.push_back(weak_from_this());
}

int InterposedDevice::pollStart() {
    bool temporary = false;
    std::shared_ptr<ThreadChannel> channel = threadChannel(&temporary);
    if (!channel) return -1;
    BrokerRequest request;
    request.kind = kPoll;
    if (temporary || !sendRequest(channel->socket(), request, {})) {
        if (temporary) {
            closeThreadSocket(channel->socket());
            channel->shut();
        }
        channel->leave();
        return -1;
    }
    // Entered until pollFinish().
    return channel->socket();
}

bool InterposedDevice::pollFinish(int fd, bool readable) {
    std::shared_ptr<ThreadChannel> channel;
    for (auto& entry : tThreadSockets.mEntries) {
        if (entry.mDevice.lock().get() == this && entry.mChannel->socket() == fd) {
            channel = entry.mChannel;
        }
    }
    if (!channel) return false;
    BrokerRequest cancel;
    cancel.kind = kPollCancel;
    bool ok = readable || sendRequest(fd, cancel, {});
    BrokerReply answer, done;
    std::vector<int> fds;
    ok = ok && receiveReply(fd, &answer, &fds) && (readable || receiveReply(fd, &done, &fds));
    for (int received : fds) closeFd(received);
    channel->leave();
    return ok && answer.value == 1;
}

void InterposedDevice::copyTransactions(const ThreadChannel& channel, size_t size,
                                        std::vector<int>* fds, bool* missing) const {
    const uint8_t* stream = channel.area() + kAreaSendOffset;
    uint64_t cursor = kAreaSendOffset + alignSent(size);
    size_t pos = 0;
    BinderCommandDecoder::Command command;
    while (BinderCommandDecoder::next(stream, size, &pos, &command) ==
           BinderCommandDecoder::Result::kOk) {
        if (!BinderCommandDecoder::isTransaction(command.code)) continue;
        uint64_t extra;
        binder_transaction_data tr = BinderCommandDecoder::transactionOf(command, &extra);
        uint64_t span = sentSpan(tr.data_size, tr.offsets_size);
        if (span > kAreaSize || cursor > kAreaSize - span) return;  // the broker refuses the rest
        // Data, padding, offsets: one copy by the kernel, which says whether it could read them.
        static const uint8_t kPadding[8] = {};
        iovec parts[3] = {{reinterpret_cast<void*>(tr.data.ptr.buffer), tr.data_size},
                          {const_cast<uint8_t*>(kPadding), alignSent(tr.data_size) - tr.data_size},
                          {reinterpret_cast<void*>(tr.data.ptr.offsets), tr.offsets_size}};
        size_t want = tr.data_size + parts[1].iov_len + tr.offsets_size;
        uint64_t failed = want != 0 && pwritev(channel.areaFd(), parts, 3,
                                               static_cast<off_t>(cursor + sizeof(uint64_t))) !=
                                               static_cast<ssize_t>(want);
        memcpy(channel.area() + cursor, &failed, sizeof(failed));
        const uint8_t* data = channel.area() + cursor + sizeof(uint64_t);
        const uint8_t* offsets = data + alignSent(tr.data_size);
        cursor += span;
        if (failed != 0) continue;
        // Malformed objects are the broker's to refuse; only those in the data are looked at.
        for (size_t i = 0; i + sizeof(binder_size_t) <= tr.offsets_size;
             i += sizeof(binder_size_t)) {
            binder_size_t offset;
            memcpy(&offset, offsets + i, sizeof(offset));
            if (offset > tr.data_size || tr.data_size - offset < sizeof(binder_fd_object)) {
                continue;
            }
            binder_fd_object object;
            memcpy(&object, data + offset, sizeof(object));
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

bool InterposedDevice::fixFds(const ThreadChannel& channel, uint32_t count, std::vector<int>& fds) {
    for (uint32_t i = 0; i < count; i++) {
        int32_t value = i < fds.size() ? fds[i] : -1;
        memcpy(channel.area() + kAreaFdsOffset + i * sizeof(value), &value, sizeof(value));
    }
    for (size_t i = count; i < fds.size(); i++) closeFd(fds[i]);
    fds.resize(std::min<size_t>(fds.size(), count));
    BrokerRequest request;
    request.kind = kFixFds;
    request.fdCount = count;
    BrokerReply reply;
    std::vector<int> more;
    bool ok = sendRequest(channel.socket(), request, {}) &&
              receiveReply(channel.socket(), &reply, &more);
    for (int fd : more) closeFd(fd);
    if (!ok) {
        for (int fd : fds) closeFd(fd);
    }
    return ok;
}

int InterposedDevice::writeRead(binder_write_read* arg) {
    bool temporary = false;
    std::shared_ptr<ThreadChannel> entered = threadChannel(&temporary);
    if (!entered) {
        errno = EIO;
        return -1;
    }
    struct Leaver {
        InterposedDevice* mDevice;
        ThreadChannel& mChannel;
        bool mTemporary;
        ~Leaver() {
            if (mTemporary) {
                mDevice->closeThreadSocket(mChannel.socket());
                mChannel.shut();
            }
            mChannel.leave();
        }
    } leaver{this, *entered, temporary};
    const ThreadChannel& channel = *entered;
    const int area = channel.areaFd();
    // The caller's memory is read and written as the kernel would: a bad address is EFAULT.
    binder_write_read bwr;
    if (!copyIn(area, reinterpret_cast<uint64_t>(arg), sizeof(bwr), kAreaScratchOffset)) {
        errno = EFAULT;
        return -1;
    }
    memcpy(&bwr, channel.area() + kAreaScratchOffset, sizeof(bwr));
    BrokerRequest request;
    request.kind = kWriteRead;
    request.bwr = bwr;
    request.flags = mNonBlocking ? static_cast<uint32_t>(kNonBlocking) : 0u;
    std::vector<int> sendFds;
    // A stream the broker refuses (its sizes) is not copied: the broker answers EINVAL.
    if (bwr.write_consumed < bwr.write_size &&
        bwr.write_size - bwr.write_consumed <= kMaxWriteSize) {
        size_t size = bwr.write_size - bwr.write_consumed;
        if (!copyIn(area, bwr.write_buffer + bwr.write_consumed, size, kAreaSendOffset)) {
            errno = EFAULT;
            return -1;
        }
        bool missing = false;
        copyTransactions(channel, size, &sendFds, &missing);
        if (missing) request.flags |= kFdsMissing;
    }
    request.fdCount = static_cast<uint32_t>(sendFds.size());
    if (bwr.write_size > bwr.write_consumed) {
        Sched sched = currentSched();
        request.schedPolicy = sched.mPolicy;
        request.schedPriority = realTime(sched.mPolicy) ? sched.mParam.sched_priority : sched.mNice;
    }
    // A read from the start writes BR_NOOP first, before it takes any work, as the kernel does:
    // a read buffer that cannot be written fails there with EFAULT and leaves the thread's work
    // queued for its next read. The write part still goes.
    bool readFault = false;
    if (bwr.read_size > 0 && bwr.read_consumed == 0) {
        readFault = !copyOut(area, kAreaNoopOffset, bwr.read_buffer, sizeof(uint32_t));
        if (readFault) request.bwr.read_size = 0;
    }
    BrokerReply reply;
    std::vector<int> fds;
    if (!sendRequest(channel.socket(), request, sendFds) ||
        !receiveReply(channel.socket(), &reply, &fds)) {
        for (int received : fds) closeFd(received);
        errno = EIO;
        return -1;
    }
    // The descriptors of a transaction read arrive as new ones here; the broker writes their
    // numbers into the buffer's objects.
    if (reply.fdCount > 0 && !fixFds(channel, reply.fdCount, fds)) {
        errno = EIO;
        return -1;
    }
    if (reply.fdCount == 0) {
        for (int received : fds) closeFd(received);
    }
    if (reply.readyTaken != 0) takeReady(reply.readyTaken);
    takeLentSched(reply);
    uint64_t given = reply.readConsumed - bwr.read_consumed;
    if (reply.readConsumed < bwr.read_consumed || given > kAreaReadSize ||
        given > bwr.read_size - bwr.read_consumed) {
        errno = EIO;
        return -1;
    }
    uint64_t readAt = bwr.read_buffer + bwr.read_consumed;
    bwr.write_consumed = reply.writeConsumed;
    bwr.read_consumed = reply.readConsumed;
    // What was read, then the argument's new counts: one copy out.
    memcpy(channel.area() + kAreaReadOffset + given, &bwr, sizeof(bwr));
    iovec parts[2] = {{reinterpret_cast<void*>(readAt), given}, {arg, sizeof(bwr)}};
    if (preadv(area, parts, 2, kAreaReadOffset) != static_cast<ssize_t>(given + sizeof(bwr))) {
        errno = EFAULT;
        return -1;
    }
    if (bwr.read_size > 0 && mDescriptorClosed.load()) flushedReturn();
    if (reply.status < 0 || readFault) {
        errno = reply.status < 0 ? -reply.status : EFAULT;
        return -1;
    }
    return 0;
}

void InterposedDevice::flushedReturn() {
    // The kernel wakes such a read from its deferred flush, a moment after the close(): when the
    // close was the process's exit (the platform's ProcessState closes its device as the
    // process's statics go), the exit ends the thread before it is back in code whose state the
    // exit has destroyed.
    timespec pause{0, kFlushedReturnDelayNs};
    nanosleep(&pause, nullptr);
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
    // The address first, then the broker's memory there (the broker is told where it is); what
    // lies past the driver's largest buffer stays reserved.
    void* reserved =
            mapRaw(address, length, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (flags & MAP_FIXED), -1, 0);
    if (reserved == MAP_FAILED) return MAP_FAILED;
    BrokerRequest request;
    request.kind = kMap;
    request.value = length;
    request.address = reinterpret_cast<uint64_t>(reserved);
    int memfd = -1;
    void* mapped = MAP_FAILED;
    if (control(request, &memfd) == 0 && memfd >= 0) {
        struct stat st {};
        size_t size = fstat(memfd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
        if (size > 0) {
            mapped = mapRaw(reserved, std::min(size, length), prot, MAP_SHARED | MAP_FIXED, memfd,
                            0);
        }
    }
    int error = errno;
    if (memfd >= 0) closeFd(memfd);
    if (mapped == MAP_FAILED) {
        BrokerRequest unmapRequest;
        unmapRequest.kind = kUnmap;
        control(unmapRequest);
        unmapRaw(reserved, length);
        errno = error == 0 ? ENOMEM : error;
        return MAP_FAILED;
    }
    mMapped = static_cast<uint8_t*>(reserved);
    mMapSize = length;
    return reserved;
}

bool InterposedDevice::unmap(void* address, size_t length, int* result) {
    if (mMapped == nullptr || address != mMapped) return false;
    BrokerRequest request;
    request.kind = kUnmap;
    control(request);
    *result = unmapRaw(address, length);
    mMapped = nullptr;
    return true;
}

void InterposedDevice::closeThreadSocket(int fd) {
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mThreads.find(fd);
    if (it == mThreads.end()) return;
    it->second->shut();
    mThreads.erase(it);
}

void InterposedDevice::takeReady(uint64_t seq) {
    std::lock_guard<std::mutex> guard(mReadyLock);
    if (mReadyFd < 0) return;  // the number may be another file's by now
    uint64_t next = 0;
    // In order of their numbers: one sent after the reply (new work) stays.
    while (recv(mReadyFd, &next, sizeof(next), MSG_PEEK | MSG_DONTWAIT) ==
                   static_cast<ssize_t>(sizeof(next)) &&
           next <= seq) {
        recv(mReadyFd, &next, sizeof(next), MSG_DONTWAIT);
    }
}

void InterposedDevice::closeDescriptor() {
    mDescriptorClosed.store(true);
    {
        std::lock_guard<std::mutex> guard(mReadyLock);
        if (mReadyFd >= 0) closeFd(mReadyFd);
        mReadyFd = -1;
    }
    BrokerRequest request;
    request.kind = kFlush;
    control(request);
}

void InterposedDevice::close() {
    std::lock_guard<std::mutex> guard(mLock);
    for (auto& [fd, channel] : mThreads) channel->shut();
    mThreads.clear();
    if (mFd >= 0) closeFd(mFd);
    mFd = -1;
    std::lock_guard<std::mutex> readyGuard(mReadyLock);
    if (mReadyFd >= 0) closeFd(mReadyFd);
    mReadyFd = -1;
}

void InterposedDevice::forget() {
    // The child's copies of the sockets and areas go; the parent's stay connected. No lock:
    // another thread of the parent may have held it at fork().
    for (auto& [fd, channel] : mThreads) channel->release();
    mThreads.clear();
    if (mFd >= 0) closeFd(mFd);
    mFd = -1;
    if (mReadyFd >= 0) closeFd(mReadyFd);
    mReadyFd = -1;
}

ThreadSockets::~ThreadSockets() {
    tThreadSocketsGone = true;
    for (Entry& entry : mEntries) {
        std::shared_ptr<InterposedDevice> device = entry.mDevice.lock();
        if (device) {
            device->closeThreadSocket(entry.mChannel->socket());
        } else {
            entry.mChannel->shut();
        }
    }
}

}  // namespace android::binderdriver
