// The serving object of the cross-process tests' host programs (ipc_host over the project's
// socket transport, platform_host over the platform's libbinder): QELClientService with the
// probe transactions and the callback command of IpcProbe.h. A host may extend connect and
// onTransact, calling these.
#ifndef QEL_TESTS_PROBEHOSTSERVICE_H
#define QEL_TESTS_PROBEHOSTSERVICE_H

#include <IQELClient.h>
#include <QELClient.h>
#include <QELClientService.h>
#include <binder/Parcel.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "FdCount.h"
#include "FixtureRecorder.h"
#include "IpcProbe.h"

namespace ipcprobe {

using android::BAD_VALUE;
using android::IBinder;
using android::IInterface;
using android::IMemoryHeap;
using android::IQELUser;
using android::NO_ERROR;
using android::NO_MEMORY;
using android::Parcel;
using android::QELClient;
using android::QELClientService;
using android::sp;
using android::status_t;
using qeltest::openFdCount;

// Serves the ordinary client operations through QELClientService and keeps the last connect's user
// and the last request's heap, so that later probe transactions can look at them. Calls can arrive
// on several threads at once, so both are reached only under mLock.
class ProbeHostService : public QELClientService {
public:
    explicit ProbeHostService(const sp<QELClient>& client) : QELClientService(client) {}

    // Records the user before the base class runs and whatever it returns, so a refused connect
    // still replaces the user the probes see.
    int32_t connect(const sp<IQELUser>& user, const char* name) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mUser = user;
        }
        return QELClientService::connect(user, name);
    }

    // For "host_1!callback:30" n is 30: the user gets USER_ECHO with 30 and must answer 31 before
    // the echo command goes on. A suffix that is not a number counts as 0.
    int32_t sendCommand(const char* command) override {
        const size_t prefix = strlen(ipcprobe::kCallbackPrefix);
        if (command == nullptr || strncmp(command, ipcprobe::kCallbackPrefix, prefix) != 0) {
            return QELClientService::sendCommand(command);
        }
        const int32_t n = atoi(command + prefix);
        sp<IBinder> user;
        {
            // The lock covers only taking the reference. The user may call back into this host
            // during the transaction, and other threads go on using connect and the probes
            // meanwhile.
            std::lock_guard<std::mutex> lock(mLock);
            user = IInterface::asBinder(mUser);
        }
        // No connect so far, or DROP_USER came after it.
        if (user == nullptr) return 7;
        Parcel data, reply;
        data.writeInt32(n);
        if (user->transact(ipcprobe::USER_ECHO, data, &reply) != NO_ERROR ||
            reply.readInt32() != n + 1) {
            return 7;
        }
        return QELClientService::sendCommand("host_1!echo");
    }

    sp<IMemoryHeap> request(const char* name, int64_t param, int64_t size,
                            size_t& outSize) override {
        // The module works without the lock, so a slow request does not hold up the probes. A null
        // result is stored too, and HEAP_BYTE then answers -1.
        sp<IMemoryHeap> heap = QELClientService::request(name, param, size, outSize);
        std::lock_guard<std::mutex> lock(mLock);
        mHeap = heap;
        return heap;
    }

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case ipcprobe::EVENTS: {
                std::vector<qelfix::Event> events = qelfix::events();
                reply->writeInt32(static_cast<int32_t>(events.size()));
                for (const qelfix::Event& e : events) {
                    reply->writeCString((e.module + ":" + e.op + ":" + e.detail).c_str());
                }
                return NO_ERROR;
            }
            case ipcprobe::HEAP_BYTE: {
                const int32_t offset = data.readInt32();
                std::lock_guard<std::mutex> lock(mLock);
                // Valid offsets run from 0 to getSize() - 1: 8191 is the last for 8192 bytes, and
                // a heap of size 0 has none. Bytes are read unsigned, 0 to 255, so -1 cannot be
                // mistaken for one.
                if (mHeap == nullptr || offset < 0 ||
                    static_cast<size_t>(offset) >= mHeap->getSize()) {
                    reply->writeInt32(-1);
                } else {
                    reply->writeInt32(static_cast<const uint8_t*>(mHeap->getBase())[offset]);
                }
                return NO_ERROR;
            }
            case ipcprobe::USER: {
                std::lock_guard<std::mutex> lock(mLock);
                sp<IBinder> binder = IInterface::asBinder(mUser);
                // Only a proxy has a remoteBinder; an object living in this process gives null and
                // so 0.
                reply->writeInt32(binder != nullptr && binder->remoteBinder() != nullptr);
                reply->writeInt32(mUser != nullptr &&
                                  binder->getInterfaceDescriptor() == IQELUser::descriptor);
                reply->writeStrongBinder(binder);
                return NO_ERROR;
            }
            case ipcprobe::DROP_USER: {
                // Declared outside the locked block so that it outlives the guard.
                sp<IQELUser> user;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    user = mUser;
                    mUser.clear();
                }
                return NO_ERROR;  // the last reference goes here, without the lock
            }
            case ipcprobe::HANG:
                // pause() returns after a handled signal, hence the loop. No lock is held, so only
                // this serving thread is lost.
                for (;;) pause();
            case ipcprobe::FD_COUNT:
                reply->writeInt32(openFdCount());
                return NO_ERROR;
            case ipcprobe::FD_SWAP: {
                // The request parcel keeps ownership of this descriptor, so it is not closed here.
                const int fd = data.readFileDescriptor();
                if (fd < 0 || write(fd, "host", 4) != 4) return BAD_VALUE;
                const int back = static_cast<int>(syscall(SYS_memfd_create, "back", 1u));
                if (back < 0 || write(back, "back", 4) != 4) return NO_MEMORY;
                // Passing true hands the descriptor to the reply, which closes it. Its file offset
                // stands at 4 after the write, so the receiver has to read from position 0, as
                // with pread.
                return reply->writeFileDescriptor(back, true);
            }
            default:
                return QELClientService::onTransact(code, data, reply, flags);
        }
    }

private:
    std::mutex mLock;
    sp<IQELUser> mUser;
    // This reference keeps the memory mapped for HEAP_BYTE after the request has returned.
    sp<IMemoryHeap> mHeap;
};

}  // namespace ipcprobe

#endif  // QEL_TESTS_PROBEHOSTSERVICE_H
