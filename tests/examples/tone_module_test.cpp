// libwave_tone.so driven through the module contract alone, against a private JACK server, with a
// probe client of the test listening to its output.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/transport.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "JackProbe.h"
#include "JackServer.h"
#include "ToneHarness.h"
#include "ToneStatus.h"

namespace qeltest {
namespace {

// These codes arrive in an answer's `what`, apart from the 0 or 1 a call returns. The tests expect
// kAnswerOk with an accepted command, kAnswerError with a refused one, and kAnswerBlock with the
// data answer to "block".
constexpr int kAnswerOk = 0;
constexpr int kAnswerError = 1;
constexpr int kAnswerBlock = 2;

// One second of audio at 48 kHz is 187 cycles of 256 frames; allow a slow, loaded machine.
constexpr int kRecordTimeoutMs = 8000;

// Gives each test a server, a host, a loaded module and a probe of its own. SetUp loads the module
// but makes no JACK client, so tests of the state before setUp leave out startTone(). The others
// call it first, change something through mModule, then measure what the probe hears or read what
// mHost collected.
class ToneModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT here keeps the test body from running, but gtest still calls
        // TearDown, which therefore also meets a probe never opened and a module never loaded.
        if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
        ASSERT_TRUE(mServer.start()) << mServer.error();
        ASSERT_TRUE(mModule.load(&mHost)) << mModule.error;
        mName = JackServer::uniqueName("tone");
    }

    void TearDown() override {
        // Clients go before the server: the probe closes and the module unloads while jackd still
        // runs, so neither has to close against a server that is gone.
        mProbe.close();
        mModule.unload();
        mServer.stop();
    }

    // setUp + activate + a probe listening to "out".
    void startTone() {
        // The order matters: setUp creates the client and its ports, and JACK connects ports only
        // between active clients, so activate() comes before connectFrom().
        ASSERT_EQ(0, mModule.setUp({mName, "server=" + mServer.name()}));
        ASSERT_EQ(0, mModule.jack->activate());
        ASSERT_TRUE(mProbe.open(mServer.name(), JackServer::uniqueName("probe")));
        // Returns the full port name, "<client>:out", in an array the caller frees with delete[].
        // An empty or null argument gives the client name alone, and without a client the result
        // is null.
        char* out = mModule.jack->getJackClientName("out");
        ASSERT_NE(nullptr, out);
        ASSERT_TRUE(mProbe.connectFrom(out));
        delete[] out;
    }

    // Lets a change reach the process thread, then records a quarter of a second.
    std::vector<float> listen(size_t frames = 12000) {
        std::vector<float> samples;
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this
        // method returns the samples. The default 12000 frames are about 47 cycles of 256.
        EXPECT_TRUE(mProbe.listen(frames, kRecordTimeoutMs, &samples)) << "server stalled";
        return samples;
    }

    int command(const std::string& text) { return mModule.wave->sendCommand(text.c_str()); }

    // Members are destroyed in reverse order, so mModule goes before mHost, whose address load()
    // was given. Keep the host declared ahead of the module.
    JackServer mServer;
    FakeHost mHost;
    ToneModule mModule;
    JackProbe mProbe;
    std::string mName;
};

TEST_F(ToneModuleTest, DeclaresTheContractVersionsAndTheResponseUser) {
    EXPECT_EQ(3, mModule.entry<qel_get_api_level_t>("qel_get_api_level")());
    EXPECT_EQ(2, mModule.entry<get_qel_interface_version_t>("get_qel_interface_version")());
    EXPECT_EQ(2, mModule.entry<get_jack_client_interface_version_t>(
                         "get_jack_client_interface_version")());
    EXPECT_EQ(1, mModule.entry<qel_get_ndk_version_t>("qel_get_ndk_version")());
    EXPECT_NE(nullptr, mModule.user);
    EXPECT_EQ(1, mModule.entry<qel_user_get_major_version_number_t>(
                         "qel_user_get_major_version_number")());
    EXPECT_EQ(0, mModule.entry<qel_user_get_minor_version_number_t>(
                         "qel_user_get_minor_version_number")());
    EXPECT_EQ(0, mModule.entry<qel_user_get_patch_version_number_t>(
                         "qel_user_get_patch_version_number")());
    // Without a host there is no response user: the entry point gives null instead of an object
    // bound to nothing.
    EXPECT_EQ(nullptr, mModule.entry<qel_user_create_t>("qel_user_create")(nullptr));
    EXPECT_NE(nullptr, mModule.jack);

    // A second object, never given a host, refuses to start.
    android::WaveClient* orphan = mModule.entry<qel_create_t>("qel_create")();
    ASSERT_NE(nullptr, orphan);
    EXPECT_EQ(1, orphan->init());
    // The object came from the library's qel_create, so it goes back through qel_destroy and not
    // through a delete in the test.
    mModule.entry<qel_destroy_t>("qel_destroy")(orphan);
}

TEST_F(ToneModuleTest, WithoutAServerSetUpFailsAndEverythingElseStaysSafe) {
    const std::string nowhere = JackServer::uniqueName("nowhere");
    // No server runs under this fresh name, so setUp fails while the fixture's own server is up.
    // The calls below then find a module without a client.
    EXPECT_EQ(1, mModule.setUp({mName, "server=" + nowhere}));
    EXPECT_TRUE(mHost.waitText("on the JACK server \"" + nowhere + "\" (status 0x"));
    EXPECT_EQ(nullptr, mModule.jack->getJackClientName(""));
    EXPECT_EQ(1, mModule.jack->activate());
    EXPECT_EQ(1, mModule.jack->transport(android::TRANSPORT_ON));
    // tearDown without a client counts as success, however often it is called, while activate and
    // transport report 1.
    EXPECT_EQ(0, mModule.jack->tearDown());
    EXPECT_EQ(0, mModule.jack->tearDown());
    EXPECT_EQ(1, mModule.setUp({mName, "bogus"}));
    EXPECT_TRUE(mHost.waitText("unknown option \"bogus\""));
    // Commands need no client: status still answers, with zero frames and a stopped transport.
    EXPECT_EQ(0, command("status"));
    EXPECT_TRUE(mHost.waitText("frames=0 rms=0.000 transport=stopped xruns=0"));
}

TEST_F(ToneModuleTest, GainSetsTheMeasuredRms) {
    startTone();
    struct Case {
        const char* gain;
        double rms;
    } cases[] = {{"0.5", 0.3536}, {"0.25", 0.1768}, {"1", 0.7071}, {"0", 0.0}};
    // The gain is the sine's amplitude, so the RMS is gain / sqrt(2): 0.5 gives 0.3536 and 0.25
    // gives 0.1768.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        ASSERT_EQ(0, command(std::string("gain ") + c.gain));
        std::vector<float> samples = listen();
        EXPECT_NEAR(c.rms, JackProbe::medianBlockRms(samples), 0.01);
        // At gain 0 the recording is silent and has no pitch to measure.
        if (c.rms > 0) {
            EXPECT_NEAR(440.0, JackProbe::frequency(samples), 4.0);
        }
    }
    // The range is 0 to 1 with both ends allowed, as the cases above show; values outside it and
    // words that are no number are refused.
    EXPECT_EQ(1, command("gain 1.5"));
    EXPECT_EQ(1, command("gain -0.1"));
    EXPECT_EQ(1, command("gain loud"));
}

TEST_F(ToneModuleTest, BypassSilencesTheToneUntilReleased) {
    startTone();
    mModule.jack->setByPassEnabled(true);
    std::vector<float> samples = listen();
    // Compared with exactly 0: bypass must write zeros, and listen() must have left out the
    // samples from before the change.
    EXPECT_EQ(0.0, JackProbe::peak(samples));
    mModule.jack->setByPassEnabled(false);
    // The level is that of the default gain, 0.5, so bypass did not touch the gain.
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
}

TEST_F(ToneModuleTest, MidiTextAndMidiPortSetPitchAndGate) {
    startTone();
    // Note 69 is 440 Hz and twelve notes make an octave, so 81 gives 880 Hz and 57 gives 220 Hz.
    ASSERT_EQ(0, mModule.jack->sendMidi("note_on 81 100"));
    EXPECT_NEAR(880.0, JackProbe::frequency(listen()), 6.0);
    // Releasing another note leaves the sounding one alone.
    ASSERT_EQ(0, mModule.jack->sendMidi("note_off 60"));
    // Also shows that velocity does not scale the level: the note began with velocity 100, yet the
    // RMS is still that of gain 0.5.
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
    ASSERT_EQ(0, mModule.jack->sendMidi("note_off 81"));
    EXPECT_EQ(0.0, JackProbe::peak(listen()));
    ASSERT_EQ(0, mModule.jack->sendMidi("note_on 57 1"));
    EXPECT_NEAR(220.0, JackProbe::frequency(listen()), 3.0);
    ASSERT_EQ(0, mModule.jack->sendMidi("note_on 57 0"));  // velocity 0 releases
    EXPECT_EQ(0.0, JackProbe::peak(listen()));

    // The same through the MIDI input port.
    char* midiIn = mModule.jack->getJackClientName("midi_in");
    ASSERT_NE(nullptr, midiIn);
    ASSERT_TRUE(mProbe.connectMidiTo(midiIn));
    delete[] midiIn;
    // 0x90 is note on and 0x80 note off, both on the first MIDI channel.
    mProbe.sendMidi(0x90, 45, 100);  // A2, 110 Hz
    // Twice the usual length, because a low note has few periods: a quarter of a second holds 27.5
    // of them at 110 Hz, half a second 55.
    EXPECT_NEAR(110.0, JackProbe::frequency(listen(24000)), 2.0);
    mProbe.sendMidi(0x80, 45, 0);
    EXPECT_EQ(0.0, JackProbe::peak(listen()));

    // In turn: no words, a missing velocity, a note above 127, a note that is no number, an
    // unknown verb and a word too many.
    for (const char* bad :
         {"", "note_on 60", "note_on 128 1", "note_off x", "pitch 3", "note_on 60 100 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(1, mModule.jack->sendMidi(bad));
    }
    EXPECT_EQ(1, mModule.jack->sendMidi(nullptr));
}

TEST_F(ToneModuleTest, TransportStartsAndStopsAndTheToneFollowsIt) {
    startTone();
    ASSERT_EQ(0, mModule.jack->transport(android::TRANSPORT_ON));
    // JACK changes the transport state in a later cycle, so a return of 0 means only that the
    // request was made. Measuring before this wait could catch the old state.
    ASSERT_TRUE(mProbe.waitTransport(JackTransportRolling));
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
    ASSERT_EQ(0, command("status"));
    EXPECT_TRUE(mHost.waitText("transport=rolling"));

    // Someone else stops the transport: the tone stops with it, and starts again with it.
    jack_transport_stop(mProbe.client());
    ASSERT_TRUE(mProbe.waitTransport(JackTransportStopped));
    EXPECT_EQ(0.0, JackProbe::peak(listen()));
    jack_transport_start(mProbe.client());
    ASSERT_TRUE(mProbe.waitTransport(JackTransportRolling));
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);

    // The transport ends up stopped as it did above, but the sound differs: stopped by another
    // client, the module falls silent; switched off through the module, it stops following and
    // plays on.
    ASSERT_EQ(0, mModule.jack->transport(android::TRANSPORT_OFF));
    ASSERT_TRUE(mProbe.waitTransport(JackTransportStopped));
    ASSERT_EQ(0, command("status"));
    EXPECT_TRUE(mHost.waitText("transport=stopped"));
    // Free running again.
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
    EXPECT_EQ(1, mModule.jack->transport(7));
}

// The transport starts at the next cycle: the tone that ran free keeps sounding until then, with
// no silent period between (the gap the demo's picture showed after enable_sync).
TEST_F(ToneModuleTest, StartingTheTransportLeavesNoSilentPeriod) {
    startTone();
    // The zeros counted below mean something only if the tone was sounding beforehand.
    ASSERT_GT(JackProbe::medianBlockRms(listen()), 0.3);
    // The longest run of zeros while the transport starts: a sine at 440 Hz is never 0 for more
    // than a sample or two. A cycle the server ran late on a loaded machine can leave a silent
    // period too, though not three times in a row; the gap came every time.
    size_t shortest = SIZE_MAX;
    // Keeps the best of up to three attempts and stops at the first with fewer than 8 zeros in a
    // row. Starting from SIZE_MAX makes sure the first attempt runs.
    for (int attempt = 0; attempt < 3 && shortest >= 8; ++attempt) {
        // Recording begins before the transport is started, so the switch falls inside the half
        // second recorded.
        mProbe.startRecording(24000);
        ASSERT_EQ(0, mModule.jack->transport(android::TRANSPORT_ON));
        std::vector<float> samples;
        ASSERT_TRUE(mProbe.waitRecording(10000, &samples));
        ASSERT_TRUE(mProbe.waitTransport(JackTransportRolling));
        size_t longest = 0;
        for (size_t i = 0, run = 0; i < samples.size(); ++i) {
            // Counts zeros in a row and starts over at any other sample: 0, 0, 0.1, 0 gives runs
            // of 1, 2, 0, 1 and a longest of 2.
            run = samples[i] == 0.0f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        shortest = std::min(shortest, longest);
        ASSERT_EQ(0, mModule.jack->transport(android::TRANSPORT_OFF));
        ASSERT_TRUE(mProbe.waitTransport(JackTransportStopped));
        listen();  // free running again
    }
    // 8 lies well above the sample or two a sine can spend at zero and well below the 256 zeros of
    // one silent period.
    EXPECT_LT(shortest, 8u);
}

TEST_F(ToneModuleTest, TearDownRemovesTheClientAndASecondSetUpReturnsIt) {
    startTone();
    char* name = mModule.jack->getJackClientName(nullptr);
    ASSERT_NE(nullptr, name);
    std::string jackName = name;
    delete[] name;
    EXPECT_EQ(mName, jackName);
    // The two ports are "out" and "midi_in".
    EXPECT_EQ(2, mProbe.portsOf(jackName));

    EXPECT_EQ(0, mModule.jack->tearDown());
    EXPECT_TRUE(mHost.waitText("jack client closed"));
    EXPECT_EQ(0, mProbe.portsOf(jackName));
    EXPECT_EQ(nullptr, mModule.jack->getJackClientName(nullptr));
    EXPECT_EQ(0, mModule.jack->tearDown());
    EXPECT_EQ(1, mModule.jack->activate());

    ASSERT_EQ(0, mModule.setUp({mName, "server=" + mServer.name()}));
    // The ports are back after setUp alone, with no activate() yet.
    EXPECT_EQ(2, mProbe.portsOf(jackName));
}

TEST_F(ToneModuleTest, ClientNamesAreTheOnesJackGave) {
    startTone();
    FakeHost otherHost;
    ToneModule other;
    ASSERT_TRUE(other.load(&otherHost)) << other.error;
    // Asks for a name already taken on this server. That is no error: setUp succeeds, and the name
    // in use has to be read back from the module.
    ASSERT_EQ(0, other.setUp({mName, "server=" + mServer.name()}));
    char* first = mModule.jack->getJackClientName("");
    char* second = other.jack->getJackClientName("");
    char* port = other.jack->getJackClientName("out");
    ASSERT_TRUE(first && second && port);
    EXPECT_STREQ(mName.c_str(), first);
    EXPECT_STRNE(first, second);  // JACK renamed the second one
    EXPECT_EQ(std::string(second) + ":out", port);
    delete[] first;
    delete[] second;
    delete[] port;

    ASSERT_EQ(0, other.jack->tearDown());
    std::string renamed = JackServer::uniqueName("named");
    // "name=" takes precedence over the client name in the first word.
    ASSERT_EQ(0, other.setUp({mName, "name=" + renamed, "server=" + mServer.name()}));
    char* third = other.jack->getJackClientName("");
    EXPECT_EQ(renamed, third);
    delete[] third;
}

TEST_F(ToneModuleTest, RequestFillsTheSharedMemoryWithTheRealOutput) {
    startTone();
    ASSERT_EQ(0, command("freq 1000"));
    listen(2048);

    // The probe may miss the very cycle whose block the request copies (a late cycle of a
    // non-realtime server); a few tries tell that apart from a module that copies something else.
    std::vector<float> memory(1024, 7.0f);
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        mProbe.startRecording(48000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // 7 is a value the tone cannot reach, so memory[256] still holding it shows that nothing
        // was written past the block.
        std::fill(memory.begin(), memory.end(), 7.0f);
        unsigned long size = memory.size() * sizeof(float);
        // `size` goes in as the room in bytes, here 4096, and comes back as the bytes written: 256
        // floats, 1024 bytes.
        ASSERT_EQ(0, mModule.wave->request("output", 0, size, &size, memory.data()));
        std::vector<float> recording;
        ASSERT_TRUE(mProbe.waitRecording(kRecordTimeoutMs, &recording));
        EXPECT_TRUE(mHost.waitText("request output: 256 samples, 1024 bytes"));

        // One period of the server: the first 256 samples are a block the probe heard.
        ASSERT_EQ(256u * sizeof(float), size);
        EXPECT_EQ(7.0f, memory[256]);
        std::vector<float> block(memory.begin(), memory.begin() + 256);
        // Looks for the block sample for sample, with no tolerance, so a scaled or recomputed copy
        // would not be found.
        found = std::search(recording.begin(), recording.end(), block.begin(), block.end()) !=
                recording.end();
        EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(block), 0.02);
    }
    EXPECT_TRUE(found) << "the block is not in the recorded output";

    // Less room than a block: only what fits.
    unsigned long small = 16;
    ASSERT_EQ(0, mModule.wave->request("output", 0, 16, &small, memory.data()));
    EXPECT_EQ(16u, small);

    unsigned long untouched = 64;
    // Refused in turn: an unknown name, no name, no memory, and room for less than one float. A
    // refusal leaves the size as it was, which the last check confirms.
    EXPECT_EQ(1, mModule.wave->request("input", 0, 64, &untouched, memory.data()));
    EXPECT_EQ(1, mModule.wave->request(nullptr, 0, 64, &untouched, memory.data()));
    EXPECT_EQ(1, mModule.wave->request("output", 0, 64, &untouched, nullptr));
    EXPECT_EQ(1, mModule.wave->request("output", 0, 3, &untouched, memory.data()));
    EXPECT_EQ(64u, untouched);

    ASSERT_EQ(0, command("block"));
    FakeHost::Answer data;
    ASSERT_TRUE(mHost.waitData(&data));
    EXPECT_EQ(kAnswerBlock, data.what);
    EXPECT_EQ(1024u, data.data.size());
}

TEST_F(ToneModuleTest, RequestBeforeAnyOutputIsRefused) {
    float memory[16];
    unsigned long size = sizeof(memory);
    // Without startTone() there is no client and so no block to copy.
    EXPECT_EQ(1, mModule.wave->request("output", 0, size, &size, memory));
    EXPECT_EQ(sizeof(memory), size);
    EXPECT_TRUE(mHost.waitText("nothing played yet"));
}

TEST_F(ToneModuleTest, AStreamedWavetableReplacesTheSine) {
    startTone();
    std::vector<float> square(64);
    for (size_t i = 0; i < square.size(); ++i) square[i] = i < 32 ? 1.0f : -1.0f;
    ASSERT_EQ(0, mModule.wave->sendStream(square.data(), square.size() * sizeof(float), 0));
    EXPECT_TRUE(mHost.waitText("wavetable: 64 samples"));
    std::vector<float> samples = listen();
    // A square's RMS equals its amplitude, 0.5 at the default gain, so 0.47 separates it clearly
    // from the sine.
    EXPECT_GT(JackProbe::medianBlockRms(samples), 0.47);  // a sine would be 0.354
    EXPECT_LE(JackProbe::peak(samples), 0.5001);
    EXPECT_NEAR(440.0, JackProbe::frequency(samples), 4.0);

    std::vector<float> bad = {0.0f, 2.0f, 0.0f};
    std::vector<float> nan = {0.0f, NAN};
    EXPECT_EQ(1, mModule.wave->sendStream(square.data(), 6, 0));  // not whole floats
    EXPECT_EQ(1, mModule.wave->sendStream(square.data(), 4, 0));  // one sample
    EXPECT_EQ(1, mModule.wave->sendStream(bad.data(), 12, 0));    // out of range
    // NaN compares false with both bounds, so a test for values below -1 or above 1 alone would
    // let it through.
    EXPECT_EQ(1, mModule.wave->sendStream(nan.data(), 8, 0));     // not a number
    EXPECT_EQ(1, mModule.wave->sendStream(nullptr, 8, 0));
    EXPECT_GT(JackProbe::medianBlockRms(listen()), 0.47);  // still the square

    // Null with size 0 brings the sine back; null with a size, as above, is an error.
    ASSERT_EQ(0, mModule.wave->sendStream(nullptr, 0, 0));
    EXPECT_TRUE(mHost.waitText("wavetable: sine"));
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
}

TEST_F(ToneModuleTest, CommandsAnswerOnTheModulesOwnThread) {
    startTone();
    // Drops the answers startTone() caused, so the waits below see only those to the commands sent
    // here.
    mHost.clear();
    struct Case {
        const char* text;
        int result;
        int what;
        const char* answer;
    } cases[] = {
            {"freq 523.25", 0, kAnswerOk, "freq=523.25"},
            {"  gain   0.75 ", 0, kAnswerOk, "gain=0.750"},
            {"freq 0", 1, kAnswerError, "freq: needs"},
            {"freq 24000", 1, kAnswerError, "freq: needs"},
            {"freq 440Hz", 1, kAnswerError, "freq: needs"},
            {"gain", 1, kAnswerError, "gain: needs"},
            {"status now", 1, kAnswerError, "unknown command \"status now\""},
            {"", 1, kAnswerError, "unknown command \"\""},
            {"activate", 1, kAnswerError, "unknown command"},
    };
    // Each case checks the return value and the answer together. Extra spaces are ignored, while 0
    // Hz, 24000 Hz (half the sample rate) and a number with a unit are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result, command(c.text));
        FakeHost::Answer answer;
        ASSERT_TRUE(mHost.waitText(c.answer, &answer));
        EXPECT_EQ(c.what, answer.what);
        EXPECT_NE(std::this_thread::get_id(), answer.thread);
    }
    EXPECT_EQ(1, mModule.wave->sendCommand(nullptr));

    // Lets at least 4096 frames play before status is asked, which the frame count below relies
    // on.
    listen(4096);
    ASSERT_EQ(0, command("status"));
    FakeHost::Answer status;
    ASSERT_TRUE(mHost.waitText("frames=", &status));
    ToneStatus parsed;
    ASSERT_TRUE(parsed.parse(status.text)) << status.text;
    EXPECT_GE(parsed.frames, 4096u);
    // The RMS of one 256-frame block, which holds no whole number of periods at 523.25 Hz.
    EXPECT_NEAR(0.75 * 0.7071, parsed.rms, 0.03);
    EXPECT_EQ("stopped", parsed.transport);
    // The parser is strict: the RMS needs its three decimals, and "paused" is not a transport
    // state it knows.
    EXPECT_FALSE(ToneStatus().parse("frames=1 rms=0.5 transport=stopped xruns=0"));
    EXPECT_FALSE(ToneStatus().parse("frames=1 rms=0.500 transport=paused xruns=0"));

    // Frames keep counting while active, and stop after deactivate.
    ASSERT_EQ(0, mModule.jack->deactivate());
    ASSERT_EQ(0, command("status"));
    ASSERT_TRUE(mHost.waitText("frames=", &status));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, command("status"));
    FakeHost::Answer later;
    ASSERT_TRUE(mHost.waitText("frames=", &later));
    // Compares only the text before the first space, "frames=<n>". In the 100 ms between the
    // answers a running client would have counted about 4800 frames more.
    EXPECT_EQ(status.text.substr(0, status.text.find(' ')),
              later.text.substr(0, later.text.find(' ')));
}

}  // namespace
}  // namespace qeltest
