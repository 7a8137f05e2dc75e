// A served client host whose allocations fail on demand: a QELClient "host_1" with the answering
// fixture module installed, served by the library's QELClientService under "qelclient" in the
// registry directory given as the first argument. Each line on its standard input is a number k:
// from then on every k-th allocation of the process fails (0: none fails), and the host answers
// with a line giving how many have failed so far. It ends when its standard input ends.
//
// This program interposes malloc and operator new (InterposedMalloc.h), on every thread. What
// fails is the library's allocation, the platform's and the transport's on behalf of the peers'
// calls; the fixtures' own are not counted.
//
// Usage: failing_alloc_host <registry dir>
#include <QELClient.h>
#include <QELClientService.h>
#include <ipc/ServiceRegistry.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <string>

#include "InterposedMalloc.h"
#include "IpcProbe.h"
#include "ModuleSandbox.h"

namespace {

std::atomic<unsigned long> gEvery{0};
std::atomic<unsigned long> gCount{0};
std::atomic<unsigned long> gFailed{0};

// Where the fixtures' code lies (their loaded segments): taken once, when failures are first
// asked for, with the module loaded; read by every thread after.
struct Range {
    uintptr_t begin;
    uintptr_t end;
};
constexpr int kMaxRanges = 64;
Range gFixtureCode[kMaxRanges];
int gFixtureRanges = 0;
// The device tree the module is installed in: it is loaded from there, under its device name.
const char* gSandboxRoot = "";

int addFixtureRanges(struct dl_phdr_info* info, size_t, void*) {
    const char* name = info->dlpi_name;
    if (name == nullptr || (strstr(name, "libqelfix_") == nullptr &&
                            strncmp(name, gSandboxRoot, strlen(gSandboxRoot)) != 0)) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum && gFixtureRanges < kMaxRanges; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        gFixtureCode[gFixtureRanges++] = Range{begin, begin + segment.p_memsz};
    }
    return 0;
}

bool isFixtureCode(uintptr_t address) {
    for (int i = 0; i < gFixtureRanges; ++i) {
        if (address >= gFixtureCode[i].begin && address < gFixtureCode[i].end) return true;
    }
    return false;
}

// Stops at the first frame of the fixtures' code: the standard library's string functions, out
// of line, allocate for a module that never sees their address as its caller.
_Unwind_Reason_Code findFixtureFrame(struct _Unwind_Context* context, void* found) {
    if (!isFixtureCode(static_cast<uintptr_t>(_Unwind_GetIP(context)))) return _URC_NO_REASON;
    *static_cast<bool*>(found) = true;
    return _URC_END_OF_STACK;
}

// Set while this thread walks its stack, which must not count itself.
thread_local bool tWalking = false;

bool calledFromFixture() {
    bool found = false;
    tWalking = true;
    _Unwind_Backtrace(findFixtureFrame, &found);
    tWalking = false;
    return found;
}

}  // namespace

// The fixtures' own allocations (a module's, the recorder's) are theirs to handle: not counted.
bool qeltest::allocationFails(void*) {
    const unsigned long every = gEvery.load(std::memory_order_relaxed);
    if (every == 0 || tWalking || calledFromFixture()) return false;
    if (gCount.fetch_add(1, std::memory_order_relaxed) % every != every - 1) return false;
    gFailed.fetch_add(1, std::memory_order_relaxed);
    return true;
}
void qeltest::allocated(void*) {}
void qeltest::releasing(void*) {}

using namespace android;

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: failing_alloc_host <registry dir>\n");
        return 2;
    }
    int status = 0;
    {
        qelfix::ModuleSandbox sandbox;
        sandbox.installModule("wave_answers", "wave_answers", "libwave_answers.so");
        gSandboxRoot = sandbox.root().c_str();
        sp<QELClient> client = QELClient::createInstance(ipcprobe::kClientName, "", 0);
        sp<QELClientService> service = new QELClientService(client);
        sp<ServiceRegistry> registry = new ServiceRegistry(argv[1]);
        const status_t err = registry->publish(ipcprobe::kServiceName, service);
        if (err != NO_ERROR) {
            fprintf(stderr, "failing_alloc_host: publish failed (%d)\n", err);
            status = 1;
        } else {
            // Lines of digits, read without allocating.
            char digit;
            unsigned long k = 0;
            while (read(STDIN_FILENO, &digit, 1) == 1) {
                if (digit >= '0' && digit <= '9') {
                    k = k * 10 + static_cast<unsigned long>(digit - '0');
                    continue;
                }
                if (k != 0 && gFixtureRanges == 0) dl_iterate_phdr(addFixtureRanges, nullptr);
                gCount = 0;
                gEvery = k;
                k = 0;
                char line[32];
                const int n = snprintf(line, sizeof(line), "%lu\n", gFailed.load());
                if (write(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) break;
            }
        }
        gEvery = 0;
        registry.clear();
        QELClient::deleteInstance(client);
    }
    // Connections may still be open: their threads and objects end with the process.
    fflush(nullptr);
    _exit(status);
}
