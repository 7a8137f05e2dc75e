// The loader path map that the hosting tests and the host tool stand on.
#include "PathMap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ModuleSandbox.h"

using qelfix::kJackPath;
using qelfix::ModuleSandbox;
using qelpathmap::LoaderCall;

namespace {

// The tail of glibc's dlopen message. The tests put the requested path in front and compare the
// whole string, so a C library with other wording fails them.
const char kAbsent[] = ": cannot open shared object file: No such file or directory";

TEST(PathMap, MapsDevicePathsUnderTheRootOnly) {
    ModuleSandbox sandbox;
    void* jack = dlopen(kJackPath, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(jack, nullptr) << dlerror();
    // Any other path goes to the loader as it is.
    std::string file = ModuleSandbox::fixtureFile("wave_minimal");
    void* direct = dlopen(file.c_str(), RTLD_LAZY);
    ASSERT_NE(direct, nullptr) << dlerror();
    EXPECT_EQ(dlclose(direct), 0);
    // Closing in reverse order of opening gives the log a known sequence: open jack, open file,
    // close file, close jack, at indexes 0 to 3.
    EXPECT_EQ(dlclose(jack), 0);

    std::vector<LoaderCall> calls = qelpathmap::calls();
    // A fatal check, because the lines below index up to calls[3] and would read past the end of a
    // shorter log.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, LoaderCall::Open);
    // The record holds the path the caller asked for, not the file under the root that was really
    // loaded.
    EXPECT_EQ(calls[0].path, kJackPath);
    EXPECT_EQ(calls[0].flags, RTLD_NOW | RTLD_GLOBAL);
    EXPECT_EQ(calls[0].handle, jack);
    EXPECT_EQ(calls[1].path, file);
    EXPECT_EQ(calls[1].flags, RTLD_LAZY);
    // A close names the path its handle was opened from.
    EXPECT_EQ(calls[2].kind, LoaderCall::Close);
    EXPECT_EQ(calls[2].path, file);
    EXPECT_EQ(calls[2].handle, direct);
    EXPECT_EQ(calls[3].path, kJackPath);
    EXPECT_EQ(calls[3].handle, jack);

    qelpathmap::clearCalls();
    EXPECT_TRUE(qelpathmap::calls().empty());

    // Without a root nothing is mapped, and the device path is not there on this machine.
    qelpathmap::setRoot("");
    // Reading dlerror() discards any older error, so the text checked below can only come from the
    // next dlopen.
    dlerror();
    EXPECT_EQ(dlopen(kJackPath, RTLD_NOW), nullptr);
    // Reading the error also clears it, so the pointer is kept; a second dlerror() call would
    // return null.
    const char* error = dlerror();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), std::string(kJackPath) + kAbsent);
}

TEST(PathMap, MissingPathFailsWithTheLoadersText) {
    ModuleSandbox sandbox;
    // The sandbox maps this path, as the successful open further down shows, so the failure here
    // comes from the missing mark alone.
    qelpathmap::setMissing(kJackPath, true);
    dlerror();
    EXPECT_EQ(dlopen(kJackPath, RTLD_NOW), nullptr);
    const char* error = dlerror();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error), std::string(kJackPath) + kAbsent);

    qelpathmap::setMissing(kJackPath, false);
    void* jack = dlopen(kJackPath, RTLD_NOW);
    ASSERT_NE(jack, nullptr) << dlerror();
    dlclose(jack);

    std::vector<LoaderCall> calls = qelpathmap::calls();
    ASSERT_EQ(calls.size(), 3u);
    // A failed open is recorded too, with a null handle. The three entries are the failed open,
    // the successful open and its close.
    EXPECT_EQ(calls[0].handle, nullptr);
    EXPECT_EQ(calls[1].handle, jack);
}

TEST(PathMap, RecordsCallsFromManyThreads) {
    ModuleSandbox sandbox;
    // Both counts are constants initialised with literals, so the lambda can read kRounds without
    // capturing it.
    const int kThreads = 8;
    const int kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                void* handle = dlopen(kJackPath, RTLD_NOW);
                // A failed open skips its close, so it shows up below as a null handle and a close
                // count under 400.
                if (handle != nullptr) dlclose(handle);
            }
        });
    }
    // All threads must finish before the log is read, or late calls would be missing from the
    // totals.
    for (std::thread& thread : threads) thread.join();

    int opens = 0;
    int closes = 0;
    // Threads interleave freely, so only totals are checked, not order: 8 threads times 50 rounds
    // gives 400 opens and 400 closes.
    for (const LoaderCall& call : qelpathmap::calls()) {
        EXPECT_EQ(call.path, kJackPath);
        if (call.kind == LoaderCall::Open) {
            EXPECT_NE(call.handle, nullptr);
            ++opens;
        } else {
            ++closes;
        }
    }
    EXPECT_EQ(opens, kThreads * kRounds);
    EXPECT_EQ(closes, kThreads * kRounds);
}

}  // namespace
