// Takes over open/ioctl/mmap/munmap/close/poll (and looks at epoll_ctl/select) of the binder
// devices (BrokerMessages.h: kDevices) when kSocketVariable names a broker: preloaded (LD_PRELOAD)
// or linked into an executable ahead of the C library. Every other descriptor and path goes to the
// C library untouched.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "BrokerMessages.h"
#include "InterposedDevice.h"

using android::binderdriver::InterposedDevice;

namespace {

std::mutex gLock;  // gDevices
// Null until the first openDevice(), and not deleted afterwards. Callers that test gOpen first may
// use it without a null check, because openDevice() raises gOpen only once the map exists and
// holds the entry.
std::map<int, std::shared_ptr<InterposedDevice>>* gDevices;
std::atomic<int> gOpen{0};  // how many devices are open: the fast path when none

template <typename F>
F next(const char* name) {
    // RTLD_NEXT searches the objects after this one, so a wrapper gets the next definition of the
    // name and not itself. Each wrapper keeps the answer in a function static, so the lookup runs
    // once, at the first call that needs it.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Returns a counted reference and lets go of gLock before the caller uses the device. A call that
// blocks in the device thus holds up no other lookup, and a close() on another thread cannot
// destroy the device under it.
std::shared_ptr<InterposedDevice> deviceOf(int fd) {
    if (gOpen.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gDevices->find(fd);
    return it == gDevices->end() ? nullptr : it->second;
}

// The device `path` names when the broker takes it over; null otherwise.
const char* takenOver(const char* path) {
    if (path == nullptr || getenv(android::binderdriver::kSocketVariable) == nullptr) {
        return nullptr;
    }
    for (const char* device : android::binderdriver::kDevices) {
        // The path is compared as written: a relative path or a link that leads to the same device
        // does not match and goes to the C library.
        if (strcmp(path, device) == 0) return device;
    }
    return nullptr;
}

int openDevice(const char* device, int flags) {
    // Opened before gLock is taken, so other threads' lookups do not wait for it. Of the caller's
    // flags only O_NONBLOCK is passed on.
    auto opened = InterposedDevice::open(getenv(android::binderdriver::kSocketVariable), device,
                                         (flags & O_NONBLOCK) != 0);
    if (!opened) return -1;
    // Read now, because `opened` is empty once it has been moved into the map.
    int fd = opened->fd();
    std::lock_guard<std::mutex> guard(gLock);
    if (gDevices == nullptr) gDevices = new std::map<int, std::shared_ptr<InterposedDevice>>();
    (*gDevices)[fd] = std::move(opened);
    // Comes after the insertion: its release pairs with the acquire loads of gOpen, so a thread
    // that sees the new count also sees the map.
    gOpen.fetch_add(1, std::memory_order_release);
    return fd;
}

// Runs in the parent just before the fork. With gLock held, no other thread can be halfway through
// a change of gDevices when memory is copied; parent and child then each unlock their own copy.
void lockForFork() {
    gLock.lock();
}
void unlockAfterFork() {
    gLock.unlock();
}
// The child starts with no devices: each is told to forget() before clear() drops the map's
// reference to it, and with gOpen at 0 the wrappers pass everything on until the child opens a
// device itself. gLock is still held from lockForFork().
void forgetInChild() {
    if (gDevices != nullptr) {
        for (auto& [fd, device] : *gDevices) device->forget();
        gDevices->clear();
    }
    gOpen.store(0);
    gLock.unlock();
}

__attribute__((constructor)) void registerForkHandlers() {
    pthread_atfork(lockForFork, unlockAfterFork, forgetInChild);
}

mode_t modeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (const char* device = takenOver(path)) return openDevice(device, flags);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (const char* device = takenOver(path)) return openDevice(device, flags);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    // dirfd plays no part in the match, and neither it nor the mode reaches the device.
    if (const char* device = takenOver(path)) return openDevice(device, flags);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (const char* device = takenOver(path)) return openDevice(device, flags);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    return real(dirfd, path, flags, mode);
}

// The entry point that fortified builds call for an open without a mode; without this wrapper such
// callers would bypass the takeover.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
    if (const char* device = takenOver(path)) return openDevice(device, flags);
    static auto real = next<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
    if (const char* device = takenOver(path)) return openDevice(device, flags);
    static auto real = next<int (*)(const char*, int)>("__open64_2");
    return real(path, flags);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (auto device = deviceOf(fd)) return device->ioctl(request, arg);
    static auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    return real(fd, request, arg);
}

__attribute__((visibility("default"))) void* mmap(void* address, size_t length, int prot, int flags,
                                                  int fd, off_t offset) {
    // An anonymous mapping passes fd -1, which is no key of the map, so it falls through to the C
    // library.
    if (auto device = deviceOf(fd)) return device->map(address, length, prot, flags, offset);
    static auto real = next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    return real(address, length, prot, flags, fd, offset);
}

__attribute__((visibility("default"))) void* mmap64(void* address, size_t length, int prot,
                                                    int flags, int fd, off_t offset) {
    return mmap(address, length, prot, flags, fd, offset);
}

__attribute__((visibility("default"))) int munmap(void* address, size_t length) {
    if (gOpen.load(std::memory_order_acquire) != 0) {
        std::map<int, std::shared_ptr<InterposedDevice>> devices;
        {
            std::lock_guard<std::mutex> guard(gLock);
            // munmap() names no descriptor, so each open device is asked in turn whether the range
            // is its own. The copy lets unmap() run without gLock, and its references keep the
            // devices alive if another thread closes them meanwhile.
            devices = *gDevices;
        }
        int result = 0;
        for (auto& [fd, device] : devices) {
            if (device->unmap(address, length, &result)) return result;
        }
    }
    static auto real = next<int (*)(void*, size_t)>("munmap");
    return real(address, length);
}

// A thread that waits on a device's descriptor with epoll or select is one whose work makes the
// descriptor readable (the readiness channel, InterposedDevice::watch()); the waits themselves
// are the C library's.
namespace {
void watchDevices(int nfds, const fd_set* readable) {
    if (gOpen.load(std::memory_order_acquire) == 0 || readable == nullptr) return;
    std::vector<std::shared_ptr<InterposedDevice>> devices;
    {
        std::lock_guard<std::mutex> guard(gLock);
        for (auto& [fd, device] : *gDevices) {
            // FD_ISSET may only look at bits below FD_SETSIZE, and select ignores those from nfds
            // up: with nfds 10, a device at descriptor 12 is skipped even if its bit is set.
            if (fd < nfds && fd < FD_SETSIZE && FD_ISSET(fd, readable)) devices.push_back(device);
        }
    }
    for (auto& device : devices) device->watch();
}
}  // namespace

__attribute__((visibility("default"))) int epoll_ctl(int epfd, int op, int fd,
                                                     struct epoll_event* event) {
    // EPOLL_CTL_DEL starts no wait, so it goes straight on.
    if (op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) {
        if (auto device = deviceOf(fd)) device->watch();
    }
    static auto real = next<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
    return real(epfd, op, fd, event);
}

__attribute__((visibility("default"))) int select(int nfds, fd_set* readfds, fd_set* writefds,
                                                  fd_set* exceptfds, struct timeval* timeout) {
    // Must come first: select may block, and it overwrites readfds with its result.
    watchDevices(nfds, readfds);
    static auto real = next<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)>("select");
    return real(nfds, readfds, writefds, exceptfds, timeout);
}

__attribute__((visibility("default"))) int pselect(int nfds, fd_set* readfds, fd_set* writefds,
                                                   fd_set* exceptfds,
                                                   const struct timespec* timeout,
                                                   const sigset_t* sigmask) {
    watchDevices(nfds, readfds);
    static auto real =
            next<int (*)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*)>(
                    "pselect");
    return real(nfds, readfds, writefds, exceptfds, timeout, sigmask);
}

// A binder device is readable when the calling thread has something to read (its own work, or
// its process's when it would take it); the broker says so through the thread's socket, which
// stands in for the device in the poll.
__attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    static auto real = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    if (gOpen.load(std::memory_order_acquire) == 0 || fds == nullptr) {
        return real(fds, nfds, timeout);
    }
    std::vector<std::pair<nfds_t, std::shared_ptr<InterposedDevice>>> devices;
    for (nfds_t i = 0; i < nfds; i++) {
        if (auto device = deviceOf(fds[i].fd)) devices.emplace_back(i, std::move(device));
    }
    if (devices.empty()) return real(fds, nfds, timeout);
    // The sockets are swapped in on a copy, so the caller's array keeps its own descriptors; only
    // revents is written back.
    std::vector<struct pollfd> polled(fds, fds + nfds);
    for (auto& [i, device] : devices) {
        // poll skips a negative descriptor and reports nothing for it, so a device entry that asks
        // only for POLLOUT comes back with revents 0.
        polled[i].fd = (fds[i].events & POLLIN) != 0 ? device->pollStart() : -1;
        polled[i].events = POLLIN;
    }
    int result = real(polled.data(), nfds, timeout);
    // Saved because pollFinish() below may change errno.
    int error = errno;
    for (auto& [i, device] : devices) {
        // Runs for each poll that was started, also after a timeout or a signal. Its answer, not
        // the socket's POLLIN alone, decides whether the device is ready.
        bool ready = polled[i].fd >= 0 &&
                     device->pollFinish(polled[i].fd, (polled[i].revents & POLLIN) != 0);
        polled[i].fd = fds[i].fd;
        polled[i].revents = ready ? POLLIN : 0;
    }
    if (result < 0 && error == EINTR) {
        errno = error;
        return -1;
    }
    // Counted afresh because pollFinish() can overrule the socket: if a pipe and one device's
    // socket were both readable, `result` is 2, but when pollFinish() says no the caller gets 1.
    int ready = 0;
    for (nfds_t i = 0; i < nfds; i++) {
        fds[i].revents = polled[i].revents;
        if (fds[i].revents != 0) ready++;
    }
    return ready;
}

__attribute__((visibility("default"))) int close(int fd) {
    std::shared_ptr<InterposedDevice> device;
    if (gOpen.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gDevices->find(fd);
        if (it != gDevices->end()) {
            // Moved out and erased under gLock, before the descriptor is given up. Otherwise
            // another thread could be handed the same number by an open and have its calls sent to
            // this device. Declared outside the block, `device` is released only after the lock.
            device = std::move(it->second);
            gDevices->erase(it);
            gOpen.fetch_sub(1, std::memory_order_release);
        }
    }
    if (device) {
        // The calls in flight hold the device, and the last reference to go closes it (at once
        // when there are none: a process's exit closes its devices, and is not slowed by it).
        if (device.use_count() > 1) device->closeDescriptor();
        return 0;
    }
    static auto real = next<int (*)(int)>("close");
    return real(fd);
}

}  // extern "C"
