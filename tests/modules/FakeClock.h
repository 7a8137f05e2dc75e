#ifndef QEL_TESTS_FAKECLOCK_H
#define QEL_TESTS_FAKECLOCK_H

#include <time.h>

// A test executable linked with qel_fake_clock defines clock() itself, so the library's readings
// of the processor clock can be steered. Until freeze() it reports the real processor time.
namespace qelfix {
namespace fakeclock {

// From now on clock() returns `now` until changed.
void freeze(clock_t now);
// Moves the frozen clock on by `ticks`.
void advance(clock_t ticks);
// Back to the real processor clock.
void thaw();

}  // namespace fakeclock
}  // namespace qelfix

#endif  // QEL_TESTS_FAKECLOCK_H
