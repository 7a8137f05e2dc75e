// The launcher runs again only a listing that crashed, and passes on the output of one listing
// only (gtest_discover_tests would otherwise fail the build, or see every case twice).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "TestEmulator.h"

namespace {

struct Outcome {
    int mStatus = -1;
    std::string mOutput;
    int mRuns = 0;  // how often the program ran
};

Outcome launch(const char* mode) {
    char marker[] = "/tmp/qel_listing_marker_XXXXXX";
    int fd = mkstemp(marker);
    Outcome run;
    if (fd < 0) return run;
    close(fd);
    std::string command = qeltest::emulatorPrefix() + QEL_LAUNCHER + " " + QEL_FIXTURE + " " +
                          marker + " " + mode + " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return run;
    char chunk[256];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), out)) > 0;) run.mOutput.append(chunk, n);
    int status = pclose(out);
    run.mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FILE* lines = fopen(marker, "r");
    for (int c; lines != nullptr && (c = fgetc(lines)) != EOF;) run.mRuns += c == '\n' ? 1 : 0;
    if (lines != nullptr) fclose(lines);
    unlink(marker);
    return run;
}

TEST(PlatformSuiteLauncher, ListingThatCrashedIsListedAgainAndPassedOnOnce) {
    Outcome run = launch("--gtest_list_tests");
    EXPECT_EQ(run.mStatus, 0);
    EXPECT_EQ(run.mRuns, 2);
    EXPECT_EQ(run.mOutput, "Listing.\n  One\n  Two\n");
}

TEST(PlatformSuiteLauncher, RunThatCrashedIsNotRunAgain) {
    Outcome run = launch("--gtest_filter=Listing.One");
    EXPECT_EQ(run.mStatus, 128 + SIGSEGV);
    EXPECT_EQ(run.mRuns, 1);
}

}  // namespace
