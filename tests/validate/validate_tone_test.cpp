// qelhost validate against the example tone module on a private JACK server: every check runs
// the real JACK client and passes.
#include <gtest/gtest.h>

#include <string>

#include "JackServer.h"
#include "ValidateRun.h"

using qeltest::JackServer;
using qeltest::ValidateRun;

namespace {

TEST(ValidateToneTest, TheExampleModulePassesEveryCheck) {
    if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
    JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    ValidateRun r = ValidateRun::run({"--json", "--server", server.name(), "--install",
                                      TONE_MODULE_PATH, "com.example.tone", "libwave_tone.so"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.order.size(), 18u) << r.out;
    for (const auto& verdict : r.verdicts) {
        EXPECT_EQ(verdict.second, "pass") << verdict.first << ": " << r.details[verdict.first];
    }
    EXPECT_EQ(r.details["versions"],
              "NDK 1, client interface 2, JACK interface 2, response "
              "interface 1.0.0");
    EXPECT_EQ(r.details["jack-name"], "the JACK client's name is \\\"validate_1\\\"");
    EXPECT_NE(r.details["answers"].find("answers arrived on the callback thread"),
              std::string::npos);
}

TEST(ValidateToneTest, WithoutAServerTheLifecycleFailsAndSaysWhy) {
    ValidateRun r = ValidateRun::run({"--json", "--server", JackServer::uniqueName("nowhere"),
                                      "--install", TONE_MODULE_PATH, "--check", "lifecycle,load",
                                      "com.example.tone", "libwave_tone.so"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.verdicts["load"], "pass");
    EXPECT_EQ(r.verdicts["lifecycle"], "fail");
    EXPECT_NE(r.details["lifecycle"].find("start_client failed"), std::string::npos);
}

}  // namespace
