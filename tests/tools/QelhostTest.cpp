// qelhost run as a user runs it: arguments, standard input, output and exit status, with the
// example tone module on a private JACK server.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "JackProbe.h"
#include "JackServer.h"
#include "ToneStatus.h"
#include "ToolProcess.h"

namespace qeltest {
namespace {

// The build supplies both paths as macros: the tool under test and the tone module that hostArgs()
// installs.
const std::string kTool = QELHOST_PATH;
const std::string kModule = TONE_MODULE_PATH;

// Splits at newlines and drops them. A blank line stays as an empty string and a last line without
// a newline still counts: "a\n\nb" gives "a", "" and "b", while an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Compares whole lines, so "> activate" does not match inside a longer line. A plain find() on the
// text would.
bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text)) {
        if (l == line) return true;
    }
    return false;
}

// compare() clips its range to the text, so a text shorter than the prefix compares unequal and
// gives false.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The size check comes first because the subtraction is unsigned: a text shorter than the suffix
// would wrap round and make compare() throw.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The lines that begin with `prefix` and end with `suffix`, with the part between.
std::vector<std::string> between(const std::string& text, const std::string& prefix,
                                 const std::string& suffix) {
    std::vector<std::string> out;
    for (const std::string& l : lines(text)) {
        // The sum of both lengths keeps prefix and suffix from sharing characters. For the line
        // "ab" with prefix "ab" and suffix "b", both match on their own, but the length of the
        // middle would be 2 - 2 - 1 and wrap round.
        if (l.size() >= prefix.size() + suffix.size() && startsWith(l, prefix) &&
            endsWith(l, suffix)) {
            out.push_back(l.substr(prefix.size(), l.size() - prefix.size() - suffix.size()));
        }
    }
    return out;
}

class QelhostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the six X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/qelhost.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mRoot = pattern;
        // The name must end in a number: without one the tool cannot create the client and exits
        // with 3. The 1 comes back as "client":1 in the JSON answers.
        mName = JackServer::uniqueName("tone") + "_1";
    }
    // Removes whatever --install and the test wrote below the root. The quotes are enough because
    // mkdtemp() adds no quote characters to the path.
    void TearDown() override {
        std::string command = "rm -rf '" + mRoot + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << mRoot;
    }

    // The fixture constructs mServer for each test, but it is started only here. Tests of
    // arguments and loading do not call this, and so need no server.
    void startServer() {
        if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
        ASSERT_TRUE(mServer.start()) << mServer.error();
    }

    // qelhost with the module installed under the root, then `extra` and the client arguments.
    std::vector<std::string> hostArgs(std::vector<std::string> extra,
                                      const std::vector<std::string>& commands) {
        // Options have to stand before the client name, and what follows the library name is taken
        // as commands. With no commands the tool reads them from standard input.
        std::vector<std::string> argv = {kTool, "--root", mRoot, "--install", kModule};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {mName, "tone", "libwave_tone.so"});
        argv.insert(argv.end(), commands.begin(), commands.end());
        return argv;
    }

    std::string mRoot;
    std::string mName;
    JackServer mServer;
};

// Each row breaks one rule, and the message proves that this rule stopped the tool. Rows such as
// "--install x.so" without --root end with 2, not with the 3 of a failed load. The colon in
// "to:ne" is refused because it separates package and library in
// "init_client:tone:libwave_tone.so".
TEST_F(QelhostTest, BadArgumentsExitWithStatus2AndSayWhy) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
            {{}, "needs <client-name> <package> <library>"},
            {{"tone_1", "tone"}, "needs <client-name> <package> <library>"},
            {{"--frobnicate", "tone_1", "tone", "libwave_tone.so"}, "unknown option --frobnicate"},
            {{"--root"}, "--root needs a value"},
            {{"--install", "x.so", "tone_1", "tone", "l.so"}, "--install needs --root"},
            {{"--request", "output", "lots", "tone_1", "tone", "l.so"}, "bad size \"lots\""},
            {{"--settle", "-5", "tone_1", "tone", "l.so"}, "bad time"},
            {{"-q", "-v", "tone_1", "tone", "l.so"}, "exclude each other"},
            {{"tone_1", "../../etc", "l.so"}, "plain file names"},
            {{"tone_1", "tone", "sub/l.so"}, "plain file names"},
            {{"tone_1", "to:ne", "l.so"}, "must not contain"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(2, ToolProcess::run(argv, &out, &err)) << c.message;
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
        EXPECT_NE(std::string::npos, err.find("usage: qelhost")) << c.message;
    }
    std::string out, err;
    EXPECT_EQ(0, ToolProcess::run({kTool, "--help"}, &out, &err));
    EXPECT_EQ(0u, out.find("usage: qelhost [options] <client-name> <package> <library>"));
}

TEST_F(QelhostTest, AModuleThatDoesNotLoadExitsWithStatus3) {
    // run() assigns both strings, so they can be used again: after each start they hold the text
    // of that run alone.
    std::string out, err;
    // Nothing installed under the root.
    EXPECT_EQ(3, ToolProcess::run(
                         {kTool, "--root", mRoot, mName, "tone", "libwave_tone.so", "activate"},
                         &out, &err));
    EXPECT_NE(std::string::npos, err.find("the module did not load: tone:libwave_tone.so")) << err;
    EXPECT_FALSE(hasLine(out, "> activate")) << out;

    // Something that is no module.
    std::ofstream(mRoot + "/junk.so") << "not an ELF file";
    EXPECT_EQ(3, ToolProcess::run({kTool, "--root", mRoot, "--install", mRoot + "/junk.so", mName,
                                   "tone", "libwave_tone.so"},
                                  &out, &err));

    // A client name without its number.
    EXPECT_EQ(3, ToolProcess::run({kTool, "--root", mRoot, "tone", "tone", "libwave_tone.so"}, &out,
                                  &err));
    // A bad client name and a failed load share status 3, so the message is what tells them apart.
    EXPECT_NE(std::string::npos, err.find("cannot create the client \"tone\"")) << err;

    // A module file that is not there to install.
    EXPECT_EQ(3, ToolProcess::run({kTool, "--root", mRoot, "--install", mRoot + "/absent.so", mName,
                                   "tone", "libwave_tone.so"},
                                  &out, &err));
    EXPECT_NE(std::string::npos, err.find("--install: cannot read")) << err;
}

TEST_F(QelhostTest, WithoutAJackServerStartClientExitsWithStatus4) {
    std::string out, err;
    // A unique name that no server was started under, so a JACK server already running on the
    // machine cannot answer.
    std::string nowhere = JackServer::uniqueName("nowhere");
    EXPECT_EQ(4, ToolProcess::run(hostArgs({}, {"start_client server=" + nowhere, "activate"}),
                                  &out, &err));
    EXPECT_NE(std::string::npos, out.find("is the JACK server running?")) << out;
    EXPECT_NE(std::string::npos, err.find("start_client failed")) << err;
    // A failed start_client ends the run: the commands after it are not tried. An ordinary failed
    // command gives status 1 and lets the next ones run.
    EXPECT_FALSE(hasLine(out, "> activate")) << out;
}

TEST_F(QelhostTest, TheWholeLifeInJson) {
    startServer();
    std::vector<float> table(32);
    // One period of a square wave: 16 samples at 0.5, then 16 at -0.5.
    for (size_t i = 0; i < table.size(); ++i) table[i] = i < 16 ? 0.5f : -0.5f;
    // The space in the name checks that "@stream" takes the last word as the ID and all before it
    // as the path: "a square.f32 5" is the file "a square.f32" with ID 5.
    std::string wave = mRoot + "/a square.f32";
    std::ofstream(wave, std::ios::binary)
            .write(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(float));

    std::string out, err;
    int status =
            ToolProcess::run(hostArgs({"--json", "--request", "output", "4096"},
                                      {"start_client server=" + mServer.name(), "activate",
                                       "enable_sync", "midi:note_on 69 100", "freq 440", "gain 0.5",
                                       "@wait 200", "status", "@stream " + wave + " 5", "@name out",
                                       "block", "disable_sync", "deactivate", "tear_down"}),
                             &out, &err);
    EXPECT_EQ(0, status) << out << err;

    // Every command returned 0, in order.
    std::vector<std::string> commands;
    for (const std::string& middle : between(out, "{\"type\":\"result\",\"command\":\"", "}")) {
        // The middle looks like `activate","result":0`. Searching from the end finds the real
        // separator even if the command's own text held the same characters.
        size_t cut = middle.rfind("\",\"result\":");
        ASSERT_NE(std::string::npos, cut) << middle;
        commands.push_back(middle.substr(0, cut));
        // The separator `","result":` is 11 characters long, so the result value starts at cut +
        // 11.
        EXPECT_EQ("0", middle.substr(cut + 11)) << middle;
    }
    // The first entry is the tool's own call that loads the module. The commands that begin with
    // "@" are carried out by the tool and print no result line, so they are missing from this
    // list.
    std::vector<std::string> expected = {"init_client:tone:libwave_tone.so",
                                         "start_client server=" + mServer.name(),
                                         "activate",
                                         "enable_sync",
                                         "midi:note_on 69 100",
                                         "freq 440",
                                         "gain 0.5",
                                         "status",
                                         "block",
                                         "disable_sync",
                                         "deactivate",
                                         "tear_down"};
    EXPECT_EQ(expected, commands);

    // The prefix runs on into the text as far as "frames=", which leaves out the answers to the
    // other commands. That word is cut off with the prefix and must be put back before parse().
    std::vector<std::string> statuses = between(
            out,
            "{\"type\":\"answer\",\"arg1\":0,\"what\":0,\"client\":1,\"text\":\"frames=", "\"}");
    ASSERT_EQ(1u, statuses.size()) << out;
    ToneStatus tone;
    ASSERT_TRUE(tone.parse("frames=" + statuses[0])) << statuses[0];
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(0.354, tone.rms, 0.03);  // one block, not a whole number of periods
    EXPECT_EQ("rolling", tone.transport);

    // The size is in bytes: 32 samples of 4 bytes are 128. The module's answer below counts
    // samples.
    EXPECT_TRUE(hasLine(out, "{\"type\":\"stream\",\"file\":\"" + wave +
                                     "\",\"size\":128,\"id\":5,\"result\":0}"))
            << out;
    EXPECT_NE(std::string::npos, out.find("\"text\":\"wavetable: 32 samples\"")) << out;
    EXPECT_TRUE(hasLine(out, "{\"type\":\"name\",\"arg\":\"out\",\"name\":\"" + mName + ":out\"}"))
            << out;
    // One block of 1024 bytes is 256 float samples. The " ..." before the closing quote shows that
    // the preview was cut short.
    EXPECT_EQ(1u, between(out,
                          "{\"type\":\"data\",\"what\":2,\"client\":1,\"size\":1024,"
                          "\"preview\":\"",
                          " ...\"}")
                          .size())
            << out;
    // The request ran after the commands, once the JACK client was gone: its last block stays.
    EXPECT_EQ(1u, between(out,
                          "{\"type\":\"request\",\"name\":\"output\",\"size\":4096,"
                          "\"result\":0,\"reported\":1024,\"heap\":",
                          "\"}")
                          .size())
            << out;
    EXPECT_TRUE(hasLine(out, "{\"type\":\"exit\",\"status\":0}")) << out;
}

TEST_F(QelhostTest, CommandsFromStandardInputAndAFailedOneGivesStatus1) {
    startServer();
    std::string out, err;
    // No commands are given as arguments, so the tool takes the lines from standard input.
    int status = ToolProcess::run(hostArgs({}, {}), &out, &err,
                                  "# a comment\n"
                                  "start_client server=" +
                                          mServer.name() +
                                          "\n"
                                          "\n"
                                          "freq lots\n"
                                          "status\n"
                                          "@name\n"
                                          "@quit\n"
                                          "activate\n");
    // "freq lots" alone makes the status 1. The "status" line after it is still answered, so a
    // failed command does not end the session.
    EXPECT_EQ(1, status) << out << err;
    EXPECT_TRUE(hasLine(out, "> freq lots")) << out;
    EXPECT_TRUE(hasLine(out, "result: 1")) << out;
    EXPECT_TRUE(hasLine(out, "answer(1): freq: needs a frequency in Hz below half the sample rate"))
            << out;
    // No frames and a stopped transport, because "activate" stands after "@quit" and is not
    // reached.
    EXPECT_TRUE(hasLine(out, "answer(0): frames=0 rms=0.000 transport=stopped xruns=0")) << out;
    EXPECT_TRUE(hasLine(out, "jack client name: " + mName)) << out;
    EXPECT_FALSE(hasLine(out, "> activate")) << out;  // after @quit
    EXPECT_FALSE(hasLine(out, "> # a comment")) << out;

    // Quiet: the answers only.
    status = ToolProcess::run(hostArgs({"-q"}, {"status"}), &out, &err);
    EXPECT_EQ(0, status);
    // The whole output is compared, so a module line, an echoed command or a result line would
    // fail the test. It also shows that the module answers "status" before start_client.
    EXPECT_EQ("answer(0): frames=0 rms=0.000 transport=stopped xruns=0\n", out);
}

TEST_F(QelhostTest, VerboseShowsTheLibrarysLogLines) {
    std::string out, err;
    // With no commands and standard input closed at once, the tool loads the module, meets the end
    // of its input and exits with 0. The second run differs only in lacking -v.
    EXPECT_EQ(0, ToolProcess::run(hostArgs({"-v"}, {}), &out, &err));
    EXPECT_NE(std::string::npos, err.find("ORV D success to load your wave module")) << err;
    EXPECT_EQ(0, ToolProcess::run(hostArgs({}, {}), &out, &err));
    EXPECT_EQ(std::string::npos, err.find("ORV")) << err;
}

TEST_F(QelhostTest, TheHostedToneSoundsOnTheServerWhileTheToolRuns) {
    startServer();
    ToolProcess tool;
    // The server is given as an option here, so the "start_client" line below needs no server=
    // word.
    ASSERT_TRUE(tool.start(hostArgs({"--server", mServer.name()}, {})));
    tool.write("start_client\nactivate\ngain 0.25\n");
    // The three lines are handled in order, so the answer to the last one means that the module is
    // active and its port exists. The probe could not connect to it earlier.
    ASSERT_TRUE(tool.waitOutput("answer(0): gain=0.250")) << tool.out() << tool.err();

    JackProbe probe;
    ASSERT_TRUE(probe.open(mServer.name(), JackServer::uniqueName("probe")));
    ASSERT_TRUE(probe.connectFrom(mName + ":out"));
    std::vector<float> samples;
    ASSERT_TRUE(probe.listen(12000, 8000, &samples));
    // 0.25 / sqrt(2) is about 0.1768, the RMS of a sine at this gain.
    EXPECT_NEAR(0.1768, JackProbe::medianBlockRms(samples), 0.01);
    EXPECT_NEAR(440.0, JackProbe::frequency(samples), 4.0);

    tool.write("setbypassenabledtrue\n");
    // Listening has to wait for this answer, or the samples could still hold the tone and the
    // exact zero below would fail.
    ASSERT_TRUE(tool.waitOutput("answer(0): bypass on (silence)"));
    ASSERT_TRUE(probe.listen(12000, 8000, &samples));
    EXPECT_EQ(0.0, JackProbe::peak(samples));

    // Standard input ends: the tool ends the client, and the module leaves the server.
    tool.closeInput();
    EXPECT_EQ(0, tool.wait());
    // The pattern is a regular expression. The "^" and the colon tie it to this client's ports, so
    // another client whose name merely contains this one does not match. JACK returns null when no
    // port matches.
    const char** ports = jack_get_ports(probe.client(), ("^" + mName + ":").c_str(), nullptr, 0);
    EXPECT_EQ(nullptr, ports);
    jack_free(ports);
}

}  // namespace
}  // namespace qeltest
