// The user-space binder driver's command decoder (binderdriver/BinderCommandDecoder): an input
// is a BINDER_WRITE_READ write stream; each transaction command in it is checked against the
// data and offsets the rest of the input holds. The decoder must stay inside the bytes it is
// given, move forward on every command, and pass objects only when each lies whole in the data,
// in order, of a known type.
#include <fuzzer/FuzzedDataProvider.h>
#include <string.h>

#include <vector>

#include "BinderCommandDecoder.h"
#include "FuzzSupport.h"

using namespace android::binderdriver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<uint8_t> stream =
            input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 4096));
    std::vector<uint8_t> payload =
            input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 4096));
    std::vector<uint8_t> offsets = input.ConsumeRemainingBytes<uint8_t>();

    size_t pos = 0;
    for (;;) {
        size_t before = pos;
        BinderCommandDecoder::Command command;
        BinderCommandDecoder::Result result =
                BinderCommandDecoder::next(stream.data(), stream.size(), &pos, &command);
        if (result != BinderCommandDecoder::Result::kOk) {
            FUZZ_CHECK(pos == before);
            FUZZ_CHECK(result != BinderCommandDecoder::Result::kEnd || pos >= stream.size());
            break;
        }
        FUZZ_CHECK(pos > before && pos <= stream.size());
        long expected = BinderCommandDecoder::payloadSize(command.code);
        FUZZ_CHECK(expected >= 0 && static_cast<size_t>(expected) == command.payloadSize);
        FUZZ_CHECK(command.payload + command.payloadSize == stream.data() + pos);
        if (!BinderCommandDecoder::isTransaction(command.code)) continue;
        uint64_t extra = 0;
        binder_transaction_data tr = BinderCommandDecoder::transactionOf(command, &extra);
        // The sizes the command gives, bounded by what the input holds.
        size_t dataSize = std::min<uint64_t>(tr.data_size, payload.size());
        size_t offsetsSize = std::min<uint64_t>(tr.offsets_size, offsets.size());
        std::vector<uint32_t> types;
        if (BinderCommandDecoder::checkObjects(payload.data(), dataSize, offsets.data(),
                                               offsetsSize, &types) !=
            BinderCommandDecoder::ObjectsResult::kOk) {
            continue;
        }
        FUZZ_CHECK(types.size() * sizeof(binder_size_t) == offsetsSize);
        uint64_t end = 0;
        for (size_t i = 0; i < types.size(); i++) {
            binder_size_t offset;
            memcpy(&offset, offsets.data() + i * sizeof(offset), sizeof(offset));
            size_t objectSize = BinderCommandDecoder::objectSize(types[i]);
            FUZZ_CHECK(objectSize > 0 && offset % 4 == 0 && offset >= end);
            FUZZ_CHECK(offset + objectSize <= dataSize);
            uint32_t type;
            memcpy(&type, payload.data() + offset, sizeof(type));
            FUZZ_CHECK(type == types[i]);
            end = offset + objectSize;
        }
    }
    return 0;
}
