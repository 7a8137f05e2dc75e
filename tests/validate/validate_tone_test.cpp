// qelhost validate with a private JACK server: the example tone module passes every check with
// its audio running, each fixture with a real JACK client fails the audio or real-time check that
// names its fault, and without a server the checks that need one are skipped, said once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "JackServer.h"
#include "ValidateRun.h"

using qeltest::JackServer;
using qeltest::ValidateRun;

namespace {

std::string fixture(const std::string& name) {
    return std::string(FIXTURE_DIR) + "/libqelfix_" + name + ".so";
}

// One server for the suite: the runs take a while, and JACK allows few servers per machine.
class ValidateJackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!JackServer::available()) return;
        sServer = new JackServer();
        if (!sServer->start()) {
            sError = sServer->error();
            delete sServer;
            sServer = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete sServer;
        sServer = nullptr;
    }
    void SetUp() override {
        if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
        ASSERT_NE(sServer, nullptr) << sError;
    }

    static ValidateRun validate(const std::string& module, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--json", "--server", sServer->name(), "--install",
                                         module};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("com.example.fix");
        args.push_back("libwave_fix.so");
        return ValidateRun::run(args);
    }

    static JackServer* sServer;
    static std::string sError;
};

JackServer* ValidateJackTest::sServer = nullptr;
std::string ValidateJackTest::sError;

TEST_F(ValidateJackTest, TheExampleModulePassesEveryCheck) {
    ValidateRun r =
            ValidateRun::run({"--json", "--server", sServer->name(), "--expect-sound", "--install",
                              TONE_MODULE_PATH, "com.example.tone", "libwave_tone.so"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.order.size(), 21u) << r.out;
    for (const auto& verdict : r.verdicts) {
        EXPECT_EQ(verdict.second, "pass") << verdict.first << ": " << r.details[verdict.first];
    }
    EXPECT_EQ(r.json["jack"]["status"], "pass") << r.out;
    EXPECT_EQ(r.details["versions"],
              "NDK 1, client interface 2, JACK interface 2, response "
              "interface 1.0.0");
    // The validator's client is named after its check's process ("validate_<pid>").
    EXPECT_NE(r.details["jack-name"].find("the JACK client's name is \"validate_"),
              std::string::npos)
            << r.details["jack-name"];
    EXPECT_NE(r.details["answers"].find("answers arrived on the callback thread"),
              std::string::npos);
    // Gain 0.5: a peak of 0.5 and an RMS of about 0.354 on its one output port.
    EXPECT_NE(r.details["audio"].find(":out: "), std::string::npos) << r.details["audio"];
    EXPECT_NE(r.details["audio"].find("peak 0.500"), std::string::npos) << r.details["audio"];
    EXPECT_NE(r.details["audio"].find("rms 0.35"), std::string::npos) << r.details["audio"];
    EXPECT_NE(r.details["realtime"].find("without a forbidden call"), std::string::npos)
            << r.details["realtime"];
}

struct JackFault {
    const char* fixture;
    const char* check;
    std::vector<const char*> details;  // each part of the detail
    bool expectSound;
    int timeout = 0;  // the check's limit in seconds, when not the validator's own
};

const JackFault kJackFaults[] = {
        {"wave_rt_alloc",
         "realtime",
         {"allocation ", "(first malloc)", "release ", "(first free)",
          "the first: malloc in (anonymous namespace)::FaultJack::", "(libwave_fix.so+0x"},
         false},
        // The findings made before tear_down stand when it then hangs.
        {"wave_rt_alloc_hang_teardown",
         "realtime",
         {"allocation ", "(first malloc)",
          "; then timeout: no end within 10 s, hangs in tear_down"},
         false,
         10},
        {"wave_rt_lock", "realtime", {"lock ", "(first pthread_mutex_lock)"}, false},
        // The sleep shows twice: as the call, and as the callback's share of the period.
        {"wave_rt_sleep", "realtime", {"sleep ", "(first usleep)", "longest callback "}, false},
        {"wave_rt_answer",
         "realtime",
         {"responseToService (", "the first: responseToService in"},
         false},
        {"wave_out_nan", "audio", {"validate_", ":out: ", " NaN and 0 infinite of "}, false},
        {"wave_out_silent", "audio", {"silence where sound is expected"}, true},
};

void PrintTo(const JackFault& fault, std::ostream* os) {
    *os << fault.fixture << " -> " << fault.check;
}

class JackFaultTest : public ValidateJackTest, public ::testing::WithParamInterface<JackFault> {};

TEST_P(JackFaultTest, TheCheckNamingTheFaultFails) {
    const JackFault& f = GetParam();
    std::vector<std::string> extra = {"--check", f.check};
    if (f.expectSound) extra.push_back("--expect-sound");
    if (f.timeout > 0) {
        extra.push_back("--timeout");
        extra.push_back(std::to_string(f.timeout));
    }
    ValidateRun r = validate(fixture(f.fixture), extra);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.verdicts[f.check], "fail") << r.out;
    for (const char* part : f.details) {
        EXPECT_NE(r.details[f.check].find(part), std::string::npos)
                << part << " not in: " << r.details[f.check];
    }
    if (std::string(f.fixture) == "wave_rt_sleep") {
        // The 1 ms sleep shows as the callback's duration too.
        const std::string& detail = r.details[f.check];
        size_t at = detail.find("longest callback ");
        ASSERT_NE(at, std::string::npos) << detail;
        EXPECT_GE(atof(detail.c_str() + at + 17), 1.0) << detail;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JackFaultTest, ::testing::ValuesIn(kJackFaults),
                         [](const ::testing::TestParamInfo<JackFault>& info) {
                             return std::string(info.param.fixture);
                         });

TEST_F(ValidateJackTest, ACleanCallbackPassesAndSilenceIsOnlyReported) {
    ValidateRun clean = validate(fixture("wave_rt_clean"), {"--check", "audio,realtime"});
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_NE(clean.details["realtime"].find("process callbacks without a forbidden call"),
              std::string::npos)
            << clean.details["realtime"];
    // The period is the dummy server's: 256 frames at 48 kHz.
    EXPECT_NE(clean.details["realtime"].find("of its 5.333 ms period"), std::string::npos)
            << clean.details["realtime"];

    // Without --expect-sound a silent module passes, and the silence is said.
    ValidateRun silent = validate(fixture("wave_out_silent"), {"--check", "audio"});
    EXPECT_EQ(silent.status, 0) << silent.out;
    EXPECT_NE(silent.details["audio"].find(", silent"), std::string::npos)
            << silent.details["audio"];
}

TEST(ValidateToneTest, WithoutAServerTheChecksThatNeedOneAreSkippedAndSaidOnce) {
    std::string nowhere = JackServer::uniqueName("nowhere");
    ValidateRun r = ValidateRun::run({"--json", "--server", nowhere, "--install", TONE_MODULE_PATH,
                                      "--check", "lifecycle,load,audio", "com.example.tone",
                                      "libwave_tone.so"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.verdicts["load"], "pass");
    EXPECT_EQ(r.json["jack"]["status"], "fail");
    for (const char* check : {"lifecycle", "audio"}) {
        EXPECT_EQ(r.verdicts[check], "skip") << check;
        EXPECT_NE(r.details[check].find("no JACK server answers, server \"" + nowhere + "\""),
                  std::string::npos)
                << r.details[check];
    }
    // libjack's own complaints stay out of the report (and out of standard error without -v).
    EXPECT_EQ(r.out.find("Cannot connect to server"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Cannot connect to server"), std::string::npos) << r.err;

    ValidateRun table =
            ValidateRun::run({"--server", nowhere, "--install", TONE_MODULE_PATH, "--check",
                              "lifecycle,audio", "com.example.tone", "libwave_tone.so"});
    EXPECT_NE(table.out.find("JACK: no JACK server answers"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("; skipped: lifecycle, audio"), std::string::npos) << table.out;
}

}  // namespace
