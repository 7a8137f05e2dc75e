// Drives one Parcel with instruction bytes: the parcel starts as a copy of fuzzed bytes, then each
// instruction reads, writes or moves. Besides the sanitizers it checks what callers rely on: reads
// stay inside the data, a failed read leaves the position alone, a successful one advances it by
// the padded size, and what was just written reads back the same.
#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"

using namespace android;

namespace {

// Rounds n up to a multiple of 4, the unit in which the parcel advances: 5 + 3 = 8 stays 8, 4 + 3
// = 7 drops back to 4, and 0 stays 0.
size_t pad4(size_t n) {
    return (n + 3) & ~static_cast<size_t>(3);
}

// A binder serving a fixed descriptor, for checkInterface and the objects table.
class NamedBinder : public BBinder {
public:
    explicit NamedBinder(const String16& descriptor) : mDescriptor(descriptor) {}
    // Returns a reference to the member, so it is valid only while this binder lives.
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

private:
    const String16 mDescriptor;
};

const char16_t kDescriptor[] = u"com.korvash.android.orv.IQELClient";

// Tells whether len bytes from ptr lie within the parcel's data. The order of the tests matters:
// `at >= begin` keeps the offset from going negative, and `len <= dataSize()` keeps the last
// subtraction from wrapping. With 12 bytes of data and len 4, offset 8 passes and 9 fails. A
// parcel without a buffer gives false even for len 0.
bool inside(const Parcel& p, const void* ptr, size_t len) {
    const uint8_t* begin = p.data();
    const uint8_t* at = static_cast<const uint8_t*>(ptr);
    return begin != nullptr && at >= begin && len <= p.dataSize() &&
           static_cast<size_t>(at - begin) <= p.dataSize() - len;
}

// Runs before each instruction and once after the loop, so damage is reported right after the
// instruction that caused it, before another one builds on it.
void checkShape(const Parcel& p) {
    FUZZ_CHECK(p.dataSize() <= p.dataCapacity());
    const size_t* objects = p.objects();
    size_t last = 0;
    for (size_t i = 0; i < p.objectsCount(); ++i) {
        // Offsets must ascend without overlap, 24 bytes being the space of one object: after an
        // object at 8 the next may start at 32 or later. The first entry has no predecessor to
        // compare with.
        FUZZ_CHECK(i == 0 || objects[i] >= last + 24);
        // The whole object must fit in the data. The first half keeps the subtraction from
        // wrapping when an offset lies past the end.
        FUZZ_CHECK(objects[i] <= p.dataSize() && p.dataSize() - objects[i] >= 24);
        last = objects[i];
    }
}

// A read that reports success by status: the position moves by `advance` on success only.
template <typename Read>
void checkedRead(const Parcel& p, size_t advance, Read read) {
    // Taken before the lambda runs, since both outcomes are judged against it. The value that was
    // read is thrown away; content is compared in the round trips.
    const size_t before = p.dataPosition();
    const status_t status = read();
    if (status == NO_ERROR) {
        FUZZ_CHECK(p.dataPosition() == before + advance);
        // The position may already be past the end, because case 14 puts it up to 64 bytes beyond.
        // A read of no bytes may succeed there, so the bound applies to reads that move.
        FUZZ_CHECK(advance == 0 || p.dataPosition() <= p.dataSize());
    } else {
        FUZZ_CHECK(p.dataPosition() == before);
    }
}

// Writes at the current position, then reads the value back from there.
template <typename T, typename Write, typename Read>
void roundTrip(Parcel& p, T value, Write write, Read read) {
    const size_t at = p.dataPosition();
    // The write lands wherever the position happens to be, over existing data or past its end. A
    // refused write is a valid outcome and ends the trip with nothing to compare.
    if (write(value) != NO_ERROR) return;
    const size_t end = p.dataPosition();
    p.setDataPosition(at);
    T back{};
    FUZZ_CHECK(read(&back) == NO_ERROR);
    // Compares bytes rather than values, which suits the plain integers this is used with, as they
    // have no padding.
    FUZZ_CHECK(std::memcmp(&back, &value, sizeof(T)) == 0);
    // Reader and writer must agree on the size taken. This also leaves the parcel just after the
    // value, as if it had only been written.
    FUZZ_CHECK(p.dataPosition() == end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Opened once per process and kept, so inputs do not use up descriptors. If it fails the value
    // is -1, and case 24 then skips its write.
    static int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    static const String16 descriptor(kDescriptor);

    FuzzedDataProvider in(data, size);
    Parcel p;
    // The drawn length is up to 65535, but ConsumeBytes returns fewer bytes when the input runs
    // short, so `initial` can be smaller than asked or empty.
    const std::vector<uint8_t> initial = in.ConsumeBytes<uint8_t>(in.ConsumeIntegral<uint16_t>());
    if (!initial.empty()) FUZZ_CHECK(p.setData(initial.data(), initial.size()) == NO_ERROR);
    FUZZ_CHECK(p.dataPosition() == 0);

    // `self` carries the descriptor that case 23 writes and `other` a different one, so interface
    // checks meet both a match and a mismatch.
    sp<IBinder> self = new NamedBinder(descriptor);
    sp<IBinder> other = new NamedBinder(String16(u"other"));

    // FUZZ_TRACE=1 prints the instructions, for reading a crash input.
    static const bool trace = getenv("FUZZ_TRACE") != nullptr;
    // The step limit bounds the time one input can take. The second test ends the loop when the
    // input is used up; from then on the provider would return the lowest value of each range,
    // which means op 0 again and again.
    for (int steps = 0; steps < 256 && in.remaining_bytes() > 0; ++steps) {
        checkShape(p);
        // Values 0 to 30 have a case of their own; 31 goes to the default branch.
        const int op = in.ConsumeIntegralInRange<int>(0, 31);
        if (trace) {
            fprintf(stderr, "op %d at %zu of %zu, %zu objects\n", op, p.dataPosition(),
                    p.dataSize(), p.objectsCount());
        }
        switch (op) {
            case 0:
                checkedRead(p, 4, [&] {
                    int32_t v;
                    return p.readInt32(&v);
                });
                break;
            case 1:
                checkedRead(p, 8, [&] {
                    int64_t v;
                    return p.readInt64(&v);
                });
                break;
            case 2:
                // A bool takes a full 4 bytes in the parcel, hence the same advance as an int32.
                checkedRead(p, 4, [&] {
                    bool v;
                    return p.readBool(&v);
                });
                break;
            case 3:
                checkedRead(p, 8, [&] {
                    double v;
                    return p.readDouble(&v);
                });
                break;
            case 4: {
                const size_t before = p.dataPosition();
                const char* s = p.readCString();
                if (s == nullptr) {
                    FUZZ_CHECK(p.dataPosition() == before);
                } else {
                    // The bound stops the scan if the terminator is missing: len then equals
                    // dataSize, and len + 1 bytes cannot fit, so the next check fails. In the
                    // normal case "abcd" gives len 4 and a padded size of 8, or less if the data
                    // ends before that.
                    const size_t len = strnlen(s, p.dataSize());
                    FUZZ_CHECK(inside(p, s, len + 1));
                    // Data set from outside may end without the last padding.
                    FUZZ_CHECK(p.dataPosition() ==
                               before + std::min(pad4(len + 1), p.dataSize() - before));
                }
                break;
            }
            case 5: {
                const size_t before = p.dataPosition();
                size_t len = 0;
                const char16_t* s = p.readString16Inplace(&len);
                if (s == nullptr) {
                    // Weaker than for the other reads: the length in front of the units may have
                    // been consumed before the units were refused, so the position may have moved,
                    // though never backwards.
                    FUZZ_CHECK(p.dataPosition() >= before);
                } else {
                    // The units and the place of their terminator lie inside the parcel; what
                    // that place holds is the sender's (the platform does not check it either).
                    FUZZ_CHECK(inside(p, s, (len + 1) * sizeof(char16_t)));
                }
                break;
            }
            // These string copies return no status, so this case and the next have nothing to
            // compare and leave the judging to the sanitizers.
            case 6:
                (void)p.readString16();
                break;
            case 7:
                (void)p.readString8();
                break;
            case 8: {
                const size_t len = in.ConsumeIntegralInRange<size_t>(0, 4096);
                std::vector<uint8_t> out(len);
                // The buffer holds exactly len bytes while the position moves by the padded size:
                // for len 5, five bytes are copied and the position moves 8. Copying the padding
                // too would overrun `out`.
                checkedRead(p, pad4(len), [&] { return p.read(out.data(), len); });
                break;
            }
            case 9: {
                const size_t len = in.ConsumeIntegralInRange<size_t>(0, 4096);
                const size_t before = p.dataPosition();
                const void* at = p.readInplace(len);
                if (at == nullptr) {
                    FUZZ_CHECK(p.dataPosition() == before);
                } else {
                    FUZZ_CHECK(inside(p, at, len));
                }
                break;
            }
            case 10: {
                // An object's 24 bytes are consumed whenever they are there, whatever they hold
                // (a null binder is UNEXPECTED_NULL, a forged one BAD_TYPE), as on the platform.
                sp<IBinder> b;
                const size_t before = p.dataPosition();
                // The first test guards the subtraction when the position is past the end. With 40
                // bytes of data, position 16 leaves 24 and counts as whole; 17 leaves 23 and does
                // not.
                const bool whole = before <= p.dataSize() && p.dataSize() - before >= 24;
                const status_t status = p.readStrongBinder(&b);
                FUZZ_CHECK(p.dataPosition() == (whole ? before + 24 : before));
                if (status == NO_ERROR) FUZZ_CHECK(b != nullptr);
                break;
            }
            case 11: {
                const int fd = p.readFileDescriptor();
                // F_GETFD succeeds on any open descriptor, so this shows that the number is a live
                // one. It is not closed here, because the parcel keeps ownership of descriptors
                // read this way.
                if (fd >= 0) FUZZ_CHECK(fcntl(fd, F_GETFD) != -1);
                break;
            }
            // Either answer is acceptable at an arbitrary position, so this case and the next
            // ignore it; case 23 checks that a proper token is accepted.
            case 12:
                (void)p.checkInterface(in.ConsumeBool() ? self.get() : other.get());
                break;
            case 13:
                (void)p.enforceInterface(descriptor);
                break;
            case 14:
                // Reaches up to 64 bytes past the end, so later reads and writes also start from
                // outside the data.
                p.setDataPosition(in.ConsumeIntegralInRange<size_t>(0, p.dataSize() + 64));
                break;
            // Can grow the data or cut it in the middle of an object. The next checkShape then
            // requires that no table entry reaches past the new end.
            case 15:
                (void)p.setDataSize(in.ConsumeIntegralInRange<size_t>(0, p.dataSize() + 64));
                break;
            // Also asks for capacities below the data size; checkShape demands that the capacity
            // still covers the data afterwards.
            case 16:
                (void)p.setDataCapacity(in.ConsumeIntegralInRange<size_t>(0, p.dataSize() + 64));
                break;
            case 17:
                roundTrip<int32_t>(
                        p, in.ConsumeIntegral<int32_t>(),
                        [&](int32_t v) { return p.writeInt32(v); },
                        [&](int32_t* v) { return p.readInt32(v); });
                break;
            case 18:
                roundTrip<int64_t>(
                        p, in.ConsumeIntegral<int64_t>(),
                        [&](int64_t v) { return p.writeInt64(v); },
                        [&](int64_t* v) { return p.readInt64(v); });
                break;
            case 19: {
                // The string may contain zero bytes. c_str() ends at the first one for both the
                // write and strcmp, so "a", zero, "b" is written and compared as "a".
                const std::string s = in.ConsumeRandomLengthString(256);
                const size_t at = p.dataPosition();
                if (p.writeCString(s.c_str()) != NO_ERROR) break;
                p.setDataPosition(at);
                const char* back = p.readCString();
                FUZZ_CHECK(back != nullptr && std::strcmp(back, s.c_str()) == 0);
                break;
            }
            case 20: {
                const std::string raw = in.ConsumeRandomLengthString(128);
                // Each byte becomes one UTF-16 unit, 0x41 giving 0x0041. Zero units stay in the
                // string, since the length is passed explicitly.
                std::u16string s(raw.begin(), raw.end());
                const size_t at = p.dataPosition();
                if (p.writeString16(s.data(), s.size()) != NO_ERROR) break;
                p.setDataPosition(at);
                size_t len = 0;
                // Called at odd positions too, so that path runs as well; the result is checked
                // only for even ones.
                const char16_t* back = p.readString16Inplace(&len);
                // UTF-16 units are read in place, so only from an even position.
                if (at % 2 != 0) break;
                FUZZ_CHECK(back != nullptr && len == s.size());
                FUZZ_CHECK(std::memcmp(back, s.data(), len * sizeof(char16_t)) == 0);
                break;
            }
            case 21: {
                const std::vector<uint8_t> bytes =
                        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 512));
                const size_t at = p.dataPosition();
                if (p.write(bytes.data(), bytes.size()) != NO_ERROR) break;
                // The position moves by the padded size, while the read further down asks for the
                // unpadded one: 5 bytes written move it by 8, and 5 are compared.
                FUZZ_CHECK(p.dataPosition() == at + pad4(bytes.size()));
                // An empty write past the end leaves the size as it was: nothing to read back.
                if (bytes.empty()) break;
                p.setDataPosition(at);
                std::vector<uint8_t> back(bytes.size());
                FUZZ_CHECK(p.read(back.data(), back.size()) == NO_ERROR);
                FUZZ_CHECK(back == bytes);
                break;
            }
            case 22: {
                const size_t at = p.dataPosition();
                sp<IBinder> written = in.ConsumeBool() ? self : nullptr;
                if (p.writeStrongBinder(written) != NO_ERROR) break;
                p.setDataPosition(at);
                sp<IBinder> back;
                // A null binder reads back only as a nullable one, as on the platform.
                FUZZ_CHECK(p.readNullableStrongBinder(&back) == NO_ERROR);
                // A binder of this process must come back as the same object, not as a proxy or
                // copy.
                FUZZ_CHECK(back == written);
                // Rewinds to read the same object again, this time with the strict call, which
                // must refuse the null that the nullable one accepted.
                p.setDataPosition(at);
                FUZZ_CHECK(p.readStrongBinder(&back) ==
                           (written != nullptr ? NO_ERROR : UNEXPECTED_NULL));
                break;
            }
            case 23: {
                const size_t at = p.dataPosition();
                if (p.writeInterfaceToken(descriptor) != NO_ERROR) break;
                p.setDataPosition(at);
                if (at % 2 != 0) break;  // the descriptor's units are read in place
                FUZZ_CHECK(p.checkInterface(self.get()));
                break;
            }
            case 24:
                // The parcel gets its own duplicate, so it can close that one while devNull stays
                // open for later inputs.
                if (devNull >= 0) (void)p.writeDupFileDescriptor(devNull);
                break;
            case 25: {
                void* at = p.writeInplace(in.ConsumeIntegralInRange<size_t>(0, 256));
                if (at != nullptr) FUZZ_CHECK(p.data() != nullptr);
                break;
            }
            case 26:
                (void)p.writeBool(in.ConsumeBool());
                break;
            case 27:
                (void)p.writeDouble(in.ConsumeFloatingPoint<double>());
                break;
            case 28: {
                const std::vector<uint8_t> bytes =
                        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256));
                // Replacing the data must also drop the objects table, or old offsets would point
                // into unrelated bytes. An empty vector is a valid argument and must succeed as
                // well.
                FUZZ_CHECK(p.setData(bytes.data(), bytes.size()) == NO_ERROR);
                FUZZ_CHECK(p.dataPosition() == 0 && p.objectsCount() == 0);
                break;
            }
            case 29:
                p.freeData();
                // The parcel is not discarded after this: later instructions go on using it, so it
                // has to be empty and consistent.
                FUZZ_CHECK(p.dataSize() == 0 && p.objectsCount() == 0);
                break;
            case 30:
                (void)p.hasFileDescriptors();
                break;
            // The overloads that return the value directly give no status to check, so they run
            // here for the sanitizers alone.
            default:
                (void)p.readInt32();
                (void)p.readInt64();
                (void)p.readStrongBinder();
                break;
        }
    }
    // The loop checks before each instruction, so the effect of the last one is seen only here.
    checkShape(p);
    return 0;
}
