/*
 * Parcels are flat byte buffers with one shared cursor: writes put items padded to 4 bytes at the
 * position, and reads take them back in the same order. Writes go through writeInplace, which
 * grows the buffer, while nearly all reads go through readBytes, which checks bounds. Binders and
 * file descriptors also get a 24-byte record in the bytes plus an entry in two parallel tables,
 * mObjects (sorted offsets) and mObjectRefs (the held reference or descriptor). Reading an object
 * trusts the tables rather than the bytes, so any step that overwrites or cuts off a record must
 * drop its entries too.
 */
#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/FlatBinderObject.h>
#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>

// Values are copied to and from the buffer in host byte order with memcpy, so the wire format
// holds only on a little-endian build.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "parcels are little-endian");

namespace android {

namespace {

// The header of an interface token when no strict-mode policy is set.
constexpr int32_t STRICT_MODE_PENALTY_GATHER = 0x40 << 16;
constexpr uint32_t kFlatFlags = 0x7f;  // the priority bits the platform sets
// Lengths up to this fit the int32 length words, and a position plus a length, both within it,
// cannot wrap even a 32-bit size_t.
constexpr size_t kMaxParcelSize = INT32_MAX;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. A length within 3 of SIZE_MAX would wrap to
// 0, so callers bound it first.
inline size_t pad4(size_t len) {
    return (len + 3) & ~static_cast<size_t>(3);
}

}  // namespace

Parcel::Parcel() : mData(nullptr), mDataSize(0), mDataCapacity(0), mDataPos(0) {}

Parcel::~Parcel() {
    freeData();
}

const uint8_t* Parcel::data() const {
    return mData;
}

size_t Parcel::dataSize() const {
    return mDataSize;
}

// The position may lie past the end, since setDataPosition does not check it; the test keeps the
// subtraction from wrapping.
size_t Parcel::dataAvail() const {
    return mDataPos < mDataSize ? mDataSize - mDataPos : 0;
}

size_t Parcel::dataPosition() const {
    return mDataPos;
}

size_t Parcel::dataCapacity() const {
    return mDataCapacity;
}

// Growing fills the new bytes with zeros and leaves the position alone. Shrinking keeps the
// allocation but drops each object whose record reaches past the new end: cutting to 20 bytes
// drops an object at offset 0, which needs 24.
status_t Parcel::setDataSize(size_t size) {
    if (size > kMaxParcelSize) return BAD_VALUE;
    if (size > mDataSize) {
        status_t err = growData(size);
        if (err != NO_ERROR) return err;
        memset(mData + mDataSize, 0, size - mDataSize);
    } else {
        dropObjects(size, SIZE_MAX);
    }
    mDataSize = size;
    if (mDataPos > size) mDataPos = size;
    return NO_ERROR;
}

// Takes any position unchecked. Past the end, reads fail and the next write fills the gap with
// zeros.
void Parcel::setDataPosition(size_t pos) const {
    mDataPos = pos;
}

// Only ever enlarges, and to exactly `size`, unlike growData. When realloc fails the old block is
// still valid, so the parcel is unchanged.
status_t Parcel::setDataCapacity(size_t size) {
    if (size <= mDataCapacity) return NO_ERROR;
    if (size > kMaxParcelSize) return BAD_VALUE;
    uint8_t* data = static_cast<uint8_t*>(realloc(mData, size));
    if (data == nullptr) return NO_MEMORY;
    mData = data;
    mDataCapacity = size;
    return NO_ERROR;
}

// The objects table ends up empty, so non-null binders and descriptors recorded in the copied
// bytes cannot be read back from this parcel. The position returns to 0.
status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > kMaxParcelSize || (buffer == nullptr && len != 0)) return BAD_VALUE;
    // Exactly the bytes given, so a read past them is a read past the allocation. Copied before
    // the old buffer goes: `buffer` may point into it.
    uint8_t* data = nullptr;
    if (len != 0) {
        data = static_cast<uint8_t*>(malloc(len));
        if (data == nullptr) return NO_MEMORY;
        memcpy(data, buffer, len);
    }
    freeData();
    mData = data;
    mDataSize = len;
    mDataCapacity = len;
    return NO_ERROR;
}

// Objects go first, since that closes the owned descriptors and releases the binder references;
// the parcel is then empty and can be used again.
void Parcel::freeData() {
    dropObjects(0, SIZE_MAX);
    free(mData);
    mData = nullptr;
    mDataSize = 0;
    mDataCapacity = 0;
    mDataPos = 0;
}

const size_t* Parcel::objects() const {
    return mObjects.data();
}

size_t Parcel::objectsCount() const {
    return mObjects.size();
}

// Asks the table, not the bytes, and counts borrowed descriptors as well as owned ones.
bool Parcel::hasFileDescriptors() const {
    for (const Object& o : mObjectRefs) {
        if (o.fd >= 0) return true;
    }
    return false;
}

status_t Parcel::growData(size_t needed) {
    if (needed > kMaxParcelSize) return BAD_VALUE;
    // The null test makes even a zero-length write on an empty parcel allocate, so that
    // writeInplace can return a non-null pointer for it.
    if (needed <= mDataCapacity && mData != nullptr) return NO_ERROR;
    size_t capacity = std::max<size_t>(needed, 64);
    // Grows by half to keep repeated small writes cheap: with 64 bytes held, a need of 68 gives
    // 96, while a need of 200 gives exactly 200.
    if (mDataCapacity != 0 && capacity < mDataCapacity + mDataCapacity / 2) {
        capacity = std::min(mDataCapacity + mDataCapacity / 2, kMaxParcelSize);
    }
    uint8_t* data = static_cast<uint8_t*>(realloc(mData, capacity));
    if (data == nullptr) return NO_MEMORY;
    mData = data;
    mDataCapacity = capacity;
    return NO_ERROR;
}

// Removes the objects whose 24 bytes overlap [begin, end), closing descriptors the parcel owns. An
// object at 4 covers 4 to 27, so a write at 24 drops it and a write at 28 does not. Both tables
// must lose the same index to stay parallel.
void Parcel::dropObjects(size_t begin, size_t end) {
    if (begin == 0 && end == SIZE_MAX) {
        for (const Object& o : mObjectRefs) {
            if (o.ownsFd) close(o.fd);
        }
        mObjects.clear();
        mObjectRefs.clear();
        return;
    }
    size_t i = 0;
    while (i < mObjects.size()) {
        size_t off = mObjects[i];
        if (off < end && off + sizeof(flat_binder_object) > begin) {
            if (mObjectRefs[i].ownsFd) close(mObjectRefs[i].fd);
            // The next entry moves into index i, so i advances only when nothing was erased.
            mObjects.erase(mObjects.begin() + static_cast<std::ptrdiff_t>(i));
            mObjectRefs.erase(mObjectRefs.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// Binary search, which relies on mObjects being sorted. Only the exact start of a record matches;
// an offset inside one gives -1.
ssize_t Parcel::findObject(size_t offset) const {
    auto it = std::lower_bound(mObjects.begin(), mObjects.end(), offset);
    if (it == mObjects.end() || *it != offset) return -1;
    return it - mObjects.begin();
}

// Reserves `len` bytes plus padding at the position, moves past them and returns where the caller
// must copy its data. With len 5 at position 8 the range ends at 16 and bytes 13 to 15 are zeroed.
// The pointer holds only until the buffer next grows, since realloc may move it. Growth comes
// before any object is dropped, so a failure changes neither data nor tables.
void* Parcel::writeInplace(size_t len) {
    if (len > kMaxParcelSize || mDataPos > kMaxParcelSize) return nullptr;
    const size_t pos = mDataPos;
    const size_t padded = pad4(len);
    const size_t end = pos + padded;
    if (growData(end) != NO_ERROR) return nullptr;
    if (pos > mDataSize) {
        memset(mData + mDataSize, 0, pos - mDataSize);
    } else if (pos < mDataSize && !mObjects.empty()) {
        // Plain data written over an object replaces it.
        dropObjects(pos, end);
    }
    // Clears the padding, so leftover heap contents do not travel with the parcel.
    memset(mData + pos + len, 0, padded - len);
    mDataPos = end;
    if (end > mDataSize) mDataSize = end;
    return mData + pos;
}

// A length of 0 succeeds without looking at `data` or moving the position.
status_t Parcel::write(const void* data, size_t len) {
    if (len == 0) return NO_ERROR;
    if (data == nullptr) return BAD_VALUE;
    void* d = writeInplace(len);
    if (d == nullptr) return len > kMaxParcelSize ? BAD_VALUE : NO_MEMORY;
    memcpy(d, data, len);
    return NO_ERROR;
}

template <typename T>
status_t Parcel::writeAligned(T val) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "parcel items are 4 or 8 bytes");
    void* d = writeInplace(sizeof(T));
    if (d == nullptr) return NO_MEMORY;
    // memcpy rather than a typed store, because setDataPosition can leave the position unaligned.
    memcpy(d, &val, sizeof(T));
    return NO_ERROR;
}

status_t Parcel::writeInt32(int32_t val) {
    return writeAligned(val);
}

status_t Parcel::writeUint32(uint32_t val) {
    return writeAligned(val);
}

status_t Parcel::writeInt64(int64_t val) {
    return writeAligned(val);
}

status_t Parcel::writeUint64(uint64_t val) {
    return writeAligned(val);
}

status_t Parcel::writeFloat(float val) {
    return writeAligned(val);
}

status_t Parcel::writeDouble(double val) {
    return writeAligned(val);
}

status_t Parcel::writeBool(bool val) {
    return writeInt32(val ? 1 : 0);
}

status_t Parcel::writeCString(const char* str) {
    if (str == nullptr) return BAD_VALUE;
    return write(str, strlen(str) + 1);
}

// Writes the byte count without the NUL, then the bytes with it: "abc" takes 4 + 4 bytes. An empty
// string is the count word alone, which readString8 matches by returning early on 0.
status_t Parcel::writeString8(const String8& str) {
    status_t err = writeInt32(static_cast<int32_t>(str.bytes()));
    if (err == NO_ERROR && str.bytes() > 0) err = write(str.string(), str.bytes() + 1);
    return err;
}

status_t Parcel::writeString16(const String16& str) {
    return writeString16(str.string(), str.size());
}

// Writes the length in units, then the units and a terminator, padded: two units take 4 + 8 bytes.
// A null pointer becomes the length -1, whereas an empty string still carries its terminator, so
// the two stay distinct.
status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (str == nullptr) return writeInt32(-1);
    // The largest length let through leaves room for the terminator: (len + 1) * 2 is at most
    // 2147483646, within kMaxParcelSize.
    if (len >= kMaxParcelSize / sizeof(char16_t)) return BAD_VALUE;
    const size_t start = mDataPos;
    status_t err = writeInt32(static_cast<int32_t>(len));
    if (err != NO_ERROR) return err;
    const size_t bytes = len * sizeof(char16_t);
    uint8_t* d = static_cast<uint8_t*>(writeInplace(bytes + sizeof(char16_t)));
    if (d == nullptr) {
        // Back to where the length word began, so that the position is not left between a length
        // and its missing text.
        mDataPos = start;
        return NO_MEMORY;
    }
    if (bytes != 0) memcpy(d, str, bytes);
    memset(d + bytes, 0, sizeof(char16_t));
    return NO_ERROR;
}

// One header word, then the descriptor; enforceInterface reads them in this order, and the call's
// arguments follow.
status_t Parcel::writeInterfaceToken(const String16& interface) {
    status_t err = writeInt32(STRICT_MODE_PENALTY_GATHER);
    if (err != NO_ERROR) return err;
    return writeString16(interface);
}

// Makes room for one more entry in both tables, going from 4 to 8 to 16. Each capacity is tested
// because the vectors may differ.
bool Parcel::growObjects() {
    if (mObjects.size() < mObjects.capacity() && mObjectRefs.size() < mObjectRefs.capacity()) {
        return true;
    }
    const size_t want = mObjects.empty() ? 4 : mObjects.size() * 2;
    // The one place this file is built to catch: the tables' growth, which the platform's
    // realloc-grown tables report as NO_MEMORY. Once reserved, the inserts do not allocate.
    try {
        mObjects.reserve(want);
        mObjectRefs.reserve(want);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

status_t Parcel::writeObject(const void* flat, const Object& obj) {
    // The tables grow first, so that a failure leaves the parcel as it was.
    if (!growObjects()) return NO_MEMORY;
    // Taken before writeInplace moves the position on; this is the offset the table records.
    const size_t pos = mDataPos;
    void* d = writeInplace(sizeof(flat_binder_object));
    if (d == nullptr) return NO_MEMORY;
    memcpy(d, flat, sizeof(flat_binder_object));
    // Searched only after writeInplace, which may erase overwritten entries and so invalidate
    // iterators. Inserting in order keeps the table sorted when writing goes back: 24 added to {0,
    // 48} lands at index 1.
    auto it = std::lower_bound(mObjects.begin(), mObjects.end(), pos);
    const std::ptrdiff_t index = it - mObjects.begin();
    mObjects.insert(it, pos);
    mObjectRefs.insert(mObjectRefs.begin() + index, obj);
    return NO_ERROR;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
    flat_binder_object flat;
    // A handle fills only half of the 8-byte union; zeroing first keeps stray stack bytes out of
    // the record, and gives the null binder the zero fields that readers recognise it by.
    memset(&flat, 0, sizeof(flat));
    flat.flags = kFlatFlags | FLAT_BINDER_FLAG_ACCEPTS_FDS;
    if (val == nullptr) {
        // A null binder takes its 24 bytes but no entry in the objects table.
        flat.type = BINDER_TYPE_BINDER;
        void* d = writeInplace(sizeof(flat));
        if (d == nullptr) return NO_MEMORY;
        memcpy(d, &flat, sizeof(flat));
        return NO_ERROR;
    }
    // A proxy is recorded by its handle, anything else by its local address.
    BpBinder* proxy = val->remoteBinder();
    if (proxy != nullptr) {
        flat.type = BINDER_TYPE_HANDLE;
        flat.handle = static_cast<uint32_t>(proxy->handle());
    } else {
        IBinder* local = val->localBinder();
        if (local == nullptr) local = val.get();
        flat.type = BINDER_TYPE_BINDER;
        flat.binder = reinterpret_cast<uintptr_t>(local->getWeakRefs());
        flat.cookie = reinterpret_cast<uintptr_t>(local);
    }
    Object obj;
    // The strong reference keeps the object alive while the parcel holds it, and is what the read
    // methods hand out.
    obj.binder = val;
    return writeObject(&flat, obj);
}

// Without ownership the parcel only borrows `fd`: the caller must keep it open while the parcel is
// in use. With ownership it is closed when its entry is dropped or the parcel is destroyed.
status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (fd < 0) return BAD_VALUE;
    flat_binder_object flat;
    memset(&flat, 0, sizeof(flat));
    flat.type = BINDER_TYPE_FD;
    flat.flags = kFlatFlags | FLAT_BINDER_FLAG_ACCEPTS_FDS;
    flat.handle = static_cast<uint32_t>(fd);
    flat.cookie = takeOwnership ? 1 : 0;
    Object obj;
    obj.fd = fd;
    obj.ownsFd = takeOwnership;
    status_t err = writeObject(&flat, obj);
    // A descriptor handed over is not leaked when the parcel cannot take it.
    if (err != NO_ERROR && takeOwnership) close(fd);
    return err;
}

// The caller keeps `fd`; the parcel owns the close-on-exec duplicate.
status_t Parcel::writeDupFileDescriptor(int fd) {
    int dupFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return -errno;
    return writeFileDescriptor(dupFd, true);
}

const uint8_t* Parcel::readBytes(size_t len) const {
    // The order matters: the position is checked before it is subtracted, and `len` before pad4
    // could wrap it. A failed read leaves the position where it was.
    if (mDataPos > mDataSize || len > mDataSize - mDataPos) return nullptr;
    const size_t padded = pad4(len);
    // The padding must be present too: 5 bytes cannot be read from a buffer that holds exactly 5,
    // as 8 are needed.
    if (padded > mDataSize - mDataPos) return nullptr;
    const uint8_t* d = mData + mDataPos;
    mDataPos += padded;
    return d;
}

status_t Parcel::read(void* outData, size_t len) const {
    if (len == 0) return mDataPos <= mDataSize ? NO_ERROR : NOT_ENOUGH_DATA;
    if (outData == nullptr) return BAD_VALUE;
    const uint8_t* d = readBytes(len);
    if (d == nullptr) return NOT_ENOUGH_DATA;
    memcpy(outData, d, len);
    return NO_ERROR;
}

const void* Parcel::readInplace(size_t len) const {
    return readBytes(len);
}

template <typename T>
status_t Parcel::readAligned(T* out) const {
    const uint8_t* d = readBytes(sizeof(T));
    if (d == nullptr) return NOT_ENOUGH_DATA;
    memcpy(out, d, sizeof(T));
    return NO_ERROR;
}

template <typename T>
T Parcel::readAligned() const {
    // Stays zero when the read fails, so the value-returning readers cannot tell missing data from
    // a stored 0; the overloads with a status can.
    T val{};
    readAligned(&val);
    return val;
}

int32_t Parcel::readInt32() const {
    return readAligned<int32_t>();
}

status_t Parcel::readInt32(int32_t* pArg) const {
    return readAligned(pArg);
}

uint32_t Parcel::readUint32() const {
    return readAligned<uint32_t>();
}

status_t Parcel::readUint32(uint32_t* pArg) const {
    return readAligned(pArg);
}

int64_t Parcel::readInt64() const {
    return readAligned<int64_t>();
}

status_t Parcel::readInt64(int64_t* pArg) const {
    return readAligned(pArg);
}

uint64_t Parcel::readUint64() const {
    return readAligned<uint64_t>();
}

status_t Parcel::readUint64(uint64_t* pArg) const {
    return readAligned(pArg);
}

float Parcel::readFloat() const {
    return readAligned<float>();
}

status_t Parcel::readFloat(float* pArg) const {
    return readAligned(pArg);
}

double Parcel::readDouble() const {
    return readAligned<double>();
}

status_t Parcel::readDouble(double* pArg) const {
    return readAligned(pArg);
}

bool Parcel::readBool() const {
    return readInt32() != 0;
}

status_t Parcel::readBool(bool* pArg) const {
    int32_t v = 0;
    status_t err = readInt32(&v);
    // Any non-zero word counts as true, and a failed read leaves *pArg alone.
    if (err == NO_ERROR) *pArg = v != 0;
    return err;
}

// The result points into the parcel's buffer and lasts only as long as that does. The search stops
// at the end of the data, so an unterminated string gives null and the position stays.
const char* Parcel::readCString() const {
    if (mDataPos >= mDataSize) return nullptr;
    const size_t avail = mDataSize - mDataPos;
    const char* str = reinterpret_cast<const char*>(mData + mDataPos);
    const void* eos = memchr(str, 0, avail);
    if (eos == nullptr) return nullptr;
    const size_t len = static_cast<const char*>(eos) - str;
    // A buffer set from outside may end without the padding.
    mDataPos += std::min(pad4(len + 1), avail);
    return str;
}

// The length decides, as on the platform: a length read is consumed even when the bytes it
// announces are not there, and the byte after them need not be a NUL.
// On a failure *pArg is left as it was.
status_t Parcel::readString8(String8* pArg) const {
    int32_t size = 0;
    status_t err = readInt32(&size);
    if (err != NO_ERROR) return err;
    if (size < 0 || size >= INT32_MAX) return BAD_VALUE;
    if (size == 0) {
        *pArg = String8();
        return NO_ERROR;
    }
    // One more byte than the length is asked for, the place of the NUL that writeString8 adds.
    const char* str = static_cast<const char*>(readInplace(static_cast<size_t>(size) + 1));
    if (str == nullptr) return BAD_VALUE;
    pArg->setTo(str, static_cast<size_t>(size));
    return NO_ERROR;
}

String8 Parcel::readString8() const {
    String8 str;
    readString8(&str);
    return str;
}

// The length decides, as on the platform: its word is consumed whatever follows, and the unit
// after the string need not be a NUL.
const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    *outLen = 0;
    // The units must be 2-byte aligned to be read in place.
    if ((mDataPos & 1) != 0) return nullptr;
    int32_t size = 0;
    // Refusing INT32_MAX keeps the next line from wrapping on a 32-bit size_t: (2147483647 + 1) *
    // 2 would be 0. A null string, written as -1, also ends here.
    if (readInt32(&size) != NO_ERROR || size < 0 || size == INT32_MAX) return nullptr;
    const size_t bytes = (static_cast<size_t>(size) + 1) * sizeof(char16_t);
    const void* d = readInplace(bytes);
    if (d == nullptr) return nullptr;
    *outLen = static_cast<size_t>(size);
    return static_cast<const char16_t*>(d);
}

status_t Parcel::readString16(String16* pArg) const {
    size_t len = 0;
    const char16_t* str = readString16Inplace(&len);
    if (str == nullptr) {
        *pArg = String16();
        // Covers both a written null string and malformed data; an empty string gives a non-null
        // pointer and succeeds.
        return UNEXPECTED_NULL;
    }
    *pArg = String16(str, len);
    return NO_ERROR;
}

String16 Parcel::readString16() const {
    String16 str;
    readString16(&str);
    return str;
}

// The strict-mode header, then the descriptor: a missing or malformed one reads as empty, as on
// the platform. The peer's descriptor is compared where it lies: a String16 made of it could not
// report a failed allocation (libutils' String16 ends the process then).
bool Parcel::enforceInterface(const String16& interface) const {
    // The header word is skipped without being compared.
    readInt32();
    size_t len = 0;
    const char16_t* str = readString16Inplace(&len);
    if (str == nullptr) len = 0;
    // Lengths are compared first, so memcmp stays within both strings, and it is skipped for
    // length 0, where `str` may be null.
    return len == interface.size() &&
           (len == 0 || memcmp(str, interface.string(), len * sizeof(char16_t)) == 0);
}

// Matches the token against the binder's own descriptor, as BnMemoryHeap::onTransact does before
// answering. The token is consumed on the way, leaving the position at the arguments.
bool Parcel::checkInterface(IBinder* binder) const {
    if (binder == nullptr) return false;
    return enforceInterface(binder->getInterfaceDescriptor());
}

// An object read consumes its 24 bytes whenever they are there, as on the platform, whether or
// not an object of the right kind lies at the position. On a failure *val is left as it was.
status_t Parcel::readNullableStrongBinder(sp<IBinder>* val) const {
    // Kept because the read moves the position, while the table is searched by where the record
    // starts.
    const size_t start = mDataPos;
    flat_binder_object flat;
    if (read(&flat, sizeof(flat)) != NO_ERROR) return BAD_TYPE;
    if (flat.type == BINDER_TYPE_BINDER && flat.binder == 0 && flat.cookie == 0) {
        *val = nullptr;  // a null binder
        return NO_ERROR;
    }
    // Only what this parcel itself holds is trusted, never a pointer from the bytes.
    ssize_t index = findObject(start);
    // An entry made for a file descriptor has no binder and is refused here, whatever type the
    // bytes claim.
    if (index >= 0 && mObjectRefs[index].binder != nullptr &&
        (flat.type == BINDER_TYPE_BINDER || flat.type == BINDER_TYPE_HANDLE)) {
        *val = mObjectRefs[index].binder;
        return NO_ERROR;
    }
    return BAD_TYPE;
}

// Treats a null binder as an error, though *val has then been set to null; the overload returning
// the binder gives null for that and for any failure alike.
status_t Parcel::readStrongBinder(sp<IBinder>* val) const {
    status_t err = readNullableStrongBinder(val);
    if (err == NO_ERROR && *val == nullptr) return UNEXPECTED_NULL;
    return err;
}

sp<IBinder> Parcel::readStrongBinder() const {
    sp<IBinder> val;
    readNullableStrongBinder(&val);
    return val;
}

// The descriptor returned is not a new one: a caller that needs it beyond the parcel's life must
// duplicate it, as BpMemoryHeap::mapLocked does. Failures give BAD_TYPE, which is negative, so a
// test for fd < 0 catches them.
int Parcel::readFileDescriptor() const {
    const size_t start = mDataPos;
    flat_binder_object flat;
    if (read(&flat, sizeof(flat)) == NO_ERROR && flat.type == BINDER_TYPE_FD) {
        ssize_t index = findObject(start);
        // The number in the bytes must agree with the one the table holds, so a record altered in
        // place is not accepted.
        if (index >= 0 && mObjectRefs[index].fd >= 0 &&
            mObjectRefs[index].fd == static_cast<int>(flat.handle)) {
            return mObjectRefs[index].fd;
        }
    }
    return BAD_TYPE;
}

}  // namespace android
