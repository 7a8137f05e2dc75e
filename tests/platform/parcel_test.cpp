#include <binder/Binder.h>
#include <binder/Parcel.h>
// The stand-in's records; the platform's Parcel.h has the kernel's.
#if QEL_BINDER_STANDIN
#include <binder/FlatBinderObject.h>
#endif
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BinderBuild.h"

using namespace android;
using qeltest::kStandInBinder;

namespace {

std::vector<uint8_t> bytesOf(const Parcel& p) {
    return std::vector<uint8_t>(p.data(), p.data() + p.dataSize());
}

bool fdIsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Parcel from raw bytes only: no objects table, exactly `bytes` long.
void load(Parcel& p, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(p.setData(bytes.data(), bytes.size()), NO_ERROR);
}

std::vector<uint8_t> le32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The words ahead of the descriptor in this build's interface token.
std::vector<uint8_t> tokenHeader() {
    std::vector<uint8_t> bytes;
    for (int32_t word : qeltest::interfaceTokenHeader()) bytes = cat(bytes, le32(word));
    return bytes;
}

// A local object serving `descriptor`.
class Named : public BBinder {
public:
    explicit Named(const char* descriptor) : mDescriptor(descriptor) {}
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

private:
    const String16 mDescriptor;
};

// A 24-byte object record as it lies in the data (the kernel's header nests the type).
struct FlatObject {
    uint32_t type;
    uint32_t flags;
    union {
        uint64_t binder;
        uint32_t handle;
    };
    uint64_t cookie;
};
static_assert(sizeof(FlatObject) == 24, "object records are 24 bytes");

}  // namespace

TEST(Parcel, RoundTripOfEveryType) {
    sp<BBinder> binder = new BBinder();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const char raw[] = {1, 2, 3, 4, 5};
    const char16_t units[] = {u'h', u'\u00e9', u'\u4e2d', 0xd83d, 0xde00};

    Parcel p;
    ASSERT_EQ(p.writeInt32(-7), NO_ERROR);
    ASSERT_EQ(p.writeUint32(0xfffffffeu), NO_ERROR);
    ASSERT_EQ(p.writeInt64(INT64_MIN), NO_ERROR);
    ASSERT_EQ(p.writeUint64(UINT64_MAX), NO_ERROR);
    ASSERT_EQ(p.writeFloat(1.5f), NO_ERROR);
    ASSERT_EQ(p.writeDouble(-2.25), NO_ERROR);
    ASSERT_EQ(p.writeBool(true), NO_ERROR);
    ASSERT_EQ(p.writeCString("hello"), NO_ERROR);
    ASSERT_EQ(p.writeCString(""), NO_ERROR);
    ASSERT_EQ(p.write(raw, sizeof(raw)), NO_ERROR);
    ASSERT_EQ(p.writeString16(String16(units, 5)), NO_ERROR);
    ASSERT_EQ(p.writeString16(String16()), NO_ERROR);
    ASSERT_EQ(p.writeString16(nullptr, 0), NO_ERROR);
    ASSERT_EQ(p.writeString8(String8("eight")), NO_ERROR);
    ASSERT_EQ(p.writeStrongBinder(binder), NO_ERROR);
    ASSERT_EQ(p.writeStrongBinder(nullptr), NO_ERROR);
    ASSERT_EQ(p.writeFileDescriptor(pipeFds[0]), NO_ERROR);
    ASSERT_EQ(p.writeInt32(42), NO_ERROR);
    EXPECT_EQ(p.dataSize() % 4, 0u);
    EXPECT_EQ(p.dataPosition(), p.dataSize());

    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), -7);
    EXPECT_EQ(p.readUint32(), 0xfffffffeu);
    EXPECT_EQ(p.readInt64(), INT64_MIN);
    EXPECT_EQ(p.readUint64(), UINT64_MAX);
    EXPECT_EQ(p.readFloat(), 1.5f);
    EXPECT_EQ(p.readDouble(), -2.25);
    EXPECT_TRUE(p.readBool());
    EXPECT_STREQ(p.readCString(), "hello");
    EXPECT_STREQ(p.readCString(), "");
    char rawBack[sizeof(raw)];
    ASSERT_EQ(p.read(rawBack, sizeof(rawBack)), NO_ERROR);
    EXPECT_EQ(memcmp(raw, rawBack, sizeof(raw)), 0);
    EXPECT_EQ(p.readString16(), String16(units, 5));
    size_t len = 99;
    const char16_t* empty = p.readString16Inplace(&len);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(p.readString16Inplace(&len), nullptr);  // the null string, consumed
    EXPECT_EQ(p.readString8(), String8("eight"));
    EXPECT_EQ(p.readStrongBinder(), binder);
    // A null binder: refused by the status form that wants one, given by the nullable one.
    const size_t nullAt = p.dataPosition();
    sp<IBinder> none = binder;
    EXPECT_EQ(p.readStrongBinder(&none), UNEXPECTED_NULL);
    EXPECT_EQ(none, nullptr);
    p.setDataPosition(nullAt);
    none = binder;
    EXPECT_EQ(p.readNullableStrongBinder(&none), NO_ERROR);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(p.readFileDescriptor(), pipeFds[0]);
    EXPECT_EQ(p.readInt32(), 42);
    EXPECT_EQ(p.dataAvail(), 0u);

    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Parcel, InterfaceTokenLayout) {
    Parcel p;
    ASSERT_EQ(p.writeInterfaceToken(String16("ab")), NO_ERROR);
    // The API level's header words, length in units, the units, a NUL unit, padding to 4.
    EXPECT_EQ(bytesOf(p), cat(tokenHeader(), {0x02, 0x00, 0x00, 0x00, 'a', 0x00, 'b', 0x00, 0x00,
                                              0x00, 0x00, 0x00}));

    Parcel q;
    ASSERT_EQ(q.writeInterfaceToken(String16("abc")), NO_ERROR);
    EXPECT_EQ(bytesOf(q), cat(tokenHeader(), {0x03, 0x00, 0x00, 0x00, 'a', 0x00, 'b', 0x00, 'c',
                                              0x00, 0x00, 0x00}));
}

TEST(Parcel, CStringRawAndIntegerLayout) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
            {"", {0, 0, 0, 0}},
            {"abc", {'a', 'b', 'c', 0}},
            {"abcd", {'a', 'b', 'c', 'd', 0, 0, 0, 0}},
            {"abcde", {'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Parcel p;
        ASSERT_EQ(p.writeCString(c.text), NO_ERROR);
        EXPECT_EQ(bytesOf(p), c.bytes) << '"' << c.text << '"';
    }

    Parcel p;
    const uint8_t one = 0xab;
    ASSERT_EQ(p.write(&one, 1), NO_ERROR);
    ASSERT_EQ(p.writeInt32(0x01020304), NO_ERROR);
    ASSERT_EQ(p.writeInt64(0x1122334455667788LL), NO_ERROR);
    const std::vector<uint8_t> expected = {0xab, 0,    0,    0,    0x04, 0x03, 0x02, 0x01,
                                           0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(bytesOf(p), expected);
    // The platform's dereferences the null.
    if (kStandInBinder) {
        EXPECT_EQ(p.writeCString(nullptr), BAD_VALUE);
    }
}

TEST(Parcel, PaddingIsZeroOverReusedMemory) {
    Parcel p;
    // Fill the buffer with non-zero bytes, then write short items over it.
    std::vector<uint8_t> junk(256, 0xee);
    ASSERT_EQ(p.write(junk.data(), junk.size()), NO_ERROR);
    ASSERT_EQ(p.setDataSize(0), NO_ERROR);
    p.setDataPosition(0);
    const uint8_t b = 1;
    ASSERT_EQ(p.write(&b, 1), NO_ERROR);
    ASSERT_EQ(p.writeCString("xy"), NO_ERROR);
    ASSERT_EQ(p.writeString16(String16("z")), NO_ERROR);
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 'x', 'y', 0, 0, 1, 0, 0, 0, 'z', 0, 0, 0};
    EXPECT_EQ(bytesOf(p), expected);
}

TEST(Parcel, ObjectsTable) {
    sp<BBinder> binder = new BBinder();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);

    Parcel p;
    p.writeInt32(1);
    p.writeStrongBinder(binder);
    p.writeStrongBinder(nullptr);
    p.writeFileDescriptor(pipeFds[1]);
    ASSERT_EQ(p.dataSize(), 4u + 3 * sizeof(FlatObject));
    // The null binder takes its 24 bytes but no table entry.
    ASSERT_EQ(p.objectsCount(), 2u);
#if QEL_BINDER_STANDIN  // the platform's keeps objects() to itself
    EXPECT_EQ(p.objects()[0], 4u);
    EXPECT_EQ(p.objects()[1], 52u);
#endif
    EXPECT_TRUE(p.hasFileDescriptors());

    FlatObject flat;
    // Every record: the priority bits and accepts-fds; a descriptor not owned has cookie 0.
    memcpy(&flat, p.data() + 4, sizeof(flat));
    EXPECT_EQ(flat.type, static_cast<uint32_t>(BINDER_TYPE_BINDER));
    EXPECT_EQ(flat.flags, qeltest::kBinderObjectFlags);
    EXPECT_EQ(flat.cookie, reinterpret_cast<uintptr_t>(binder.get()));
    memcpy(&flat, p.data() + 28, sizeof(flat));
    EXPECT_EQ(flat.type, static_cast<uint32_t>(BINDER_TYPE_BINDER));
    EXPECT_EQ(flat.flags, qeltest::kBinderObjectFlags);
    EXPECT_EQ(flat.binder, 0u);
    EXPECT_EQ(flat.cookie, 0u);
    memcpy(&flat, p.data() + 52, sizeof(flat));
    EXPECT_EQ(flat.type, static_cast<uint32_t>(BINDER_TYPE_FD));
    EXPECT_EQ(flat.flags, 0x17fu);
    EXPECT_EQ(flat.handle, static_cast<uint32_t>(pipeFds[1]));
    EXPECT_EQ(flat.cookie, 0u);

    // The parcel holds its binder strongly.
    wp<BBinder> weak = binder;
    binder.clear();
    EXPECT_NE(weak.promote(), nullptr);
    p.freeData();
    EXPECT_EQ(weak.promote(), nullptr);
    EXPECT_EQ(p.objectsCount(), 0u);
    // Not owned: still open.
    EXPECT_TRUE(fdIsOpen(pipeFds[1]));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Parcel, OwnedDescriptorsAreClosedWithTheParcel) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int dupFd;
    {
        Parcel p;
        ASSERT_EQ(p.writeDupFileDescriptor(pipeFds[0]), NO_ERROR);
        p.setDataPosition(0);
        dupFd = p.readFileDescriptor();
        ASSERT_GE(dupFd, 0);
        EXPECT_NE(dupFd, pipeFds[0]);
        EXPECT_TRUE(fdIsOpen(dupFd));
        EXPECT_EQ(p.writeDupFileDescriptor(-1), -EBADF);
        // The platform's takes -1 and leaves the failure to the transaction.
        if (kStandInBinder) {
            EXPECT_EQ(p.writeFileDescriptor(-1), BAD_VALUE);
        }
    }
    EXPECT_FALSE(fdIsOpen(dupFd));
    EXPECT_TRUE(fdIsOpen(pipeFds[0]));

    // Plain data written over an owned descriptor's object drops and closes it. The platform's
    // keeps the object in its table, the descriptor open, and reads the new bytes as one.
    if (!kStandInBinder) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return;
    }
    Parcel p;
    ASSERT_EQ(p.writeDupFileDescriptor(pipeFds[0]), NO_ERROR);
    p.setDataPosition(0);
    dupFd = p.readFileDescriptor();
    p.setDataPosition(8);
    p.writeInt32(0);
    EXPECT_EQ(p.objectsCount(), 0u);
    EXPECT_FALSE(fdIsOpen(dupFd));
    p.setDataPosition(0);
    EXPECT_LT(p.readFileDescriptor(), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Parcel, CheckInterface) {
    sp<BBinder> foo = new Named("com.x.IFoo");
    sp<BBinder> plain = new BBinder();  // empty descriptor
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool matchesFoo;
        bool matchesEmpty;
    };
    Parcel token;
    token.writeInterfaceToken(String16("com.x.IFoo"));
    const std::vector<uint8_t> fooToken = bytesOf(token);
    std::vector<uint8_t> noNul = fooToken;
    noNul[noNul.size() - 4] = 'x';  // the NUL unit after the ten units
    const std::vector<uint8_t> cut(fooToken.begin(), fooToken.end() - 8);
    Parcel other;
    other.writeInterfaceToken(String16("com.x.IBar"));
    Parcel emptyToken;
    emptyToken.writeInterfaceToken(String16(""));
    // A descriptor that is missing or malformed reads as empty: it matches an empty descriptor.
    // The length decides, the NUL unit after the units is not looked at.
    const Case cases[] = {
            {"the token", fooToken, true, false},
            {"a foreign token", bytesOf(other), false, false},
            {"an empty descriptor", bytesOf(emptyToken), false, true},
            {"empty parcel", {}, false, true},
            {"header only", tokenHeader(), false, true},
            {"null descriptor", cat(tokenHeader(), le32(-1)), false, true},
            {"units cut short", cut, false, true},
            {"no NUL unit", noNul, true, false},
    };
    for (const Case& c : cases) {
        Parcel p;
        load(p, c.bytes);
        EXPECT_EQ(p.checkInterface(foo.get()), c.matchesFoo) << c.what;
        p.setDataPosition(0);
        EXPECT_EQ(p.checkInterface(plain.get()), c.matchesEmpty) << c.what;
    }

    struct Match {
        const char* written;
        const char* expected;
        bool ok;
    };
    const Match matches[] = {
            {"com.x.IFoo", "com.x.IFoo", true}, {"com.x.IFoo", "com.x.IFoO", false},
            {"com.x.IFoo", "com.x.IFo", false}, {"com.x.IFo", "com.x.IFoo", false},
            {"", "com.x.IFoo", false},
    };
    for (const Match& m : matches) {
        Parcel p;
        p.writeInterfaceToken(String16(m.written));
        p.writeInt32(5);
        p.setDataPosition(0);
        EXPECT_EQ(p.enforceInterface(String16(m.expected)), m.ok) << m.written << " " << m.expected;
        if (m.ok) {
            EXPECT_EQ(p.readInt32(), 5);
        }
    }
    // The platform's dereferences a null binder.
    if (kStandInBinder) {
        Parcel p;
        p.writeInterfaceToken(String16("x"));
        p.setDataPosition(0);
        EXPECT_FALSE(p.checkInterface(nullptr));
    }
}

TEST(Parcel, ReadsPastTheEnd) {
    Parcel p;
    EXPECT_EQ(p.readInt32(), 0);
    int32_t i32 = 77;
    EXPECT_EQ(p.readInt32(&i32), NOT_ENOUGH_DATA);
    EXPECT_EQ(i32, 77);
    EXPECT_EQ(p.readInt64(), 0);
    EXPECT_EQ(p.readCString(), nullptr);
    EXPECT_EQ(p.readStrongBinder(), nullptr);
    EXPECT_LT(p.readFileDescriptor(), 0);
    EXPECT_EQ(p.readString16(), String16());

    p.writeInt32(9);
    p.setDataPosition(0);
    int64_t i64 = 5;
    EXPECT_EQ(p.readInt64(&i64), NOT_ENOUGH_DATA) << "4 bytes are not an int64";
    EXPECT_EQ(i64, 5);
    EXPECT_EQ(p.dataPosition(), 0u) << "a failed read does not move";
    char buf[8];
    EXPECT_EQ(p.read(buf, 5), NOT_ENOUGH_DATA);
    EXPECT_EQ(p.read(buf, 4), NO_ERROR);
    EXPECT_EQ(p.read(buf, 1), NOT_ENOUGH_DATA);
    EXPECT_EQ(p.readInplace(1), nullptr);

    EXPECT_EQ(p.read(buf, 0), NO_ERROR) << "nothing at the end";
    p.setDataPosition(1000);
    EXPECT_EQ(p.dataAvail(), 0u);
    EXPECT_EQ(p.readInt32(), 0);
    EXPECT_EQ(p.readCString(), nullptr);
    EXPECT_EQ(p.read(buf, 0), NOT_ENOUGH_DATA) << "nothing past the end";
    EXPECT_EQ(p.dataPosition(), 1000u);
    // Writing past the end grows the data to the new item; the stand-in fills the gap with zeros
    // (the platform's leaves whatever its buffer held).
    p.setDataPosition(12);
    p.writeInt32(3);
    EXPECT_EQ(p.dataSize(), 16u);
    p.setDataPosition(kStandInBinder ? 4 : 12);
    if (kStandInBinder) {
        EXPECT_EQ(p.readInt64(), 0);
    }
    EXPECT_EQ(p.readInt32(), 3);
}

// A failed string read consumes the length word; the length decides, the NUL after the units is
// not looked at.
TEST(Parcel, CorruptLengthsAndStrings) {
    const char16_t one[] = {u'a'};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case strings16[] = {
            {"huge length", le32(INT32_MAX)},
            {"length past the data", cat(le32(10), {'a', 0, 'b', 0})},
            {"negative length", le32(-2)},
            {"INT32_MIN length", le32(INT32_MIN)},
            {"units cut short", cat(le32(1), {'a', 0})},
            {"length alone", le32(0)},
            {"null", le32(-1)},
    };
    for (const Case& c : strings16) {
        Parcel p;
        load(p, c.bytes);
        size_t len = 5;
        EXPECT_EQ(p.readString16Inplace(&len), nullptr) << c.what;
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(p.dataPosition(), 4u) << c.what;
        p.setDataPosition(0);
        String16 str(u"x");
        EXPECT_EQ(p.readString16(&str), UNEXPECTED_NULL) << c.what;
        EXPECT_EQ(str, String16()) << c.what;
        p.setDataPosition(0);
        EXPECT_EQ(p.readString16(), String16()) << c.what;
        p.setDataPosition(0);
        EXPECT_FALSE(p.enforceInterface(String16(one, 1))) << c.what;
    }
    Parcel noNul;
    load(noNul, cat(le32(1), {'a', 0, 'b', 0}));
    EXPECT_EQ(noNul.readString16(), String16(one, 1));
    EXPECT_EQ(noNul.dataPosition(), 8u);

    // C strings: terminated within the data or nothing.
    Parcel unterminated;
    load(unterminated, {'a', 'b', 'c', 'd'});
    EXPECT_EQ(unterminated.readCString(), nullptr);
    EXPECT_EQ(unterminated.dataPosition(), 0u);
    Parcel unpadded;
    load(unpadded, {'a', 'b', 0});
    EXPECT_STREQ(unpadded.readCString(), "ab");
    // The platform's moves on by the padded length, past the end.
    if (kStandInBinder) {
        EXPECT_EQ(unpadded.dataPosition(), 3u);
    }
    EXPECT_EQ(unpadded.readCString(), nullptr);

    struct Case8 {
        const char* what;
        std::vector<uint8_t> bytes;
        status_t status;
        const char* text;
        size_t position;
    };
    const Case8 strings8[] = {
            {"length past the data", cat(le32(100), {'a', 0, 0, 0}), BAD_VALUE, "", 4},
            {"no NUL", cat(le32(3), {'a', 'b', 'c', 'd'}), NO_ERROR, "abc", 8},
            {"negative", le32(-1), BAD_VALUE, "", 4},
            {"empty", le32(0), NO_ERROR, "", 4},
            {"short length", {1, 0}, NOT_ENOUGH_DATA, "", 0},
    };
    for (const Case8& c : strings8) {
        Parcel p;
        load(p, c.bytes);
        String8 str("x");
        EXPECT_EQ(p.readString8(&str), c.status) << c.what;
        EXPECT_EQ(str, String8(c.status == NO_ERROR ? c.text : "x")) << "unchanged on a failure";
        EXPECT_EQ(p.dataPosition(), c.position) << c.what;
        p.setDataPosition(0);
        EXPECT_EQ(p.readString8(), String8(c.text)) << c.what;
    }
}

TEST(Parcel, ObjectsAreTrustedOnlyFromTheTable) {
    sp<BBinder> binder = new BBinder();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    Parcel real;
    real.writeStrongBinder(binder);
    real.writeFileDescriptor(pipeFds[0]);

    // The same bytes without the table: a forged pointer and fd are never used.
    Parcel forged;
    load(forged, bytesOf(real));
    EXPECT_EQ(forged.objectsCount(), 0u);
    sp<IBinder> out;
    EXPECT_EQ(forged.readStrongBinder(&out), BAD_TYPE);
    EXPECT_EQ(out, nullptr);
    forged.setDataPosition(24);
    EXPECT_LT(forged.readFileDescriptor(), 0);

    // An object read at the wrong offset or as the wrong kind: its 24 bytes are consumed.
    real.setDataPosition(4);
    sp<IBinder> none = binder;
    EXPECT_EQ(real.readNullableStrongBinder(&none), BAD_TYPE);
    EXPECT_EQ(none, binder) << "unchanged on a failure";
    EXPECT_EQ(real.dataPosition(), 28u);
    real.setDataPosition(0);
    EXPECT_EQ(real.readFileDescriptor(), BAD_TYPE);
    EXPECT_EQ(real.dataPosition(), 24u);
    EXPECT_EQ(real.readStrongBinder(), nullptr);
    EXPECT_EQ(real.dataPosition(), 48u);
    // Less than an object: nothing consumed.
    EXPECT_EQ(real.readStrongBinder(&none), BAD_TYPE);
    EXPECT_EQ(real.readFileDescriptor(), BAD_TYPE);
    EXPECT_EQ(real.dataPosition(), 48u);

    // Shrinking past an object drops it from the stand-in's table (the platform's keeps one cut
    // by the new end, and reads nothing from it).
    real.setDataSize(30);
    if (kStandInBinder) {
        EXPECT_EQ(real.objectsCount(), 1u);
    }
    real.setDataPosition(24);
    EXPECT_EQ(real.readFileDescriptor(), BAD_TYPE);
    real.setDataPosition(0);
    EXPECT_EQ(real.readStrongBinder(), binder);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Parcel, SetDataCopiesAndRewinds) {
    Parcel p;
    p.writeInt32(1);
    p.writeInt32(2);
    const std::vector<uint8_t> other = le32(3);
    ASSERT_EQ(p.setData(other.data(), other.size()), NO_ERROR);
    EXPECT_EQ(p.dataSize(), 4u);
    EXPECT_EQ(p.dataPosition(), 0u);
    EXPECT_EQ(p.readInt32(), 3);
    // The platform's copies from a buffer it may have released, and from a null one.
    if (!kStandInBinder) return;
    p.writeInt32(2);
    // From its own buffer: copied before the old one is released.
    ASSERT_EQ(p.setData(p.data() + 4, 4), NO_ERROR);
    EXPECT_EQ(p.dataSize(), 4u);
    EXPECT_EQ(p.dataPosition(), 0u);
    EXPECT_EQ(p.readInt32(), 2);
    EXPECT_EQ(p.setData(nullptr, 4), BAD_VALUE);
    EXPECT_EQ(p.setData(nullptr, 0), NO_ERROR);
    EXPECT_EQ(p.dataSize(), 0u);
}

// Random bytes read in random ways: under the address sanitizer this shows any read outside
// the buffer.
TEST(Parcel, RandomBytesNeverReadOutside) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes(rng() % 40);
        for (uint8_t& b : bytes) {
            // Small values make plausible lengths.
            b = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(rng() % 4);
        }
        Parcel p;
        load(p, bytes);
        for (int step = 0; step < 12; ++step) {
            size_t len = 0;
            char buf[64];
            switch (rng() % 9) {
                case 0:
                    p.readInt32();
                    break;
                case 1:
                    p.readInt64();
                    break;
                case 2:
                    p.readCString();
                    break;
                case 3:
                    p.readString16();
                    break;
                case 4:
                    p.readString16Inplace(&len);
                    break;
                case 5:
                    p.readString8();
                    break;
                case 6:
                    p.readStrongBinder();
                    break;
                case 7:
                    p.read(buf, rng() % sizeof(buf));
                    break;
                case 8:
                    p.setDataPosition(rng() % (bytes.size() + 6));
                    break;
            }
            EXPECT_LE(p.dataAvail(), p.dataSize());
        }
    }
}
