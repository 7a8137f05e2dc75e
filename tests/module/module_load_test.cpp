// Loading and unloading wave modules: the fixture modules (tests/fixtures) are placed in a
// per-test device tree that the loader path map puts under /system/ and /data/.
#include <QELClient.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ModuleSandbox.h"
#include "RecordingListener.h"

using android::QELClient;
using android::sp;
using qelfix::kJackPath;

namespace {

// Drives QELClient through loading, refusing and unloading modules and compares three records: the
// loader's calls, the entry points the fixture module ran, and the log. A test installs a module
// at an Android path, loads it through the client and reads the records. To look at one phase
// alone, such as the unload, it clears them just before that phase, and mostly compares whole
// lists, so order counts as much as content. Several table-driven tests replace the client and use
// a sandbox of their own for each case. The parameterized suite at the end repeats the load, the
// unload and the answers for modules written without the host's headers.
const std::string kSlow = " tooks long time. You have to optimize!!!";

// The result is compared with text that the client and the fixture modules print for the same
// address, so it has to use the same %p form. A 64-bit address needs "0x", 16 digits and the
// terminator, 19 bytes of the 32.
std::string pointerText(const void* p) {
    char text[32];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

class ModuleLoad : public ::testing::Test {
protected:
    void SetUp() override {
        client = QELClient::createInstance("host_1", "", 0);
        ASSERT_NE(client, nullptr);
        log = std::make_unique<qeltest::LogCapture>();
    }
    void TearDown() override {
        destroyClient();
        // Comes after the client is gone. A test that ended before its own thaw would otherwise
        // hand a frozen clock to the next test.
        qelfix::fakeclock::thaw();
    }

    // Stops the callback thread and waits for its last line, which it writes after the stop has
    // returned, so that the line cannot land among the destructor's.
    void stopCallbackThread() {
        // The fixture keeps its reference, so this does not unload anything, and destroyClient may
        // follow although it calls deleteInstance again. The loop sleeps 1 ms up to 10000 times,
        // so it gives up after ten seconds or somewhat more. It does not fail the test then; a
        // late line would show in the comparison that follows.
        QELClient::deleteInstance(client);
        for (int i = 0; i < 10000 && log->count("Callback Handler was stopped") == 0; ++i) {
            usleep(1000);
        }
    }
    // Stops the callback thread and drops the last reference: the destructor unloads.
    void destroyClient() {
        // Tests call this themselves and TearDown calls it once more, so a client that is already
        // gone has to be accepted.
        if (client == nullptr) return;
        QELClient::deleteInstance(client);
        client.clear();
    }

    // The fixture modules record the host pointer they were given in the same form, so equal text
    // means that the module received the address of the client object itself.
    std::string host() const { return pointerText(client.get()); }
    // The loader's text for a symbol the module at `androidPath` does not have.
    std::string undefined(const std::string& androidPath, const std::string& symbol) const {
        // The sandbox root stands in front because the loader reports the real file it opened, not
        // the Android path it was asked for.
        return sandbox.root() + androidPath + ": undefined symbol: " + symbol;
    }
    // The log lines from the load's first line on.
    std::vector<std::string> loadLines() const {
        std::vector<std::string> lines = log->orv();
        // When the load never logged its first line, find returns the end and the result is empty,
        // so the caller's comparison fails instead of showing unrelated lines.
        auto first = std::find(lines.begin(), lines.end(), "3:QELClient::loadUserObject: entering");
        return std::vector<std::string>(first, lines.end());
    }
    // The handle is known only at run time, so it is taken from the first successful open of this
    // path in the loader's record. The call therefore has to come before that record is cleared.
    // If the path was never opened, the text returned matches no log line and says so in the
    // failure message.
    std::string loadedLine(const std::string& androidPath) const {
        for (const qelpathmap::LoaderCall& call : qelpathmap::calls()) {
            if (call.kind == qelpathmap::LoaderCall::Open && call.path == androidPath &&
                call.handle != nullptr) {
                return "4:Loaded library: " + androidPath + ", handle: " + pointerText(call.handle);
            }
        }
        return "(never opened " + androidPath + ")";
    }
    // The leading "4:" is the log priority, as LogCapture::orv writes it. Callers that use
    // contains pass the priority separately and cut these two characters off with substr(2).
    static std::string versionLine(int ndk, const std::string& response, int client, int jack) {
        return "4:QELClient: version info: QEL NDK: " + std::to_string(ndk) +
               ", response interface: " + response +
               ", client interface: " + std::to_string(client) +
               ", Jack interface: " + std::to_string(jack);
    }

    // Members are destroyed in reverse order, but TearDown has dropped the client before that. The
    // unload thus runs while both the sandbox with the module files and the log capture still
    // exist.
    qelfix::ModuleSandbox sandbox;
    sp<QELClient> client;
    std::unique_ptr<qeltest::LogCapture> log;
};

// The three places searched for package p and file libx.so, in order. Only the first contains the
// file name; the other two are built from the package name, so a module found there must be called
// libwave_p.so.
const std::string kPath1 = "/data/data/p/lib/libx.so";
const std::string kPath2 = "/data/data/p/lib/libwave_p.so";
const std::string kPath3 = "/system/lib/libwave_p.so";

TEST_F(ModuleLoad, OpensJackGloballyThenTheModuleWithNowOnly) {
    EXPECT_STREQ(kJackPath, "/system/vendor/lib/libjack.so");
    sandbox.install("wave_minimal", kPath1);
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);

    std::vector<qelpathmap::LoaderCall> calls = qelpathmap::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, kJackPath);
    // RTLD_GLOBAL offers the JACK library's symbols to libraries opened later, which is why it has
    // to be opened first. The module is opened without it, so its own symbols do not become
    // visible to other modules.
    EXPECT_EQ(calls[0].flags, RTLD_NOW | RTLD_GLOBAL);
    EXPECT_EQ(calls[1].path, kPath1);
    EXPECT_EQ(calls[1].flags, RTLD_NOW);
}

// The module uses the JACK library's symbols without linking it itself.
TEST_F(ModuleLoad, ModuleBindsToTheJackLibrary) {
    sandbox.installModule("wave_needs_jack", "p", "libx.so");
    // RTLD_NOW resolves undefined functions during the open. If the JACK library were not global
    // by then, this load would already fail, before init could put its jack= text in the record.
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);
    std::vector<std::string> init = qelfix::details("wave_needs_jack", "init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_NE(init[0].find("jack=42"), std::string::npos) << init[0];
}

TEST_F(ModuleLoad, SearchesTheThreePathsInOrder) {
    struct Case {
        const char* where;  // the path the module is installed at, or null
        std::vector<std::string> opens;
    } cases[] = {
            {kPath1.c_str(), {"open " + kPath1 + " NOW"}},
            {kPath2.c_str(), {"open " + kPath1 + " NOW failed", "open " + kPath2 + " NOW"}},
            {kPath3.c_str(),
             {"open " + kPath1 + " NOW failed", "open " + kPath2 + " NOW failed",
              "open " + kPath3 + " NOW"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // The loader's record is compared whole below, so the previous client has to be gone
        // before this case's sandbox is set up; its close calls would otherwise mix with this
        // case's opens.
        destroyClient();
        client = QELClient::createInstance("host_2", "", 0);
        qelfix::ModuleSandbox own;
        own.install("wave_minimal", c.where);
        log->clear();
        ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);

        std::vector<std::string> expected = {"open " + std::string(kJackPath) + " NOW|GLOBAL"};
        expected.insert(expected.end(), c.opens.begin(), c.opens.end());
        EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls(), expected);

        // Only the failures before the path that opened are reported, as warnings.
        std::vector<std::string> lines = loadLines();
        ASSERT_GE(lines.size(), 2u + c.opens.size());
        EXPECT_EQ(lines[1], "3:QELClientFuncs::constructor: entering");
        // Stops one short of the last open, which succeeded. For kPath3, i takes 0 and 1 and the
        // warnings name kPath1 and kPath2; for kPath1 the loop does not run.
        for (size_t i = 0; i + 1 < c.opens.size(); ++i) {
            const std::string& failed = i == 0 ? kPath1 : kPath2;
            EXPECT_EQ(lines[2 + i], "5:QELClient: dlopen for path " + failed +
                                            " failed: " + own.root() + failed +
                                            ": cannot open shared object file: No such file or "
                                            "directory");
        }
        EXPECT_EQ(lines[1 + c.opens.size()], loadedLine(c.where));
        // Unloads the module while own still exists. Left to the next round, the unload would run
        // after the sandbox it was loaded from had gone.
        destroyClient();
    }
}

TEST_F(ModuleLoad, NoPathOpens) {
    // For a path marked missing, the loader's text names the Android path alone. For a file that
    // is merely not installed, as in SearchesTheThreePathsInOrder, it has the sandbox root in
    // front.
    for (const std::string& path : {kPath1, kPath2, kPath3}) sandbox.setMissing(path);
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 1);

    const std::string absent = ": cannot open shared object file: No such file or directory";
    // The first two misses are warnings (5) because another path remains; the third is an error
    // (6) because the load is then lost. The binding object still exists at that point, so its
    // destructor logs, but with no "unloaded library" line since no library was opened.
    EXPECT_EQ(loadLines(),
              (std::vector<std::string>{
                      "3:QELClient::loadUserObject: entering",
                      "3:QELClientFuncs::constructor: entering",
                      "5:QELClient: dlopen for path " + kPath1 + " failed: " + kPath1 + absent,
                      "5:QELClient: dlopen for path " + kPath2 + " failed: " + kPath2 + absent,
                      "6:QELClient: dlopen for path " + kPath3 + " failed: " + kPath3 + absent,
                      "6:QELClient::loadUserObject: failed to load!",
                      "3:QELClientFuncs::destructor: entering",
                      "3:QELClientFuncs::destructor: done",
              }));
    // Nothing else is opened or closed; the JACK library stays open for the next attempt.
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls(),
              (std::vector<std::string>{"open " + std::string(kJackPath) + " NOW|GLOBAL",
                                        "open " + kPath1 + " NOW failed",
                                        "open " + kPath2 + " NOW failed",
                                        "open " + kPath3 + " NOW failed"}));
}

TEST_F(ModuleLoad, FullModuleLoadsInOrderAndUnloadsInReverse) {
    sandbox.install("wave_full", kPath1);
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);

    // The API level is asked before qel_create, so a module that is refused never makes an object.
    // The version functions run only after init and getJackClient, and the response user's version
    // is asked after the user object exists.
    EXPECT_EQ(qelfix::ops("wave_full"),
              (std::vector<std::string>{
                      "loaded", "qel_get_api_level", "qel_create", "init", "getJackClient",
                      "qel_get_ndk_version", "get_qel_interface_version",
                      "get_jack_client_interface_version", "qel_user_create",
                      "qel_user_get_major_version_number", "qel_user_get_minor_version_number",
                      "qel_user_get_patch_version_number"}));
    // The client's address reached the module both ways, and answers as the host.
    EXPECT_EQ(qelfix::details("wave_full", "init"),
              std::vector<std::string>{"host=" + host() + " api=3"});
    EXPECT_EQ(qelfix::details("wave_full", "qel_user_create"),
              std::vector<std::string>{"host=" + host()});
    // The constructor's "done" line stands before the API level line: all symbols are looked up
    // first, and the entry points are called afterwards. In the level line, T is followed by the
    // framework's level and N by the module's.
    EXPECT_EQ(loadLines(), (std::vector<std::string>{
                                   "3:QELClient::loadUserObject: entering",
                                   "3:QELClientFuncs::constructor: entering",
                                   loadedLine(kPath1),
                                   "3:QELClientFuncs::constructor: done",
                                   "4:(in)T3 is trying... N3",
                                   versionLine(7, "1.2.3", 2, 2),
                                   "3:QELClient::loadUserObject: done",
                           }));

    // The order matters: stop the thread, clear the records, then destroy. Clearing first could
    // let the thread's last line slip into the exact list of the destructor's lines below.
    stopCallbackThread();
    qelfix::reset();
    qelpathmap::clearCalls();
    log->clear();
    destroyClient();

    // Objects go back while the module is open; the module goes before the JACK library.
    EXPECT_EQ(qelfix::ops(),
              (std::vector<std::string>{"wave_full:qel_user_destroy", "wave_full:qel_destroy",
                                        "wave_full:unloaded", "libjack:unloaded"}));
    EXPECT_EQ(qelfix::details("wave_full", "qel_user_destroy"), std::vector<std::string>{"own"});
    EXPECT_EQ(qelfix::details("wave_full", "qel_destroy"), std::vector<std::string>{"own"});
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls(),
              (std::vector<std::string>{"close " + kPath1, "close " + std::string(kJackPath)}));
    // getJackClient ran during the load, yet mJackClient is null here. It is "start_client" that
    // sets it, and this test never sends that command, so the destructor has nothing to tear down.
    // The two closing steps are logged separately: the module goes with mQELClientFuncs, the JACK
    // library afterwards through mLibJackHandle.
    EXPECT_EQ(log->orv(),
              (std::vector<std::string>{
                      "3:QELClient::destructor: entering",
                      "4:QELClient::destructor: teardown NOT called, mJackClient is null",
                      "3:QELClient::unloadUserObject: entering",
                      "3:QELClient::unloadUserObject: qel_user_destroy",
                      "3:QELClient::unloadUserObject: qel_destroy",
                      "3:QELClient::unloadUserObject: deleting mQELClientFuncs",
                      "3:QELClientFuncs::destructor: entering",
                      "4:QELClient: unloaded library",
                      "3:QELClientFuncs::destructor: done",
                      "3:QELClient::unloadUserObject: closing mLibJackHandle",
                      "3:QELClient::unloadUserObject: done",
                      "3:QELClient::destructor: done",
              }));
}

TEST_F(ModuleLoad, MandatoryEntryPointsOnlyGiveDefaults) {
    sandbox.install("wave_minimal", kPath1);
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);

    // Each missing version function costs one warning and leaves its version at 1. A missing
    // qel_user_create is only an information line (4), since a module need not have a response
    // user; its version then reads 0.0.0. The order of these lines is the order of the lookups,
    // and ResponseUserPairRules relies on it when it counts lines.
    EXPECT_EQ(loadLines(),
              (std::vector<std::string>{
                      "3:QELClient::loadUserObject: entering",
                      "3:QELClientFuncs::constructor: entering",
                      loadedLine(kPath1),
                      "5:QELClient: failed to load symbol qel_get_ndk_version, assuming v1.0.0: " +
                              undefined(kPath1, "qel_get_ndk_version"),
                      "5:QELClient: failed to load symbol get_qel_interface_version, assuming "
                      "v1.0.0: " +
                              undefined(kPath1, "get_qel_interface_version"),
                      "5:QELClient: failed to load symbol get_jack_client_interface_version, "
                      "assuming v1.0.0: " +
                              undefined(kPath1, "get_jack_client_interface_version"),
                      "4:QELClient: skipping response interface (missing qel_user_create): " +
                              undefined(kPath1, "qel_user_create"),
                      "3:QELClientFuncs::constructor: done",
                      "4:(in)T3 is trying... N3",
                      versionLine(1, "0.0.0", 1, 1),
                      "3:QELClient::loadUserObject: done",
              }));
    // With no optional entry points bound, nothing of the module runs after getJackClient; the
    // version line is made from the defaults alone.
    EXPECT_EQ(qelfix::ops("wave_minimal"),
              (std::vector<std::string>{"loaded", "qel_get_api_level", "qel_create", "init",
                                        "getJackClient"}));

    qelfix::reset();
    log->clear();
    destroyClient();
    // No response user object was made, so none is given back.
    EXPECT_EQ(qelfix::ops("wave_minimal"), (std::vector<std::string>{"qel_destroy", "unloaded"}));
    EXPECT_EQ(log->count("QELClient::unloadUserObject: qel_user_destroy"), 0);
}

TEST_F(ModuleLoad, MissingMandatoryEntryPoint) {
    struct Case {
        const char* fixture;
        const char* symbol;
    } cases[] = {
            {"wave_no_api_level", "qel_get_api_level"},
            {"wave_no_create", "qel_create"},
            {"wave_no_destroy", "qel_destroy"},
    };
    // One client serves all the cases. This works because a failed load leaves no module behind;
    // otherwise the next round would be refused with "a module is already loaded" before it
    // reached the loader.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        qelfix::ModuleSandbox own;
        own.install(c.fixture, kPath1);
        log->clear();
        EXPECT_EQ(client->loadUserObject("p", "libx.so"), 1);

        // The binding stops at the miss: no optional lookup, no closing line.
        EXPECT_EQ(loadLines(),
                  (std::vector<std::string>{
                          "3:QELClient::loadUserObject: entering",
                          "3:QELClientFuncs::constructor: entering",
                          loadedLine(kPath1),
                          "6:QELClient: failed to load symbol " + std::string(c.symbol) + ": " +
                                  own.root() + kPath1 + ": undefined symbol: " + c.symbol,
                          "6:QELClient::loadUserObject: failed to load!",
                          "3:QELClientFuncs::destructor: entering",
                          "4:QELClient: unloaded library",
                          "3:QELClientFuncs::destructor: done",
                  }));
        // Nothing of the module ran, and it is closed again.
        EXPECT_EQ(qelfix::ops(c.fixture), (std::vector<std::string>{"loaded", "unloaded"}));
    }
}

TEST_F(ModuleLoad, ApiLevelAboveTheFrameworkIsRefused) {
    sandbox.install("wave_api4", kPath1);
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 1);

    std::vector<std::string> lines = loadLines();
    ASSERT_GE(lines.size(), 6u);
    // Only the last six lines are compared, as the lines for the missing optional symbols depend
    // on the fixture. The constructor reached its "done" line, so the refusal comes from
    // loadUserObject after a complete binding, unlike a missing mandatory symbol.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
              (std::vector<std::string>{
                      "3:QELClientFuncs::constructor: done",
                      "4:(in)T3 is trying... N4",
                      "6:QELClient::loadUserObject: QEL NDK API level 4 is NOT allowed with "
                      "framework API level 3.",
                      "3:QELClientFuncs::destructor: entering",
                      "4:QELClient: unloaded library",
                      "3:QELClientFuncs::destructor: done",
              }));
    // Asked twice (check, message), never created; the module is closed, JACK stays open.
    EXPECT_EQ(qelfix::ops("wave_api4"),
              (std::vector<std::string>{"loaded", "qel_get_api_level", "qel_get_api_level",
                                        "unloaded"}));
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls(),
              (std::vector<std::string>{"open " + std::string(kJackPath) + " NOW|GLOBAL",
                                        "open " + kPath1 + " NOW", "close " + kPath1}));
    // The unload of a refused module closes that module only; an unloaded event from the JACK
    // library here would mean that the client gave up its handle as well.
    EXPECT_EQ(qelfix::count("libjack", "unloaded"), 0);

    // The next attempt reuses the open JACK library.
    sandbox.install("wave_minimal", "/data/data/q/lib/libwave_q.so");
    // For package q the first path is /data/data/q/lib/libwave_q.so, just where the module is, so
    // there is no failed open. The list below has one open of the JACK library for both loads.
    EXPECT_EQ(client->loadUserObject("q", "libwave_q.so"), 0);
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls(),
              (std::vector<std::string>{"open " + std::string(kJackPath) + " NOW|GLOBAL",
                                        "open " + kPath1 + " NOW", "close " + kPath1,
                                        "open /data/data/q/lib/libwave_q.so NOW"}));
}

TEST_F(ModuleLoad, ApiLevelsUpToTheFrameworkLoad) {
    struct Case {
        const char* fixture;
        int level;
        bool chosen;  // the level is set by the test rather than built in
    } cases[] = {
            {"wave_minimal", 3, false},
            {"wave_minimal", 1, true},
            {"wave_api0", 0, false},
            {"wave_api_neg1", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level));
        // The last case's client must be gone before a new one loads, and the module it holds has
        // to be unloaded before its file's sandbox is replaced.
        destroyClient();
        client = QELClient::createInstance("host_3", "", 0);
        qelfix::ModuleSandbox own;
        own.install(c.fixture, kPath1);
        if (c.chosen) qelfix::setValue("qel_get_api_level", c.level);
        log->clear();
        EXPECT_EQ(client->loadUserObject("p", "libx.so"), 0);
        EXPECT_TRUE(log->contains(4, "(in)T3 is trying... N" + std::to_string(c.level)));
        // An accepted module is asked once. The refused one in the test above is asked a second
        // time because the error message prints the level again.
        EXPECT_EQ(qelfix::count(c.fixture, "qel_get_api_level"), 1);
        destroyClient();
    }
}

TEST_F(ModuleLoad, ApiLevelRuleComparesSigned) {
    struct Case {
        int level;
        bool allowed;
    } cases[] = {{INT_MIN, true}, {-1, true}, {0, true}, {3, true}, {4, false}, {INT_MAX, false}};
    // The limits catch a rule written another way. An unsigned comparison would refuse -1, which
    // turns into the largest value, and a subtraction such as level - 3 would overflow for
    // INT_MIN. No module is loaded here: the rule depends only on its argument and the framework's
    // level, and each call logs one line, whatever the answer.
    for (const Case& c : cases) {
        log->clear();
        EXPECT_EQ(client->isNDKAPILevelAllowed(c.level), c.allowed) << c.level;
        EXPECT_EQ(log->orv(),
                  std::vector<std::string>{"4:(in)T3 is trying... N" + std::to_string(c.level)});
    }
}

TEST_F(ModuleLoad, CreateReturningNull) {
    sandbox.install("wave_create_null", kPath1);
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 1);
    EXPECT_TRUE(
            log->contains(6, "QELClient::loadUserObject: failed to create QEL Client instance"));
    // There is no object, so init is not called and qel_destroy is not either; the library is
    // closed directly after the failed qel_create.
    EXPECT_EQ(qelfix::ops("wave_create_null"),
              (std::vector<std::string>{"loaded", "qel_get_api_level", "qel_create", "unloaded"}));
}

TEST_F(ModuleLoad, InitFailingGivesTheObjectBack) {
    sandbox.install("wave_init_fails", kPath1);
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 1);

    std::vector<std::string> lines = loadLines();
    ASSERT_GE(lines.size(), 5u);
    // The clean-up of a failed init logs no line for qel_destroy, unlike unloadUserObject. That
    // the object went back can be seen only in the module's own record below.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{
                      "4:(in)T3 is trying... N3",
                      "6:QELClient::loadUserObject: failed to init QEL client!",
                      "3:QELClientFuncs::destructor: entering",
                      "4:QELClient: unloaded library",
                      "3:QELClientFuncs::destructor: done",
              }));
    // getJackClient is never asked; the object goes back before the module is closed.
    EXPECT_EQ(qelfix::ops("wave_init_fails"),
              (std::vector<std::string>{"loaded", "qel_get_api_level", "qel_create", "init",
                                        "qel_destroy", "unloaded"}));
    EXPECT_EQ(qelfix::details("wave_init_fails", "qel_destroy"), std::vector<std::string>{"own"});

    // Nothing of the module is left for the destructor; only the JACK library.
    stopCallbackThread();
    log->clear();
    destroyClient();
    // Compared with a full unload, the lines for qel_destroy and for deleting mQELClientFuncs are
    // absent: the failed load did both already. If it had kept either pointer, the destructor
    // would give the same object back a second time or call into a closed library.
    EXPECT_EQ(log->orv(),
              (std::vector<std::string>{
                      "3:QELClient::destructor: entering",
                      "4:QELClient::destructor: teardown NOT called, mJackClient is null",
                      "3:QELClient::unloadUserObject: entering",
                      "3:QELClient::unloadUserObject: closing mLibJackHandle",
                      "3:QELClient::unloadUserObject: done",
                      "3:QELClient::destructor: done",
              }));
}

// unloadUserObject on a living client: nothing of the module is kept, so the commands that need
// it answer as before any load, and a module loaded afterwards is set up afresh.
TEST_F(ModuleLoad, UnloadOnALivingClientLeavesNothingOfTheModule) {
    const std::string other = "/data/data/q/lib/liby.so";
    sandbox.install("wave_full", kPath1);
    sandbox.install("wave_v2", other);
    // The command carries the package and the file name, separated by colons, and leads to the
    // same load as a direct loadUserObject("p", "libx.so").
    ASSERT_EQ(client->handleCommand("init_client:p:libx.so"), 0);
    ASSERT_EQ(client->handleCommand("start_client"), 0);
    // Both records are cleared so that the setUp from "start_client" and the opens of the load do
    // not appear in the lists for the unload.
    qelfix::reset();
    qelpathmap::clearCalls();
    client->unloadUserObject();
    // The JACK client is torn down before the module gets its objects back.
    EXPECT_EQ(qelfix::ops(),
              (std::vector<std::string>{"wave_full:tearDown", "wave_full:qel_user_destroy",
                                        "wave_full:qel_destroy", "wave_full:unloaded",
                                        "libjack:unloaded"}));
    qelfix::reset();
    qelpathmap::clearCalls();

    // What a command answers without a module differs and is fixed here: most return 1, but the
    // bypass command returns 0 and only logs. "tear_down" and "vol 3" fail without any line, so an
    // empty list is expected for them, not merely tolerated.
    struct Case {
        const char* text;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
            {"activate", 1, {"6:jack client wasn't started\n"}},
            {"midi:40", 1, {"6:jack client wasn't started\n"}},
            {"setbypassenabledtrue", 0, {"4:the jack client is null."}},
            {"tear_down", 1, {}},
            {"vol 3", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        log->clear();
        EXPECT_EQ(client->handleCommand(c.text), c.result);
        EXPECT_EQ(log->orv(), c.lines);
    }
    log->clear();
    // Calls made directly rather than by a command meet the same state: a null name and a result
    // of 1, with one error line for each.
    EXPECT_EQ(client->getJackClientName("x"), nullptr);
    const unsigned char byte = 1;
    EXPECT_EQ(client->sendStream(&byte, 1, 1), 1);
    EXPECT_EQ(log->orv(), (std::vector<std::string>{
                                  "6:fail to get the jack client name. The processing module is "
                                  "not loaded",
                                  "6:fail to send stream. The processing module is not loaded"}));
    // The record was emptied right after the unload, so an empty one here shows that no command or
    // call since then ran an entry point of the closed module.
    EXPECT_TRUE(qelfix::events().empty());

    // A new module: the JACK library opens again and the new JACK client is set up.
    log->clear();
    ASSERT_EQ(client->handleCommand("init_client:q:liby.so"), 0);
    EXPECT_EQ(client->handleCommand("start_client b"), 0);
    // host_1 is the name given to createInstance in SetUp and b is the argument of the command.
    // The new module's setUp receives both, so nothing of the earlier "start_client" without an
    // argument has stayed behind.
    EXPECT_EQ(qelfix::details("wave_v2", "setUp"), std::vector<std::string>{"2:host_1|b"});
    EXPECT_TRUE(log->contains(3, "success to your jack client"));
    EXPECT_EQ(client->handleCommand("activate"), 0);
    EXPECT_EQ(qelfix::count("wave_v2", "activate"), 1);
    // The loader's record was cleared after the unload, so the first entry belongs to the second
    // load. The unload had closed the JACK library and reset its handle; a handle left in place
    // would make the load skip this open.
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls().front(),
              "open " + std::string(kJackPath) + " NOW|GLOBAL");

    qelfix::reset();
    destroyClient();
    EXPECT_EQ(qelfix::ops("wave_v2"),
              (std::vector<std::string>{"tearDown", "qel_destroy", "unloaded"}));
    // The first module's object went back at the explicit unload. A stale pointer to it would show
    // here as a second qel_destroy.
    EXPECT_EQ(qelfix::count("wave_full", "qel_destroy"), 0);
}

// A direct unload on a living client never leaves a JACK client running in a closed library: one
// fetched by "start_client" is torn down first (again after "tear_down"), and the destructor that
// follows tears nothing down a second time.
TEST_F(ModuleLoad, UnloadOnALivingClientTearsItsJackClientDownFirst) {
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        std::vector<std::string> atUnload;
    } cases[] = {
            {"started",
             {"start_client", "activate"},
             {"tearDown", "qel_user_destroy", "qel_destroy", "unloaded"}},
            {"started and torn down",
             {"start_client", "tear_down"},
             {"tearDown", "qel_user_destroy", "qel_destroy", "unloaded"}},
            {"never started", {}, {"qel_user_destroy", "qel_destroy", "unloaded"}},
    };
    sandbox.install("wave_full", kPath1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same client loads again in each round, which is possible only because the unload at
        // the end of the previous round left it empty.
        ASSERT_EQ(client->handleCommand("init_client:p:libx.so"), 0);
        for (const std::string& command : c.commands) {
            ASSERT_EQ(client->handleCommand(command.c_str()), 0);
        }
        // Drops what the commands themselves caused. In the second case the tearDown expected
        // below is therefore the unload's own, not the one from the "tear_down" command.
        qelfix::reset();
        client->unloadUserObject();
        EXPECT_EQ(qelfix::ops("wave_full"), c.atUnload);
    }
    qelfix::reset();
    destroyClient();
    // The last round has unloaded the module, so the destructor finds no object to give back.
    // Anything in the record would be a call into a library that is already closed.
    EXPECT_TRUE(qelfix::ops("wave_full").empty());
}

// The destructor tears the JACK client down whenever "start_client" fetched one, whatever became
// of it, and before the module's objects go back.
TEST_F(ModuleLoad, DestructorTearsDownEveryFetchedJackClient) {
    struct Case {
        const char* what;
        const char* fixture;
        std::vector<std::string> commands;
        int setUpResult;
        std::vector<std::string> atTheEnd;  // the module's calls from the destructor, in order
    } cases[] = {
            {"started",
             "wave_full",
             {"start_client"},
             0,
             {"tearDown", "qel_user_destroy", "qel_destroy"}},
            {"started, then tear_down",
             "wave_full",
             {"start_client", "tear_down"},
             0,
             {"tearDown", "qel_user_destroy", "qel_destroy"}},
            {"setUp failed",
             "wave_full",
             {"start_client"},
             1,
             {"tearDown", "qel_user_destroy", "qel_destroy"}},
            {"never started", "wave_full", {}, 0, {"qel_user_destroy", "qel_destroy"}},
            {"no JACK client", "wave_no_jack_client", {"start_client"}, 0, {"qel_destroy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        destroyClient();
        client = QELClient::createInstance("host_6", "", 0);
        qelfix::ModuleSandbox own;
        own.install(c.fixture, kPath1);
        // A result of 1 makes the module's setUp fail. The JACK client has been fetched by then,
        // and that alone decides whether the destructor tears it down.
        qelfix::setValue("setUp", c.setUpResult);
        ASSERT_EQ(client->handleCommand("init_client:p:libx.so"), 0);
        // The results are left unchecked because the cases include a setUp that fails and a module
        // with no JACK client; only the state left for the destructor matters here.
        for (const std::string& command : c.commands) client->handleCommand(command.c_str());

        stopCallbackThread();
        qelfix::reset();
        log->clear();
        destroyClient();
        std::vector<std::string> expected = c.atTheEnd;
        // Added for every case: whatever happened to the JACK client, the library is closed last,
        // after the objects whose code lies in it have gone.
        expected.push_back("unloaded");
        EXPECT_EQ(qelfix::ops(c.fixture), expected);
        std::vector<std::string> lines = log->orv();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "3:QELClient::destructor: entering");
        // The second line tells the two ways apart. With a fetched JACK client the destructor goes
        // on to the unload without a line of its own; without one it says that no teardown was
        // called. No atTheEnd list is empty, so front() is valid for each case.
        EXPECT_EQ(lines[1], c.atTheEnd.front() == "tearDown"
                                    ? "3:QELClient::unloadUserObject: entering"
                                    : "4:QELClient::destructor: teardown NOT called, mJackClient "
                                      "is null");
    }
}

// A direct second load while a module is loaded would lose the first module's objects and
// library: it is refused, and the first module stays as it was.
TEST_F(ModuleLoad, LoadWhileAModuleIsLoadedIsRefused) {
    sandbox.install("wave_full", kPath1);
    sandbox.install("wave_v2", "/data/data/q/lib/liby.so");
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);
    qelfix::reset();
    qelpathmap::clearCalls();
    log->clear();

    // A different module and the one already loaded are refused alike; loading the same module
    // again is neither a success nor a reload.
    EXPECT_EQ(client->loadUserObject("q", "liby.so"), 1);
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 1);
    EXPECT_EQ(log->orv(), (std::vector<std::string>{
                                  "3:QELClient::loadUserObject: entering",
                                  "6:QELClient::loadUserObject: a module is already loaded",
                                  "3:QELClient::loadUserObject: entering",
                                  "6:QELClient::loadUserObject: a module is already loaded",
                          }));
    // The refusal comes before any path is tried. If the new library were opened first, its handle
    // or the old one would have to be dropped again.
    EXPECT_EQ(qelpathmap::calls().size(), 0u);
    EXPECT_TRUE(qelfix::events().empty());

    // The first module still takes commands after the two refusals, and the destructor below gives
    // its objects back once, in the usual order.
    EXPECT_EQ(client->handleCommand("start_client"), 0);
    EXPECT_EQ(client->handleCommand("activate"), 0);
    qelfix::reset();
    destroyClient();
    EXPECT_EQ(qelfix::ops(),
              (std::vector<std::string>{"wave_full:tearDown", "wave_full:qel_user_destroy",
                                        "wave_full:qel_destroy", "wave_full:unloaded",
                                        "libjack:unloaded"}));
    EXPECT_EQ(qelfix::details("wave_full", "qel_destroy"), std::vector<std::string>{"own"});
}

TEST_F(ModuleLoad, ResponseUserCreateReturningNull) {
    sandbox.install("wave_user_create_null", kPath1);
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 1);
    EXPECT_TRUE(log->contains(6,
                              "QELClient::loadUserObject: failed to create QEL response "
                              "interface!"));
    EXPECT_EQ(log->count("QELClient::loadUserObject: done"), 0);
    // init had succeeded, so the failure comes late and must undo more: the client object goes
    // back before the library is closed. qel_user_destroy is not called, because there is no user
    // object, and its version functions are never asked.
    EXPECT_EQ(qelfix::ops("wave_user_create_null"),
              (std::vector<std::string>{"loaded", "qel_get_api_level", "qel_create", "init",
                                        "getJackClient", "get_qel_interface_version",
                                        "qel_user_create", "qel_destroy", "unloaded"}));
    EXPECT_EQ(qelfix::details("wave_user_create_null", "qel_destroy"),
              std::vector<std::string>{"own"});
}

TEST_F(ModuleLoad, ResponseUserPairRules) {
    const std::string missing =
            "5:QELClient: missing user interface version functions, assuming v1";
    auto failed = [](const char* symbol, const std::string& error) {
        return "5:QELClient: failed to load symbol " + std::string(symbol) + ": " + error;
    };
    struct Case {
        const char* fixture;
        std::vector<std::string> bindLines;  // after the three version warnings
        std::string response;
        std::vector<std::string> userCalls;  // the module's user entry points that ran
    };
    // A response user needs both qel_user_create and qel_user_destroy; with one of them missing,
    // no user object is made. The version functions are optional, but major leads: with major
    // alone the version reads 9.0.0, while a module with only minor and patch is asked for neither
    // and reads 0.0.0.
    std::vector<Case> cases = {
            {"wave_user_create_only",
             {"5:QELClient: failed to load symbol qel_user_destroy, skipping response interface: " +
              undefined(kPath1, "qel_user_destroy")},
             "0.0.0",
             {}},
            {"wave_user_destroy_only",
             {"4:QELClient: skipping response interface (missing qel_user_create): " +
              undefined(kPath1, "qel_user_create")},
             "0.0.0",
             {}},
            {"wave_user_pair",
             {failed("qel_user_get_major_version_number",
                     undefined(kPath1, "qel_user_get_major_version_number")),
              failed("qel_user_get_minor_version_number",
                     undefined(kPath1, "qel_user_get_minor_version_number")),
              failed("qel_user_get_patch_version_number",
                     undefined(kPath1, "qel_user_get_patch_version_number")),
              missing},
             "0.0.0",
             {"qel_user_create"}},
            {"wave_user_major_only",
             {failed("qel_user_get_minor_version_number",
                     undefined(kPath1, "qel_user_get_minor_version_number")),
              failed("qel_user_get_patch_version_number",
                     undefined(kPath1, "qel_user_get_patch_version_number")),
              missing},
             "9.0.0",
             {"qel_user_create", "qel_user_get_major_version_number"}},
            {"wave_user_minor_patch",
             {failed("qel_user_get_major_version_number",
                     undefined(kPath1, "qel_user_get_major_version_number")),
              missing},
             "0.0.0",
             {"qel_user_create"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        destroyClient();
        client = QELClient::createInstance("host_4", "", 0);
        qelfix::ModuleSandbox own;
        own.install(c.fixture, kPath1);
        log->clear();
        ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);

        // Binding lines: the loaded line and three version warnings come first.
        std::vector<std::string> lines = loadLines();
        auto done = std::find(lines.begin(), lines.end(), "3:QELClientFuncs::constructor: done");
        ASSERT_NE(done, lines.end());
        ASSERT_GE(done - lines.begin(), 6);
        std::vector<std::string> bind(lines.begin() + 6, done);
        // The undefined-symbol texts name this test's tree.
        std::vector<std::string> expected;
        // The table was built with undefined(), which uses the fixture's sandbox, while each case
        // runs in its own. The old root is replaced wherever it occurs, and the search goes on
        // behind the inserted text, so it ends even if one root contained the other. A line
        // without a root stays as it is.
        for (std::string line : c.bindLines) {
            size_t at = line.find(sandbox.root());
            while (at != std::string::npos) {
                line.replace(at, sandbox.root().size(), own.root());
                at = line.find(sandbox.root(), at + own.root().size());
            }
            expected.push_back(line);
        }
        EXPECT_EQ(bind, expected);
        EXPECT_TRUE(log->contains(4, versionLine(1, c.response, 1, 1).substr(2)));

        std::vector<std::string> userCalls;
        for (const std::string& op : qelfix::ops(c.fixture)) {
            // rfind with position 0 can match only at the start, so this keeps the calls whose
            // names begin with qel_user_.
            if (op.rfind("qel_user_", 0) == 0) userCalls.push_back(op);
        }
        EXPECT_EQ(userCalls, c.userCalls);

        // The user object, when there is one, goes back first at unload.
        qelfix::reset();
        destroyClient();
        // In these cases an empty list of user calls means that no user object was made, since
        // qel_user_create itself would be in the list. Only an object that was made may be given
        // back.
        std::vector<std::string> unload = c.userCalls.empty()
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"qel_user_destroy"};
        unload.push_back("qel_destroy");
        unload.push_back("unloaded");
        EXPECT_EQ(qelfix::ops(c.fixture), unload);
    }
}

TEST_F(ModuleLoad, InterfaceVersionsTwo) {
    sandbox.install("wave_v2", kPath1);
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);
    // This module has no NDK version function and no response user, so these stay at 1 and 0.0.0
    // while both interface versions are read from it: each version falls back separately.
    EXPECT_TRUE(log->contains(4, versionLine(1, "0.0.0", 2, 2).substr(2)));
}

TEST_F(ModuleLoad, JackLibraryMissing) {
    sandbox.install("wave_minimal", kPath1);
    sandbox.setMissing(kJackPath);
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 1);
    // The load ends before a QELClientFuncs object is made, so no constructor or destructor line
    // appears, and the module's own paths are not tried although the module is installed.
    EXPECT_EQ(loadLines(),
              (std::vector<std::string>{
                      "3:QELClient::loadUserObject: entering",
                      "6:QELClient::loadUserObject: failed to load libjack: " +
                              std::string(kJackPath) +
                              ": cannot open shared object file: No such file or directory",
              }));
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls(),
              std::vector<std::string>{"open " + std::string(kJackPath) + " NOW|GLOBAL failed"});

    // Nothing was kept: once the library is there, the next attempt opens it.
    qelpathmap::setMissing(kJackPath, false);
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 0);
    // Three calls in all: the failed open of the JACK library, its successful open, and the module
    // at the first path.
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls().size(), 3u);
}

// Both names become parts of library paths: anything that leaves the package's folder is refused
// before the loader is touched.
TEST_F(ModuleLoad, NamesThatLeaveTheirFolderAreRefused) {
    sandbox.install("wave_minimal", kPath1);
    // The last two names contain a null character, so their lengths are given: "..", null and "p"
    // make 4, and "libx.so", null and "/.." make 7 + 1 + 3 = 11. Read as C strings they would end
    // at the null, as ".." and "libx.so", so the whole std::string has to be checked and not just
    // the part a C function sees.
    const std::pair<std::string, std::string> refused[] = {
            {"..", "libx.so"},
            {".", "libx.so"},
            {"p/../q", "libx.so"},
            {"/p", "libx.so"},
            {"p", "../libx.so"},
            {"p", "lib/libx.so"},
            {"p", "."},
            {"p", ".."},
            {std::string("..\0p", 4), "libx.so"},
            {"p", std::string("libx.so\0/..", 11)},
    };
    for (const auto& names : refused) {
        SCOPED_TRACE(names.first + " " + names.second);
        log->clear();
        EXPECT_EQ(client->loadUserObject(names.first, names.second), 1);
        // The error line follows the entry line directly: there is no attempt to open even the
        // JACK library, which the empty loader record after the loop confirms.
        EXPECT_EQ(log->orv(), (std::vector<std::string>{
                                      "3:QELClient::loadUserObject: entering",
                                      "6:QELClient::loadUserObject: invalid module name",
                              }));
    }
    EXPECT_TRUE(qelpathmap::calls().empty());
    EXPECT_TRUE(qelfix::events().empty());

    // Nothing changed: a proper name loads as usual.
    EXPECT_EQ(client->loadUserObject("p", "libx.so"), 0);
}

TEST_F(ModuleLoad, OrdinaryNamesStillReachTheLoader) {
    // The limits of the name rule: dots are refused only when they are the whole name "." or "..".
    // Three dots or a leading ".." with more behind it are ordinary names, and so is an empty
    // string. These loads fail only because no such file exists.
    struct Case {
        std::string package;
        std::string file;
        std::string firstPath;
    } cases[] = {
            {"com.example.app", "libwave_x.so", "/data/data/com.example.app/lib/libwave_x.so"},
            {"", "", "/data/data//lib/"},
            {"...", "..x", "/data/data/.../lib/..x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstPath);
        qelpathmap::clearCalls();
        EXPECT_EQ(client->loadUserObject(c.package, c.file), 1);
        std::vector<std::string> calls = qelfix::ModuleSandbox::loaderCalls();
        ASSERT_GE(calls.size(), 2u);
        // Counted from the end because the first round has the open of the JACK library in front,
        // four calls in all. It stays open after the failed load, so the later rounds have just
        // the three module paths. The last path takes only the package name: an empty one gives
        // libwave_.so.
        EXPECT_EQ(calls[calls.size() - 3], "open " + c.firstPath + " NOW failed");
        EXPECT_EQ(calls.back(), "open /system/lib/libwave_" + c.package + ".so NOW failed");
    }
}

// The module's init is timed, with what follows it inside the same span: the JACK client fetch,
// or the clean-up of a failed init. What comes after (the version queries) is not.
TEST_F(ModuleLoad, InitIsWatched) {
    struct Case {
        const char* fixture;
        const char* slowOp;
        bool reported;
    } cases[] = {
            {"wave_full", "init", true},
            {"wave_full", "getJackClient", true},
            {"wave_init_fails", "qel_destroy", true},
            {"wave_full", "get_qel_interface_version", false},
            {"wave_full", "qel_create", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.slowOp);
        destroyClient();
        client = QELClient::createInstance("host_5", "", 0);
        qelfix::ModuleSandbox own;
        own.install(c.fixture, kPath1);
        // With the clock frozen, time passes only in the hook below, when the chosen entry point
        // runs. A slow report can then come only from that entry point lying inside the timed
        // span, and not from a busy machine.
        qelfix::fakeclock::freeze(1000);
        std::string slowOp = c.slowOp;
        qelfix::setHook([slowOp](const qelfix::Event& e) {
            if (e.op == slowOp) qelfix::fakeclock::advance(5000001);
        });
        log->clear();
        // The result is ignored: wave_init_fails makes the load fail, and the time must be
        // reported in that case too.
        client->loadUserObject("p", "libx.so");
        EXPECT_EQ(log->count("QEL client's init()" + kSlow), c.reported ? 1 : 0);
        // The hook goes before the client is destroyed. It would otherwise still be called for the
        // entry points that run during the unload.
        qelfix::setHook(nullptr);
        qelfix::fakeclock::thaw();
        destroyClient();
    }
}

// Written without the host's headers (and built by a second compiler when there is one): the
// host's calls land in the entries the tables give, and its address sits where the module looks.
class HeaderFreeModule : public ModuleLoad, public ::testing::WithParamInterface<std::string> {};

TEST_P(HeaderFreeModule, CallsLandInTheRightEntries) {
    const std::string fixture = GetParam();
    // An empty name means that there is no module from a second compiler. GTEST_SKIP returns from
    // the test at once, so the empty name never reaches install.
    if (fixture.empty()) GTEST_SKIP() << "no second compiler on this machine";
    sandbox.install(fixture, kPath1);
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);

    // These modules record no loaded or unloaded event, so the list starts with the first entry
    // point. Otherwise the calls and their order are those of wave_full.
    EXPECT_EQ(qelfix::ops(fixture),
              (std::vector<std::string>{"qel_get_api_level", "qel_create", "init", "getJackClient",
                                        "qel_get_ndk_version", "get_qel_interface_version",
                                        "get_jack_client_interface_version", "qel_user_create",
                                        "qel_user_get_major_version_number",
                                        "qel_user_get_minor_version_number",
                                        "qel_user_get_patch_version_number"}));
    EXPECT_EQ(qelfix::details(fixture, "init"),
              std::vector<std::string>{"host=" + host() + " api=3"});
    EXPECT_EQ(qelfix::details(fixture, "qel_user_create"),
              std::vector<std::string>{"host=" + host()});
    // The numbers are this module's own and differ from the defaults. A call that landed in a
    // wrong entry, or a default used in its place, would give another line.
    EXPECT_TRUE(log->contains(4, versionLine(5, "4.5.6", 2, 2).substr(2)));

    qelfix::reset();
    destroyClient();
    EXPECT_EQ(qelfix::ops(fixture), (std::vector<std::string>{"qel_user_destroy", "qel_destroy"}));
    EXPECT_EQ(qelfix::details(fixture, "qel_user_destroy"), std::vector<std::string>{"own"});
    EXPECT_EQ(qelfix::details(fixture, "qel_destroy"), std::vector<std::string>{"own"});
}

// The three answer forms, called through the module's own idea of the table, reach the listener
// with their integers and payloads.
TEST_P(HeaderFreeModule, AnswersOfEachFormReachTheListener) {
    const std::string fixture = GetParam();
    if (fixture.empty()) GTEST_SKIP() << "no second compiler on this machine";
    sp<qeltest::RecordingListener> listener = new qeltest::RecordingListener();
    client->setListener(listener);
    sandbox.install(fixture, kPath1);
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);
    // Makes the module answer one command with each form in turn, so a single "answer" gives three
    // events in a known order.
    qelfix::setValue("sendCommand.answerEach", 1);
    EXPECT_EQ(client->handleCommand("answer"), 0);

    // The answers are delivered on the callback thread and may arrive after handleCommand has
    // returned, so the listener is waited for before its events are read.
    ASSERT_TRUE(listener->waitFor(3));
    std::vector<qeltest::Event> events = listener->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].data);
    // For text the module's integer arrives as the second argument: 0 for the form without one, 7
    // for the last answer. For data it is the first argument, 9. The byte 250 in the payload would
    // come back changed if it were treated as text or as a signed value on the way.
    EXPECT_EQ(std::vector<int>({events[0].a1, events[0].a2, events[0].a3}),
              std::vector<int>({0, 0, 1}));
    EXPECT_EQ(events[0].text, "one");
    EXPECT_TRUE(events[1].data);
    EXPECT_EQ(std::vector<int>({events[1].a1, events[1].a2}), std::vector<int>({9, 1}));
    EXPECT_EQ(events[1].size, 4u);
    EXPECT_EQ(events[1].bytes, (std::vector<uint8_t>{1, 2, 3, 250}));
    EXPECT_FALSE(events[2].data);
    EXPECT_EQ(std::vector<int>({events[2].a1, events[2].a2, events[2].a3}),
              std::vector<int>({0, 7, 1}));
    EXPECT_EQ(events[2].text, "two");
    for (const qeltest::Event& e : events) EXPECT_EQ(e.thread, "callbackh");
}

INSTANTIATE_TEST_SUITE_P(Compilers, HeaderFreeModule,
                         ::testing::Values(std::string("plain"),
                                           std::string(QEL_FIXTURE_PLAIN_OTHER)),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // GoogleTest does not accept an empty name for a parameterized test.
                             // The missing compiler's case gets one here, so it is still listed
                             // and reported as skipped instead of silently disappearing.
                             return info.param.empty() ? std::string("other_missing") : info.param;
                         });

}  // namespace
