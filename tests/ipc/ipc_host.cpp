// The client host process of the cross-process tests: a QELClient "host_1" with the fixture
// modules installed, served by ProbeHostService (QELClientService and the probe transactions)
// under "qelclient" in the registry directory given as the first argument. Runs until its
// standard input ends.
//
// Usage: ipc_host <registry dir>
#include <QELClient.h>
#include <ipc/ServiceRegistry.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "ModuleSandbox.h"
#include "ProbeHostService.h"

using namespace android;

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
        sp<ipcprobe::ProbeHostService> service = new ipcprobe::ProbeHostService(client);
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
