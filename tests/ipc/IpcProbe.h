// What the cross-process tests and their host programs (ProbeHostService.h) agree on: the extra
// transactions the host's serving object answers beside IQELClient's five, and the user
// object's transaction the host calls back.
#ifndef QEL_TESTS_IPCPROBE_H
#define QEL_TESTS_IPCPROBE_H

#include <stdint.h>

namespace ipcprobe {

// The client name the host serves, and its published name.
constexpr const char kClientName[] = "host_1";
constexpr const char kServiceName[] = "qelclient";

enum : uint32_t {
    // Reply: int32 n, then n strings "<module>:<op>:<detail>" of the fixture record.
    EVENTS = 9001,
    // Request: int32 offset. Reply: int32, the byte at that offset of the last heap handed out,
    // -1 without one.
    HEAP_BYTE = 9002,
    // Reply: int32 1 when the last connect's user arrived as a proxy, int32 1 when it is an
    // IQELUser, then the user's binder itself (null without one).
    USER = 9003,
    // Forgets the user of the last connect.
    DROP_USER = 9004,
    // Does not return (until the host dies).
    HANG = 9005,
    // Reply: int32, the open descriptors of the host.
    FD_COUNT = 9006,
    // Request: a descriptor; the host writes "host" into it. Reply: a descriptor of its own that
    // reads "back".
    FD_SWAP = 9007,
};

// Commands of the form "host_1!callback:<n>" make the host call USER_ECHO on the user of the
// last connect with <n> and expect <n>+1 back, before it passes "host_1!echo" to the module.
// Its result: the module's, or 7 when the callback failed.
constexpr const char kCallbackPrefix[] = "host_1!callback:";

enum : uint32_t {
    // On the user object. Request: int32 n. Reply: int32 n+1. When n is a multiple of 10 the
    // user first pings the host from within the callback.
    USER_ECHO = 100,
};

}  // namespace ipcprobe

#endif  // QEL_TESTS_IPCPROBE_H
