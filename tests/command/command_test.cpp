// The client-name gate and the command vocabulary, against the fixture wave modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandFixture.h"

using android::QELClient;
using qeltest::initText;
using Strings = std::vector<std::string>;

namespace {

class Commands : public qeltest::CommandFixture {
protected:
    // Sends `text` through handleCommand and checks its result, the module's calls and the
    // "ORV" lines that follow from it.
    void expectHandled(const std::string& text, int result, const Strings& wantCalls,
                       const Strings& wantLines) {
        forget();
        EXPECT_EQ(client->handleCommand(text.c_str()), result);
        EXPECT_EQ(calls(), wantCalls);
        EXPECT_EQ(lines(), wantLines);
    }
};

const char kNotAllowed[] = "6:fail to send a command. You are not allowed.";
const char kNotStarted[] = "6:jack client wasn't started\n";
const char kAlreadyStarted[] = "4:QELClient: already started. or JackClient is empty.";

// The text goes through the gate to a started wave_minimal; the module's chosen results tell
// which operation answered.
TEST_F(Commands, GateAcceptsOnlyTheClientsOwnName) {
    struct Case {
        const char* text;
        int result;
        Strings calls;
        Strings lines;
    } cases[] = {
            {"host_1!activate", 11, {"activate"}, {}},
            {"host_1!", 15, {"sendCommand"}, {}},  // empty command proper
            {"host_1!vol!3!", 15, {"sendCommand:vol!3!"}, {}},
            // Without "!", the whole text is both name and command.
            {"host_1", 15, {"sendCommand:host_1"}, {}},
            {"Host_1!activate", 1, {}, {kNotAllowed}},
            {"host_1 !activate", 1, {}, {kNotAllowed}},
            {"host_!activate", 1, {}, {kNotAllowed}},
            {"host_10!activate", 1, {}, {kNotAllowed}},
            {"!activate", 1, {}, {kNotAllowed}},
            {"!host_1!activate", 1, {}, {kNotAllowed}},
            {"activate", 1, {}, {kNotAllowed}},
            {"", 1, {}, {kNotAllowed}},
            {"host_2!tear_down", 1, {}, {kNotAllowed}},
            {"host_1!init_client:wave_v2:libwave_v2.so", 0, {}, {"4:already init_client done\n"}},
    };
    start("wave_minimal");
    qelfix::setValue("activate", 11);
    qelfix::setValue("sendCommand", 15);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        forget();
        EXPECT_EQ(client->sendCommand(c.text), c.result);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(lines(), c.lines);
    }
    // Texts on either side of the entry's stack copy (255 and 256 characters, and longer) arrive
    // whole, and a long one for another client is refused the same way.
    for (size_t body : {size_t(247), size_t(248), size_t(249), size_t(5000)}) {
        SCOPED_TRACE(body);
        const std::string command(body, 'q');
        forget();
        EXPECT_EQ(client->sendCommand(("host_1!" + command).c_str()), 15);
        EXPECT_EQ(calls(), Strings{"sendCommand:" + command});
        EXPECT_EQ(client->sendCommand(("host_2!" + command).c_str()), 1);
        EXPECT_EQ(lines(), Strings{kNotAllowed});
    }
}

TEST_F(Commands, NullTextIsRefused) {
    start("wave_minimal");
    EXPECT_EQ(client->sendCommand(nullptr), 1);
    EXPECT_EQ(lines(), Strings{kNotAllowed});
    EXPECT_EQ(calls(), Strings{});
    EXPECT_EQ(client->handleCommand(nullptr), 1);
    EXPECT_EQ(calls(), Strings{});
}

// A refused text never reaches the loader either.
TEST_F(Commands, RefusedLoadLoadsNothing) {
    qelpathmap::clearCalls();
    EXPECT_EQ(client->sendCommand(("host_2!" + initText("wave_minimal")).c_str()), 1);
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls(), Strings{});
    EXPECT_EQ(client->sendCommand(("host_1!" + initText("wave_minimal")).c_str()), 0);
    EXPECT_EQ(qelfix::count("wave_minimal", "init"), 1);
}

// A name holding "!" is cut at its first "!", so no text can ever be for it.
TEST_F(Commands, NameWithBangTakesNoCommand) {
    newClient("a!b_1");
    load("wave_minimal");
    EXPECT_EQ(client->sendCommand("a!b_1!hello"), 1);
    EXPECT_EQ(client->sendCommand("a!b_1"), 1);
    EXPECT_EQ(calls(), Strings{});
    EXPECT_EQ(log->count("fail to send a command. You are not allowed."), 2);
}

// Every keyword against a started module of JACK interface version 2: the first keyword that
// matches decides, the rest passes through whole.
TEST_F(Commands, KeywordsInOrderWithTheirMatchRules) {
    struct Case {
        const char* text;
        int result;
        Strings calls;
        Strings lines;
    } cases[] = {
            {"midi:", 14, {"sendMidi"}, {}},
            {"midi:90 3c 7f", 14, {"sendMidi:90 3c 7f"}, {}},
            {"midi:activate", 14, {"sendMidi:activate"}, {}},
            {"midi:start_client", 14, {"sendMidi:start_client"}, {}},
            {"midi", 15, {"sendCommand:midi"}, {}},
            {"midi;x", 15, {"sendCommand:midi;x"}, {}},
            {"MIDI:x", 15, {"sendCommand:MIDI:x"}, {}},
            {"setbypassenabledfalse", 0, {"setByPassEnabled:false"}, {}},
            {"setbypassenabledtrue", 0, {"setByPassEnabled:true"}, {}},
            {"setbypassenabledtrue ", 15, {"sendCommand:setbypassenabledtrue "}, {}},
            {"setbypassenabled", 15, {"sendCommand:setbypassenabled"}, {}},
            {"activate", 11, {"activate"}, {}},
            {"activate ", 15, {"sendCommand:activate "}, {}},
            {"Activate", 15, {"sendCommand:Activate"}, {}},
            {"deactivate", 12, {"deactivate"}, {}},
            {"enable_sync", 13, {"transport:1"}, {}},
            {"disable_sync", 13, {"transport:0"}, {}},
            {"enable_sync2", 15, {"sendCommand:enable_sync2"}, {}},
            {"tear_downx", 15, {"sendCommand:tear_downx"}, {}},
            {"init_client", 15, {"sendCommand:init_client"}, {}},
            {"init_client:x:y", 0, {}, {"4:already init_client done\n"}},
            {"start_client", 0, {"getJackClient"}, {kAlreadyStarted}},
            {"start_clientX y", 0, {"getJackClient"}, {kAlreadyStarted}},
            {"start_clien", 15, {"sendCommand:start_clien"}, {}},
            {"stream:1:00ff", 15, {"sendCommand:stream:1:00ff"}, {}},
            {"", 15, {"sendCommand"}, {}},
            {"vol 3%s%n", 15, {"sendCommand:vol 3%s%n"}, {}},
            // Last, as it ends the started state.
            {"tear_down", 0, {"tearDown"}, {}},
    };
    start("wave_v2");
    qelfix::setValue("activate", 11);
    qelfix::setValue("deactivate", 12);
    qelfix::setValue("transport", 13);
    qelfix::setValue("sendMidi", 14);
    qelfix::setValue("sendCommand", 15);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Through the gate as well: both entries must agree.
        expectHandled(c.text, c.result, c.calls, c.lines);
    }
}

// What each command does when what it needs is missing: no module at all, a module whose
// JACK client was never fetched, and a module that has no JACK client.
TEST_F(Commands, PreconditionFailures) {
    struct Case {
        const char* text;
        int result;
        Strings lines;
    } jackCases[] = {
            {"midi:x", 1, {kNotStarted}},
            {"activate", 1, {kNotStarted}},
            {"deactivate", 1, {kNotStarted}},
            {"enable_sync", 1, {kNotStarted}},
            {"disable_sync", 1, {kNotStarted}},
            {"setbypassenabledtrue", 0, {"4:the jack client is null."}},
            {"setbypassenabledfalse", 0, {"4:the jack client is null."}},
            {"tear_down", 1, {}},
    };
    struct State {
        const char* name;
        const char* variant;  // null: nothing loaded
        bool started;
    } states[] = {
            {"no module", nullptr, false},
            {"not started", "wave_v2", false},
            {"no JACK client", "wave_no_jack_client", true},
    };
    for (const State& s : states) {
        SCOPED_TRACE(s.name);
        newClient();
        module.clear();
        if (s.variant != nullptr) load(s.variant);
        if (s.started) {
            EXPECT_EQ(client->handleCommand("start_client a"), 0);
            EXPECT_EQ(calls(), Strings{"getJackClient"});
            EXPECT_EQ(lines(), Strings{kAlreadyStarted});
        }
        for (const Case& c : jackCases) {
            SCOPED_TRACE(c.text);
            expectHandled(c.text, c.result, {}, c.lines);
        }
    }

    // Without a module: start_client says so twice, anything else is refused silently.
    newClient();
    module.clear();
    forget();
    EXPECT_EQ(client->handleCommand("start_client a b"), 0);
    EXPECT_EQ(lines(), (Strings{"4:You don't have a jack client module", kAlreadyStarted}));
    forget();
    EXPECT_EQ(client->handleCommand("hello"), 1);
    EXPECT_EQ(client->handleCommand("stream:3:00"), 1);
    EXPECT_EQ(client->handleCommand(""), 1);
    EXPECT_EQ(lines(), Strings{});
    EXPECT_EQ(calls(), Strings{});
}

// The text after "init_client:" is split at its first ":" into package and library file; the
// loader's first path shows what it was given.
TEST_F(Commands, InitClientSplitsAtTheFirstColon) {
    struct Case {
        const char* rest;
        const char* firstPath;  // the first module path the loader tried
        int result;
        const char* line;
    } cases[] = {
            {"wave_minimal:libwave_minimal.so", "/data/data/wave_minimal/lib/libwave_minimal.so", 0,
             "3:success to load your wave module"},
            {"wave_minimal:libwave_minimal.so:x",
             "/data/data/wave_minimal/lib/libwave_minimal.so:x", 1,
             "6:QELClient: fail to load user module"},
            // Found at the second path, which is built from the package alone.
            {"wave_v2", "/data/data/wave_v2/lib/wave_v2", 0, "3:success to load your wave module"},
            {"", "/data/data//lib/", 1, "6:QELClient: fail to load user module"},
            {"nothere:libnothere.so", "/data/data/nothere/lib/libnothere.so", 1,
             "6:QELClient: fail to load user module"},
    };
    sandbox.install("wave_v2", "/data/data/wave_v2/lib/libwave_wave_v2.so");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        newClient();
        qelpathmap::clearCalls();
        log->clear();
        EXPECT_EQ(client->handleCommand((std::string("init_client:") + c.rest).c_str()), c.result);
        Strings opens = qelfix::ModuleSandbox::loaderCalls();
        ASSERT_GE(opens.size(), 2u);
        EXPECT_EQ(opens[1].substr(0, opens[1].find(" NOW")), std::string("open ") + c.firstPath);
        EXPECT_EQ(log->orv().back(), c.line);
    }

    // Loaded once: a second load changes nothing.
    newClient();
    load("wave_minimal");
    qelpathmap::clearCalls();
    log->clear();
    EXPECT_EQ(client->handleCommand(initText("wave_minimal").c_str()), 0);
    EXPECT_EQ(qelfix::ModuleSandbox::loaderCalls(), Strings{});
    EXPECT_EQ(log->orv(), Strings{"4:already init_client done\n"});
}

// The loader refuses names that would leave the package's folder.
TEST_F(Commands, InitClientWithAPathInTheNameFails) {
    EXPECT_EQ(client->handleCommand("init_client:../wave_minimal:libwave_minimal.so"), 1);
    EXPECT_EQ(client->handleCommand("init_client:wave_minimal:../lib/x.so"), 1);
    EXPECT_EQ(log->count("QELClient: fail to load user module"), 2);
}

std::string words(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += " w" + std::to_string(i);
    return text;
}

std::string entries(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += "|w" + std::to_string(i);
    return text;
}

// The argument vector of setUp: the client name, then the words after the keyword.
TEST_F(Commands, StartClientSplitsWordsAtSpaces) {
    struct Case {
        std::string text;
        std::string setUp;  // count, then the entries
    } cases[] = {
            {"start_client", "1:host_1"},
            {"start_client ", "1:host_1"},
            {"start_client a  b", "3:host_1|a|b"},
            {"start_client    a b    ", "3:host_1|a|b"},
            {"start_clientX a", "2:host_1|a"},
            {"start_client a\tb c", "3:host_1|a\tb|c"},
            {"start_client\ta b", "2:host_1|b"},
            {"start_client -n x=1,2 'q r'", "5:host_1|-n|x=1,2|'q|r'"},
            {"start_client" + words(1, 998), "999:host_1" + entries(1, 998)},
            {"start_client" + words(1, 999), "1000:host_1" + entries(1, 999)},
            {"start_client" + words(1, 1000), "1000:host_1" + entries(1, 999)},
            {"start_client" + words(1, 1200), "1000:host_1" + entries(1, 999)},
    };
    load("wave_minimal");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        expectHandled(c.text, 0, {"getJackClient", "setUp:" + c.setUp},
                      {"3:success to your jack client"});
        ASSERT_EQ(client->handleCommand("tear_down"), 0);
    }
}

// mJackClientStarted through its transitions.
TEST_F(Commands, StartedStateMachine) {
    struct Step {
        const char* text;
        int setUpResult;
        int result;
        Strings calls;
        Strings lines;
    } steps[] = {
            {"tear_down", 0, 1, {}, {}},
            {"start_client a", 4, 1, {"getJackClient", "setUp:2:host_1|a"}, {"6:fail to setUp"}},
            // The JACK client is there, though not started.
            {"activate", 0, 0, {"activate"}, {}},
            {"tear_down", 0, 1, {}, {}},
            {"start_client",
             0,
             0,
             {"getJackClient", "setUp:1:host_1"},
             {"3:success to your jack client"}},
            {"start_client b", 0, 0, {"getJackClient"}, {kAlreadyStarted}},
            {"tear_down", 0, 0, {"tearDown"}, {}},
            {"tear_down", 0, 1, {}, {}},
            // Still the same JACK client after a tear-down.
            {"deactivate", 0, 0, {"deactivate"}, {}},
            {"start_client c",
             0,
             0,
             {"getJackClient", "setUp:2:host_1|c"},
             {"3:success to your jack client"}},
            {"tear_down", 0, 0, {"tearDown"}, {}},
    };
    load("wave_minimal");
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        qelfix::setValue("setUp", s.setUpResult);
        expectHandled(s.text, s.result, s.calls, s.lines);
    }
}

// Bypass needs JACK interface version 2 or more; the result is 0 either way.
TEST_F(Commands, BypassVersionGate) {
    struct Case {
        const char* variant;
        int jackVersion;  // chosen for wave_v2; wave_minimal has no version function
        const char* text;
        Strings calls;
        Strings lines;
    } cases[] = {
            {"wave_minimal",
             0,
             "setbypassenabledtrue",
             {},
             {"4:your wave is not support setByPassEnabled(true)"}},
            {"wave_minimal",
             0,
             "setbypassenabledfalse",
             {},
             {"4:your wave is not support setByPassEnabled(false)"}},
            {"wave_v2",
             1,
             "setbypassenabledtrue",
             {},
             {"4:your wave is not support setByPassEnabled(true)"}},
            {"wave_v2", 2, "setbypassenabledtrue", {"setByPassEnabled:true"}, {}},
            {"wave_v2", 2, "setbypassenabledfalse", {"setByPassEnabled:false"}, {}},
            {"wave_v2", 3, "setbypassenabledfalse", {"setByPassEnabled:false"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + std::to_string(c.jackVersion) + " " + c.text);
        newClient();
        qelfix::reset();
        if (c.jackVersion != 0)
            qelfix::setValue("get_jack_client_interface_version", c.jackVersion);
        start(c.variant);
        expectHandled(c.text, 0, c.calls, c.lines);
    }
}

// Each watched call, made to use one tick more than five seconds of processor time, is named
// in the error line; the unwatched ones never are.
TEST_F(Commands, WatcherNamesAndLimit) {
    const std::string slow = " tooks long time. You have to optimize!!!";
    const std::string kName127 = "your wave's sendCommand(" + std::string(103, 'n');
    const std::string kName128 = "your wave's sendCommand(" + std::string(104, 'm');
    struct Case {
        const char* text;
        const char* op;       // the module call that uses the time
        const char* watcher;  // null: not watched
    } cases[] = {
            {"midi:40", "sendMidi", "your wave's sendMidi()"},
            {"setbypassenabledfalse", "setByPassEnabled", "your wave's setByPassEnabled(false)"},
            {"setbypassenabledtrue", "setByPassEnabled", "your wave's setByPassEnabled(true)"},
            {"activate", "activate", "your wave's activate()"},
            {"deactivate", "deactivate", "your wave's deactivate()"},
            {"enable_sync", "transport", "your wave's transport(TRANSPORT_ON)"},
            {"disable_sync", "transport", "your wave's transport(TRANSPORT_OFF)"},
            {"vol 3", "sendCommand", "your wave's sendCommand(vol 3"},
            {"%s%d (x)", "sendCommand", "your wave's sendCommand(%s%d (x)"},
            {"tear_down", "tearDown", "your wave's tearDown()"},
            {"start_client a", "setUp", "your wave's setUp()"},
            {"start_client a", "getJackClient", nullptr},
            // Names that just fit the watcher's own buffer and just do not: the same line.
            {kName127.c_str() + 24, "sendCommand", kName127.c_str()},
            {kName128.c_str() + 24, "sendCommand", kName128.c_str()},
    };
    load("wave_v2");
    qelfix::fakeclock::freeze(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case but the start runs on a started client.
        bool starting = std::string(c.text).rfind("start_client", 0) == 0;
        client->handleCommand(starting ? "tear_down" : "start_client");
        forget();
        std::string op = c.op;
        qelfix::setHook([op](const qelfix::Event& e) {
            if (e.op == op) qelfix::fakeclock::advance(5 * 1000000 + 1);
        });
        client->handleCommand(c.text);
        qelfix::setHook(nullptr);
        Strings errors;
        for (const std::string& line : lines()) {
            if (line.find(slow) != std::string::npos) errors.push_back(line);
        }
        EXPECT_EQ(errors, c.watcher ? Strings{"6:" + std::string(c.watcher) + slow} : Strings{});
    }

    // Exactly the limit is not over it.
    client->handleCommand("start_client");
    forget();
    qelfix::setHook([](const qelfix::Event& e) {
        if (e.op == "activate") qelfix::fakeclock::advance(5 * 1000000);
    });
    client->handleCommand("activate");
    qelfix::setHook(nullptr);
    EXPECT_EQ(log->count("your wave's activate()" + slow), 0);
}

}  // namespace
