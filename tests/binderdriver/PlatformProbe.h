// What the platform cross-process tests and their host (platform_host) agree on beyond the
// socket transport's probe (tests/ipc/IpcProbe.h, whose codes and names they share).
#ifndef QEL_TESTS_BINDERDRIVER_PLATFORMPROBE_H
#define QEL_TESTS_BINDERDRIVER_PLATFORMPROBE_H

#include <stdint.h>

namespace platformprobe {

enum : uint32_t {
    // Reply: int32, how many users of connect the host has seen die.
    USER_DEATHS = 9101,
};

// platform_host's second role: a service process that connects a user to the host and waits,
// printing kConnected when it has.
constexpr char kUserMode[] = "--user";
constexpr char kConnected[] = "connected\n";

}  // namespace platformprobe

#endif  // QEL_TESTS_BINDERDRIVER_PLATFORMPROBE_H
