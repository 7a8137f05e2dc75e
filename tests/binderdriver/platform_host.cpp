// The client host of the platform cross-process tests, on the platform's libbinder over the
// user-space driver: a QELClient "host_1" with the fixture modules installed, served by
// ProbeHostService (QELClientService and the probe transactions) under "qelclient" at the service
// manager. Runs until its standard input ends.
//
// Usage: platform_host            the host
//        platform_host --user     a service that connects a user to the host, says so on its
//                                 standard output and waits to be killed
#include <IQELClient.h>
#include <QELClient.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "ModuleSandbox.h"
#include "PlatformProbe.h"
#include "ProbeHostService.h"

using namespace android;

namespace {

class UserDeaths : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override { ++mCount; }
    std::atomic<int> mCount{0};
};

// The probes, and the user deaths this host saw.
class HostService : public ipcprobe::ProbeHostService {
public:
    explicit HostService(const sp<QELClient>& client)
        : ProbeHostService(client), mDeaths(new UserDeaths()) {}

    int32_t connect(const sp<IQELUser>& user, const char* name) override {
        if (user != nullptr) IInterface::asBinder(user)->linkToDeath(mDeaths);
        return ProbeHostService::connect(user, name);
    }

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code == platformprobe::USER_DEATHS) return reply->writeInt32(mDeaths->mCount.load());
        return ProbeHostService::onTransact(code, data, reply, flags);
    }

private:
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
