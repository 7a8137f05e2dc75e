// The client host of the platform cross-process tests, on the platform's libbinder over the
// user-space driver: a QELClient "host_1" with the fixture modules installed, served by
// QELClientService (plus the probe transactions) under "qelclient" at the service manager. Runs
// until its standard input ends.
//
// Usage: platform_host            the host
//        platform_host --user     a service that connects a user to the host, says so on its
//                                 standard output and waits to be killed
#include <IQELClient.h>
#include <QELClient.h>
#include <QELClientService.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "FixtureRecorder.h"
#include "IpcProbe.h"
#include "ModuleSandbox.h"
#include "PlatformProbe.h"

using namespace android;

namespace {

class UserDeaths : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override { ++mCount; }
    std::atomic<int> mCount{0};
};

class HostService : public QELClientService {
public:
    explicit HostService(const sp<QELClient>& client)
        : QELClientService(client), mDeaths(new UserDeaths()) {}

    int32_t connect(const sp<IQELUser>& user, const char* name) override {
        if (user != nullptr) IInterface::asBinder(user)->linkToDeath(mDeaths);
        {
            std::lock_guard<std::mutex> lock(mLock);
            mUser = user;
        }
        return QELClientService::connect(user, name);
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
                    return reply->writeInt32(-1);
                }
                return reply->writeInt32(static_cast<const uint8_t*>(mHeap->getBase())[offset]);
            }
            case ipcprobe::USER: {
                std::lock_guard<std::mutex> lock(mLock);
                sp<IBinder> binder = IInterface::asBinder(mUser);
                reply->writeInt32(binder != nullptr && binder->remoteBinder() != nullptr);
                reply->writeStrongBinder(binder);
                return NO_ERROR;
            }
            case ipcprobe::HANG:
                for (;;) pause();
            case ipcprobe::FD_SWAP: {
                const int fd = data.readFileDescriptor();
                if (fd < 0 || write(fd, "host", 4) != 4) return BAD_VALUE;
                const int back = static_cast<int>(syscall(SYS_memfd_create, "back", 1u));
                if (back < 0 || write(back, "back", 4) != 4) return NO_MEMORY;
                return reply->writeFileDescriptor(back, true);
            }
            case platformprobe::USER_DEATHS:
                return reply->writeInt32(mDeaths->mCount.load());
            default:
                return QELClientService::onTransact(code, data, reply, flags);
        }
    }

private:
    std::mutex mLock;
    sp<IQELUser> mUser;
    sp<IMemoryHeap> mHeap;
    sp<UserDeaths> mDeaths;
};

class QuietUser : public BnQELUser {};

int runUser() {
    sp<IBinder> host;
    for (int i = 0; i < 3000 && host == nullptr; i++) {
        host = defaultServiceManager()->checkService(String16(ipcprobe::kServiceName));
        if (host == nullptr) usleep(10 * 1000);
    }
    sp<IQELClient> client = IQELClient::asInterface(host);
    if (client == nullptr) return 1;
    sp<QuietUser> user = new QuietUser();
    if (client->connect(user, "svc") != 0) return 2;
    if (write(STDOUT_FILENO, platformprobe::kConnected, strlen(platformprobe::kConnected)) < 0) {
        return 3;
    }
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    ProcessState::self()->startThreadPool();
    if (argc == 2 && strcmp(argv[1], platformprobe::kUserMode) == 0) _exit(runUser());
    if (argc != 1) {
        fprintf(stderr, "usage: platform_host [%s]\n", platformprobe::kUserMode);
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
        const status_t err =
                defaultServiceManager()->addService(String16(ipcprobe::kServiceName), service);
        if (err != NO_ERROR) {
            fprintf(stderr, "platform_host: addService failed (%d)\n", err);
            status = 1;
        } else {
            char buffer[64];
            while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
            }
        }
        QELClient::deleteInstance(client);
    }
    fflush(nullptr);
    _exit(status);
}
