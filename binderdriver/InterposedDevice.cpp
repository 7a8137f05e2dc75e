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
#include <utility>
#include <vector>

#include "BinderCommandDecoder.h"
#include "LaneBuffers.h"
#include "MessageSocket.h"

namespace android::binderdriver {

namespace {

// The interposer's own calls of what it takes over go straight to the kernel.
int closeFd(int fd) {
    return static_cast<int>(syscall(SYS_close, fd));
}
void* mapRaw(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    // A failed syscall() gives -1, which as a pointer is MAP_FAILED, so callers test the result as
    // they would after mmap().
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
    // The path needs a terminating zero, which the zeroed structure supplies: Linux gives sun_path
    // 108 bytes, so at most 107 characters fit.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Closing may change errno, and open() decides from connect()'s error whether to start a
        // broker.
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

// What the argument's copy brings of where the stream was last time, at least.
constexpr size_t kGuessSize = 128;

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
    int nice = getpriority(PRIO_PROCESS, 0);  // on Linux, the calling thread's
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
    ThreadChannel& channel = *entered;
    const int area = channel.areaFd();
    // The caller's memory is read and written as the kernel would: a bad address is EFAULT.
    // The argument comes with where the stream was last time (a thread writes from one buffer
    // mostly): when it is there again, one copy brought both; memory that is not there any
    // more only makes that copy short. The kernel reads it (straight: a sanitizer's pwritev
    // would take the guess for the caller's own read), and nothing but the stream is used.
    binder_write_read bwr;
    iovec in[2] = {{arg, sizeof(bwr)},
                   {reinterpret_cast<void*>(channel.mGuessAt), channel.mGuessSize}};
    ssize_t copied = syscall(SYS_pwritev, area, in, channel.mGuessSize > 0 ? 2 : 1,
                             static_cast<long>(kAreaArgOffset), 0L);
    if (copied < static_cast<ssize_t>(sizeof(bwr))) {
        errno = EFAULT;
        return -1;
    }
    memcpy(&bwr, channel.area() + kAreaArgOffset, sizeof(bwr));
    // A stream the broker refuses (its sizes) is not copied: the broker answers EINVAL.
    size_t size = 0;
    if (bwr.write_consumed < bwr.write_size &&
        bwr.write_size - bwr.write_consumed <= kMaxWriteSize) {
        size = bwr.write_size - bwr.write_consumed;
        uint64_t at = bwr.write_buffer + bwr.write_consumed;
        bool brought = at == channel.mGuessAt && size <= channel.mGuessSize &&
                       copied == static_cast<ssize_t>(sizeof(bwr) + channel.mGuessSize);
        if (!brought && !copyIn(area, at, size, kAreaSendOffset)) {
            channel.mGuessSize = 0;
            errno = EFAULT;
            return -1;
        }
        channel.mGuessAt = at;
        channel.mGuessSize = std::max(size, kGuessSize);
    }
    StreamShape shape = inspectStream(channel, size);
    if (channel.mLane && !temporary && !mNonBlocking) {
        int result = 0;
        bool done = channel.mLane->server() ? serveOnLane(channel, arg, bwr, size, shape, &result)
                                            : callOnLane(channel, arg, bwr, size, shape, &result);
        if (done) return result;
    }
    BrokerCall call;
    call.streamSize = size;
    return brokerWriteRead(channel, arg, bwr, call);
}

InterposedDevice::StreamShape InterposedDevice::inspectStream(ThreadChannel& channel,
                                                              size_t size) const {
    StreamShape shape;
    uint8_t* stream = channel.area() + kAreaSendOffset;
    size_t pos = 0;
    bool others = false;  // commands for the broker besides the transactions
    bool malformed = false;
    size_t transactions = 0;
    size_t lastAt = 0;
    BinderCommandDecoder::Command command;
    for (;;) {
        size_t at = pos;
        auto result = BinderCommandDecoder::next(stream, size, &pos, &command);
        if (result == BinderCommandDecoder::Result::kEnd) break;
        if (result != BinderCommandDecoder::Result::kOk) {  // the broker's to refuse
            malformed = true;
            break;
        }
        lastAt = at;
        switch (command.code) {
            case BC_FREE_BUFFER: {
                binder_uintptr_t address;
                memcpy(&address, command.payload, sizeof(address));
                // A lane's buffer is this process's own: freed here, and the broker's copy of
                // the command names no buffer (0).
                if (LaneBuffers::instance().release(address)) {
                    memset(stream + at + sizeof(uint32_t), 0, sizeof(address));
                    continue;
                }
                break;
            }
            case BC_RELEASE:
            case BC_DECREFS: {
                uint32_t handle;
                memcpy(&handle, command.payload, sizeof(handle));
                LaneBuffers::instance().released(handle);
                break;
            }
            case BC_TRANSACTION:
            case BC_REPLY: {
                transactions++;
                shape.transactionAt = at;
                uint64_t extra = 0;
                shape.transaction = BinderCommandDecoder::transactionOf(command, &extra);
                shape.reply = command.code == BC_REPLY;
                continue;
            }
            default:
                break;
        }
        others = true;
    }
    shape.onlyLocal = !malformed && !others && transactions == 0;
    shape.laneable = !malformed && !others && transactions == 1;
    // One transaction, last, after commands for the broker: those may go first on their own.
    shape.laneableAfterPrefix =
            !malformed && others && transactions == 1 && shape.transactionAt == lastAt;
    return shape;
}

int InterposedDevice::brokerWriteRead(ThreadChannel& channel, binder_write_read* arg,
                                      binder_write_read& bwr, const BrokerCall& call) {
    const int area = channel.areaFd();
    BrokerRequest request;
    request.kind = kWriteRead;
    request.bwr = bwr;
    if (call.synthesized) {  // the caller's stream is done with; this one is the interposer's
        request.bwr.write_consumed = 0;
        request.bwr.write_size = call.streamSize;
    }
    request.flags = (mNonBlocking ? static_cast<uint32_t>(kNonBlocking) : 0u) | call.flags;
    request.laneSeq = call.laneSeq;
    request.value = call.value;
    request.laneDone = channel.mLaneDone;
    if (channel.mLaneClosed) request.flags |= kLaneClosed;
    std::vector<int> sendFds;
    if (call.streamSize > 0) {
        bool missing = false;
        copyTransactions(channel, call.streamSize, &sendFds, &missing);
        if (missing) request.flags |= kFdsMissing;
    }
    request.fdCount = static_cast<uint32_t>(sendFds.size());
    if (call.streamSize > 0) {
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
    channel.mLaneClosed = false;
    int laneFd = -1;
    if (reply.laneOffer != kLaneNone && fds.size() > reply.fdCount) {
        laneFd = fds.back();
        fds.pop_back();
    }
    // The descriptors of a transaction read arrive as new ones here; the broker writes their
    // numbers into the buffer's objects.
    if (reply.fdCount > 0 && !fixFds(channel, reply.fdCount, fds)) {
        if (laneFd >= 0) closeFd(laneFd);
        errno = EIO;
        return -1;
    }
    if (reply.fdCount == 0) {
        for (int received : fds) closeFd(received);
    }
    if (reply.readyTaken != 0) takeReady(reply.readyTaken);
    takeLentSched(reply);
    adoptLane(channel, reply, laneFd);
    if (request.bwr.read_size > 0) channel.mKicked = false;  // what it was for is read now
    uint64_t given = reply.readConsumed - bwr.read_consumed;
    if (reply.readConsumed < bwr.read_consumed || given > kAreaReadSize ||
        given > bwr.read_size - bwr.read_consumed) {
        errno = EIO;
        return -1;
    }
    uint64_t readAt = bwr.read_buffer + bwr.read_consumed;
    bwr.write_consumed = call.synthesized ? bwr.write_size : reply.writeConsumed;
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

void InterposedDevice::adoptLane(ThreadChannel& channel, const BrokerReply& reply, int laneFd) {
    Lane* lane = channel.mLane.get();
    if (lane != nullptr && reply.laneReplySeq != 0) {
        if (!lane->server() && lane->mAwaiting == reply.laneReplySeq) {
            lane->mAwaiting = 0;
            lane->mAwaitingBroker = false;
            setAwaiting(channel, 0);
        } else if (lane->server() && lane->mServing == reply.laneReplySeq) {
            lane->mServing = 0;
            lane->mMaterialized = false;
        }
    }
    if (laneFd < 0) return;
    if (lane != nullptr || mDescriptorClosed.load() ||
        (reply.laneOffer != kLaneServer && reply.laneOffer != kLaneClient)) {
        closeFd(laneFd);
        return;
    }
    channel.mLane.reset(new (std::nothrow) Lane(
            laneFd, reply, LaneBuffers::instance().releases(reply.laneHandle)));
    if (!channel.mLane) {
        closeFd(laneFd);
        channel.mLaneClosed = true;
    }
}

void InterposedDevice::setAwaiting(ThreadChannel& channel, uint64_t seq) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(channel.area() + kAreaLaneOffset), seq,
                     __ATOMIC_RELEASE);
}

void InterposedDevice::dropLane(ThreadChannel& channel) {
    if (!channel.mLane) return;
    if (channel.mLane->server()) channel.mLane->dissolve();
    channel.mLane.reset();
    channel.mLaneClosed = true;
    setAwaiting(channel, 0);
}

bool InterposedDevice::stillAwaiting(ThreadChannel& channel, const Lane* lane) {
    return channel.mLane.get() == lane && lane != nullptr && lane->mAwaiting != 0;
}

int InterposedDevice::giveLocal(ThreadChannel& channel, binder_write_read* arg,
                                binder_write_read& bwr, const std::vector<uint8_t>& out) {
    uint64_t readAt = bwr.read_buffer + bwr.read_consumed;
    bwr.write_consumed = bwr.write_size;
    bwr.read_consumed += out.size();
    if (!out.empty()) memcpy(channel.area() + kAreaReadOffset, out.data(), out.size());
    memcpy(channel.area() + kAreaReadOffset + out.size(), &bwr, sizeof(bwr));
    iovec parts[2] = {{reinterpret_cast<void*>(readAt), out.size()}, {arg, sizeof(bwr)}};
    if (preadv(channel.areaFd(), parts, 2, kAreaReadOffset) !=
        static_cast<ssize_t>(out.size() + sizeof(bwr))) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

namespace {

template <typename T>
void putOut(std::vector<uint8_t>& out, const T& value) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(value));
}

// What a lane's read gives at most: BR_NOOP, BR_TRANSACTION_COMPLETE, then a BR_REPLY or a
// BR_TRANSACTION.
constexpr size_t kLaneReadRoom = 3 * sizeof(uint32_t) + sizeof(binder_transaction_data);

// The default scheduling: a lane lends none, so a caller at any other takes the broker's way.
bool defaultSched() {
    Sched sched = currentSched();
    return sched.mPolicy == SCHED_OTHER && sched.mNice == 0;
}

binder_transaction_data laneTransaction(const LaneHeader& header, const uint8_t* buffer) {
    binder_transaction_data tr{};
    tr.code = header.code;
    tr.data_size = header.dataSize;
    tr.offsets_size = 0;
    tr.data.ptr.buffer = reinterpret_cast<uint64_t>(buffer + LaneBuffers::kDataOffset);
    tr.data.ptr.offsets = tr.data.ptr.buffer + alignSent(header.dataSize);
    return tr;
}

}  // namespace

bool InterposedDevice::callOnLane(ThreadChannel& channel, binder_write_read* arg,
                                  binder_write_read& bwr, size_t size, const StreamShape& shape,
                                  int* result) {
    Lane* lane = channel.mLane.get();
    if (lane->mAwaiting != 0) {
        // Back for the call's answer (libbinder's loop), with something for the broker first
        // perhaps (a nested call's reply, references): that goes, and a read that finds
        // nothing there does not block.
        if (bwr.read_size <= bwr.read_consumed && shape.onlyLocal) {
            *result = giveLocal(channel, arg, bwr, {});
            return true;
        }
        if (size > 0 && !shape.onlyLocal) {
            BrokerCall call;
            call.streamSize = size;
            call.flags = kNonBlocking;
            *result = brokerWriteRead(channel, arg, bwr, call);
            if (*result == 0 || errno != EAGAIN) return true;
            if (!stillAwaiting(channel, lane)) {
                *result = brokerWriteRead(channel, arg, bwr, BrokerCall());
                return true;
            }
        }
        bwr.write_consumed = bwr.write_size;
        *result = awaitLane(channel, arg, bwr);
        return true;
    }
    const binder_transaction_data& tr = shape.transaction;
    if (!(shape.laneable || shape.laneableAfterPrefix) || shape.reply ||
        tr.target.handle != lane->mHandle ||
        (tr.flags & ~static_cast<uint32_t>(TF_ACCEPT_FDS)) != 0 || tr.offsets_size != 0 ||
        tr.data_size > kLaneMaxData || bwr.read_consumed != 0 || bwr.read_size < kLaneReadRoom ||
        !channel.mIdleStack || channel.mKicked || !defaultSched()) {
        return false;
    }
    if (LaneBuffers::instance().releases(lane->mHandle) != lane->mReleases) {
        dropLane(channel);  // the handle may be another node's now
        return false;
    }
    if (shape.laneableAfterPrefix) {
        // What comes before the call (references, the broker's buffers freed) goes first, on
        // its own, as it would have gone before it.
        binder_write_read prefix = bwr;
        prefix.write_size = bwr.write_consumed + shape.transactionAt;
        prefix.read_size = prefix.read_consumed;
        BrokerCall call;
        call.streamSize = shape.transactionAt;
        *result = brokerWriteRead(channel, arg, prefix, call);
        if (*result != 0 || prefix.write_consumed != prefix.write_size) return true;
        bwr.write_consumed = prefix.write_consumed;
        // The broker has something for the thread, or the lane went meanwhile: the call goes
        // the broker's way.
        if (channel.mKicked || !channel.mLane || !channel.mIdleStack) {
            *result = sendRest(channel, arg, bwr, size, shape.transactionAt);
            return true;
        }
    }
    LaneHeader header;
    header.kind = kLaneCall;
    header.code = tr.code;
    header.flags = tr.flags;
    header.seq = ++lane->mNextSeq;
    header.dataSize = tr.data_size;
    setAwaiting(channel, header.seq);
    if (!lane->send(header, reinterpret_cast<const void*>(tr.data.ptr.buffer), tr.data_size,
                    true)) {
        // The caller's bytes it could not read are the broker's to fail; a lane that went is
        // let go of. Either way the call goes the broker's way.
        setAwaiting(channel, 0);
        if (errno != EFAULT) dropLane(channel);
        if (!shape.laneableAfterPrefix) return false;
        *result = sendRest(channel, arg, bwr, size, shape.transactionAt);
        return true;
    }
    lane->mAwaiting = header.seq;
    lane->mAwaitingBroker = false;
    bwr.write_consumed = bwr.write_size;
    *result = awaitLane(channel, arg, bwr);
    return true;
}

int InterposedDevice::sendRest(ThreadChannel& channel, binder_write_read* arg,
                               binder_write_read& bwr, size_t size, size_t sent) {
    // What is left of the stream once its first `sent` bytes went, moved to the front of the
    // area, through the broker.
    uint8_t* stream = channel.area() + kAreaSendOffset;
    memmove(stream, stream + sent, size - sent);
    BrokerCall rest;
    rest.streamSize = size - sent;
    return brokerWriteRead(channel, arg, bwr, rest);
}

int InterposedDevice::awaitLane(ThreadChannel& channel, binder_write_read* arg,
                                binder_write_read& bwr) {
    Lane* lane = channel.mLane.get();
    if (bwr.read_size - bwr.read_consumed < kLaneReadRoom) return giveLocal(channel, arg, bwr, {});
    if (lane->mKept != nullptr) {  // the reply a read could not take before
        uint8_t* buffer = std::exchange(lane->mKept, nullptr);
        return giveReply(channel, arg, bwr, lane->mKeptHeader, buffer);
    }
    for (;;) {
        LaneHeader header;
        uint8_t* buffer = nullptr;
        Lane::Received received =
                channel.mKicked ? Lane::Received::kNothing : lane->receive(&header, &buffer, true);
        if (received == Lane::Received::kMessage && header.kind == kLaneKick) {
            LaneBuffers::instance().put(buffer);
            channel.mKicked = true;
        }
        if (channel.mKicked) {
            // Something of the broker's for this thread: a nested call, the reply the server
            // made the broker's, news of nodes. A read that finds nothing does not block.
            BrokerCall call;
            call.flags = kNonBlocking;
            int result = brokerWriteRead(channel, arg, bwr, call);
            channel.mKicked = false;
            if (result == 0 || errno != EAGAIN) return result;
            // Its lane went meanwhile: the answer is the broker's, however long it takes.
            if (!stillAwaiting(channel, lane))
                return brokerWriteRead(channel, arg, bwr, BrokerCall());
            continue;
        }
        if (received == Lane::Received::kNothing) continue;
        if (received == Lane::Received::kGone) return laneGone(channel, arg, bwr);
        if (header.seq != lane->mAwaiting || lane->mAwaitingBroker ||
            (header.kind != kLaneReply && header.kind != kLaneRetry &&
             header.kind != kLaneServing)) {
            // Not this call's, or its answer is the broker's now: the server's to regret.
            LaneBuffers::instance().put(buffer);
            continue;
        }
        if (header.kind == kLaneServing) {
            lane->mAwaitingBroker = true;
            LaneBuffers::instance().put(buffer);
            continue;
        }
        if (header.kind == kLaneRetry) return laneRetry(channel, arg, bwr, header, buffer);
        return giveReply(channel, arg, bwr, header, buffer);
    }
}

int InterposedDevice::giveReply(ThreadChannel& channel, binder_write_read* arg,
                                binder_write_read& bwr, const LaneHeader& header, uint8_t* buffer) {
    Lane* lane = channel.mLane.get();
    binder_transaction_data tr = laneTransaction(header, buffer);
    tr.flags = header.flags & TF_STATUS_CODE;
    tr.sender_pid = 0;
    tr.sender_euid = lane->mEuid;
    std::vector<uint8_t> out;
    if (bwr.read_consumed == 0) putOut(out, static_cast<uint32_t>(BR_NOOP));
    putOut(out, static_cast<uint32_t>(BR_TRANSACTION_COMPLETE));
    putOut(out, static_cast<uint32_t>(BR_REPLY));
    putOut(out, tr);
    if (giveLocal(channel, arg, bwr, out) != 0) {
        // A read buffer it cannot write: the reply waits for its next read, as the kernel's.
        lane->mKept = buffer;
        lane->mKeptHeader = header;
        return -1;
    }
    lane->mAwaiting = 0;
    setAwaiting(channel, 0);
    channel.mLaneDone = header.seq;
    LaneBuffers::instance().handOut(buffer);
    return 0;
}

int InterposedDevice::laneGone(ThreadChannel& channel, binder_write_read* arg,
                               binder_write_read& bwr) {
    Lane* lane = channel.mLane.get();
    uint64_t seq = lane->mAwaiting;
    bool viaBroker = lane->mAwaitingBroker;
    dropLane(channel);
    if (viaBroker) {
        // The server said the call was the broker's: the broker has it (its answer comes from
        // there, or its failure when the server went), or the server went before it said so.
        BrokerCall call;
        call.flags = kLaneEnded;
        call.laneSeq = seq;
        return brokerWriteRead(channel, arg, bwr, call);
    }
    // The server went with the call, as a thread of a process that dies goes with its calls.
    std::vector<uint8_t> out;
    if (bwr.read_consumed == 0) putOut(out, static_cast<uint32_t>(BR_NOOP));
    putOut(out, static_cast<uint32_t>(BR_DEAD_REPLY));
    return giveLocal(channel, arg, bwr, out);
}

int InterposedDevice::laneRetry(ThreadChannel& channel, binder_write_read* arg,
                                binder_write_read& bwr, const LaneHeader& header, uint8_t* buffer) {
    // The server let go before it took the call: the call again, through the broker, of the
    // bytes that came back (the caller's own are its to change by now).
    uint32_t handle = channel.mLane->mHandle;
    dropLane(channel);
    binder_transaction_data tr = laneTransaction(header, buffer);
    tr.target.handle = handle;
    tr.flags = header.flags & TF_ACCEPT_FDS;
    uint32_t code = BC_TRANSACTION;
    memcpy(channel.area() + kAreaSendOffset, &code, sizeof(code));
    memcpy(channel.area() + kAreaSendOffset + sizeof(code), &tr, sizeof(tr));
    BrokerCall call;
    call.streamSize = sizeof(code) + sizeof(tr);
    call.synthesized = true;
    int result = brokerWriteRead(channel, arg, bwr, call);
    LaneBuffers::instance().put(buffer);
    return result;
}

bool InterposedDevice::serveOnLane(ThreadChannel& channel, binder_write_read* arg,
                                   binder_write_read& bwr, size_t size, const StreamShape& shape,
                                   int* result) {
    Lane* lane = channel.mLane.get();
    if (bwr.read_size <= bwr.read_consumed && shape.onlyLocal) {
        *result = giveLocal(channel, arg, bwr, {});  // its own buffers freed, nothing else
        return true;
    }
    if (lane->mServing != 0) {
        const binder_transaction_data& tr = shape.transaction;
        if (!lane->mMaterialized && shape.laneable && shape.reply && tr.offsets_size == 0 &&
            tr.data_size <= kLaneMaxData && (tr.flags & TF_ONE_WAY) == 0) {
            LaneHeader header;
            header.kind = kLaneReply;
            header.flags = tr.flags & TF_STATUS_CODE;
            header.seq = lane->mServing;
            header.dataSize = tr.data_size;
            if (lane->send(header, reinterpret_cast<const void*>(tr.data.ptr.buffer), tr.data_size,
                           false)) {
                lane->mServing = 0;
            } else if (errno != EFAULT) {
                dropLane(channel);  // a client that takes no answer (or went) calls no more
            }
            if (!channel.mLane || lane->mServing == 0) {
                std::vector<uint8_t> out;
                if (bwr.read_size > bwr.read_consumed) {
                    if (bwr.read_consumed == 0) putOut(out, static_cast<uint32_t>(BR_NOOP));
                    putOut(out, static_cast<uint32_t>(BR_TRANSACTION_COMPLETE));
                }
                *result = giveLocal(channel, arg, bwr, out);
                return true;
            }
        }
        // Anything else while it serves the lane's call goes through the broker, with the call
        // made the broker's first (the client is told so: its answer comes from there).
        BrokerCall call;
        call.streamSize = size;
        if (!lane->mMaterialized) {
            LaneHeader header;
            header.kind = kLaneServing;
            header.seq = lane->mServing;
            lane->send(header, nullptr, 0, false);
            lane->mMaterialized = true;
            call.flags = kLaneMaterialize;
            call.laneSeq = lane->mServing;
            call.value = lane->mServingFlags;
        }
        *result = brokerWriteRead(channel, arg, bwr, call);
        return true;
    }
    if (bwr.read_size <= bwr.read_consumed) return false;  // a write alone: the broker's
    if (channel.mKicked || bwr.read_size - bwr.read_consumed < kLaneReadRoom) {
        dropLane(channel);  // its process has work for it, or its read takes no lane call
        return false;
    }
    if (size > 0 && !shape.onlyLocal) {
        // What the stream sends goes first, without a read; then the lane is waited on.
        binder_write_read writeOnly = bwr;
        writeOnly.read_size = writeOnly.read_consumed;
        BrokerCall call;
        call.streamSize = size;
        *result = brokerWriteRead(channel, arg, writeOnly, call);
        if (*result != 0 || !channel.mLane) return true;
        bwr.write_consumed = writeOnly.write_consumed;
        if (bwr.write_consumed != bwr.write_size) return true;
    }
    bwr.write_consumed = bwr.write_size;
    *result = serveLane(channel, arg, bwr);
    return true;
}

int InterposedDevice::serveLane(ThreadChannel& channel, binder_write_read* arg,
                                binder_write_read& bwr) {
    Lane* lane = channel.mLane.get();
    for (;;) {
        LaneHeader header;
        uint8_t* buffer = nullptr;
        bool gone = channel.mKicked;
        if (!gone) {
            Lane::Received received = lane->receive(&header, &buffer, true);
            if (received == Lane::Received::kNothing) continue;
            gone = received == Lane::Received::kGone;
            if (!gone && header.kind != kLaneCall) {
                LaneBuffers::instance().put(buffer);
                gone = header.kind == kLaneKick;
                if (!gone) continue;
            }
        }
        if (gone) {
            // Its process has work for it, the client went or misbehaved, or the broker wants it
            // back: back to the broker's reads.
            dropLane(channel);
            BrokerCall call;
            return brokerWriteRead(channel, arg, bwr, call);
        }
        lane->mServing = header.seq;
        lane->mServingFlags = header.flags & TF_ACCEPT_FDS;
        lane->mMaterialized = false;
        binder_transaction_data tr = laneTransaction(header, buffer);
        tr.target.ptr = lane->mPtr;
        tr.cookie = lane->mCookie;
        tr.flags = lane->mServingFlags;
        tr.sender_pid = lane->mPid;
        tr.sender_euid = lane->mEuid;
        std::vector<uint8_t> out;
        if (bwr.read_consumed == 0) putOut(out, static_cast<uint32_t>(BR_NOOP));
        putOut(out, static_cast<uint32_t>(BR_TRANSACTION));
        putOut(out, tr);
        if (giveLocal(channel, arg, bwr, out) != 0) {
            // A read buffer it cannot write takes no call: the client sends it the broker's way.
            LaneHeader retry = header;
            retry.kind = kLaneRetry;
            lane->send(retry, buffer + LaneBuffers::kDataOffset, header.dataSize, false);
            LaneBuffers::instance().put(buffer);
            lane->mServing = 0;
            dropLane(channel);
            errno = EFAULT;
            return -1;
        }
        LaneBuffers::instance().handOut(buffer);
        return 0;
    }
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
    // Its own thread (it ends, or leaves the driver): the calls its lane brought and it did not
    // take go back to their client.
    if (it->second->mLane && it->second->mLane->server()) it->second->mLane->dissolve();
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
