#ifndef BINDER_FLATBINDEROBJECT_H
#define BINDER_FLATBINDEROBJECT_H

#include <binder/IBinder.h>

namespace android {

// The 24-byte record a parcel holds for a binder or a file descriptor, at an offset listed in
// its objects table. Transports read these to translate objects between processes.
struct flat_binder_object {
    uint32_t type;
    uint32_t flags;
    union {
        uint64_t binder;  // BINDER_TYPE_BINDER: the local object's weak refs; 0 for null
        uint32_t handle;  // BINDER_TYPE_HANDLE: the proxy's handle; BINDER_TYPE_FD: the fd
    };
    uint64_t cookie;  // BINDER_TYPE_BINDER: the local object; BINDER_TYPE_FD: 1 when owned
};
static_assert(sizeof(flat_binder_object) == 24, "flat binder objects are 24 bytes");

enum {
    BINDER_TYPE_BINDER = B_PACK_CHARS('s', 'b', '*', 0x85),
    BINDER_TYPE_HANDLE = B_PACK_CHARS('s', 'h', '*', 0x85),
    BINDER_TYPE_FD = B_PACK_CHARS('f', 'd', '*', 0x85),
};

enum {
    FLAT_BINDER_FLAG_PRIORITY_MASK = 0xff,
    FLAT_BINDER_FLAG_ACCEPTS_FDS = 0x100,
};

}  // namespace android

#endif  // BINDER_FLATBINDEROBJECT_H
