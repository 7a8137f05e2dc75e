// qelhost run as a user runs it: arguments, standard input, output and exit status, with the
// example tone module on a private JACK server.

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "JackProbe.h"
#include "JackServer.h"
#include "ToneStatus.h"
#include "ToolProcess.h"

namespace qeltest {
namespace {

const std::string kTool = QELHOST_PATH;
const std::string kModule = TONE_MODULE_PATH;
const std::string kMinimalModule = MINIMAL_MODULE_PATH;
const std::string kTooNewModule = TOO_NEW_MODULE_PATH;
const std::string kHangModule = HANG_MODULE_PATH;
const std::string kCrashModule = CRASH_MODULE_PATH;
const std::string kCallbackCrashModule = CALLBACK_CRASH_MODULE_PATH;
const std::string kLateReturnModule = LATE_RETURN_MODULE_PATH;
const std::string kStereoModule = STEREO_MODULE_PATH;

// Newlines are dropped, blank lines are kept as empty strings, and text after the last newline
// counts as a line. The tests also use the size of the result to check that an error takes exactly
// one line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Equality of a whole line, not a search: "> activate" must not be found inside some longer line
// when a test says that the command was not run.
bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text)) {
        if (l == line) return true;
    }
    return false;
}

// Also right for a text shorter than the prefix: compare() then sees fewer characters and reports
// a difference.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An empty suffix matches any text, which lets between() return the rest of a line. The size check
// guards the unsigned subtraction, which would wrap round for a text shorter than the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The lines that begin with `prefix` and end with `suffix`, with the part between.
std::vector<std::string> between(const std::string& text, const std::string& prefix,
                                 const std::string& suffix) {
    std::vector<std::string> out;
    for (const std::string& l : lines(text)) {
        // Without the length check, a prefix and suffix that overlap in a short line would both
        // match, and the length handed to substr() would wrap round to a huge number.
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
        // A writable array, since mkdtemp() replaces the X characters in place with the name of
        // the directory it made.
        char pattern[] = "/tmp/qelhost.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mRoot = pattern;
        // "_1" is the client number the tool requires: a name without it is refused with status 3.
        // uniqueName() keeps the JACK client name apart from other clients on a server.
        mName = JackServer::uniqueName("tone") + "_1";
    }
    // Deletes the installed modules, recordings and other files a test left below its root. A
    // failed removal is reported but does not hide the result of the test.
    void TearDown() override {
        std::string command = "rm -rf '" + mRoot + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << mRoot;
    }

    // Needed before any use of mServer.name() for a live server. Tests that only parse arguments,
    // load a module or list the modules leave it out and run without a JACK server.
    void startServer() {
        if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
        ASSERT_TRUE(mServer.start()) << mServer.error();
    }

    // qelhost with the module installed under the root, then `extra` and the client arguments.
    std::vector<std::string> hostArgs(std::vector<std::string> extra,
                                      const std::vector<std::string>& commands) {
        // The tool expects its options first, then client, package and library, then the commands,
        // so the insertions must keep this order. Passing no commands makes the tool read standard
        // input, which run() closes after writing its input: then the call does no more than
        // install and load the module.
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

// Each row has one mistake and is otherwise complete enough to reach the check it is meant for.
// The range "2:1" comes with --record and --plot, for without them the tool would complain about
// those instead; the missing libjack likewise comes with --root and --install. In the "--root="
// row the empty value is accepted, so that the unknown option after it is the one reported,
// without its "=1".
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
            // Values also as --name=value.
            {{"--settle=-5", "tone_1", "tone", "l.so"}, "--settle: bad time \"-5\""},
            {{"--root=", "--frob=1", "tone_1", "tone", "l.so"}, "unknown option --frob"},
            {{"--timeout", "0", "tone_1", "tone", "l.so"}, "--timeout: bad time \"0\""},
            {{"--timeout=soon", "tone_1", "tone", "l.so"}, "--timeout: bad time \"soon\""},
            {{"--plot", "x.png", "tone_1", "tone", "l.so"}, "--plot needs --record"},
            {{"--record", "x.wav", "--plot", "x.png", "--plot-range", "2:1", "t_1", "t", "l.so"},
             "--plot-range: bad range \"2:1\""},
            {{"--plot-range", "0:1", "tone_1", "tone", "l.so"}, "--plot-range needs --plot"},
            {{"--help=info"}, "--help: man, markdown or bash, not \"info\""},
            {{"--root", "r", "--install", "m.so", "--jack-lib", "no/such/libjack.so", "tone_1",
              "tone", "l.so"},
             "--jack-lib no/such/libjack.so: No such file or directory"},
            {{"--jack-lib", "j.so", "tone_1", "tone", "l.so"}, "--jack-lib needs --install FILE"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(2, ToolProcess::run(argv, &out, &err)) << c.message;
        // One line: what is wrong, and where to read more.
        EXPECT_EQ(0u, err.find("qelhost: ")) << err;
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
        EXPECT_TRUE(endsWith(err, " (try qelhost --help)\n")) << err;
        // Together with the checks of the beginning and the end, this holds the whole of standard
        // error to one line, so the usage text must not follow it.
        EXPECT_EQ(1u, lines(err).size()) << err;
    }
    std::string out, err;
    EXPECT_EQ(0, ToolProcess::run({kTool, "--help"}, &out, &err));
    EXPECT_EQ(0u, out.find("usage: qelhost [options] <client-name> <package> <library>"));
    EXPECT_NE(std::string::npos, out.find("5 a call did not return within --timeout")) << out;
    EXPECT_EQ(0, ToolProcess::run({kTool, "--version"}, &out, &err));
    // QELHOST_VERSION is a string literal that the compiler joins with its neighbours, so the test
    // follows the build's version.
    EXPECT_EQ(0u, out.find("qelhost " QELHOST_VERSION " (")) << out;

    EXPECT_EQ(2, ToolProcess::run({kTool, "list", "--frobnicate"}, &out, &err));
    // A subcommand names itself both in front of the message and in the help it points to. The
    // whole text is compared, so nothing else may be printed.
    EXPECT_EQ("qelhost list: unknown option --frobnicate (try qelhost list --help)\n", err);
    EXPECT_EQ(2, ToolProcess::run({kTool, "list", "extra"}, &out, &err));
    EXPECT_EQ(2,
              ToolProcess::run({kTool, "validate", "--frobnicate=1", "tone", "l.so"}, &out, &err));
    // The option was given as "--frobnicate=1", but the message names it without its value.
    EXPECT_EQ("qelhost validate: unknown option --frobnicate (try qelhost validate --help)\n", err);
    for (const char* command : {"validate", "list"}) {
        EXPECT_EQ(0, ToolProcess::run({kTool, command, "--version"}, &out, &err));
        EXPECT_EQ(0u, out.find("qelhost " QELHOST_VERSION " (")) << out;
    }
}

// The order of the runs matters: the first needs an empty root, and the later ones put files
// there. Status 3 covers a failed load, a bad client name and a failed install, so the messages
// tell most of the cases apart.
TEST_F(QelhostTest, AModuleThatDoesNotLoadExitsWithStatus3) {
    std::string out, err;
    // Nothing installed under the root.
    EXPECT_EQ(3, ToolProcess::run(
                         {kTool, "--root", mRoot, mName, "tone", "libwave_tone.so", "activate"},
                         &out, &err));
    EXPECT_NE(std::string::npos, err.find("the module did not load: tone:libwave_tone.so")) << err;
    EXPECT_FALSE(hasLine(out, "> activate")) << out;
    // The root is named once, in the loader's reason.
    EXPECT_EQ(std::string::npos, err.find("under " + mRoot)) << err;
    // Without a root: the machine's own paths, and where --install puts modules.
    EXPECT_EQ(3, ToolProcess::run({kTool, mName, "tone", "libwave_tone.so"}, &out, &err));
    EXPECT_NE(std::string::npos, err.find("(without --root the machine's own /system and /data are "
                                          "searched; a module put in place by --install lies "
                                          "below its --root DIR)"))
            << err;

    // Something that is no module.
    std::ofstream(mRoot + "/junk.so") << "not an ELF file";
    EXPECT_EQ(3, ToolProcess::run({kTool, "--root", mRoot, "--install", mRoot + "/junk.so", mName,
                                   "tone", "libwave_tone.so"},
                                  &out, &err));

    // A client name without its number.
    EXPECT_EQ(3, ToolProcess::run({kTool, "--root", mRoot, "tone", "tone", "libwave_tone.so"}, &out,
                                  &err));
    // The name is refused for its missing number; the message quotes it as it was given.
    EXPECT_NE(std::string::npos, err.find("cannot create the client \"tone\"")) << err;

    // A module file that is not there to install.
    EXPECT_EQ(3, ToolProcess::run({kTool, "--root", mRoot, "--install", mRoot + "/absent.so", mName,
                                   "tone", "libwave_tone.so"},
                                  &out, &err));
    EXPECT_NE(std::string::npos, err.find("--install: cannot read")) << err;
}

// Both example modules: the server tried is named (by the module and by the tool), and libjack's
// own complaints reach standard error only with -v.
TEST_F(QelhostTest, WithoutAJackServerStartClientExitsWithStatus4AndNamesTheServer) {
    std::string out, err;
    // A unique name under which nothing was started, so that a server running on the machine
    // cannot make the call succeed.
    std::string nowhere = JackServer::uniqueName("nowhere");
    // Client, package and library are all built from the example's name: "tone" gives tone_1, tone
    // and libwave_tone.so. The two packages lie side by side under the same root.
    for (const std::string& example : {std::string("tone"), std::string("minimal")}) {
        const std::vector<std::string> argv = {kTool,
                                               "--root",
                                               mRoot,
                                               "--install",
                                               example == "tone" ? kModule : kMinimalModule,
                                               example + "_1",
                                               example,
                                               "libwave_" + example + ".so",
                                               "start_client server=" + nowhere,
                                               "activate"};
        EXPECT_EQ(4, ToolProcess::run(argv, &out, &err));
        // The module's own answer goes to standard output, with the client and the server it
        // tried.
        EXPECT_NE(std::string::npos,
                  out.find("answer(1): setUp: cannot open JACK client \"" + example +
                           "_1\" on the JACK server \"" + nowhere + "\""))
                << out;
        // The tool's message goes to standard error and names the server again, so it is known
        // even to a user who discards the answers.
        EXPECT_NE(std::string::npos, err.find("qelhost: start_client failed on the JACK server \"" +
                                              nowhere + "\": is it running?"))
                << err;
        EXPECT_FALSE(hasLine(out, "> activate")) << out;
        EXPECT_EQ(std::string::npos, err.find("Cannot connect to server")) << err;
        EXPECT_EQ(std::string::npos, err.find("jack server is not running")) << err;
    }
    std::vector<std::string> verbose = hostArgs({"-v"}, {"start_client server=" + nowhere});
    EXPECT_EQ(4, ToolProcess::run(verbose, &out, &err));
    // With -v the line from libjack appears with the "jack E " prefix. The checks above search for
    // the bare words, so they would catch the message with or without that prefix.
    EXPECT_TRUE(hasLine(err, "jack E jack server is not running or cannot be started")) << err;
}

// The minimal example takes the tone example's start_client words.
TEST_F(QelhostTest, TheMinimalExampleTakesTheStartClientWords) {
    startServer();
    std::string out, err;
    // The JACK client name is given by name= here and need not be the tool's client name,
    // minimal_1. It is unique for the same reason as mName.
    const std::string jackName = JackServer::uniqueName("sine");
    EXPECT_EQ(0, ToolProcess::run({kTool, "--root", mRoot, "--install", kMinimalModule, "minimal_1",
                                   "minimal", "libwave_minimal.so",
                                   "start_client server=" + mServer.name() + " name=" + jackName,
                                   "activate", "@wait 100", "status", "deactivate", "tear_down"},
                                  &out, &err))
            << out << err;
    // The number of frames depends on how long the module ran, so only the start of the line is
    // fixed: the empty suffix accepts any ending.
    EXPECT_EQ(1u, between(out, "answer(0): sine 440 Hz, frames=", "").size()) << out;
    // The module is still under the root from the first run, so --install is not repeated. Status
    // 4 stands for a start_client that failed, whether over its words, as here, or over a missing
    // server.
    EXPECT_EQ(4, ToolProcess::run({kTool, "--root", mRoot, "minimal_1", "minimal",
                                   "libwave_minimal.so", "start_client loud"},
                                  &out, &err));
    EXPECT_NE(std::string::npos, out.find("answer(1): setUp: unknown option \"loud\" "
                                          "(server=<name>, name=<name>, connect)"))
            << out;
}

TEST_F(QelhostTest, TheWholeLifeInJson) {
    startServer();
    std::vector<float> table(32);
    // One period of a square wave, 16 samples high and 16 low. Its level does not enter the RMS
    // checked below, as "status" is asked before "@stream" sends it.
    for (size_t i = 0; i < table.size(); ++i) table[i] = i < 16 ? 0.5f : -0.5f;
    // A path with a space: the "5" at the end of the "@stream" line must be split off as the ID
    // and the rest kept whole. The "file" and "id" fields of the stream line prove both.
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
        // For `midi:note_on 69 100","result":0` this finds the quote after 100. The last match is
        // taken because a command's text could itself contain the separator.
        size_t cut = middle.rfind("\",\"result\":");
        ASSERT_NE(std::string::npos, cut) << middle;
        commands.push_back(middle.substr(0, cut));
        // Eleven characters, `","result":`, lie between the command and its result. Comparing text
        // and not a number also refuses trailing characters after the 0.
        EXPECT_EQ("0", middle.substr(cut + 11)) << middle;
    }
    // Twelve results for eleven module commands: the first belongs to the load that the tool does
    // itself. "@wait", "@stream" and "@name" print lines of other types or none, so they do not
    // appear here.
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

    // Keeps only the answer whose text begins with "frames=". between() removes that beginning, so
    // it is added again for parse().
    std::vector<std::string> statuses = between(
            out,
            "{\"type\":\"answer\",\"arg1\":0,\"what\":0,\"client\":1,\"text\":\"frames=", "\"}");
    ASSERT_EQ(1u, statuses.size()) << out;
    ToneStatus tone;
    ASSERT_TRUE(tone.parse("frames=" + statuses[0])) << statuses[0];
    // The expected level is that of a sine at gain 0.5: 0.5 / sqrt(2) = 0.354.
    EXPECT_NEAR(0.354, tone.rms, 0.03);  // one block, not a whole number of periods
    EXPECT_EQ("rolling", tone.transport);

    // 32 samples of 4 bytes make 128; the module's answer, checked next, gives the same table as
    // 32 samples.
    EXPECT_TRUE(hasLine(out, "{\"type\":\"stream\",\"file\":\"" + wave +
                                     "\",\"size\":128,\"id\":5,\"result\":0}"))
            << out;
    EXPECT_NE(std::string::npos, out.find("\"text\":\"wavetable: 32 samples\"")) << out;
    EXPECT_TRUE(hasLine(out, "{\"type\":\"name\",\"arg\":\"out\",\"name\":\"" + mName + ":out\"}"))
            << out;
    // 1024 bytes are one period of 256 float samples. The preview's content is left open, except
    // that it must end in " ..." because it is shortened.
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
    // hostArgs() gets no commands, which sends the tool to standard input. The comment and the
    // blank line must pass without an effect, and "activate" after "@quit" must not be reached.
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
    // One failed command is enough for status 1, but the session goes on: "status" and "@name" are
    // still answered after "freq lots".
    EXPECT_EQ(1, status) << out << err;
    EXPECT_TRUE(hasLine(out, "> freq lots")) << out;
    EXPECT_TRUE(hasLine(out, "result: 1")) << out;
    EXPECT_TRUE(hasLine(out, "answer(1): freq: needs a frequency in Hz below half the sample rate"))
            << out;
    // The client was started but not activated, hence no frames and a stopped transport.
    EXPECT_TRUE(hasLine(out, "answer(0): frames=0 rms=0.000 transport=stopped xruns=0")) << out;
    EXPECT_TRUE(hasLine(out, "jack client name: " + mName)) << out;
    EXPECT_FALSE(hasLine(out, "> activate")) << out;  // after @quit
    EXPECT_FALSE(hasLine(out, "> # a comment")) << out;

    // Quiet: the answers only.
    status = ToolProcess::run(hostArgs({"-q"}, {"status"}), &out, &err);
    EXPECT_EQ(0, status);
    // Equality with the whole output, so neither the module line nor an echoed command may appear
    // with -q. No server is needed, since the module answers "status" before start_client.
    EXPECT_EQ("answer(0): frames=0 rms=0.000 transport=stopped xruns=0\n", out);
}

TEST_F(QelhostTest, VerboseShowsTheLibrarysLogLines) {
    std::string out, err;
    // Nothing is sent, so the lines come from loading and unloading the module alone. The same run
    // without -v then has to leave the log out.
    EXPECT_EQ(0, ToolProcess::run(hostArgs({"-v"}, {}), &out, &err));
    EXPECT_NE(std::string::npos, err.find("ORV D success to load your wave module")) << err;
    EXPECT_EQ(0, ToolProcess::run(hostArgs({}, {}), &out, &err));
    EXPECT_EQ(std::string::npos, err.find("ORV")) << err;
}

TEST_F(QelhostTest, TheHostedToneSoundsOnTheServerWhileTheToolRuns) {
    startServer();
    // Declared before the probe, so the probe is destroyed first. If an assertion ends the test
    // early, the destructor of ToolProcess kills the program.
    ToolProcess tool;
    ASSERT_TRUE(tool.start(hostArgs({"--server", mServer.name()}, {})));
    tool.write("start_client\nactivate\ngain 0.25\n");
    // Commands are carried out in order, so the answer to the last one shows that "activate" is
    // done. Connecting the probe before that could fail for want of a port.
    ASSERT_TRUE(tool.waitOutput("answer(0): gain=0.250")) << tool.out() << tool.err();

    JackProbe probe;
    ASSERT_TRUE(probe.open(mServer.name(), JackServer::uniqueName("probe")));
    ASSERT_TRUE(probe.connectFrom(mName + ":out"));
    std::vector<float> samples;
    ASSERT_TRUE(probe.listen(12000, 8000, &samples));
    // The RMS of a sine of amplitude 0.25 is 0.25 / sqrt(2) = 0.1768.
    EXPECT_NEAR(0.1768, JackProbe::medianBlockRms(samples), 0.01);
    EXPECT_NEAR(440.0, JackProbe::frequency(samples), 4.0);

    tool.write("setbypassenabledtrue\n");
    ASSERT_TRUE(tool.waitOutput("answer(0): bypass on (silence)"));
    ASSERT_TRUE(probe.listen(12000, 8000, &samples));
    // Bypass means exact zeros, not a low level. That is why the answer is awaited before
    // listening.
    EXPECT_EQ(0.0, JackProbe::peak(samples));

    // Standard input ends: the tool ends the client, and the module leaves the server.
    tool.closeInput();
    EXPECT_EQ(0, tool.wait());
    // JACK reads the name as a regular expression. Anchored at the start and closed with the
    // colon, it matches ports of this client only, and a null result means there are none.
    const char** ports = jack_get_ports(probe.client(), ("^" + mName + ":").c_str(), nullptr, 0);
    EXPECT_EQ(nullptr, ports);
    jack_free(ports);
}

// The module line names the file the loader opened: here the fallback to libwave_<package>.so,
// because the library asked for is not there.
TEST_F(QelhostTest, TheModuleLineNamesTheFileTheLoaderOpened) {
    std::string out, err;
    // This run also installs the module that the next one finds by the fallback.
    ASSERT_EQ(0, ToolProcess::run(hostArgs({}, {}), &out, &err)) << err;
    EXPECT_TRUE(hasLine(out,
                        "module: /data/data/tone/lib/libwave_tone.so (API level 3, client "
                        "interface 2, JACK interface 2)"))
            << out;

    EXPECT_EQ(0, ToolProcess::run({kTool, "--root", mRoot, "--json", mName, "tone",
                                   "libwave_nope.so", "status"},
                                  &out, &err))
            << err;
    // "path" is the path as the loader sees it, and "file" is the same file with the root in
    // front, where it can be opened on this machine.
    EXPECT_TRUE(hasLine(out,
                        "{\"type\":\"module\",\"path\":\"/data/data/tone/lib/libwave_tone.so\","
                        "\"file\":\"" +
                                mRoot +
                                "/data/data/tone/lib/libwave_tone.so\","
                                "\"api_level\":3,\"client_interface\":2,\"jack_interface\":2}"))
            << out;
    EXPECT_NE(std::string::npos, out.find("libwave_nope.so did not open; the loader took "
                                          "/data/data/tone/lib/libwave_tone.so instead"))
            << out;

    // Refused by its API level: the reason comes with the failure.
    EXPECT_EQ(3, ToolProcess::run({kTool, "--root", mRoot, "--install", kTooNewModule, mName, "old",
                                   "libwave_old.so"},
                                  &out, &err));
    // TooNewWave returns 4 from qel_get_api_level() and the host accepts at most 3. The file
    // opens, so this is a refusal and not a load error.
    EXPECT_NE(std::string::npos,
              err.find("/data/data/old/lib/libwave_old.so: API level 4 is above the host's 3"))
            << err;
}

TEST_F(QelhostTest, ListShowsEveryModuleOnTheSearchPathsInTheLoadersOrder) {
    std::string out, err;
    // Installed in the order beta, alpha, gamma, so that the sorted list expected below cannot
    // come from the order of creation.
    struct Install {
        std::string file, package, library;
    } installs[] = {
            {kMinimalModule, "beta", "libwave_custom.so"},
            {kModule, "alpha", "libwave_alpha.so"},
            {kTooNewModule, "gamma", "libwave_gamma.so"},
    };
    for (const Install& i : installs) {
        // The module refused by its API level still installs (and the tool exits with 3).
        ASSERT_GE(ToolProcess::run({kTool, "--root", mRoot, "--install", i.file, "x_1", i.package,
                                    i.library},
                                   &out, &err),
                  0);
    }
    // --install puts modules below /data/data, so the one for /system/lib is copied by hand. It
    // has no package directory, and its package name "sys" comes from the file name.
    ASSERT_EQ(0, system(("mkdir -p '" + mRoot + "/system/lib' && cp '" + kModule + "' '" + mRoot +
                         "/system/lib/libwave_sys.so'")
                                .c_str()));
    std::ofstream(mRoot + "/data/data/beta/lib/libwave_junk.so") << "not an ELF file";
    // Its name does not begin with "libwave_", so it must be missing from the list. The junk file
    // above has the right name and is listed with an error.
    std::ofstream(mRoot + "/data/data/beta/lib/libother.so") << "not a module name";

    ASSERT_EQ(0, ToolProcess::run({kTool, "list", "--root", mRoot, "--json"}, &out, &err)) << err;
    std::vector<std::string> paths;
    for (const std::string& middle : between(out, "{\"type\":\"module\",\"path\":\"", "}")) {
        // The middle starts with the path itself, so the text up to the first quote is the whole
        // path and the fields after it are dropped.
        paths.push_back(middle.substr(0, middle.find('"')));
    }
    // Packages come in order of name, with the files inside beta sorted too, and /system/lib comes
    // after all of /data/data.
    std::vector<std::string> expected = {
            "/data/data/alpha/lib/libwave_alpha.so", "/data/data/beta/lib/libwave_custom.so",
            "/data/data/beta/lib/libwave_junk.so", "/data/data/gamma/lib/libwave_gamma.so",
            "/system/lib/libwave_sys.so"};
    EXPECT_EQ(expected, paths) << out;
    EXPECT_TRUE(hasLine(out,
                        "{\"type\":\"module\",\"path\":\"/data/data/alpha/lib/"
                        "libwave_alpha.so\",\"package\":\"alpha\",\"api_level\":3,"
                        "\"allowed\":true,\"ndk_version\":1,\"client_interface\":2,"
                        "\"jack_interface\":2,\"response_interface\":\"1.0.0\"}"))
            << out;
    // The minimal module offers no response interface, which JSON shows as null and the plain
    // listing as "none".
    EXPECT_TRUE(hasLine(out,
                        "{\"type\":\"module\",\"path\":\"/data/data/beta/lib/"
                        "libwave_custom.so\",\"package\":\"beta\",\"api_level\":3,"
                        "\"allowed\":true,\"ndk_version\":1,\"client_interface\":1,"
                        "\"jack_interface\":1,\"response_interface\":null}"))
            << out;
    EXPECT_NE(std::string::npos, out.find("\"path\":\"/data/data/gamma/lib/libwave_gamma.so\","
                                          "\"package\":\"gamma\",\"api_level\":4,"
                                          "\"allowed\":false"))
            << out;
    EXPECT_NE(std::string::npos, out.find("\"path\":\"/data/data/beta/lib/libwave_junk.so\","
                                          "\"package\":\"beta\",\"error\":"))
            << out;
    EXPECT_NE(std::string::npos, out.find("\"path\":\"/system/lib/libwave_sys.so\","
                                          "\"package\":\"sys\",\"api_level\":3"))
            << out;

    ASSERT_EQ(0, ToolProcess::run({kTool, "list", "--root=" + mRoot}, &out, &err)) << err;
    // The same facts in the plain listing. A refused module is still described, with the reason
    // beside its level.
    EXPECT_TRUE(hasLine(out,
                        "    package gamma, API level 4 (refused: above the host's level), "
                        "client interface 1, JACK interface 1, NDK 1, response interface "
                        "none"))
            << out;
}

// Nothing found: the directories searched are named (and without --root, where --install puts
// modules); a root that does not exist is an error that names it once.
TEST_F(QelhostTest, ListSaysWhereItLookedAndRefusesARootThatIsNotThere) {
    std::string out, err;
    ASSERT_EQ(0, ToolProcess::run({kTool, "list", "--root", mRoot}, &out, &err)) << err;
    // An empty result is no error: the status is 0 and the message goes to standard output. A root
    // that is missing gives 2 and a message on standard error, with nothing on standard output.
    EXPECT_EQ("no libwave_*.so found; searched " + mRoot + "/data/data/<package>/lib/ and " +
                      mRoot + "/system/lib/\n",
              out);
    const std::string missing = mRoot + "/no/such/dir";
    EXPECT_EQ(2, ToolProcess::run({kTool, "list", "--root", missing}, &out, &err));
    EXPECT_EQ("qelhost list: --root " + missing + ": No such file or directory\n", err);
    EXPECT_EQ("", out);

    ASSERT_EQ(0, ToolProcess::run(hostArgs({}, {}), &out, &err)) << err;
    ASSERT_EQ(0, ToolProcess::run({kTool, "list", "--packages", "--root", mRoot}, &out, &err));
    // --packages prints bare names, one to a line, with no heading that a script would have to
    // strip.
    EXPECT_EQ("tone\n", out);
}

// The bash completion qelhost writes completes subcommands, options, check names and the packages
// installed below the command line's --root.
TEST_F(QelhostTest, TheBashCompletionCompletesWhatTheToolTakes) {
    std::string out, err;
    ASSERT_EQ(0, ToolProcess::run({kTool, "--help=bash"}, &out, &err));
    const std::string script = mRoot + "/qelhost.bash";
    std::ofstream(script) << out;
    ASSERT_EQ(0, ToolProcess::run(hostArgs({}, {}), &out, &err)) << err;  // installs "tone"
    // This directory goes to the front of PATH below, so that a qelhost called by the script is
    // the one under test and not an installed one.
    const std::string directory = kTool.substr(0, kTool.rfind('/'));
    struct Case {
        std::string words;  // the command line, the word being completed last
        std::string reply;
    } cases[] = {
            {"qelhost ''", "list validate"},
            {"qelhost --pl", "--plot --plot-range"},
            {"qelhost list --pa", "--packages"},
            {"qelhost validate --check lif", "lifecycle"},
            {"qelhost --root " + mRoot + " x_1 ''", "tone"},
            {"qelhost validate --root " + mRoot + " t", "tone"},
            {"qelhost x_1 tone ''", ""},
            {"qelhost x_1 tone libwave_tone.so act", "activate"},
            {"qelhost x_1 tone libwave_tone.so status @w", "@wait"},
    };
    for (const Case& c : cases) {
        // Does by hand what bash does on Tab: fills COMP_WORDS, points COMP_CWORD at the last
        // word, calls the function and reads COMPREPLY. For "qelhost --pl" there are two words, so
        // COMP_CWORD is 1. The replies are joined with spaces, which fixes their order as well.
        const std::string program =
                "PATH='" + directory + "':$PATH; source '" + script + "'; COMP_WORDS=(" + c.words +
                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qelhost; echo \"${COMPREPLY[*]}\"";
        ASSERT_EQ(0, ToolProcess::run({"/bin/bash", "-c", program}, &out, &err)) << err;
        EXPECT_EQ(c.reply + "\n", out) << c.words;
    }
}

// A symbolic link with a relative target is resolved from the directory the link lies in. Had the
// tool stored "libjack.so.0" as given, the link in root/system/vendor/lib would point at a file
// beside itself, which does not exist.
TEST_F(QelhostTest, ARelativeJackLibraryIsLinkedByItsAbsolutePath) {
    char jack[PATH_MAX];
    ASSERT_NE(nullptr, realpath(TEST_JACK_LIBRARY, jack));
    std::string dir = mRoot + "/work";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, symlink(jack, (dir + "/libjack.so.0").c_str()));
    std::string out, err;
    // The last argument makes the tool run in the work directory, so "root" and "libjack.so.0" are
    // both found from there. The paths of the tool and the module must be absolute for the same
    // reason.
    ASSERT_EQ(0, ToolProcess::run({kTool, "--root", "root", "--install", kModule, "--jack-lib",
                                   "libjack.so.0", mName, "tone", "libwave_tone.so", "status"},
                                  &out, &err, "", dir))
            << err;
    // readlink() adds no terminating zero. The buffer starts out zeroed and its last byte is held
    // back, so the target is always terminated.
    char target[PATH_MAX] = {0};
    ASSERT_GT(readlink((dir + "/root/system/vendor/lib/libjack.so").c_str(), target,
                       sizeof(target) - 1),
              0);
    // The name is made absolute, but the link behind it is not followed to the real library.
    EXPECT_EQ(dir + "/libjack.so.0", target);
    // An answer proves that the module loaded with the library found through this link.
    EXPECT_TRUE(hasLine(out, "answer(0): frames=0 rms=0.000 transport=stopped xruns=0")) << out;
}

// A call that hangs ends the tool with 5, a module that crashes with 6: each names the call.
TEST_F(QelhostTest, AHangingOrCrashingCallEndsTheToolAndNamesTheCall) {
    struct Case {
        std::string module;
        std::vector<std::string> options;
        int status;
        std::string message;
    } cases[] = {
            {kHangModule,
             {"--timeout", "1"},
             5,
             "qelhost: timeout: sendCommand(\"deactivate\") did not return within 1 s"},
            {kHangModule,
             {"--timeout=0.5", "--json"},
             5,
             "qelhost: timeout: sendCommand(\"deactivate\") did not return within 0.5 s"},
            {kCrashModule,
             {},
             6,
             "qelhost: the module crashed in sendCommand(\"activate\"): SIGSEGV"},
            {kCrashModule,
             {"--json"},
             6,
             "qelhost: the module crashed in sendCommand(\"activate\"): SIGSEGV"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kTool, "--root", mRoot, "--install", c.module};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"f_1", "f", "libwave_f.so", "start_client", "activate",
                                 "deactivate", "tear_down"});
        std::string out, err;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.status, ToolProcess::run(argv, &out, &err)) << out << err;
        // Far above the timeouts of 0.5 s and 1 s, to allow for a slow machine, yet below the 60 s
        // after which wait() would kill the tool itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_NE(std::string::npos, err.find(c.message)) << err;
        EXPECT_FALSE(hasLine(out, "> tear_down")) << out;
        // The size is checked first because back() on an empty vector is undefined. In JSON even
        // these abrupt ends must still write the closing exit line.
        if (c.options.size() > 0 && c.options.back() == "--json") {
            EXPECT_TRUE(
                    hasLine(out, "{\"type\":\"exit\",\"status\":" + std::to_string(c.status) + "}"))
                    << out;
        }
    }
}

// What a WAV file's own header says: the bytes of its "data" chunk, and where they begin. -1 when
// the file has no such chunk.
struct WavHeader {
    long dataBytes = -1;
    long dataAt = -1;
    long riffBytes = -1;
};
WavHeader readWavHeader(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto word = [&](size_t at) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return static_cast<long>(value);
    };
    WavHeader header;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return header;
    header.riffBytes = word(4);
    for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + word(at + 4) + (word(at + 4) & 1)) {
        if (bytes.compare(at, 4, "data") == 0) {
            header.dataBytes = word(at + 4);
            header.dataAt = static_cast<long>(at + 8);
            return header;
        }
    }
    return header;
}

// A module whose JACK thread crashes while the tool waits: named, status 6, and the recording of
// what it played before is a whole WAV file (its header counts the samples written).
TEST_F(QelhostTest, AModuleThatCrashesOnItsJackThreadIsNamedAndItsRecordingKept) {
    startServer();
    const std::string wav = mRoot + "/crash.wav";
    for (bool json : {false, true}) {
        std::vector<std::string> argv = {
                kTool, "--root", mRoot, "--install", kCallbackCrashModule, "--record", wav};
        if (json) argv.push_back("--json");
        // A JACK client of its own each time: the server drops the dead one only after its
        // client timeout.
        argv.insert(argv.end(), {json ? "f_2" : "f_1", "f", "libwave_f.so", "start_client",
                                 "activate", "@wait 5000", "deactivate", "tear_down"});
        setenv("JACK_DEFAULT_SERVER", mServer.name().c_str(), 1);
        std::string out, err;
        const int status = ToolProcess::run(argv, &out, &err);
        unsetenv("JACK_DEFAULT_SERVER");
        EXPECT_EQ(6, status) << out << err;
        // Half a second after activate: during the wait, or (on a loaded machine) while the
        // tool still waited for activate's answers.
        EXPECT_NE(std::string::npos,
                  err.find("qelhost: the module crashed in a thread of its own "))
                << err;
        EXPECT_TRUE(endsWith(err, ": SIGSEGV\n")) << err;
        EXPECT_FALSE(hasLine(out, "> deactivate")) << out;
        if (json) {
            EXPECT_NE(std::string::npos,
                      out.find("{\"type\":\"error\",\"text\":\"the module crashed in a thread "
                               "of its own "))
                    << out;
            EXPECT_TRUE(hasLine(out, "{\"type\":\"exit\",\"status\":6}")) << out;
        }

        struct stat info;
        ASSERT_EQ(0, stat(wav.c_str(), &info));
        const WavHeader header = readWavHeader(wav);
        ASSERT_GT(header.dataAt, 0) << wav;
        EXPECT_EQ(static_cast<long>(info.st_size) - 8, header.riffBytes);
        // What was written before the crash is counted, but for what the writer had not told
        // the header yet (one take of its buffer at most).
        const long written = static_cast<long>(info.st_size) - header.dataAt;
        EXPECT_GT(header.dataBytes, 4800 * 4) << written;  // a tenth of a second at least
        EXPECT_LE(header.dataBytes, written);
        EXPECT_LE(written - header.dataBytes, 4096 * 4);
        unlink(wav.c_str());
    }
}

// Each command's result comes before the answers the module gave while it ran, in every run: a
// script can read "result" and then the answers.
TEST_F(QelhostTest, AnswersFollowTheResultOfTheirCommand) {
    // The tone module answers its "status" as it returns; the fixture answers and returns 20 ms
    // later, so that its answer always arrives while the call still runs.
    struct Case {
        std::string module;
        std::string answer;
        std::string jsonAnswer;
    } cases[] = {
            {kModule, "answer(0): frames=", "{\"type\":\"answer\",\"arg1\":0,\"what\":0"},
            {kLateReturnModule, "answer(0): status: fine",
             "{\"type\":\"answer\",\"arg1\":0,\"what\":0,\"client\":1,\"text\":\"status: fine\"}"},
    };
    const std::vector<std::string> statuses(30, "status");
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            std::vector<std::string> argv = {kTool, "--root", mRoot, "--install", c.module};
            if (json) argv.push_back("--json");
            argv.insert(argv.end(), {mName, "tone", "libwave_tone.so"});
            argv.insert(argv.end(), statuses.begin(), statuses.end());
            std::string out, err;
            ASSERT_EQ(0, ToolProcess::run(argv, &out, &err)) << err;
            const std::vector<std::string> l = lines(out);
            const std::string command =
                    json ? "{\"type\":\"command\",\"text\":\"status\"}" : "> status";
            const std::string result =
                    json ? "{\"type\":\"result\",\"command\":\"status\",\"result\":0}"
                         : "result: 0";
            const std::string answer = json ? c.jsonAnswer : c.answer;
            int seen = 0;
            for (size_t i = 0; i < l.size(); ++i) {
                if (l[i] != command) continue;
                ++seen;
                ASSERT_LT(i + 2, l.size()) << out;
                EXPECT_EQ(result, l[i + 1]) << out;
                EXPECT_TRUE(startsWith(l[i + 2], answer)) << l[i + 2];
            }
            EXPECT_EQ(30, seen) << out;
        }
    }
}

TEST_F(QelhostTest, ControlBytesInAnswersArePrintedEscaped) {
    std::string out, err;
    // The command holds the terminal sequence that clears the screen and a bell, 0x07. The module
    // does not know it, hence status 1, and repeats it in its answer, so both the echo and the
    // answer have to be escaped.
    EXPECT_EQ(1, ToolProcess::run(hostArgs({}, {"\x1b[2J\a"
                                                "beep"}),
                                  &out, &err));
    EXPECT_TRUE(hasLine(out, "> \\x1b[2J\\x07beep")) << out;
    EXPECT_NE(std::string::npos, out.find("\nanswer(1): unknown command \"\\x1b[2J\\x07beep\""))
            << out;
    // No raw escape byte may be left anywhere in the output, or the text could still control the
    // terminal.
    EXPECT_EQ(std::string::npos, out.find('\x1b')) << out;
    // JSON carries the text itself, escaped as JSON does.
    EXPECT_EQ(1, ToolProcess::run(hostArgs({"--json"}, {"\x1b[2J"}), &out, &err));
    EXPECT_NE(std::string::npos, out.find("\"text\":\"unknown command \\\"\\u001b[2J\\\"")) << out;
}

// The prompt on a terminal: libedit's line editing (the up arrow recalls the last line, and is
// never sent to the module), "@help", and the history written for the next session.
TEST_F(QelhostTest, ThePromptEditsLinesAndKeepsTheirHistory) {
    std::string out, err;
    // The session below gets no --install, so the module has to be under the root before it
    // starts.
    ASSERT_EQ(0, ToolProcess::run(hostArgs({}, {}), &out, &err)) << err;  // installs the module
    std::string history = mRoot + "/history";
    int terminal = -1;
    // The tool shows its prompt and edits lines on a terminal, which pipes cannot give it.
    // forkpty() makes the child's standard streams a new terminal and hands this process the other
    // end.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("QELHOST_HISTORY", history.c_str(), 1);
        execl(kTool.c_str(), kTool.c_str(), "--root", mRoot.c_str(), mName.c_str(), "tone",
              "libwave_tone.so", static_cast<char*>(nullptr));
        // Leaves the child without running the test program's exit handlers or flushing its copied
        // buffers, should execl() fail.
        _exit(127);
    }
    std::string screen;
    // Reads until `text` shows after `from`.
    auto readUntil = [&](const std::string& text, int timeoutMs, size_t from = 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (screen.find(text, from) == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            pollfd fd = {terminal, POLLIN, 0};
            // The short poll brings the loop back to its deadline. A timeout and an interrupted
            // call are both just another round.
            if (poll(&fd, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(terminal, buffer, sizeof(buffer));
            // Reading this side of the terminal fails once the child has closed the other, so
            // there is nothing more to wait for.
            if (n <= 0) break;
            screen.append(buffer, n);
        }
        return screen.find(text, from) != std::string::npos;
    };
    // Keys typed before the editor is back at its prompt may be lost when it takes the terminal:
    // each line waits for the prompt.
    auto type = [&](const std::string& keys) {
        ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(terminal, keys.data(), keys.size()));
    };
    EXPECT_TRUE(readUntil("qelhost> ", 10000)) << screen;
    type("@help\r");
    EXPECT_TRUE(readUntil("@stream FILE [ID]: send the bytes", 5000)) << screen;
    EXPECT_TRUE(readUntil("anything else is sent", 5000)) << screen;
    // Looks for a prompt after the help text, since the first prompt is still in `screen`.
    EXPECT_TRUE(readUntil("qelhost> ", 5000, screen.find("anything else is sent"))) << screen;
    type("status\r");
    EXPECT_TRUE(readUntil("answer(0): frames=0", 5000)) << screen;
    // Remembers where this answer stands, so that the repeated command must produce a second one
    // further on: the search for it starts at first + 1.
    size_t first = screen.rfind("answer(0): frames=0");
    EXPECT_TRUE(readUntil("qelhost> ", 5000, first)) << screen;
    type("\x1b[A\r");  // up arrow: "status" again
    EXPECT_TRUE(readUntil("answer(0): frames=0", 5000, first + 1)) << screen;
    EXPECT_TRUE(readUntil("qelhost> ", 5000, screen.rfind("answer(0): frames=0"))) << screen;
    // Shows that neither "@help" nor the arrow key's escape sequence reached the module as a
    // command.
    EXPECT_EQ(std::string::npos, screen.find("unknown command")) << screen;
    type("\x04");  // end of input
    int status = -1;
    // Each round reads for up to 50 ms, so the child has up to 10 s to end and does not block on a
    // full terminal meanwhile. The text searched for is not expected to come; the call is made for
    // its reading.
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        readUntil("\x01never", 50, screen.size());
    }
    // Zero means that the child is still running. If the loop has already reaped it, waitpid()
    // returns -1 here and `status` keeps its value.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << screen;
    // Read after the tool has ended, so a history written on its way out is complete. "@help" is
    // kept like the commands sent to the module.
    std::ifstream in(history);
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, saved.find("status")) << saved;
    EXPECT_NE(std::string::npos, saved.find("@help")) << saved;
}

// --record: the module's output in a WAV file (float, one channel, the server's rate) whose level
// matches the tone's gain, and --plot: a PNG picture of it that decodes.
TEST_F(QelhostTest, ARecordingMatchesTheGainAndItsPlotDecodes) {
    startServer();
    std::string wav = mRoot + "/tone.wav";
    std::string png = mRoot + "/tone.png";
    std::string out, err;
    ASSERT_EQ(0, ToolProcess::run(hostArgs({"--record", wav, "--plot=" + png},
                                           {"start_client server=" + mServer.name(), "activate",
                                            "gain 0.5", "@wait 1500", "deactivate", "tear_down"}),
                                  &out, &err))
            << out << err;
    EXPECT_NE(std::string::npos, out.find("recorded " + wav + ": ")) << out;

    SF_INFO format = {};
    SNDFILE* sound = sf_open(wav.c_str(), SFM_READ, &format);
    // With a null handle sf_strerror() gives the reason for the last failed open.
    ASSERT_NE(nullptr, sound) << sf_strerror(nullptr);
    EXPECT_EQ(1, format.channels);
    EXPECT_EQ(48000, format.samplerate);
    // Compared whole, so any other sample type or an explicit byte order in the format would fail.
    EXPECT_EQ(SF_FORMAT_WAV | SF_FORMAT_FLOAT, format.format);
    std::vector<float> samples(format.frames);
    EXPECT_EQ(format.frames, sf_readf_float(sound, samples.data(), format.frames));
    sf_close(sound);
    // The wait of 1500 ms is 72000 frames at 48000 a second. Asking for more than 48000 leaves
    // room for a slow start.
    ASSERT_GT(samples.size(), 48000u);  // about 1.5 s
    EXPECT_NEAR(0.354, JackProbe::medianBlockRms(samples), 0.01);
    EXPECT_NEAR(440.0, JackProbe::frequency(samples), 4.0);
    // The tone's peak equals its gain, 0.5, and the small excess allows for float rounding.
    EXPECT_LE(JackProbe::peak(samples), 0.5001);

    cairo_surface_t* picture = cairo_image_surface_create_from_png(png.c_str());
    // On failure cairo returns a surface in an error state and not null, so the status is what
    // shows whether the PNG was decoded.
    EXPECT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(picture));
    EXPECT_GT(cairo_image_surface_get_width(picture), 0);
    EXPECT_GT(cairo_image_surface_get_height(picture), 0);
    cairo_surface_destroy(picture);

    // A part of it: drawn; a part after its end: refused.
    EXPECT_EQ(0,
              ToolProcess::run(
                      hostArgs({"--record", wav, "--plot", png, "--plot-range", "0.5:0.52"},
                               {"start_client server=" + mServer.name(), "activate", "@wait 1000"}),
                      &out, &err))
            << err;
    picture = cairo_image_surface_create_from_png(png.c_str());
    EXPECT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(picture));
    cairo_surface_destroy(picture);
    // The recording is about 0.2 s long, so no frame lies between 50 s and 60 s. The module's
    // commands all worked; status 7 is kept for a recording, plot or MIDI file that failed.
    EXPECT_EQ(7,
              ToolProcess::run(
                      hostArgs({"--record", wav, "--plot", png, "--plot-range", "50:60"},
                               {"start_client server=" + mServer.name(), "activate", "@wait 200"}),
                      &out, &err));
    EXPECT_NE(std::string::npos, err.find("has no frames from 50 s to 60 s")) << err;

    // Nothing to record: the module never joins a server.
    EXPECT_EQ(7, ToolProcess::run(hostArgs({"--record", mRoot + "/none.wav"}, {"status"}), &out,
                                  &err));
    EXPECT_NE(std::string::npos, err.find("--record: nothing recorded")) << err;
}

// The pixels of a PNG picture in the rows `top` to `bottom` (exclusive) that have the colour of
// the plot's channel `channel` (within a step or two of rounding).
long colouredPixels(const std::string& png, int top, int bottom, int channel) {
    static const int kChannelColours[][3] = {{31, 97, 191}, {217, 84, 26}};
    cairo_surface_t* picture = cairo_image_surface_create_from_png(png.c_str());
    long count = 0;
    if (cairo_surface_status(picture) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(picture);
        const unsigned char* data = cairo_image_surface_get_data(picture);
        const int stride = cairo_image_surface_get_stride(picture);
        const int width = cairo_image_surface_get_width(picture);
        const int height = cairo_image_surface_get_height(picture);
        const int* want = kChannelColours[channel];
        for (int y = top; y < bottom && y < height; ++y) {
            const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
            for (int x = 0; x < width; ++x) {
                const int rgb[] = {static_cast<int>(row[x] >> 16 & 0xff),
                                   static_cast<int>(row[x] >> 8 & 0xff),
                                   static_cast<int>(row[x] & 0xff)};
                bool same = true;
                for (int i = 0; i < 3; ++i) same = same && std::abs(rgb[i] - want[i]) <= 3;
                count += same;
            }
        }
    }
    cairo_surface_destroy(picture);
    return count;
}

// The picture of a stereo recording shows both channels (each in a lane of its own) and a legend
// that names them; a part shorter than the spectrum's window still gets a spectrum.
TEST_F(QelhostTest, ThePlotShowsEveryChannelAndASpectrumOfAShortPart) {
    startServer();
    const std::string wav = mRoot + "/stereo.wav";
    const std::string png = mRoot + "/stereo.png";
    const std::string client = JackServer::uniqueName("st") + "_1";
    std::string out, err;
    ASSERT_EQ(0, ToolProcess::run({kTool, "--root", mRoot, "--install", kStereoModule, "--server",
                                   mServer.name(), "--record", wav, "--plot", png, client, "f",
                                   "libwave_f.so", "start_client", "activate", "@wait 600",
                                   "deactivate", "tear_down"},
                                  &out, &err))
            << out << err;
    EXPECT_NE(std::string::npos, out.find(" frames, 2 channels at 48000 Hz")) << out;
    // The waveform panel (rows 45 to 345): the first channel is not hidden by the second.
    EXPECT_GT(colouredPixels(png, 46, 345, 0), 500);
    EXPECT_GT(colouredPixels(png, 46, 345, 1), 500);
    // The legend above the spectrum (rows 400 to 425), in both colours.
    EXPECT_GT(colouredPixels(png, 400, 425, 0), 20);
    EXPECT_GT(colouredPixels(png, 400, 425, 1), 20);

    // 20 ms (960 frames), less than the 4096 of the spectrum's usual window: still drawn (rows
    // 430 to 730).
    ASSERT_EQ(0,
              ToolProcess::run(
                      hostArgs({"--record", wav, "--plot", png, "--plot-range", "0.3:0.32"},
                               {"start_client server=" + mServer.name(), "activate", "@wait 600"}),
                      &out, &err))
            << err;
    EXPECT_GT(colouredPixels(png, 431, 729, 0), 30);
}

// Samples of a WAV file written by --record (one channel).
std::vector<float> readRecording(const std::string& wav) {
    SF_INFO format = {};
    SNDFILE* sound = sf_open(wav.c_str(), SFM_READ, &format);
    if (sound == nullptr || format.channels != 1) {
        if (sound != nullptr) sf_close(sound);
        return {};
    }
    std::vector<float> samples(format.frames);
    sf_readf_float(sound, samples.data(), format.frames);
    sf_close(sound);
    return samples;
}

// A standard MIDI file of one note, 81 (880 Hz), from 0 to 1 s (96 ticks a quarter at the
// default 120 beats a minute: 192 ticks a second), written byte by byte.
void writeNoteFile(const std::string& file) {
    const unsigned char bytes[] = {'M',  'T',  'h',  'd', 0, 0,  0, 6,
                                   0,    0,    0,    1,   0, 96,         // format 0, one track
                                   'M',  'T',  'r',  'k', 0, 0,  0, 13,  // 13 bytes of events
                                   0x00, 0x90, 81,   100,                // note on
                                   0x81, 0x40, 0x80, 81,  0,             // 192 ticks later: off
                                   0x00, 0xff, 0x2f, 0x00};              // end of track
    std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

// --midi-file: the note reaches the module's MIDI input in time and is heard at its pitch in the
// recording, which holds every period the module ran (the capture connects as the module's
// ports register, not after the command).
TEST_F(QelhostTest, AMidiFileIsPlayedIntoTheModuleAndTheRecordingHoldsEveryPeriod) {
    startServer();
    const std::string midi = mRoot + "/a880.mid";
    writeNoteFile(midi);
    const std::string wav = mRoot + "/midi.wav";
    std::string out, err;
    // The tone sounds its 440 Hz until a note comes: closed first, it sounds only the file's note.
    ASSERT_EQ(0, ToolProcess::run(
                         hostArgs({"--record", wav, "--midi-file", midi},
                                  {"start_client server=" + mServer.name(), "midi:note_off 69",
                                   "activate", "@wait 2000", "deactivate", "status", "tear_down"}),
                         &out, &err))
            << out << err;
    EXPECT_TRUE(hasLine(out, "midi " + midi + ": 2 events, playing into the module's MIDI inputs"))
            << out;
    std::vector<std::string> status = between(out, "answer(0): ", "");
    ToneStatus final;
    for (const std::string& text : status) final.parse(text);
    ASSERT_GT(final.frames, 48000u) << out;

    std::vector<float> samples = readRecording(wav);
    // One period of the server (256 frames) either way: the capture may see the period in which
    // the module joins the graph. A period the server ran late (an xrun, on a loaded machine) may
    // not have reached the capture at all: one more each.
    EXPECT_NEAR(static_cast<double>(final.frames), static_cast<double>(samples.size()),
                256.0 * (1 + final.xruns))
            << out;
    ASSERT_GT(samples.size(), 48000u);
    // The note begins where the player's first period fell in the recording: at once, or on a
    // loaded machine (or one processor) a little after the capture began. From there, while it
    // sounds (0.1 s to 0.8 s): its pitch; after its end (1.1 s on): silence. A period the server
    // ran late may have lost the module's MIDI events of that period (JACK keeps none for a
    // client that did not run): with xruns the note is not judged.
    if (final.xruns == 0) {
        const size_t on = static_cast<size_t>(
                std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0.0f; }) -
                samples.begin());
        EXPECT_LT(on, 24000u) << out;  // within half a second even then
        ASSERT_LT(on + 52800, samples.size()) << out;
        std::vector<float> note(samples.begin() + on + 4800, samples.begin() + on + 38400);
        EXPECT_NEAR(880.0, JackProbe::frequency(note), 4.0) << out;
        std::vector<float> after(samples.begin() + on + 52800, samples.end());
        EXPECT_EQ(0.0, JackProbe::peak(after)) << out;
    }

    // Not a MIDI file: said, and the status of a failed recording or MIDI file.
    std::ofstream(mRoot + "/junk.mid") << "not MIDI";
    EXPECT_EQ(7, ToolProcess::run(hostArgs({"--midi-file", mRoot + "/junk.mid"},
                                           {"start_client server=" + mServer.name(), "activate"}),
                                  &out, &err))
            << out << err;
    EXPECT_NE(std::string::npos, err.find("--midi-file: " + mRoot +
                                          "/junk.mid: not a standard MIDI file libsmf can read"))
            << err;
    // A file that is not there is called missing.
    EXPECT_EQ(7, ToolProcess::run(hostArgs({"--midi-file", mRoot + "/absent.mid"},
                                           {"start_client server=" + mServer.name(), "activate"}),
                                  &out, &err))
            << out << err;
    EXPECT_NE(std::string::npos,
              err.find("--midi-file: " + mRoot + "/absent.mid: No such file or directory"))
            << err;

    // A module without a MIDI input: nothing said to play, the failure named.
    const std::string minimal = JackServer::uniqueName("min") + "_1";
    EXPECT_EQ(7, ToolProcess::run({kTool, "--root", mRoot, "--install", kMinimalModule,
                                   "--midi-file", midi, minimal, "minimal", "libwave_minimal.so",
                                   "start_client server=" + mServer.name(), "activate",
                                   "deactivate", "tear_down"},
                                  &out, &err))
            << out << err;
    EXPECT_NE(std::string::npos, err.find("--midi-file: the module's JACK client \"" + minimal +
                                          "\" has no MIDI input port: " + midi + " is not played"))
            << err;
    EXPECT_EQ(std::string::npos, out.find("playing into")) << out;
    EXPECT_TRUE(hasLine(out, "> tear_down")) << out;
}

}  // namespace
}  // namespace qeltest
