// Drives BnQELClient::onTransact the way a binder service fuzzer does: a random code (the five
// of the interface often), the interface token present, foreign or absent, then either the
// arguments of the code's layout with fuzzed values or raw fuzzed bytes. The serving object
// forwards to a client with a fixture module loaded and its JACK client started. Besides the
// sanitizers it checks the statuses and replies that callers rely on.
#include <IQELClient.h>
#include <QELClient.h>
#include <binder/Binder.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <qelproxy/IQELUser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FixtureRecorder.h"
#include "FuzzSupport.h"
#include "ModuleSandbox.h"
#include "PathMap.h"

using namespace android;

namespace {

// The five codes must stay consecutive: the code choice adds 0 to 4 to this one, and the range
// test after transact subtracts it.
constexpr uint32_t kFirstCode = 8535;  // SEND_COMMAND; the interface's codes run to 8539
constexpr uint32_t kSendStream = 8536;
constexpr uint32_t kConnect = 8537;
constexpr uint32_t kRequest = 8538;
constexpr uint32_t kGetJackClientName = 8539;
// Upper bound for the size that may reach the module in a request; the check at the end of each
// step compares against it.
constexpr int64_t kRequestLimit = 10000000;
// Names the client instance and also prefixes half of the fuzzed string arguments, so that those
// carry the name of a client that exists.
const char kClientName[] = "fuzz_3";

// The serving object: every operation goes to the client, as a service-side host would do.
class ServingClient : public BnQELClient {
public:
    explicit ServingClient(const sp<QELClient>& client) : mClient(client) {}

    int32_t sendCommand(const char* command) override {
        // A null command is answered with 1 here and does not reach the client.
        return command != nullptr ? mClient->sendCommand(command) : 1;
    }
    int32_t sendStream(const void* data, int64_t size, int32_t id) override {
        return mClient->sendStream(data, static_cast<long>(size), id);
    }
    char* getJackClientName(const char* arg) override { return mClient->getJackClientName(arg); }
    int32_t connect(const sp<IQELUser>& user, const char* name) override {
        return mClient->connect(user, name);
    }
    sp<IMemoryHeap> request(const char* name, int64_t param, int64_t size,
                            size_t& outSize) override {
        // The stub's size_t and the client's unsigned long may be different types, so a reference
        // to one cannot always bind to the other. The value is copied in, so the client sees what
        // the caller passed, and copied back even when the heap is null.
        unsigned long got = outSize;
        sp<IMemoryHeap> heap =
                mClient->request(name, static_cast<long>(param), static_cast<long>(size), got);
        outSize = got;
        return heap;
    }

private:
    // Holds a strong reference, so the client lives at least as long as this object.
    const sp<QELClient> mClient;
};

// Created once per process and never deleted, so the installed module file stays available to
// every input.
qelfix::ModuleSandbox* gSandbox = nullptr;

// The interface token: ours, another interface's, or none.
void writeToken(FuzzedDataProvider& in, Parcel& data) {
    // Two of the four values write our token, one a fuzzed descriptor, and one nothing at all.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
        case 1:
            data.writeInterfaceToken(IQELClient::descriptor);
            break;
        case 2:
            data.writeInterfaceToken(String16(in.ConsumeRandomLengthString(48).c_str()));
            break;
        default:
            break;
    }
}

void writeArguments(FuzzedDataProvider& in, uint32_t code, Parcel& data) {
    // Half the time the layout is ignored and up to 255 raw bytes follow the token, whatever the
    // code.
    if (in.ConsumeBool()) {
        const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegral<uint8_t>());
        data.write(raw.data(), raw.size());
        return;
    }
    switch (code) {
        case kSendStream: {
            // The order is id, 64-bit count, then the bytes. The count is written apart from the
            // bytes, so it can disagree with what follows it.
            data.writeInt32(in.ConsumeIntegral<int32_t>());
            const std::vector<uint8_t> bytes =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256));
            // Mostly the true count; sometimes more than is there, or a negative one.
            int64_t size = static_cast<int64_t>(bytes.size());
            if (in.ConsumeIntegralInRange<int>(0, 3) == 0) size = in.ConsumeIntegral<int64_t>();
            data.writeInt64(size);
            data.write(bytes.data(), bytes.size());
            break;
        }
        case kConnect:
            // A plain BBinder does not implement the user interface, so the serving side is given
            // a binder of the wrong kind or a null one.
            data.writeStrongBinder(in.ConsumeBool() ? sp<IBinder>(new BBinder) : nullptr);
            data.writeCString(in.ConsumeRandomLengthString(32).c_str());
            break;
        case kRequest:
            data.writeCString(in.ConsumeRandomLengthString(32).c_str());
            data.writeInt64(in.ConsumeIntegral<int64_t>());
            // Half the sizes lie between -8 and 65536, around zero and small enough to be granted;
            // the others span all 64 bits and so go far beyond the limit.
            data.writeInt64(in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-8, 1 << 16)
                                             : in.ConsumeIntegral<int64_t>());
            break;
        default:  // SEND_COMMAND, GET_JACK_CLIENT_NAME, and anything else: one string
            if (in.ConsumeBool()) {
                data.writeCString(
                        (std::string(kClientName) + "!" + in.ConsumeRandomLengthString(64))
                                .c_str());
            } else {
                data.writeCString(in.ConsumeRandomLengthString(64).c_str());
            }
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuietLogs();
    gSandbox = new qelfix::ModuleSandbox;
    gSandbox->installModule("wave_full", "full", "libwave_full.so");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    // The recorder and the path map are shared by the whole process. Clearing them first makes the
    // counts below belong to this input alone.
    qelfix::reset();
    qelpathmap::clearCalls();
    // The two fixture settings are drawn once, before the client exists, and hold for all steps of
    // the input.
    if (in.ConsumeBool()) qelfix::setValue("getJackClientName.null", 1);
    if (in.ConsumeBool()) qelfix::setValue("request", 1);

    sp<QELClient> client = QELClient::createInstance(kClientName, "", 0);
    FUZZ_CHECK(client != nullptr);
    // The module has to be loaded before the client can be started, and its names must match those
    // installed in LLVMFuzzerInitialize.
    FUZZ_CHECK(client->handleCommand("init_client:full:libwave_full.so") == 0);
    FUZZ_CHECK(client->handleCommand("start_client") == 0);
    sp<ServingClient> stub = new ServingClient(client);

    for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
        uint32_t code;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                code = in.ConsumeIntegral<uint32_t>();
                break;
            case 1:
                // The codes just outside the interface, 8534 and 8540, and two that the base class
                // answers itself.
                code = in.PickValueInArray<uint32_t>({kFirstCode - 1, kGetJackClientName + 1,
                                                      IBinder::INTERFACE_TRANSACTION,
                                                      IBinder::PING_TRANSACTION});
                break;
            default:
                code = kFirstCode + in.ConsumeIntegralInRange<uint32_t>(0, 4);
                break;
        }
        Parcel data;
        Parcel reply;
        const size_t tokenAt = data.dataPosition();
        writeToken(in, data);
        // Writing a token moves the position, so an unchanged position means that none was
        // written.
        const bool hasToken = data.dataPosition() != tokenAt;
        writeArguments(in, code, data);
        data.setDataPosition(0);
        bool ours = false;
        if (hasToken) {
            // Asks the parcel itself rather than remembering which branch wrote the token, since a
            // fuzzed descriptor could happen to equal ours. The check consumes the token, so the
            // position goes back to 0 for the real call.
            ours = data.checkInterface(stub.get());
            data.setDataPosition(0);
        }

        // The recorder adds up over all steps; the count from before tells whether this
        // transaction reached the module.
        const size_t requestsBefore = static_cast<size_t>(qelfix::count("wave_full", "request"));
        const status_t status = stub->transact(code, data, &reply, 0);
        // The subtraction is unsigned, so one comparison covers both sides: 8540 gives 5, and 8534
        // wraps to 4294967295. Such codes are still sent, but their results are not judged.
        if (code - kFirstCode > 4) continue;  // the base class's answer
        if (!ours) {
            FUZZ_CHECK(status == PERMISSION_DENIED);
            // A refused caller must get no data back, not even a partial reply.
            FUZZ_CHECK(reply.dataSize() == 0);
            continue;
        }
        FUZZ_CHECK(status == NO_ERROR || status == BAD_VALUE || status == UNKNOWN_ERROR);
        if (code == kGetJackClientName && status == BAD_VALUE) FUZZ_CHECK(reply.dataSize() == 0);
        if (code == kRequest) {
            const std::vector<std::string> asked = qelfix::details("wave_full", "request");
            // Without a new entry, back() would show an earlier step's request or be called on an
            // empty vector.
            if (asked.size() > requestsBefore) {
                // "size=<n>" as the module saw it: never above the stub's limit.
                const std::string& last = asked.back();
                // Searches from the end, so an earlier " size=" in the text is passed over. The 6
                // added below is the length of this marker, and strtoll stops at the first
                // character after the number.
                const size_t at = last.rfind(" size=");
                FUZZ_CHECK(at != std::string::npos);
                FUZZ_CHECK(std::strtoll(last.c_str() + at + 6, nullptr, 10) <= kRequestLimit);
            }
        }
    }
    // The stub holds a reference to the client, so it goes first; our own reference keeps the
    // client alive through deleteInstance and is dropped last.
    stub.clear();
    QELClient::deleteInstance(client);
    client.clear();
    return 0;
}
