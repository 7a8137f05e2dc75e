// The execution watcher, with the processor clock steered by the test (qelfix_clock).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "FakeClock.h"
#include "LogCapture.h"
#include "client/ExecutionWatcher.h"

using android::ExecutionWatcher;

namespace {

// Starts with a space because it is joined directly to the watcher's name.
const char kSuffix[] = " tooks long time. You have to optimize!!!";

class Watcher : public ::testing::Test {
protected:
    // Runs after each test, even one that failed, so a frozen clock can't leak into the test that
    // needs real processor time.
    void TearDown() override { qelfix::fakeclock::thaw(); }
    qeltest::LogCapture log;
};

TEST_F(Watcher, ReportsOnlyStrictlyMoreThanTheLimit) {
    struct Case {
        int64_t limitSeconds;
        // In clock() ticks, which POSIX fixes at 1000000 per second. With a limit of 5, 5000000
        // ticks is exactly the limit and stays silent, while 5000001 is reported.
        clock_t used;
        bool reported;
    } cases[] = {
            {5, 0, false},      {5, 4999999, false}, {5, 5000000, false},
            {5, 5000001, true}, {5, 60000000, true}, {0, 0, false},
            {0, 1, true},       {1, 1000000, false}, {1, 1000001, true},
    };
    for (const Case& c : cases) {
        log.clear();
        // The start value is far above every limit used here, so a watcher that compared the raw
        // clock reading instead of the difference would fail the silent cases.
        qelfix::fakeclock::freeze(123456789);
        {
            // The inner block ends the watcher's life before the log is read, since the report is
            // expected once it has been destroyed.
            ExecutionWatcher watcher("your wave's activate()", c.limitSeconds);
            qelfix::fakeclock::advance(c.used);
        }
        std::vector<std::string> expected;
        if (c.reported) expected.push_back("6:your wave's activate()" + std::string(kSuffix));
        // Comparing the whole list also catches a duplicate report, or any line in a case that
        // should stay silent.
        EXPECT_EQ(log.orv(), expected) << "limit " << c.limitSeconds << " s, used " << c.used;
    }
}

// The dispatcher's name: its prefix and the command text, printed literally (a '%' in the text is
// no format), for a command of any length.
TEST_F(Watcher, CommandNameIsPrintedLiterally) {
    // Used as a format, %s and %n would read or write through arguments that were never passed.
    // The 300 characters in front would expose truncation by a short buffer.
    const std::string texts[] = {"vol %s %d 100%", std::string(300, 'x') + "%n%s"};
    for (const std::string& text : texts) {
        log.clear();
        qelfix::fakeclock::freeze(1000);
        {
            ExecutionWatcher watcher("your wave's sendCommand(", text.c_str(), 5);
            qelfix::fakeclock::advance(5000001);
        }
        EXPECT_EQ(log.orv(), std::vector<std::string>{"6:your wave's sendCommand(" + text +
                                                      std::string(kSuffix)});
    }
}

TEST_F(Watcher, PassThroughNameReadsAsTheCommand) {
    qelfix::fakeclock::freeze(0);
    {
        // The two parts are joined as they are: no closing parenthesis follows "vol 3" in the
        // expected text.
        ExecutionWatcher watcher("your wave's sendCommand(", "vol 3", 5);
        qelfix::fakeclock::advance(5000001);
    }
    EXPECT_TRUE(log.contains(6,
                             "your wave's sendCommand(vol 3 tooks long time. You have to "
                             "optimize!!!"));
}

// Real processor clock: time spent blocked is not processor time.
TEST_F(Watcher, BlockedTimeIsNotCounted) {
    {
        // The clock is not frozen here. The 1.3 s sleep exceeds the 1 s limit in elapsed time but
        // uses almost no processor time, so a watcher on wall time would report.
        ExecutionWatcher watcher("your wave's deactivate()", 1);
        usleep(1300 * 1000);
    }
    EXPECT_EQ(log.count("your wave's deactivate()" + std::string(kSuffix)), 0);
}

}  // namespace
