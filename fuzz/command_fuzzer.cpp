// Fuzzes the command entry and the dispatcher of a fresh client over fixture modules: each input
// is a sequence of command texts (keywords with fuzzed tails, random texts, texts for another
// client), streams, name requests and shared-memory requests, followed by the client's end.
// Besides the sanitizers it checks that a text for another client never reaches the module.
#include <QELClient.h>
#include <binder/IMemory.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FixtureRecorder.h"
#include "FuzzSupport.h"
#include "ModuleSandbox.h"
#include "PathMap.h"

using namespace android;

namespace {

const char kClientName[] = "fuzz_42";

// Keywords of the dispatcher, and the loads of the installed fixtures.
const char* const kCommands[] = {
        "midi:",
        "setbypassenabledfalse",
        "setbypassenabledtrue",
        "tear_down",
        "activate",
        "deactivate",
        "enable_sync",
        "disable_sync",
        "init_client:",
        "start_client",
        "start_client ",
        "init_client:full:libwave_full.so",
        "init_client:mini:libwave_mini.so",
        "init_client:fail:libwave_fail.so",
        "init_client:nojack:libwave_nojack.so",
        "stream:",
};

// Module results the fuzzer may change, as the fixtures name them.
const char* const kValues[] = {
        "setUp",   "sendCommand",       "activate", "sendMidi", "getJackClientName.null",
        "request", "getJackClient.null"};

qelfix::ModuleSandbox* gSandbox = nullptr;

std::string commandText(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            return in.PickValueInArray(kCommands);
        case 1:
            return std::string(in.PickValueInArray(kCommands)) + in.ConsumeRandomLengthString(64);
        default:
            return in.ConsumeRandomLengthString(128);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuietLogs();
    gSandbox = new qelfix::ModuleSandbox;
    gSandbox->installModule("wave_full", "full", "libwave_full.so");
    gSandbox->installModule("wave_minimal", "mini", "libwave_mini.so");
    gSandbox->installModule("wave_init_fails", "fail", "libwave_fail.so");
    gSandbox->installModule("wave_no_jack_client", "nojack", "libwave_nojack.so");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    qelfix::reset();
    qelpathmap::clearCalls();
    for (const char* key : kValues) {
        if (in.ConsumeBool()) qelfix::setValue(key, in.ConsumeIntegralInRange<int>(-1, 2));
    }

    sp<QELClient> client = QELClient::createInstance(kClientName, "", 0);
    FUZZ_CHECK(client != nullptr);
    for (int step = 0; step < 32 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0:
            case 1: {
                const std::string text = std::string(kClientName) + "!" + commandText(in);
                (void)client->sendCommand(text.c_str());
                break;
            }
            case 2: {
                // A name part other than the client's: refused before the dispatcher.
                std::string name = in.ConsumeRandomLengthString(16);
                if (name == kClientName) name += "x";
                const std::string text = name + "!" + commandText(in);
                // The client sees the text up to its first NUL, which may come before the "!";
                // without a "!" the whole text is the name part.
                const std::string seen = text.c_str();
                const size_t before = qelfix::events().size();
                if (seen.substr(0, seen.find('!')) != kClientName) {
                    FUZZ_CHECK(client->sendCommand(text.c_str()) == 1);
                    FUZZ_CHECK(qelfix::events().size() == before);
                }
                break;
            }
            case 3:
                (void)client->handleCommand(commandText(in).c_str());
                break;
            case 4: {
                const std::vector<uint8_t> bytes =
                        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
                (void)client->sendStream(bytes.empty() ? nullptr : bytes.data(),
                                         static_cast<long>(bytes.size()),
                                         in.ConsumeIntegral<int>());
                break;
            }
            case 5: {
                char* name = client->getJackClientName(in.ConsumeRandomLengthString(32).c_str());
                delete[] name;
                break;
            }
            default: {
                unsigned long outSize = 7;
                const std::string name = in.ConsumeRandomLengthString(32);
                sp<IMemoryHeap> heap =
                        client->request(name.c_str(), in.ConsumeIntegral<long>(),
                                        in.ConsumeIntegralInRange<long>(0, 1 << 16), outSize);
                if (heap == nullptr) FUZZ_CHECK(outSize == 7);
                break;
            }
        }
    }
    QELClient::deleteInstance(client);
    client.clear();
    return 0;
}
