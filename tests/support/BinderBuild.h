#ifndef QEL_TESTS_BINDERBUILD_H
#define QEL_TESTS_BINDERBUILD_H

#include <stdint.h>

#include <vector>

namespace qeltest {

// The API level whose interface token the build's libbinder writes (the stand-in: 24, the
// platform's sources: theirs), from the build.
constexpr int kBinderApiLevel = QEL_BINDER_API_LEVEL;
// Whether it is the project's stand-in (platform/binder), whose answers are stricter in a few
// places where the platform's crashes or keeps stale data.
constexpr bool kStandInBinder = QEL_BINDER_STANDIN != 0;

// The words an interface token starts with, ahead of its descriptor, for a caller with no strict
// mode policy: the strict-mode header with the gather penalty bit alone (bit 22 up to API 28, bit
// 31 from API 29), then from API 29 the work source, unset (-1).
inline std::vector<int32_t> interfaceTokenHeader() {
    if (kBinderApiLevel >= 29) return {static_cast<int32_t>(0x80000000u), -1};
    return {0x40 << 16};
}

// The flags of a binder's 24-byte record: the minimum priority (0x7f in API 24's sources, nice
// 19 (0x13) in API 29's) and accepts-fds (0x100). A file descriptor's record has 0x17f in both.
constexpr uint32_t kBinderObjectFlags = kBinderApiLevel >= 29 ? 0x113 : 0x17f;

}  // namespace qeltest

#endif  // QEL_TESTS_BINDERBUILD_H
