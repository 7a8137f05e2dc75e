#include "FakeClock.h"

#include <atomic>

namespace qelfix {
namespace fakeclock {
namespace {
std::atomic<bool> gFrozen{false};
std::atomic<long> gNow{0};
}  // namespace

void freeze(clock_t now) {
    gNow.store(static_cast<long>(now));
    gFrozen.store(true);
}

void advance(clock_t ticks) {
    gNow.fetch_add(static_cast<long>(ticks));
}

void thaw() {
    gFrozen.store(false);
}

}  // namespace fakeclock
}  // namespace qelfix

// The process's processor time, as libc's clock() gives it, unless a test froze it.
extern "C" clock_t clock() noexcept {
    if (qelfix::fakeclock::gFrozen.load())
        return static_cast<clock_t>(qelfix::fakeclock::gNow.load());
    struct timespec now;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return static_cast<clock_t>(-1);
    return static_cast<clock_t>(now.tv_sec * 1000000L + now.tv_nsec / 1000);
}
