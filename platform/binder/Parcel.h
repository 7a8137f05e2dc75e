#ifndef BINDER_PARCEL_H
#define BINDER_PARCEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <vector>

namespace android {

class IBinder;

// The container of one transaction's request or reply: little-endian data, every item padded to
// 4 bytes with zeros, plus an objects table for the binders and file descriptors in it. Reads
// are bounds checked: a short or corrupt parcel yields an error status, 0 or null, never a read
// outside the buffer. A failed read moves the position as the platform's does: a value or raw
// bytes not all there are not consumed, a string's length word is, an object's 24 bytes are
// whenever they are there. Not thread-safe: one thread at a time uses a parcel.
class Parcel {
public:
    Parcel();
    ~Parcel();

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;

    // Shrinking drops the objects past the new end; growing appends zeros.
    status_t setDataSize(size_t size);
    // Reads and writes continue from `pos`; past the end reads fail and writes zero-fill.
    void setDataPosition(size_t pos) const;
    status_t setDataCapacity(size_t size);
    // Replaces the contents with a copy of `buffer` (no objects) and rewinds.
    status_t setData(const uint8_t* buffer, size_t len);
    // Empties the parcel, closing the file descriptors it owns.
    void freeData();

    // The objects table: offsets of the flat objects, in data order.
    const size_t* objects() const;
    size_t objectsCount() const;
    bool hasFileDescriptors() const;

    // Strict-mode header then the descriptor as a String16.
    status_t writeInterfaceToken(const String16& interface);
    // Reads a token and compares it with the binder's descriptor (false for a null binder). A
    // missing or malformed descriptor reads as empty, as on the platform.
    bool checkInterface(IBinder* binder) const;
    bool enforceInterface(const String16& interface) const;

    status_t write(const void* data, size_t len);
    // Reserves `len` bytes (padding zeroed) at the position; null when it cannot grow.
    void* writeInplace(size_t len);
    status_t writeInt32(int32_t val);
    status_t writeUint32(uint32_t val);
    status_t writeInt64(int64_t val);
    status_t writeUint64(uint64_t val);
    status_t writeFloat(float val);
    status_t writeDouble(double val);
    status_t writeBool(bool val);
    // The bytes with their NUL, padded. BAD_VALUE for null.
    status_t writeCString(const char* str);
    status_t writeString8(const String8& str);
    status_t writeString16(const String16& str);
    // int32 length in UTF-16 units, the units, a NUL unit, padding; -1 alone for null.
    status_t writeString16(const char16_t* str, size_t len);
    // A 24-byte flat object; the parcel holds a strong reference until it is freed.
    status_t writeStrongBinder(const sp<IBinder>& val);
    // The parcel closes `fd` when it is freed only if it takes ownership.
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    status_t writeDupFileDescriptor(int fd);

    // `len` bytes, consuming `len` padded to 4. NOT_ENOUGH_DATA when they are not all there
    // (for 0 bytes: when the position is past the end).
    status_t read(void* outData, size_t len) const;
    const void* readInplace(size_t len) const;
    int32_t readInt32() const;
    status_t readInt32(int32_t* pArg) const;
    uint32_t readUint32() const;
    status_t readUint32(uint32_t* pArg) const;
    int64_t readInt64() const;
    status_t readInt64(int64_t* pArg) const;
    uint64_t readUint64() const;
    status_t readUint64(uint64_t* pArg) const;
    float readFloat() const;
    status_t readFloat(float* pArg) const;
    double readDouble() const;
    status_t readDouble(double* pArg) const;
    bool readBool() const;
    status_t readBool(bool* pArg) const;
    // Points into the parcel; null when no NUL-terminated string is at the position.
    const char* readCString() const;
    // Strings are as long as their length word says; the NUL after them is not checked. Empty
    // on a null or malformed string, BAD_VALUE (String8, `pArg` then unchanged) or
    // UNEXPECTED_NULL (String16) from the status forms; readString16Inplace gives null for both.
    String8 readString8() const;
    status_t readString8(String8* pArg) const;
    String16 readString16() const;
    status_t readString16(String16* pArg) const;
    const char16_t* readString16Inplace(size_t* outLen) const;
    // Null for a null binder and for anything that is not a binder object of this parcel
    // (BAD_TYPE, `val` then unchanged). readStrongBinder(val) refuses a null binder too:
    // UNEXPECTED_NULL.
    sp<IBinder> readStrongBinder() const;
    status_t readStrongBinder(sp<IBinder>* val) const;
    status_t readNullableStrongBinder(sp<IBinder>* val) const;
    // The parcel still owns the descriptor: dup it to keep it. BAD_TYPE when there is none.
    int readFileDescriptor() const;

private:
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    struct Object {
        sp<IBinder> binder;
        int fd = -1;
        bool ownsFd = false;
    };

    status_t growData(size_t needed);
    // Room for one more object in both tables; false when there is no memory for it.
    bool growObjects();
    status_t writeObject(const void* flat, const Object& obj);
    // Removes (closing owned fds) every object overlapping [begin, end).
    void dropObjects(size_t begin, size_t end);
    // Index in the objects table of an object starting exactly at `offset`, or -1.
    ssize_t findObject(size_t offset) const;
    const uint8_t* readBytes(size_t len) const;
    template <typename T>
    status_t readAligned(T* out) const;
    template <typename T>
    T readAligned() const;
    template <typename T>
    status_t writeAligned(T val);

    uint8_t* mData;
    size_t mDataSize;
    size_t mDataCapacity;
    mutable size_t mDataPos;
    std::vector<size_t> mObjects;
    std::vector<Object> mObjectRefs;
};

}  // namespace android

#endif  // BINDER_PARCEL_H
