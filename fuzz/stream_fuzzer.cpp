// Streams to a module of client interface version 1 reach it as one command text,
// "stream:<id>:" and two lowercase hex digits per byte. This target sends fuzzed streams through
// QELClient::sendStream to a fixture module and compares the text the module received with a
// plain reference encoder. A version 2 module, loaded beside it, must get the bytes unchanged.
#include <QELClient.h>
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

std::string referenceText(int id, const std::vector<uint8_t>& bytes, long size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "stream:" + std::to_string(id) + ":";
    for (long i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
    }
    return text;
}

std::string hexOf(const std::vector<uint8_t>& bytes, long size) {
    std::string text;
    char pair[3];
    for (long i = 0; i < size; ++i) {
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

struct Hosts {
    qelfix::ModuleSandbox sandbox;
    sp<QELClient> v1;
    sp<QELClient> v2;
};

Hosts* gHosts = nullptr;

sp<QELClient> loadedClient(const char* name, const char* command) {
    sp<QELClient> client = QELClient::createInstance(name, "", 0);
    FUZZ_CHECK(client != nullptr);
    FUZZ_CHECK(client->handleCommand(command) == 0);
    return client;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuietLogs();
    gHosts = new Hosts;
    gHosts->sandbox.installModule("wave_minimal", "one", "libwave_one.so");
    gHosts->sandbox.installModule("wave_v2", "two", "libwave_two.so");
    gHosts->v1 = loadedClient("fuzz_1", "init_client:one:libwave_one.so");
    gHosts->v2 = loadedClient("fuzz_2", "init_client:two:libwave_two.so");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int id = in.ConsumeIntegral<int>();
    const bool negative = in.ConsumeBool();
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    // A size of 0 or less is an empty stream; the data pointer may then be null.
    const long count =
            negative ? -static_cast<long>(bytes.size()) - 1 : static_cast<long>(bytes.size());
    const void* buffer = bytes.empty() ? nullptr : bytes.data();

    qelfix::reset();
    qelpathmap::clearCalls();
    FUZZ_CHECK(gHosts->v1->sendStream(buffer, count, id) == 0);
    const std::vector<std::string> texts = qelfix::details("wave_minimal", "sendCommand");
    FUZZ_CHECK(texts.size() == 1);
    FUZZ_CHECK(texts[0] == referenceText(id, bytes, count));
    FUZZ_CHECK(qelfix::count("wave_minimal", "sendStream") == 0);

    if (count >= 0) {
        FUZZ_CHECK(gHosts->v2->sendStream(buffer, count, id) == 0);
        const std::vector<std::string> streams = qelfix::details("wave_v2", "sendStream");
        FUZZ_CHECK(streams.size() == 1);
        FUZZ_CHECK(streams[0] == "id=" + std::to_string(id) + " size=" + std::to_string(count) +
                                         " data=" + hexOf(bytes, count));
        FUZZ_CHECK(qelfix::count("wave_v2", "sendCommand") == 0);
    }
    return 0;
}
