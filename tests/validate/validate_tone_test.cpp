// qelhost validate with a private JACK server: the example tone module passes every check with
// its audio running, each fixture with a real JACK client fails the audio or real-time check that
// names its fault, and without a server the checks that need one are skipped, said once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "JackServer.h"
#include "TestEmulator.h"
#include "ToolProcess.h"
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

// The first number after `word` in `text`, or -1.
double numberAfter(const std::string& text, const std::string& word) {
    size_t at = text.find(word);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + word.size());
}

// On the validator's own servers: both settings, the period changed, the server stopped.
TEST_F(ValidateJackTest, TheExampleModulePassesEveryCheck) {
    std::vector<std::string> args = {"--json",    "--expect-sound", "--command", "freq 440",
                                     "--request", "output",         "4096"};
    // Under the emulator the process's resident memory holds the emulator's translations too,
    // which grow with every cycle of new code (20 cycles: 32.5 -> 61.1 MiB with the heap at
    // 0.3 MiB), and the emulated libjack's close after its server was stopped has hung in one
    // run of several: the leak and server-stop checks are judged natively (and the fixtures'
    // tests), not here.
    const bool emulated = !qeltest::emulatorArgv().empty();
    if (emulated) args.insert(args.end(), {"--skip", "leaks,server-stop"});
    args.insert(args.end(), {"--install", TONE_MODULE_PATH, "com.example.tone", "libwave_tone.so"});
    ValidateRun r = ValidateRun::run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.order.size(), emulated ? 23u : 25u) << r.out;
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
    // Gain 0.5: a peak of 0.5 and an RMS of 0.5/sqrt(2) while it sounds on its one output port.
    // The chord's note-offs close its gate part of the way through, as the timing falls.
    const std::string& audio = r.details["audio"];
    EXPECT_NE(audio.find(":out: "), std::string::npos) << audio;
    EXPECT_NEAR(numberAfter(audio, "peak "), 0.5, 0.002) << audio;
    double share = numberAfter(audio, "sounding ") / 100;
    ASSERT_GT(share, 0.1) << audio;
    EXPECT_NEAR(numberAfter(audio, "rms ") / std::sqrt(share), 0.3536, 0.01) << audio;
    EXPECT_NE(r.details["realtime"].find("without a forbidden call"), std::string::npos)
            << r.details["realtime"];
    EXPECT_NE(audio.find("at 44100 Hz, 1024 frames: "), std::string::npos) << audio;
    if (!emulated) {
        EXPECT_NE(r.details["server-stop"].find("its shutdown callback ran"), std::string::npos)
                << r.details["server-stop"];
    }
    EXPECT_NE(r.details["requests"].find("1 of 1 requests accepted (\"output\", 4096 bytes)"),
              std::string::npos)
            << r.details["requests"];
}

struct JackFault {
    const char* fixture;
    const char* check;
    std::vector<const char*> details;  // each part of the detail
    bool expectSound;
    int timeout = 0;  // the check's limit in seconds, when not the validator's own
    std::vector<const char*> args = {};  // more options
};

const JackFault kJackFaults[] = {
        {"wave_rt_alloc",
         "realtime",
         // The first call seen is its malloc or, when the watch first saw its free (seen emulated
         // with the sanitizer), its free.
         {"allocation ", "(first malloc)", "release ", "(first free)",
          "; the first: ", " in (anonymous namespace)::FaultJack::run (JackFaultWave.cpp:"},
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
        // The module's own commands: each verdict of the commands check once, and one that
        // makes the process callback allocate, found while the callback is watched.
        {"wave_crash_in_own_command",
         "commands",
         {"crashed with SIGSEGV (signal 11) in status"
#if !defined(__SANITIZE_ADDRESS__)
          // Under a sanitizer its own report names the frames.
          ,
          ", at (anonymous namespace)::crash (JackFaultWave.cpp:"
#endif
         },
         false,
         0,
         {"--command", "status"}},
        {"wave_throws_in_own_command",
         "commands",
         {"the module let an exception out: std::runtime_error (\"no status yet\") in status"},
         false,
         0,
         {"--command", "status"}},
        {"wave_own_command_result_7",
         "commands",
         {"\"status\" returned 7 (the host passes 0 or 1 on)"},
         false,
         0,
         {"--command", "status"}},
        {"wave_own_command_allocates_in_callback",
         "realtime",
         {"allocation ", "(first malloc)", "FaultJack::run (JackFaultWave.cpp:"},
         false,
         0,
         {"--command", "bright"}},
        // Fed a chord: several MIDI events in one period.
        {"wave_prints_on_midi_chord", "realtime", {"file I/O ", "(first printf)"}, false},
        {"wave_silent_after_restart",
         "order-restart",
         {"after deactivate and activate: sound in 0.0% of the frames",
          "after tear_down and start_client: sound in 0.0% of the frames"},
         false},
        {"wave_exit_in_deactivate",
         "lifecycle",
         {"the module called exit(3) in deactivate"},
         false},
        // Deadlines: judged by the callback's processor time, which a loaded machine does not
        // lengthen (the fixtures burn processor time, not elapsed time).
        {"wave_burns_twice_the_period_every_50th",
         "realtime",
         {"the process callback took more than its period ", "longest ", "ms of processor time, ",
          "% of its 5.333 ms period"},
         false},
        {"wave_burns_1_5_periods",
         "audio",
         {" caused by the module: its process callback took more than its period of processor "
          "time ",
          "% of its 5.333 ms period)"},
         false},
        {"wave_dc_offset", "audio", {":out: a DC offset of 0.", " (more than 0.05)"}, false},
        // Its mmap or, when the watch first saw the munmap that follows it (seen emulated with
        // the sanitizer, whose own mmap stands between), its munmap.
        {"wave_rt_mmap", "realtime", {"memory mapping ", " (first m", "map)"}, false},
        // The second client's callback crashes once the first's tear_down cleared what they
        // share: during that call or after it, as the threads fall.
        {"wave_per_process_state", "two-instances", {"crashed with SIGSEGV (signal 11) "}, false},
        // Leaks, each against its documented limit.
        {"wave_keeps_1mib_per_status",
         "leaks",
         {" MiB more memory after 100 rounds of status, ", "limit 16 MiB"},
         false,
         0,
         {"--command", "status"}},
        // One a cycle: 20 natively; under the emulator one of its own threads may come too.
        {"wave_thread_per_start", "leaks", {" threads more after 20 cycles", "limit 4)"}, false},
        {"wave_two_fds_per_start",
         "leaks",
         {"40 descriptors more after 20 cycles", "limit 8)"},
         false},
        // Memory misuse: guard pages, read-only bytes, poisoned memory once handed back.
        {"wave_heap_overrun",
         "requests",
         {"crashed with SIGSEGV (signal 11) in request(\"samples\", 4096 bytes)"},
         false,
         0,
         {"--request", "samples", "4096"}},
        {"wave_keeps_heap",
         "requests",
         {"crashed with SIGSEGV (signal 11) while the module runs after the heap"},
         false,
         0,
         {"--request", "samples", "4096"}},
        {"wave_writes_stream",
         "streams",
         {"crashed with SIGSEGV (signal 11) in sendStream(1 bytes, id 1)"},
         false},
        // start_client's failure says what the module's client met: here no server, so no word
        // of --start-args.
        {"wave_opens_another_server",
         "lifecycle",
         {"start_client failed: setUp returned non-zero: its jack_client_open found no server "
          "(status 0x"},
         false},
        {"wave_keeps_stream",
         "streams",
         {"crashed with SIGSEGV (signal 11) while the module runs after "},
         false},
};

void PrintTo(const JackFault& fault, std::ostream* os) {
    *os << fault.fixture << " -> " << fault.check;
}

class JackFaultTest : public ValidateJackTest, public ::testing::WithParamInterface<JackFault> {};

TEST_P(JackFaultTest, TheCheckNamingTheFaultFails) {
    const JackFault& f = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // Emulated and sanitized, a module that faults on its JACK thread in memory the validator
    // took back leaves the check's process hung in deactivate rather than ended by the signal
    // (seen in arm64-asan only; natively, sanitized or not, and emulated without the sanitizer,
    // the crash is reported).
    const std::string name = f.fixture;
    if (!qeltest::emulatorArgv().empty() &&
        (name == "wave_keeps_heap" || name == "wave_keeps_stream")) {
        GTEST_SKIP() << "emulated with the address sanitizer, the fault hangs the check";
    }
#endif
    std::vector<std::string> extra = {"--check", f.check};
    if (f.expectSound) extra.push_back("--expect-sound");
    if (f.timeout > 0) {
        extra.push_back("--timeout");
        extra.push_back(std::to_string(f.timeout));
    }
    extra.insert(extra.end(), f.args.begin(), f.args.end());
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

// tear_down hangs: lifecycle costs the timeout, realtime is stopped at its tear_down, and what it
// found before (allocations in the callback) still fails it.
TEST_F(ValidateJackTest, FindingsBeforeAKnownHangStand) {
    ValidateRun r = validate(fixture("wave_rt_alloc_hang_teardown"),
                             {"--check", "lifecycle,realtime", "--timeout", "5"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.details["lifecycle"], "timeout: no end within 5 s, hangs in tear_down");
    EXPECT_EQ(r.verdicts["realtime"], "fail");
    const std::string& detail = r.details["realtime"];
    EXPECT_NE(detail.find(" calls a real-time thread must never make, in the process callback: "
                          "allocation "),
              std::string::npos)
            << detail;
    EXPECT_NE(detail.find("; then skipped: hangs in tear_down (see lifecycle)"), std::string::npos)
            << detail;
}

// setUp always fails: the checks that need a started client ran nothing they name; none says
// "pass", and none blames the server, which answered.
TEST_F(ValidateJackTest, AModuleThatNeverStartsPassesNoCheckOfAStartedClient) {
    ValidateRun r = validate(fixture("wave_setup_always_fails"), {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.verdicts["lifecycle"], "fail");
    EXPECT_EQ(r.details["lifecycle"],
              "start_client failed: setUp returned non-zero (give its words with --start-args)");
    for (const char* check : {"commands", "order-activate-first", "order-start-twice",
                              "order-teardown-twice", "order-restart", "order-destroy-started",
                              "answers", "calls", "audio", "realtime", "robustness"}) {
        EXPECT_EQ(r.verdicts[check], "skip") << check << ": " << r.details[check];
        EXPECT_EQ(r.details[check].find("not run: start_client failed"), 0u) << check;
    }
    EXPECT_EQ(r.out.find("JACK server running"), std::string::npos) << r.out;
}

TEST_F(ValidateJackTest, StartArgsReachSetUpInEveryCheckThatStartsTheClient) {
    ValidateRun without = validate(fixture("wave_needs_mode_arg"), {"--check", "lifecycle"});
    EXPECT_EQ(without.status, 1) << without.out;
    ValidateRun with =
            validate(fixture("wave_needs_mode_arg"),
                     {"--start-args", "mode=play", "--check", "lifecycle,order-*,audio"});
    EXPECT_EQ(with.status, 0) << with.out << with.err;
    for (const auto& verdict : with.verdicts) {
        EXPECT_EQ(verdict.second, "pass") << verdict.first << ": " << with.details[verdict.first];
    }
}

// A synth that sounds only while a note is held: the audio session's chord reaches it.
TEST_F(ValidateJackTest, MidiReachesTheModulesMidiInputs) {
    ValidateRun r =
            validate(fixture("wave_silent_without_midi"), {"--check", "audio", "--expect-sound"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.verdicts["audio"], "pass") << r.details["audio"];
    bool fed = false;
    const nlohmann::json audio = r.check("audio");
    for (const nlohmann::json& note : audio["notes"]) {
        fed = fed || note.get<std::string>() == "7 MIDI events sent to 1 MIDI input port";
    }
    EXPECT_TRUE(fed) << r.out;
}

// A module that prints in its process callback: its lines go to standard error, never into
// qelhost's JSON lines.
TEST_F(ValidateJackTest, TheHostsReportSurvivesAModuleThatPrints) {
    std::string root =
            (std::filesystem::temp_directory_path() / "qelvalidate-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(&root[0]), nullptr);
    std::string out;
    std::string err;
    int status = qeltest::ToolProcess::run(
            {QELHOST_PATH, "--json", "--server", sServer->name(), "--root", root, "--install",
             fixture("wave_prints_in_callback"), "host_1", "com.example.fix", "libwave_fix.so",
             "start_client", "activate", "@wait 300", "deactivate", "tear_down"},
            &out, &err);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_NE(err.find("tick\n"), std::string::npos) << err;
    size_t lines = 0;
    for (size_t begin = 0; begin < out.size();) {
        size_t end = out.find('\n', begin);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(begin, end - begin);
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
        ++lines;
        begin = end + 1;
    }
    EXPECT_GT(lines, 3u) << out;
}

// A module that answers only its own commands passes answers, also with --strict: the check
// sends the --command texts.
TEST_F(ValidateJackTest, AnswersToTheModulesOwnCommandsCount) {
    ValidateRun r = validate(fixture("wave_answers_then_returns_late"),
                             {"--strict", "--check", "answers", "--command", "status"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.details["answers"], "1 answer arrived on the callback thread (1 text, 0 data)");
    ValidateRun without =
            validate(fixture("wave_answers_then_returns_late"), {"--check", "answers"});
    EXPECT_EQ(without.verdicts["answers"], "skip") << without.out;
}

// A module that serves its own names only: the validator's own name exercises nothing, which
// is no pass; the names given with --request are.
TEST_F(ValidateJackTest, RequestsThatExercisedNothingDoNotPass) {
    ValidateRun own = validate(fixture("wave_serves_own_names"), {"--check", "requests"});
    EXPECT_EQ(own.verdicts["requests"], "skip") << own.out;
    EXPECT_NE(own.details["requests"].find("nothing exercised; give the names it serves with "
                                           "--request NAME SIZE"),
              std::string::npos)
            << own.details["requests"];
    ValidateRun named = validate(
            fixture("wave_serves_own_names"),
            {"--check", "requests", "--request", "samples", "4096", "--request", "other", "64"});
    EXPECT_EQ(named.status, 0) << named.out;
    EXPECT_NE(named.details["requests"].find("1 of 2 requests accepted (\"samples\", 4096 "
                                             "bytes, \"other\", 64 bytes), each heap ending at a "
                                             "guard page, then "),
              std::string::npos)
            << named.details["requests"];
}

// On the validator's own servers: the default settings (48000 Hz with 256 frames, 44100 Hz with
// 1024), the period changed while the module runs, and the server stopped under it.
struct PrivateFault {
    const char* fixture;
    const char* check;
    const char* verdict;
    std::vector<const char*> details;  // each part of the detail
    std::vector<const char*> absent;   // no part of the detail
};

TEST(ValidateToneTest, TheValidatorsOwnServersFindWhatOneSettingHides) {
    if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
    const PrivateFault cases[] = {
            {"wave_fixed_256_frames",
             "audio",
             "fail",
             {"at 48000 Hz, 256 frames: after jack_set_buffer_size(1024) while it ran: the "
              "module's process callback ran ",
              "; at 44100 Hz, 1024 frames: start_client failed: setUp returned non-zero after its "
              "JACK client opened at 44100 Hz, 1024 frames: a rate or period size it refuses?"},
             {"(see lifecycle)"}},
            {"wave_only_48000",
             "realtime",
             "fail",
             {"at 44100 Hz, 1024 frames: start_client failed: "},
             {"at 48000 Hz"}},
            {"wave_shutdown_breaks_teardown",
             "server-stop",
             "fail",
             {"crashed with SIGSEGV (signal 11) in tear_down"},
             {}},
            {"wave_rt_clean",
             "server-stop",
             "pass",
             {"the server stopped under the active client, then deactivate, tear_down and "
              "destruction"},
             {}},
            {"wave_rt_clean",
             "audio",
             "pass",
             {"at 48000 Hz, 256 frames: ", "; at 44100 Hz, "},
             {}},
    };
    for (const PrivateFault& f : cases) {
        SCOPED_TRACE(std::string(f.fixture) + " -> " + f.check);
        ValidateRun r = ValidateRun::run({"--json", "--install", fixture(f.fixture), "--check",
                                          f.check, "com.example.fix", "libwave_fix.so"});
        EXPECT_EQ(r.verdicts[f.check], f.verdict) << r.out << r.err;
        for (const char* part : f.details) {
            EXPECT_NE(r.details[f.check].find(part), std::string::npos)
                    << part << " not in: " << r.details[f.check];
        }
        for (const char* part : f.absent) {
            EXPECT_EQ(r.details[f.check].find(part), std::string::npos)
                    << part << " in: " << r.details[f.check];
        }
        if (std::string(f.fixture) == "wave_rt_clean" && std::string(f.check) == "server-stop") {
            const nlohmann::json warnings = r.check("server-stop")["warnings"];
            ASSERT_EQ(warnings.size(), 1u) << r.out;
            EXPECT_NE(warnings[0].get<std::string>().find("set no JACK shutdown callback"),
                      std::string::npos);
        }
    }
}

// A check that crashes leaves its server behind: the next check gets a new one (in a /dev/shm of
// its own), so it neither waits for the dead client nor meets what the crash left.
TEST(ValidateToneTest, ACrashedCheckLeavesTheNextOneAFreshServer) {
    if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
    ValidateRun r =
            ValidateRun::run({"--json", "--install", fixture("wave_crash_in_own_command"),
                              "--command", "status", "--check", "commands,order-start-twice",
                              "--settings", "48000/256", "com.example.fix", "libwave_fix.so"});
    EXPECT_EQ(r.verdicts["commands"], "fail") << r.out;
    EXPECT_EQ(r.verdicts["order-start-twice"], "pass") << r.out;
    bool replaced = false;
    const nlohmann::json commands = r.check("commands");
    for (const nlohmann::json& note : commands["notes"]) {
        replaced = replaced ||
                   note.get<std::string>() == "its JACK server is replaced before the next check";
    }
    EXPECT_TRUE(replaced) << r.out;
    // Under the emulator (whose threads forbid a namespace of the process's own) the test's
    // wrapper gave the run one already.
    std::string jack = r.json["jack"]["detail"];
    EXPECT_NE(jack.find(qeltest::emulatorArgv().empty() ? ", in a /dev/shm of the run's own"
                                                        : "/dev/shm"),
              std::string::npos)
            << jack;
}

// A named server that does not answer ends the run: status 3, the server named, counted as a
// failure; no check ran on it.
TEST(ValidateToneTest, AServerThatDoesNotAnswerIsAnError) {
    std::string nowhere = JackServer::uniqueName("nowhere");
    ValidateRun r = ValidateRun::run({"--json", "--server", nowhere, "--install", TONE_MODULE_PATH,
                                      "--check", "lifecycle,load,audio", "com.example.tone",
                                      "libwave_tone.so"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.json["jack"]["status"], "fail") << r.out;
    EXPECT_NE(r.json["jack"]["detail"].get<std::string>().find("the JACK server \"" + nowhere +
                                                               "\" of --server does not answer"),
              std::string::npos)
            << r.out;
    EXPECT_EQ(r.json["failed"], 1);
    EXPECT_TRUE(r.order.empty()) << r.out;
    // libjack's own complaints stay out of the report (and out of standard error without -v).
    EXPECT_EQ(r.out.find("Cannot connect to server"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Cannot connect to server"), std::string::npos) << r.err;
}

// libjack itself crashes now and then in jack_client_open while other servers of the machine
// start and stop: the preflight of --server asks again, a few times, before it reports a crash.
TEST(ValidateToneTest, APreflightThatCrashesInLibjackIsAskedAgain) {
    struct Case {
        int crashes;                      // opens that crash before libjack behaves
        std::vector<std::string> detail;  // in the verdict
        int crashesLeft;                  // after the run: 5 opens at most
    };
    const Case cases[] = {
            {2, {"\" of --server does not answer"}, 0},
            {100, {"crashed with SIGBUS (signal 7) in jack_client_open", "(5 times)"}, 95},
    };
    char dir[] = "/tmp/qelcrashes-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string counter = std::string(dir) + "/left";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crashes);
        std::ofstream(counter) << c.crashes << "\n";
        setenv("QELFIX_JACK_CRASHES", counter.c_str(), 1);
        ValidateRun r =
                ValidateRun::run({"--json", "--server", JackServer::uniqueName("nowhere"),
                                  "--install", TONE_MODULE_PATH, "--jack-lib",
                                  std::string(FIXTURE_DIR) + "/libqelfix_jack_crashes_in_open.so",
                                  "--check", "lifecycle", "com.example.tone", "libwave_tone.so"});
        unsetenv("QELFIX_JACK_CRASHES");
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_EQ(r.json["jack"]["status"], "fail") << r.out;
        for (const std::string& part : c.detail) {
            EXPECT_NE(r.json["jack"]["detail"].get<std::string>().find(part), std::string::npos)
                    << r.out;
        }
        int left = -1;
        std::ifstream(counter) >> left;
        EXPECT_EQ(left, c.crashesLeft);
    }
    unlink(counter.c_str());
    rmdir(dir);
}

// Whether a jackd named `name` runs on the machine, under an emulator too (the validator's
// private servers live in a /dev/shm of their own, where no client from here reaches them).
bool serverRuns(const std::string& name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        // Read with plain calls: a process may end while it is read.
        int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
            cmdline.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        std::vector<std::string> words;
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            words.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "-n" && words[i + 1] == name) return true;
        }
    }
    return false;
}

// The private server's name, from the preflight's detail.
std::string privateServer(const std::string& detail) {
    const std::string marker = "the private JACK server \"";
    size_t at = detail.find(marker);
    if (at == std::string::npos) return std::string();
    size_t begin = at + marker.size();
    size_t end = detail.find('"', begin);
    return end == std::string::npos ? std::string() : detail.substr(begin, end - begin);
}

// Without --server the run has a server of its own, for itself only, gone once the run ends.
TEST(ValidateToneTest, WithoutServerTheRunHasAPrivateOne) {
    if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
    ValidateRun r = ValidateRun::run({"--json", "--expect-sound", "--install", TONE_MODULE_PATH,
                                      "--check", "audio", "com.example.tone", "libwave_tone.so"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.verdicts["audio"], "pass") << r.details["audio"];
    std::string detail = r.json["jack"]["detail"];
    std::string name = privateServer(detail);
    ASSERT_FALSE(name.empty()) << detail;
    EXPECT_NE(detail.find("(jackd --no-realtime -d dummy"), std::string::npos) << detail;
    EXPECT_FALSE(serverRuns(name)) << name << " still runs";
}

// SIGINT to the validator once its private server answers: the server goes with the run.
TEST(ValidateToneTest, AnInterruptedRunStopsItsPrivateServer) {
    if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const char* argv[] = {QELHOST_PATH,       "validate",        "--install",
                              TONE_MODULE_PATH,   "--check",         "audio,realtime,order-restart",
                              "com.example.tone", "libwave_tone.so", nullptr};
        qeltest::execvChild(QELHOST_PATH, const_cast<char* const*>(argv));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while (privateServer(text).empty() && (n = read(out[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    std::string name = privateServer(text);
    EXPECT_FALSE(name.empty()) << text;
    EXPECT_TRUE(name.empty() || serverRuns(name)) << name;
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    if (!name.empty()) {
        EXPECT_FALSE(serverRuns(name)) << name << " still runs";
    }
}

}  // namespace
