// Commands and streams under memory pressure: this program replaces operator new so that, while a
// test arms it, large allocations fail (the throwing forms throw std::bad_alloc, the nothrow forms
// return null). The library must then fail the call with its result and log line; an exception
// that escaped it would fail the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "CommandFixture.h"
#include "ReplacedAllocator.h"

using Strings = std::vector<std::string>;

namespace {

// Allocations of at least this many bytes fail while armed, after the first gLetThrough of them.
constexpr size_t kLarge = 64 * 1024;
std::atomic<bool> gArmed{false};
std::atomic<int> gLetThrough{0};

bool failsNow(size_t n) {
    if (!gArmed.load() || n < kLarge) return false;
    return gLetThrough.fetch_sub(1) <= 0;
}

}  // namespace

void* qeltest::replacedAllocate(size_t n) {
    return failsNow(n) ? nullptr : malloc(n != 0 ? n : 1);
}

namespace {

const char kCommandTooLarge[] = "6:fail to send a command. The command is too large";

class AllocFailure : public qeltest::CommandFixture {
protected:
    // Runs `call` with large allocations failing after `letThrough` of them succeeded.
    template <typename Call>
    int underPressure(int letThrough, Call call) {
        gLetThrough = letThrough;
        gArmed = true;
        int result = call();
        gArmed = false;
        return result;
    }
};

TEST_F(AllocFailure, CommandCopiesThatCannotBeHadFailTheCall) {
    const std::string body(256 * 1024, 'x');
    std::string manyWords = "start_client";
    while (manyWords.size() < body.size()) manyWords += " w";
    struct Case {
        const char* what;
        std::string text;
        bool gated;  // through sendCommand
        Strings calls;
    } cases[] = {
            // The entry's private copy.
            {"entry copy", "host_1!" + body, true, {}},
            // The pass-through watcher's name (the entry's copy passed).
            {"watcher name", body, false, {}},
            // The setUp working copy; the JACK client was fetched before.
            {"start_client copy", manyWords, false, {"getJackClient"}},
    };
    load("wave_minimal");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        const int result = underPressure(0, [&] {
            return c.gated ? client->sendCommand(c.text.c_str())
                           : client->handleCommand(c.text.c_str());
        });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(lines(), Strings{kCommandTooLarge});
    }

    // With the memory back, the same texts go through.
    forget();
    EXPECT_EQ(client->sendCommand(("host_1!" + body).c_str()), 0);
    EXPECT_EQ(client->handleCommand(manyWords.c_str()), 0);
    EXPECT_EQ(qelfix::count("wave_minimal", "sendCommand"), 1);
    EXPECT_EQ(qelfix::count("wave_minimal", "setUp"), 1);
}

// A version-1 stream needs its text and then its watcher name; either may be missing.
TEST_F(AllocFailure, StreamTextOrItsWatcherNameMissing) {
    const std::vector<unsigned char> bytes(64 * 1024, 0xab);
    struct Case {
        const char* what;
        int letThrough;
        const char* line;
    } cases[] = {
            {"stream text", 0, "6:fail to send stream. The stream is too large"},
            {"watcher name", 1, kCommandTooLarge},
    };
    load("wave_minimal");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        const int result = underPressure(
                c.letThrough, [&] { return client->sendStream(bytes.data(), bytes.size(), 4); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(calls(), Strings{});
        EXPECT_EQ(lines(), Strings{c.line});
    }
    forget();
    EXPECT_EQ(client->sendStream(bytes.data(), bytes.size(), 4), 0);
    EXPECT_EQ(qelfix::count("wave_minimal", "sendCommand"), 1);
}

}  // namespace
