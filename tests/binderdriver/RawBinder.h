// A binder client of raw ioctls, as a platform process would speak to the driver: for the
// driver's tests, without any libbinder.
#ifndef QEL_TESTS_BINDERDRIVER_RAWBINDER_H
#define QEL_TESTS_BINDERDRIVER_RAWBINDER_H

#include <fcntl.h>
#include <linux/android/binder.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qeltest {

// One returned command and its payload.
struct BinderReturn {
    uint32_t cmd = 0;
    binder_transaction_data tr{};  // BR_TRANSACTION, BR_REPLY
    binder_ptr_cookie pc{};        // BR_INCREFS and kin
    uint64_t cookie = 0;           // BR_DEAD_BINDER, BR_CLEAR_DEATH_NOTIFICATION_DONE
    std::string data() const {
        return std::string(reinterpret_cast<const char*>(tr.data.ptr.buffer), tr.data_size);
    }
    template <typename T>
    T object(size_t index) const {
        const binder_size_t* offsets = reinterpret_cast<const binder_size_t*>(tr.data.ptr.offsets);
        T value;
        memcpy(&value, reinterpret_cast<const uint8_t*>(tr.data.ptr.buffer) + offsets[index],
               sizeof(value));
        return value;
    }
};

class RawBinder {
public:
    static constexpr size_t kMapSize = (1u << 20) - 2 * 4096;

    // `looper`: the thread enters the looper first (BC_ENTER_LOOPER, in an ioctl of its own), as
    // a platform thread that takes incoming calls does: only such a thread is given them.
    explicit RawBinder(const char* device = "/dev/binder", size_t mapSize = kMapSize,
                       int flags = O_RDWR | O_CLOEXEC, bool looper = true) {
        mFd = open(device, flags);
        if (mFd < 0) return;
        mMap = mmap(nullptr, mapSize, PROT_READ, MAP_PRIVATE, mFd, 0);
        mMapSize = mapSize;
        if (looper && ok()) {
            command(BC_ENTER_LOOPER);
            writeRead(false);
        }
    }
    ~RawBinder() {
        if (mMap != MAP_FAILED && mMap != nullptr) munmap(mMap, mMapSize);
        if (mFd >= 0) close(mFd);
    }
    bool ok() const { return mFd >= 0 && mMap != MAP_FAILED; }
    int fd() const { return mFd; }

    int becomeManager() { return ioctl(mFd, BINDER_SET_CONTEXT_MGR, 0); }
    int setMaxThreads(uint32_t n) { return ioctl(mFd, BINDER_SET_MAX_THREADS, &n); }

    // Queues commands for the next writeRead().
    template <typename T>
    void put(const T& value) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
        mOut.insert(mOut.end(), bytes, bytes + sizeof(value));
    }
    void command(uint32_t cmd) { put(cmd); }
    template <typename T>
    void command(uint32_t cmd, const T& payload) {
        put(cmd);
        put(payload);
    }
    // A transaction (or reply) of `data` with objects at `offsets`; the bytes must live until
    // the next writeRead() returns.
    void transaction(uint32_t cmd, uint32_t handle, uint32_t code, const void* data, size_t size,
                     const binder_size_t* offsets = nullptr, size_t count = 0,
                     uint32_t flags = TF_ACCEPT_FDS) {
        binder_transaction_data tr{};
        tr.target.handle = handle;
        tr.code = code;
        tr.flags = flags;
        tr.data_size = size;
        tr.offsets_size = count * sizeof(binder_size_t);
        tr.data.ptr.buffer = reinterpret_cast<binder_uintptr_t>(data);
        tr.data.ptr.offsets = reinterpret_cast<binder_uintptr_t>(offsets);
        command(cmd, tr);
    }

    // Sends the context manager (handle 0) a call of `code` carrying `object` alone, with the
    // commands queued before it, in one writeRead(): -errno or 0.
    int sendToManager(uint32_t code, const flat_binder_object& object) {
        binder_size_t offset = 0;
        transaction(BC_TRANSACTION, 0, code, &object, sizeof(object), &offset, 1);
        return writeRead();
    }

    // One BINDER_WRITE_READ: the queued commands, then (read) what comes back. -errno or 0.
    int writeRead(bool read = true) {
        binder_write_read bwr{};
        bwr.write_size = mOut.size();
        bwr.write_buffer = reinterpret_cast<binder_uintptr_t>(mOut.data());
        bwr.read_size = read ? sizeof(mIn) : 0;
        bwr.read_buffer = reinterpret_cast<binder_uintptr_t>(mIn);
        int result = ioctl(mFd, BINDER_WRITE_READ, &bwr);
        mWriteConsumed = bwr.write_consumed;
        mOut.clear();
        if (result < 0) return -errno;
        parse(bwr.read_consumed);
        return 0;
    }
    size_t writeConsumed() const { return mWriteConsumed; }

    // Reads until a command of `cmd` comes (the others are kept in seen()); false on error.
    bool waitFor(uint32_t cmd, BinderReturn* out = nullptr) { return waitFor(cmd, cmd, out); }
    // Reads until a command of `cmd` or of `other` comes.
    bool waitFor(uint32_t cmd, uint32_t other, BinderReturn* out) {
        for (int rounds = 0; rounds < 1000; rounds++) {
            for (size_t i = 0; i < mPending.size(); i++) {
                if (mPending[i].cmd != cmd && mPending[i].cmd != other) continue;
                if (out != nullptr) *out = mPending[i];
                mPending.erase(mPending.begin() + i);
                return true;
            }
            if (writeRead() != 0) return false;
        }
        return false;
    }
    // Returns that came and were not waited for, in order.
    std::vector<BinderReturn>& seen() { return mPending; }
    bool sawCommand(uint32_t cmd) const {
        for (auto& r : mPending) {
            if (r.cmd == cmd) return true;
        }
        return false;
    }

    // Whether the context manager answers a ping (the platform's PING_TRANSACTION, '_PNG')
    // within five seconds: it may still be starting.
    bool managerAnswers() {
        constexpr uint32_t kPing = ('_' << 24) | ('P' << 16) | ('N' << 8) | 'G';
        for (int i = 0; i < 500 && ok(); i++) {
            transaction(BC_TRANSACTION, 0, kPing, nullptr, 0);
            BinderReturn reply;
            if (writeRead() == 0 && waitFor(BR_REPLY, BR_DEAD_REPLY, &reply) &&
                reply.cmd == BR_REPLY) {
                freeBuffer(reply);
                writeRead(false);
                return true;
            }
            mPending.clear();
            usleep(10 * 1000);
        }
        return false;
    }

    void freeBuffer(const BinderReturn& r) {
        command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(r.tr.data.ptr.buffer));
    }

    // The handle a reply brings as its one object, held strongly from now on (the reply's
    // buffer freed); 0 when it brings none or the counts could not be sent.
    uint32_t takeHandle(const BinderReturn& reply) {
        if (reply.cmd != BR_REPLY || reply.tr.offsets_size != sizeof(binder_size_t)) return 0;
        uint32_t handle = reply.object<flat_binder_object>(0).handle;
        command(BC_INCREFS, handle);
        command(BC_ACQUIRE, handle);
        freeBuffer(reply);
        if (writeRead(false) != 0) return 0;
        mPending.clear();
        return handle;
    }

private:
    void parse(size_t size) {
        size_t pos = 0;
        while (pos + 4 <= size) {
            BinderReturn r;
            memcpy(&r.cmd, mIn + pos, 4);
            pos += 4;
            size_t payload = _IOC_SIZE(r.cmd);
            if (r.cmd == BR_TRANSACTION || r.cmd == BR_REPLY) {
                memcpy(&r.tr, mIn + pos, sizeof(r.tr));
            } else if (payload == sizeof(binder_ptr_cookie)) {
                memcpy(&r.pc, mIn + pos, sizeof(r.pc));
            } else if (payload == sizeof(uint64_t)) {
                memcpy(&r.cookie, mIn + pos, sizeof(r.cookie));
            }
            pos += payload;
            if (r.cmd != BR_NOOP) mPending.push_back(r);
        }
    }

    int mFd = -1;
    void* mMap = MAP_FAILED;
    size_t mMapSize = 0;
    std::vector<uint8_t> mOut;
    uint8_t mIn[4096];
    size_t mWriteConsumed = 0;
    std::vector<BinderReturn> mPending;
};

// A local binder object of a transaction's data.
inline flat_binder_object binderObject(uint64_t ptr, uint64_t cookie, uint32_t flags = 0) {
    flat_binder_object object{};
    object.hdr.type = BINDER_TYPE_BINDER;
    object.flags = flags;
    object.binder = ptr;
    object.cookie = cookie;
    return object;
}

}  // namespace qeltest

#endif  // QEL_TESTS_BINDERDRIVER_RAWBINDER_H
