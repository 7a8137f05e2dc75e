// qelhost validate against the fixture modules: a sound module passes, and each broken one
// fails the check that names its fault while the other checks still run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "TestEmulator.h"
#include "ValidateRun.h"

using qeltest::ValidateRun;

namespace {

// FIXTURE_DIR has to be a string literal set by the build. Wrapping it in std::string first makes
// the + below a string concatenation: "jack" gives FIXTURE_DIR/libqelfix_jack.so. The path is
// built without looking whether the file is there.
std::string fixture(const std::string& name) {
    return std::string(FIXTURE_DIR) + "/libqelfix_" + name + ".so";
}

// Installs the fixture into a fresh root, with the JACK stand-in as the device's JACK library.
std::vector<std::string> fixtureArgs(const std::string& name, std::vector<std::string> extra) {
    // The seed is pinned to 7 so that generated inputs repeat from run to run. The fixture's own
    // file name goes to --install alone; the operand further down stays libwave_fix.so, so paths
    // quoted in details read the same whichever fixture is installed.
    std::vector<std::string> args = {"--json",     "--seed",       "7", "--install", fixture(name),
                                     "--jack-lib", fixture("jack")};
    // `extra` lands before the two operands, so it may hold options and their values but no
    // operand of its own: a third operand is refused with status 2. {"--check", "load"} ends as
    // ... --check load com.example.fix libwave_fix.so.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("com.example.fix");
    args.push_back("libwave_fix.so");
    return args;
}

// In the order a module author reads them: the file and its loading, the lifecycle, audio, real
// time, robustness.
const std::vector<std::string> kAllChecks = {"device",
                                             "library",
                                             "entry-points",
                                             "user-pair",
                                             "api-level",
                                             "load",
                                             "versions",
                                             "lifecycle",
                                             "commands",
                                             "order-activate-first",
                                             "order-start-twice",
                                             "order-teardown-twice",
                                             "order-restart",
                                             "order-destroy-started",
                                             "jack-name",
                                             "streams",
                                             "requests",
                                             "answers",
                                             "calls",
                                             "leaks",
                                             "two-instances",
                                             "audio",
                                             "realtime",
                                             "server-stop",
                                             "robustness"};

// One row of the table below. The pointers refer to string literals, so a row owns nothing and can
// be copied freely as a test parameter. The pair of fixture and check must be unique in the table,
// since the test's name is made of these two; a fixture may come back with another check, as
// wave_undefined does.
struct Fault {
    // The short name that fixture() takes, without the directory, the libqelfix_ prefix and the
    // extension.
    const char* fixture;
    const char* check;   // the check that must fail
    const char* detail;  // part of its detail; alternatives separated by "|"
    // Handed to the tool as --timeout. The tool quotes the limit in its timeout message, so for
    // wave_hang_deactivate the 2 here and the "within 2 s" in the detail have to change together.
    // wave_slow_init gets 60 because its check must reach the verdict about processor time before
    // this limit ends it.
    int timeout;         // per check, seconds
};

// The fault each fixture carries, and the check that must name it.
const Fault kFaults[] = {
        {"wave_undefined", "library", "undefined symbols: qelfix_missing_symbol", 30},
        // The path that is there names the cause, not the last fallback the library tried.
        {"wave_undefined", "load",
         "init_client failed: /data/data/com.example.fix/lib/libwave_fix.so does not open: "
         "undefined symbol: qelfix_missing_symbol",
         30},
        {"wave_no_api_level", "entry-points", "missing: qel_get_api_level", 30},
        {"wave_no_create", "entry-points", "missing: qel_create", 30},
        {"wave_no_destroy", "entry-points", "missing: qel_destroy", 30},
        {"wave_user_create_only", "user-pair", "qel_user_create without qel_user_destroy", 30},
        {"wave_user_destroy_only", "user-pair", "qel_user_destroy without qel_user_create", 30},
        {"wave_api4", "api-level", "module API level 4, host 3", 30},
        {"wave_create_null", "load", "failed to create QEL Client instance", 30},
        {"wave_init_fails", "load", "failed to init QEL client!", 30},
        {"wave_user_create_null", "load", "failed to create QEL response interface!", 30},
        {"wave_no_jack_client", "lifecycle", "the module has no JACK client", 30},
        {"wave_crash_activate", "lifecycle", "crashed with SIGSEGV (signal 11) in activate", 30},
        {"wave_hang_deactivate", "lifecycle", "timeout: no end within 2 s, hangs in deactivate", 2},
        {"wave_teardown_twice", "order-teardown-twice",
         "crashed with SIGSEGV (signal 11) in destroy", 30},
        {"wave_crash_request", "requests", "crashed with SIGSEGV (signal 11) in request(", 30},
        {"wave_crash_stream", "streams", "crashed with SIGSEGV (signal 11) in sendStream(0 bytes",
         30},
        {"wave_crash_name", "jack-name", "crashed with SIGSEGV (signal 11) in getJackClientName(",
         30},
        {"wave_crash_long_text", "robustness", "crashed with SIGSEGV (signal 11) in ", 30},
        // In the unload itself or in the time after it, as the thread's timing falls (it wakes
        // every 5 ms, and runs into the closed module when it next does: "in" or "after" the
        // destroy); in a sanitized build the use of the freed client may be caught first (ASan
        // ends with status 1, TSan with 66).
        {"wave_thread_left", "answers",
         "crashed with SIGSEGV (signal 11) in |crashed with SIGSEGV (signal 11) after |"
         "crashed with SIGSEGV (signal 11) during |"
         "ended with status 1 before its verdict in |ended with status 66 before its verdict in |"
         "ended with status 1 before its verdict during |"
         "ended with status 66 before its verdict during ",
         30},
        {"wave_slow_init", "calls",
         "over the host's limit of 5 s of processor time: init_client:", 60},
        {"wave_mangled_create", "device",
         "qel_create is not exported with C linkage: _Z10qel_createv is its C++ name", 30},
        {"wave_mangled_create", "entry-points", "missing: qel_create", 30},
#if ASAN_FIXTURE
        // Built with AddressSanitizer: the validator preloads the runtime, and the report's
        // summary stands in the detail.
        {"wave_asan_overflow", "lifecycle", " in activate; AddressSanitizer: heap-buffer-overflow",
         30},
#endif
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Fault. Without it a failing case would print the raw bytes of the struct, which are mostly
// pointers and say nothing to a reader.
void PrintTo(const Fault& fault, std::ostream* os) {
    *os << fault.fixture << " -> " << fault.check;
}

// Carries no state of its own; it exists so that GetParam() yields one row of kFaults per test
// case.
class FaultTest : public ::testing::TestWithParam<Fault> {};

// Runs a single check against the broken module and asks for four things: the exit status of a
// failed run, that check alone in the output, a "fail" verdict, and a detail that contains one of
// the row's alternatives.
TEST_P(FaultTest, TheCheckNamingTheFaultFails) {
    const Fault& f = GetParam();
    // Under qemu-user the thread left in an unloaded module may run on unseen, out of the
    // check's time: that case says nothing about the tool there.
    if ((std::string(f.fixture) == "wave_thread_left" ||
         std::string(f.fixture) == "wave_asan_overflow") &&
        !qeltest::emulatorArgv().empty()) {
        // GTEST_SKIP returns from the test body, so the tool is not started for these two fixtures
        // when emulatorArgv() has something in it.
        GTEST_SKIP() << "not under the test emulator";
    }
    ValidateRun r = ValidateRun::run(
            fixtureArgs(f.fixture, {"--check", f.check, "--timeout", std::to_string(f.timeout)}));
    // 1 means that a check failed. Bad arguments give 2, so a misspelt check name in the table
    // shows up here and is not taken for the expected failure.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // An ASSERT, because the lookups below use operator[], which inserts an empty string for a
    // missing name. Stopping here reports the real trouble, a check that was not printed, and not
    // an empty verdict.
    ASSERT_EQ(r.order, std::vector<std::string>{f.check}) << r.out;
    EXPECT_EQ(r.verdicts[f.check], "fail") << r.out;
    const std::string& detail = r.details[f.check];
    bool found = false;
    std::string alternatives = f.detail;
    // Tries the alternatives from left to right until one is found in the detail. For "a|b" the
    // pieces are [0,1) and [2,3), then begin is 4, past the size of 3, and the loop ends. An
    // alternative must not be empty, not even after a trailing bar: the empty string is found in
    // any detail, and the case would pass whatever the tool said.
    for (size_t begin = 0; begin <= alternatives.size() && !found;) {
        size_t bar = alternatives.find('|', begin);
        // The last alternative has no bar behind it, so the end of the text stands in for one.
        // begin then becomes size + 1, which ends the loop.
        if (bar == std::string::npos) bar = alternatives.size();
        found = detail.find(alternatives.substr(begin, bar - begin)) != std::string::npos;
        begin = bar + 1;
    }
    EXPECT_TRUE(found) << detail;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             // GoogleTest wants parameter names made of letters, digits and
                             // underscores, and the check names contain hyphens. wave_api4 with
                             // api-level becomes wave_api4_api_level.
                             std::string check = info.param.check;
                             for (char& c : check) c = c == '-' ? '_' : c;
                             return std::string(info.param.fixture) + "_" + check;
                         });

// The reference run: the whole set of checks on a module without a fault. It also shows that
// skipped checks leave the exit status at 0 as long as --strict is not given.
TEST(ValidateTest, ASoundModulePassesEveryCheckAndExitsWith0) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_full", {}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Compares names and order exactly, so a check added to the tool has to be added to kAllChecks
    // at the place where it is printed, and to the counts further down.
    EXPECT_EQ(r.order, kAllChecks) << r.out;
    for (const std::string& check : kAllChecks) {
        // The fixture never answers, has no commands of its own, and the JACK stand-in plays no
        // audio: those checks have nothing to judge.
        bool skipped = check == "answers" || check == "audio" || check == "realtime" ||
                       check == "commands" || check == "order-restart" || check == "server-stop";
        // operator[] gives an empty string for a check that was not printed. That equals neither
        // "skip" nor "pass", so a missing check fails here under its own name.
        EXPECT_EQ(r.verdicts[check], skipped ? "skip" : "pass")
                << check << ": " << r.details[check];
    }
    EXPECT_EQ(r.details["versions"],
              "NDK 7, client interface 2, JACK interface 2, response "
              "interface 1.2.3");
    EXPECT_EQ(r.details["api-level"], "module API level 3, host 3: allowed");
    // A search for a part of the text, not a comparison, so the rest of the detail may change
    // without breaking the test.
    EXPECT_NE(r.details["jack-name"].find("wave_full:"), std::string::npos);
    EXPECT_NE(r.details["audio"].find("is no JACK client library"), std::string::npos);
    // kAllChecks has 25 names and six of them are skipped above, which leaves 19. The three counts
    // have to add up to the length of the list.
    EXPECT_EQ(r.json["passed"], 19) << r.out;
    EXPECT_EQ(r.json["failed"], 0);
    EXPECT_EQ(r.json["skipped"], 6);
    // The state of the JACK library is reported beside the checks and is not one of them, so this
    // "skip" does not count among the six.
    EXPECT_EQ(r.json["jack"]["status"], "skip");
}

TEST(ValidateTest, AnswersFromAModuleThreadArriveOnTheCallbackThread) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_answers", {"--check", "answers"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The total is the sum of the two kinds, 1 text + 1 data = 2, so an answer lost or delivered
    // twice changes the sentence.
    EXPECT_EQ(r.details["answers"], "2 answers arrived on the callback thread (1 text, 1 data)");
}

TEST(ValidateTest, ACrashFailsItsChecksAndTheOthersStillRun) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_crash_activate", {}));
    EXPECT_EQ(r.status, 1);
    // The complete list is expected in spite of the crash: the checks that come after the crashing
    // one must still be printed, in their usual places.
    EXPECT_EQ(r.order, kAllChecks) << r.out;
    EXPECT_EQ(r.verdicts["library"], "pass");
    EXPECT_EQ(r.verdicts["load"], "pass");
    EXPECT_EQ(r.verdicts["streams"], "pass");
    EXPECT_EQ(r.verdicts["requests"], "pass");
    // activate before start_client never reaches the module; the legal order does.
    EXPECT_EQ(r.verdicts["order-activate-first"], "pass");
    EXPECT_EQ(r.verdicts["lifecycle"], "fail");
    // The crash shows up in a second check as well, so one fault in the module may cost more than
    // one verdict. This is why the tests for single faults narrow the run with --check.
    EXPECT_EQ(r.verdicts["order-destroy-started"], "fail");
}

// Here the library check passes, since the file itself opens, and load fails later, when the
// client is initialised. The status of 1 comes from that one failure; the checks that are skipped
// because of it do not add failures of their own.
TEST(ValidateTest, AModuleThatDoesNotLoadSkipsTheChecksThatNeedIt) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_init_fails", {}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.verdicts["library"], "pass");
    EXPECT_EQ(r.verdicts["load"], "fail");
    // A sample of the dependent checks, not the full list. Their details must be the same
    // sentence, which sends the reader to the check that holds the cause.
    for (const char* check : {"versions", "lifecycle", "calls", "streams", "robustness"}) {
        EXPECT_EQ(r.verdicts[check], "skip") << check;
        EXPECT_EQ(r.details[check], "the module does not load (see load)");
    }
}

TEST(ValidateTest, VersionOneModulesAreToldWhatTheHostAssumes) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_minimal", {}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.details["versions"],
              "NDK 1, client interface 1, JACK interface 1, response "
              "interface 0.0.0");
    // The sizes are the edges: nothing, a single byte, and 1048576 = 1024 * 1024 bytes.
    EXPECT_EQ(r.details["streams"], "streams of 0, 1 and 1048576 bytes as stream text");
    EXPECT_EQ(r.verdicts["jack-name"], "skip");
    // Looked for in the raw output and not in the details, because the versions detail above is
    // compared whole and does not contain this sentence.
    EXPECT_NE(r.out.find("get_qel_interface_version: absent, the host assumes client interface 1"),
              std::string::npos);
}

// Works in two steps on one private root: first with the root empty, to see the paths that are
// searched and their order, then with a module at the second of them, to see that the search goes
// on past the first.
TEST(ValidateTest, TheLibraryCheckFollowsTheHostsPaths) {
    std::string root =
            (std::filesystem::temp_directory_path() / "qelvalidate-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and root holds the real name afterwards. The paths below are built from it, so they
    // must come after this call.
    ASSERT_NE(mkdtemp(&root[0]), nullptr);
    // Written out in place of fixtureArgs(), which would install a module. The expected paths
    // start at /data and /system, as the device sees them, without the root in front.
    ValidateRun r = ValidateRun::run({"--json", "--root", root, "--jack-lib", fixture("jack"),
                                      "--check", "library", "com.example.none", "libwave_x.so"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.details["library"],
              "no module at /data/data/com.example.none/lib/libwave_x.so, "
              "/data/data/com.example.none/lib/libwave_com.example.none.so, "
              "/system/lib/libwave_com.example.none.so");

    // Found by the host's second path: the check names the path that opened.
    std::string second = root + "/data/data/com.example.none/lib/libwave_com.example.none.so";
    // One error code serves both calls and is looked at once, after the second. If the directory
    // could not be made, copy_file fails too, because its target has no parent, so the later value
    // still tells of the trouble.
    std::error_code error;
    std::filesystem::create_directories(root + "/data/data/com.example.none/lib", error);
    std::filesystem::copy_file(fixture("wave_full"), second, error);
    ASSERT_FALSE(error) << error.message();
    // The operand is still libwave_x.so, which is nowhere under the root. The run can pass only by
    // falling back to the name made from the package.
    ValidateRun found = ValidateRun::run({"--json", "--root", root, "--check", "library,load",
                                          "com.example.none", "libwave_x.so"});
    // The tool has ended and `found` holds its output, so the tree can go before the checks below;
    // a failed expectation then leaves no directory behind.
    std::filesystem::remove_all(root, error);
    EXPECT_EQ(found.status, 0) << found.out;
    EXPECT_EQ(found.details["library"],
              "opens as /data/data/com.example.none/lib/libwave_com.example.none.so with RTLD_NOW");
    EXPECT_EQ(found.verdicts["load"], "pass");
}

TEST(ValidateTest, TheSeedIsPrintedAndReplaysTheSameInputs) {
    // fixtureArgs() passes --seed 7 to both runs, so the inputs are generated twice from the same
    // start and the crash has to come at the same one.
    ValidateRun first =
            ValidateRun::run(fixtureArgs("wave_crash_long_text", {"--check", "robustness"}));
    ValidateRun again =
            ValidateRun::run(fixtureArgs("wave_crash_long_text", {"--check", "robustness"}));
    EXPECT_EQ(first.json["seed"], 7) << first.out;
    EXPECT_EQ(first.details["robustness"], again.details["robustness"]);
    // The input that crashed it, whole (the detail shows its first characters only), so that it
    // can be replayed by hand.
    nlohmann::json input = first.check("robustness")["input"];
    // get<std::string>() throws when the value is not a string, so the type is asserted before it
    // is used.
    ASSERT_TRUE(input.is_string()) << first.out;
    // The input has to be long, or the detail would have no need to shorten it and the check of
    // the length below would prove little.
    EXPECT_GT(input.get<std::string>().size(), 100u);
    // The detail gives the length of the whole input although it shows just the beginning. An
    // input of 150 characters would need "(150 chars)" in it.
    EXPECT_NE(first.details["robustness"].find(
                      "(" + std::to_string(input.get<std::string>().size()) + " chars)"),
              std::string::npos)
            << first.details["robustness"];
    // The arguments are spelled out because fixtureArgs() asks for JSON and this run is about the
    // plain text. The seed must stay the one fixtureArgs() uses: the text is compared with the
    // input from the first run.
    ValidateRun verbose = ValidateRun::run(
            {"-v", "--seed", "7", "--install", fixture("wave_crash_long_text"), "--jack-lib",
             fixture("jack"), "--check", "robustness", "com.example.fix", "libwave_fix.so"});
    EXPECT_NE(verbose.out.find("the whole input: " + input.get<std::string>()), std::string::npos)
            << verbose.out;

    // Without --seed a fresh one is chosen and printed; the table shows it too.
    ValidateRun table =
            ValidateRun::run({"--install", fixture("wave_full"), "--jack-lib", fixture("jack"),
                              "--check", "robustness", "com.example.fix", "libwave_fix.so"});
    EXPECT_EQ(table.status, 0) << table.out;
    // Only the label can be looked for, since the seed itself differs from run to run. The summary
    // line at the end is cut off at "(seed " for the same reason.
    size_t at = table.out.find(", seed ");
    ASSERT_NE(at, std::string::npos) << table.out;
    // The run of spaces is part of the expected text: the name is padded to the width of its
    // column, so a change to the table's layout has to be repeated here.
    EXPECT_NE(table.out.find("robustness             pass"), std::string::npos) << table.out;
    // The stand-in JACK library is said once, above the table.
    EXPECT_NE(table.out.find("JACK: the JACK library /system/vendor/lib/libjack.so is no JACK "
                             "client library"),
              std::string::npos)
            << table.out;
    EXPECT_NE(table.out.find("1 passed, 0 failed, 0 skipped (seed "), std::string::npos);
}

TEST(ValidateTest, ListFilterAndBadArguments) {
    ValidateRun list = ValidateRun::run({"--list"});
    EXPECT_EQ(list.status, 0);
    for (const std::string& check : kAllChecks) {
        // The space marks the end of the name, so a longer name that merely begins the same way
        // does not count as a match.
        EXPECT_NE(list.out.find(check + " "), std::string::npos) << check;
    }

    ValidateRun orders =
            ValidateRun::run(fixtureArgs("wave_full", {"--check", "order-*,api-level"}));
    EXPECT_EQ(orders.status, 0);
    // The pattern order-* brings in five checks and api-level one more. The result follows the
    // order of kAllChecks and not that of the filter, so api-level comes first although it was
    // asked for last.
    EXPECT_EQ(orders.order, (std::vector<std::string>{"api-level", "order-activate-first",
                                                      "order-start-twice", "order-teardown-twice",
                                                      "order-restart", "order-destroy-started"}));

    // From here on the arguments are wrong in one way each: an unknown check, one operand too few,
    // a seed that is no number, an unknown target, an unknown option, and an option at the end
    // without its value. Status 2 keeps them apart from a module that failed a check.
    EXPECT_EQ(ValidateRun::run(fixtureArgs("wave_full", {"--check", "nosuch"})).status, 2);
    EXPECT_EQ(ValidateRun::run({"onlyone"}).status, 2);
    EXPECT_EQ(ValidateRun::run({"--seed", "x", "p", "l"}).status, 2);
    EXPECT_EQ(ValidateRun::run({"--target", "mars", "p", "l"}).status, 2);
    EXPECT_EQ(ValidateRun::run({"--no-such-option", "p", "l"}).status, 2);
    EXPECT_EQ(ValidateRun::run({"p", "l", "--seed"}).status, 2);
    // The library operand has to be a bare file name. "../escape" has a directory part and is
    // refused as a usage error, with the reason on stderr.
    ValidateRun bad = ValidateRun::run({"p", "../escape"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("plain file names"), std::string::npos) << bad.err;
}

}  // namespace

namespace {

TEST(ValidateTest, OptionsTakeTheNameEqualsValueForm) {
    // fixtureArgs() is not used because it adds --seed 7 in the two-word form. The 9 proves that
    // the value after the equals sign was read.
    ValidateRun r = ValidateRun::run({"--json", "--seed=9", "--install=" + fixture("wave_full"),
                                      "--jack-lib=" + fixture("jack"), "--check=versions,api-*",
                                      "com.example.fix", "libwave_fix.so"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.json["seed"], 9);
    EXPECT_EQ(r.order, (std::vector<std::string>{"api-level", "versions"}));
}

// As GNU tools: options before, between and after the operands; "--" ends them; an operand too
// many is named.
TEST(ValidateTest, OptionsGoAnywhereAndSkipLeavesChecksOut) {
    // The package comes first and the library sits between two options, so the parser must collect
    // operands wherever they stand. --check selects api-level and versions, --skip takes api-level
    // away again, and the removed name is reported in left_out.
    ValidateRun r =
            ValidateRun::run({"com.example.fix", "--json", "--check", "versions,api-*",
                              "libwave_fix.so", "--seed", "9", "--install", fixture("wave_full"),
                              "--jack-lib=" + fixture("jack"), "--skip", "api-level"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.json["seed"], 9);
    EXPECT_EQ(r.order, (std::vector<std::string>{"versions"}));
    EXPECT_EQ(r.json["left_out"], (std::vector<std::string>{"api-level"}));

    // Repeated --skip options add up, and they win over --check. Eight checks are selected, the
    // five order-* ones, robustness, leaks and load; the skips remove seven and load remains.
    ValidateRun skips = ValidateRun::run(
            fixtureArgs("wave_full", {"--skip", "order-*", "--skip", "robustness,leaks", "--check",
                                      "order-*,"
                                      "robustness,leaks,load"}));
    EXPECT_EQ(skips.status, 0) << skips.out;
    EXPECT_EQ(skips.order, (std::vector<std::string>{"load"}));

    ValidateRun table = ValidateRun::run({"--install", fixture("wave_full"), "--jack-lib",
                                          fixture("jack"), "--check", "load,versions", "--skip",
                                          "versions", "com.example.fix", "libwave_fix.so"});
    EXPECT_EQ(table.status, 0) << table.out;
    EXPECT_NE(table.out.find("--skip left out: versions"), std::string::npos) << table.out;

    ValidateRun extra = ValidateRun::run({"p", "l", "m"});
    EXPECT_EQ(extra.status, 2);
    EXPECT_NE(extra.err.find("needs <package> <library> only, not also \"m\""), std::string::npos)
            << extra.err;
    EXPECT_EQ(ValidateRun::run(fixtureArgs("wave_full", {"--skip", "nosuch"})).status, 2);
    // A skip pattern that leaves no check to run is a usage error, not an empty run that passes.
    EXPECT_EQ(ValidateRun::run(fixtureArgs("wave_full", {"--skip", "*"})).status, 2);
    EXPECT_EQ(ValidateRun::run({"--request", "name", "big", "p", "l"}).status, 2);
    EXPECT_EQ(ValidateRun::run({"--settings", "48000", "p", "l"}).status, 2);
    EXPECT_EQ(ValidateRun::run({"--settings", "48000/300", "p", "l"}).status, 2);
    // "48000" and "48000/300" are refused for their own sake. This run is refused for combining
    // --settings with --server, which is why the message is checked as well as the status.
    ValidateRun both = ValidateRun::run({"--settings", "48000/256", "--server", "s", "p", "l"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--settings needs the private server"), std::string::npos) << both.err;
}

// Versions the host does not know load, with a warning each that says what the host makes of
// them.
TEST(ValidateTest, InterfaceVersionsTheHostDoesNotKnowAreWarned) {
    ValidateRun r =
            ValidateRun::run(fixtureArgs("wave_interface_99_jack_0", {"--check", "versions"}));
    // Warnings leave both the verdict and the exit status alone: the check passes although two of
    // them follow.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.verdicts["versions"], "pass");
    // The vector is converted to a JSON array for the comparison, so the number of warnings, their
    // order and their full text must match.
    EXPECT_EQ(r.check("versions")["warnings"],
              (std::vector<std::string>{
                      "client interface 99: the host knows 1 and 2, and treats it as 2 "
                      "(sendStream is called)",
                      "JACK interface 0: below 1, the host treats it as 1 (getJackClientName and "
                      "setByPassEnabled are never called)"}));
    ValidateRun table = ValidateRun::run({"--install", fixture("wave_interface_99_jack_0"),
                                          "--jack-lib", fixture("jack"), "--check", "versions",
                                          "com.example.fix", "libwave_fix.so"});
    EXPECT_NE(table.out.find("- warning: client interface 99: "), std::string::npos) << table.out;
    // The count of warnings is a further part of the summary line. A run without warnings ends its
    // counts at "skipped", as the seed test expects.
    EXPECT_NE(table.out.find("1 passed, 0 failed, 0 skipped, 2 warnings (seed "), std::string::npos)
            << table.out;
}

TEST(ValidateTest, OnlyFailedShowsTheFailingChecksAndCountsAll) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_crash_activate", {"--only-failed"}));
    EXPECT_EQ(r.status, 1);
    // Without this the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(r.order.empty()) << r.out;
    for (const auto& verdict : r.verdicts) EXPECT_EQ(verdict.second, "fail") << verdict.first;
    // The passing checks are hidden from the list but still counted, so the totals describe the
    // whole run.
    EXPECT_GT(r.json["passed"].get<int>(), 0);

    ValidateRun table = ValidateRun::run(
            {"--only-failed", "--install", fixture("wave_crash_activate"), "--jack-lib",
             fixture("jack"), "--check", "library,lifecycle", "com.example.fix", "libwave_fix.so"});
    // library did run, as the "1 passed" below shows; its row must be missing from the table
    // nonetheless.
    EXPECT_EQ(table.out.find("library                pass"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("lifecycle              fail"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("1 passed, 1 failed"), std::string::npos) << table.out;

    // No failure: an empty table would look like nothing ran.
    ValidateRun passed = ValidateRun::run(
            {"--only-failed", "--install", fixture("wave_crash_activate"), "--jack-lib",
             fixture("jack"), "--check", "library,load", "com.example.fix", "libwave_fix.so"});
    EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
    // The newlines on both sides require the sentence to stand on a line of its own. The table's
    // header must be gone too, which the search for "CHECK" confirms.
    EXPECT_NE(passed.out.find("\nall 2 checks passed\n"), std::string::npos) << passed.out;
    EXPECT_EQ(passed.out.find("CHECK"), std::string::npos) << passed.out;
}

TEST(ValidateTest, InProcessRunsTheChecksInTheValidatorsOwnProcess) {
    ValidateRun r = ValidateRun::run(
            fixtureArgs("wave_full", {"--in-process", "--check", "versions,streams,lifecycle"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.verdicts["versions"], "pass");
    EXPECT_EQ(r.verdicts["streams"], "pass");
    EXPECT_EQ(r.verdicts["lifecycle"], "pass");
    // No child to catch it: a crash ends the validator itself, as under a debugger.
    ValidateRun crash = ValidateRun::run(
            fixtureArgs("wave_crash_activate", {"--in-process", "--check", "lifecycle"}));
    // Any status but 0 will do, since the process dies in the module's code before it can choose
    // one. For the same reason no JSON document gets printed, and json stays null.
    EXPECT_NE(crash.status, 0);
    EXPECT_TRUE(crash.json.is_null()) << crash.out;
}

#if NEEDS_LIBJACK_FIXTURE
TEST(ValidateTest, TheDeviceRulesFailOnlyForTheDevice) {
    // Debian's libjack.so.0 loads on this machine: named, but not a failure here.
    ValidateRun host = ValidateRun::run(fixtureArgs("wave_needs_libjack", {"--check", "device"}));
    EXPECT_EQ(host.status, 0) << host.out;
    EXPECT_NE(host.details["device"].find("device rules broken (failures with --target android)"),
              std::string::npos)
            << host.details["device"];
    // The same module and the same check as above; --target android alone turns the remark into a
    // failure, and the status from 0 to 1.
    ValidateRun device = ValidateRun::run(
            fixtureArgs("wave_needs_libjack", {"--check", "device", "--target", "android"}));
    EXPECT_EQ(device.status, 1) << device.out;
    EXPECT_NE(device.details["device"].find("NEEDED libjack.so.0: the device has no such library"),
              std::string::npos)
            << device.details["device"];
    // The device's code is aarch64: a module built for this machine does not run there either.
#if defined(__x86_64__)
    EXPECT_NE(device.details["device"].find("x86-64 code: does not run on the device"),
              std::string::npos);
#endif
    // A sound module breaks no rule that fails everywhere, and exports nothing else of note.
    ValidateRun full = ValidateRun::run(fixtureArgs("wave_full", {"--check", "device"}));
    EXPECT_EQ(full.verdicts["device"], "pass") << full.details["device"];
}
#endif

}  // namespace

namespace {

// --strict changes how the run is judged, not the verdicts: the checks are still counted as 6
// skipped and 0 failed, and "failing" adds them up to 6, which gives status 1.
TEST(ValidateTest, StrictFailsARunWithASkippedCheck) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_full", {"--strict"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.json["failed"], 0);
    EXPECT_EQ(r.json["skipped"], 6);
    EXPECT_EQ(r.json["failing"], 6);
    ValidateRun table = ValidateRun::run({"--strict", "--install", fixture("wave_full"),
                                          "--jack-lib", fixture("jack"), "--check", "audio",
                                          "com.example.fix", "libwave_fix.so"});
    EXPECT_EQ(table.status, 1);
    EXPECT_NE(table.out.find("--strict: the 1 skipped checks fail the run"), std::string::npos)
            << table.out;
}

TEST(ValidateTest, FailFastStopsAtTheFirstFailingCheck) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_crash_activate", {"--fail-fast"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // back() on an empty vector is undefined, so the list is asserted to have an entry first.
    ASSERT_FALSE(r.order.empty()) << r.out;
    EXPECT_EQ(r.order.back(), "lifecycle");
    EXPECT_EQ(r.json["stopped_after"], "lifecycle");
    // The checks printed and those not run must add up to the whole list. lifecycle is the eighth
    // of the 25 names, so with the seven before it printed, 25 - 8 = 17 remain.
    EXPECT_EQ(r.json["not_run"], kAllChecks.size() - r.order.size());
}

// A module that hangs in deactivate: the first check to call it runs out of time, every later
// one that comes to deactivate is stopped there and skipped, naming it.
TEST(ValidateTest, AHangCostsOneTimeout) {
    // The limit of 3 s is repeated in the expected detail below. If the six checks in the loop
    // each waited for the hang themselves, they would cost another 6 * 3 = 18 s.
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_hang_deactivate", {"--timeout", "3"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.verdicts["lifecycle"], "fail");
    EXPECT_EQ(r.details["lifecycle"], "timeout: no end within 3 s, hangs in deactivate");
    for (const char* check : {"order-activate-first", "order-start-twice", "order-teardown-twice",
                              "answers", "calls", "robustness"}) {
        EXPECT_EQ(r.verdicts[check], "skip") << check;
        EXPECT_EQ(r.details[check], "skipped: hangs in deactivate (see lifecycle)") << check;
    }
    // A check that never calls deactivate still runs.
    EXPECT_EQ(r.verdicts["order-destroy-started"], "pass");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Without a sanitizer (whose handlers print their own stacks) a crash names the module's frames
// from its debug information, the innermost first.
TEST(ValidateTest, ACrashNamesTheModulesFramesWithFileAndLine) {
    ValidateRun r = ValidateRun::run(fixtureArgs("wave_crash_activate", {"--check", "lifecycle"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The expected text stops at the colon before the line number, so the fixture's source can be
    // edited without touching this test.
    EXPECT_NE(r.details["lifecycle"].find("crashed with SIGSEGV (signal 11) in activate, at "
                                          "(anonymous namespace)::crash (WaveFixture.cpp:"),
              std::string::npos)
            << r.details["lifecycle"];
    nlohmann::json notes = r.check("lifecycle")["notes"];
    // front() and back() are undefined on an empty array, so both the type and the content are
    // asserted before the frames are read.
    ASSERT_TRUE(notes.is_array()) << r.out;
    ASSERT_FALSE(notes.empty()) << r.out;
    // A result of 0 means that the note begins with this text: the first frame is the function
    // that crashed. The last note, checked below, has to be the module's activate, through which
    // the call came in.
    EXPECT_EQ(notes.front().get<std::string>().find("  at (anonymous namespace)::crash ("), 0u)
            << notes;
    EXPECT_NE(notes.back().get<std::string>().find("FixtureJack::activate (WaveFixture.cpp:"),
              std::string::npos)
            << notes;
}
#endif

}  // namespace
