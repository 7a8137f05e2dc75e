// The client host process of the cross-process tests: a QELClient "host_1" with the fixture
// modules installed, served by QELClientService (plus the probe transactions of IpcProbe.h)
// under "qelclient" in the registry directory given as the first argument. Runs until its
// standard input ends.
//
// Usage: ipc_host <registry dir>
#include <IQELClient.h>
#include <QELClient.h>
#include <QELClientService.h>
#include <binder/Parcel.h>
#include <ipc/ServiceRegistry.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "FdCount.h"
#include "FixtureRecorder.h"
#include "IpcProbe.h"
#include "ModuleSandbox.h"

using namespace android;
using qeltest::openFdCount;

namespace {

class HostService : public QELClientService {
public:
    explicit HostService(const sp<QELClient>& client) : QELClientService(client) {}

    int32_t connect(const sp<IQELUser>& user, const char* name) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mUser = user;
        }
        return QELClientService::connect(user, name);
    }

    int32_t sendCommand(const char* command) override {
        const size_t prefix = strlen(ipcprobe::kCallbackPrefix);
        if (command == nullptr || strncmp(command, ipcprobe::kCallbackPrefix, prefix) != 0) {
            return QELClientService::sendCommand(command);
        }
        const int32_t n = atoi(command + prefix);
        sp<IBinder> user;
        {
            std::lock_guard<std::mutex> lock(mLock);
            user = IInterface::asBinder(mUser);
        }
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
                reply->writeInt32(binder != nullptr && binder->remoteBinder() != nullptr);
                reply->writeInt32(mUser != nullptr &&
                                  binder->getInterfaceDescriptor() == IQELUser::descriptor);
                reply->writeStrongBinder(binder);
                return NO_ERROR;
            }
            case ipcprobe::DROP_USER: {
                sp<IQELUser> user;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    user = mUser;
                    mUser.clear();
                }
                return NO_ERROR;  // the last reference goes here, without the lock
            }
            case ipcprobe::HANG:
                for (;;) pause();
            case ipcprobe::FD_COUNT:
                reply->writeInt32(openFdCount());
                return NO_ERROR;
            case ipcprobe::FD_SWAP: {
                const int fd = data.readFileDescriptor();
                if (fd < 0 || write(fd, "host", 4) != 4) return BAD_VALUE;
                const int back = static_cast<int>(syscall(SYS_memfd_create, "back", 1u));
                if (back < 0 || write(back, "back", 4) != 4) return NO_MEMORY;
                return reply->writeFileDescriptor(back, true);
            }
            default:
                return QELClientService::onTransact(code, data, reply, flags);
        }
    }

private:
    std::mutex mLock;
    sp<IQELUser> mUser;
    sp<IMemoryHeap> mHeap;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ipc_host <registry dir>\n");
        return 2;
    }
    int status = 0;
    {
        qelfix::ModuleSandbox sandbox;
        for (const char* variant : {"wave_full", "wave_minimal"}) {
            sandbox.installModule(variant, variant, std::string("lib") + variant + ".so");
        }
        sp<QELClient> client = QELClient::createInstance(ipcprobe::kClientName, "", 0);
        sp<HostService> service = new HostService(client);
        sp<ServiceRegistry> registry = new ServiceRegistry(argv[1]);
        const status_t err = registry->publish(ipcprobe::kServiceName, service);
        if (err != NO_ERROR) {
            fprintf(stderr, "ipc_host: publish failed (%d)\n", err);
            status = 1;
        } else {
            char buffer[64];
            while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
            }
        }
        registry.clear();
        QELClient::deleteInstance(client);
    }
    // Connections may still be open: their threads and objects end with the process.
    fflush(nullptr);
    _exit(status);
}
