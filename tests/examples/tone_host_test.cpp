// The tone module hosted by QELClient the way an application does it: loaded with "init_client:"
// from a directory that stands in for the device (the loader path map), driven by text commands,
// measured by a probe client on a private JACK server.

#include <PathMap.h>
#include <QELClient.h>
#include <binder/IMemory.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/transport.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "JackProbe.h"
#include "JackServer.h"
#include "module/QELModulePaths.h"

namespace qeltest {
namespace {

using android::sp;

constexpr int kRecordTimeoutMs = 8000;

// Callbacks append answers while the test thread waits in waitText, so mTexts is shared between
// them and is read or changed with mLock held.
class AnswerListener : public android::QELUserListener {
public:
    void notifyCallback(int, int what, int client, const char* text) override {
        std::lock_guard<std::mutex> guard(mLock);
        mTexts.push_back({what, client, text});
        mChanged.notify_all();
    }
    void notifyDataCallback(int what, int, unsigned long size, const void*) override {
        std::lock_guard<std::mutex> guard(mLock);
        // A data answer is kept as a marker with its byte count, for example "<data 1024>", and
        // client -1 because no client number is recorded for it.
        mTexts.push_back({what, -1, "<data " + std::to_string(size) + ">"});
        mChanged.notify_all();
    }
    struct Text {
        int what;
        int client;
        std::string text;
    };
    // Waits for a text answer containing `part`, taking it and everything before it.
    bool waitText(const std::string& part, Text* out = nullptr) {
        std::unique_lock<std::mutex> lock(mLock);
        // The deadline is fixed once, so unrelated answers do not restart the three seconds. The
        // list is scanned before the first wait, which finds an answer that came earlier; a
        // timeout returns false and removes nothing.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            for (auto it = mTexts.begin(); it != mTexts.end(); ++it) {
                if (it->text.find(part) != std::string::npos) {
                    // The copy must come before the erase, which invalidates the iterator.
                    // Dropping the older answers too means that a later wait can match only what
                    // followed this one.
                    if (out) *out = *it;
                    mTexts.erase(mTexts.begin(), it + 1);
                    return true;
                }
            }
            if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        }
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Text> mTexts;
};

// The tone module where the loader looks first for package "tone", and the JACK library, both as
// links below a fresh root.
class DeviceRoot {
public:
    // The member initializers have run by now, so mModule and mJack are ready for link(). mkdtemp
    // rewrites the pattern in place; if it fails, mRoot is empty and the && chain makes no links.
    DeviceRoot() {
        char pattern[] = "/tmp/qeltone.XXXXXX";
        mRoot = mkdtemp(pattern) ? pattern : "";
        ok = !mRoot.empty() && link(TONE_MODULE_PATH, mModule) && link(TEST_JACK_LIBRARY, mJack);
    }
    ~DeviceRoot() {
        std::error_code ignored;
        // remove_all deletes the symbolic links themselves and leaves the real libraries alone.
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ignored);
    }
    const std::string& path() const { return mRoot; }
    bool ok = false;

private:
    bool link(const char* target, const std::string& devicePath) {
        // The strings are joined before becoming a path, since the path operator / would discard
        // mRoot if devicePath were absolute.
        const std::filesystem::path at = mRoot + devicePath;
        std::error_code error;
        std::filesystem::create_directories(at.parent_path(), error);
        if (!error) std::filesystem::create_symlink(target, at, error);
        return !error;
    }

    const std::string mModule = android::QELModulePaths::searchPath(0, "tone", "libwave_tone.so");
    const std::string mJack = android::QELModulePaths::kJackLibrary;
    std::string mRoot;
};

class ToneHostTest : public ::testing::Test {
protected:
    // The order matters: the root is mapped before init_client looks for the module, and the
    // listener is set before it so that answers sent while loading can be recorded. The "_7"
    // suffix supplies the client number the tests expect.
    void SetUp() override {
        if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
        ASSERT_TRUE(mRoot.ok) << "cannot lay out " << mRoot.path();
        qelpathmap::setRoot(mRoot.path());
        ASSERT_TRUE(mServer.start()) << mServer.error();
        mName = JackServer::uniqueName("tone") + "_7";
        mClient = android::QELClient::createInstance(mName, "", 0);
        ASSERT_NE(nullptr, mClient.get());
        mListener = new AnswerListener();
        mClient->setListener(mListener);
        ASSERT_EQ(0, send("init_client:tone:libwave_tone.so"));
    }

    // Runs even when SetUp skipped or failed, so mClient may be null; it is also null after a test
    // that deleted the client itself. The probe and the client go before the server they are
    // connected to.
    void TearDown() override {
        mProbe.close();
        if (mClient != nullptr) {
            android::QELClient::deleteInstance(mClient);
            mClient.clear();
        }
        mServer.stop();
        qelpathmap::setRoot("");
    }

    // Prefixes the command with the instance name, as in "<name>!gain 0.5". In these tests 0 means
    // accepted and 1 refused.
    int send(const std::string& command) {
        return mClient->sendCommand((mName + "!" + command).c_str());
    }

    // Activation precedes connectFrom because JACK connects ports of active clients only. A failed
    // ASSERT here returns from this helper, not from the test that called it.
    void startTone() {
        ASSERT_EQ(0, send("start_client server=" + mServer.name()));
        ASSERT_EQ(0, send("activate"));
        ASSERT_TRUE(mProbe.open(mServer.name(), JackServer::uniqueName("probe")));
        char* out = mClient->getJackClientName("out");
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(mName + ":out", out);
        ASSERT_TRUE(mProbe.connectFrom(out));
        // The name comes back as an array the caller owns, so it has to be released with delete[].
        delete[] out;
    }

    // The default of 12000 frames is a quarter of a second at 48 kHz. A stall is reported as a
    // test failure, but the call still returns whatever samples it has.
    std::vector<float> listen(size_t frames = 12000) {
        std::vector<float> samples;
        EXPECT_TRUE(mProbe.listen(frames, kRecordTimeoutMs, &samples)) << "server stalled";
        return samples;
    }

    DeviceRoot mRoot;
    JackServer mServer;
    JackProbe mProbe;
    std::string mName;
    sp<android::QELClient> mClient;
    sp<AnswerListener> mListener;
};

TEST_F(ToneHostTest, GainBypassAndMidiReachTheSoundThroughCommands) {
    startTone();
    AnswerListener::Text answer;
    ASSERT_TRUE(mListener->waitText("active", &answer));
    EXPECT_EQ(7, answer.client);

    ASSERT_EQ(0, send("gain 0.5"));
    // A sine's RMS is its amplitude divided by the square root of 2: gain 0.5 gives 0.3536 and
    // gain 0.25 gives 0.1768.
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
    ASSERT_EQ(0, send("gain 0.25"));
    EXPECT_NEAR(0.1768, JackProbe::medianBlockRms(listen()), 0.01);

    ASSERT_EQ(0, send("setbypassenabledtrue"));
    EXPECT_EQ(0.0, JackProbe::peak(listen()));
    ASSERT_EQ(0, send("setbypassenabledfalse"));
    // Releasing the bypass must bring back the level of gain 0.25, which shows that bypassing did
    // not reset the gain.
    EXPECT_NEAR(0.1768, JackProbe::medianBlockRms(listen()), 0.01);

    ASSERT_EQ(0, send("midi:note_on 81 100"));
    // Note 69 is 440 Hz and twelve semitones double the frequency, so note 81 is 880 Hz.
    EXPECT_NEAR(880.0, JackProbe::frequency(listen()), 6.0);
    ASSERT_EQ(0, send("midi:note_off 81"));
    EXPECT_EQ(0.0, JackProbe::peak(listen()));
    EXPECT_EQ(1, send("midi:chord"));
    EXPECT_TRUE(mListener->waitText("midi: cannot read \"chord\""));

    ASSERT_EQ(0, send("status"));
    ASSERT_TRUE(mListener->waitText("frames=", &answer));
    EXPECT_EQ(0, answer.what);
    // The RMS is zero because note 81 was released above and nothing has opened the gate since;
    // the transport was never started in this test.
    EXPECT_NE(std::string::npos, answer.text.find("rms=0.000 transport=stopped")) << answer.text;
    EXPECT_EQ(1, send("hello"));
    ASSERT_TRUE(mListener->waitText("unknown command \"hello\"", &answer));
    EXPECT_EQ(1, answer.what);
}

TEST_F(ToneHostTest, SyncCommandsDriveTheJackTransport) {
    startTone();
    ASSERT_EQ(0, send("enable_sync"));
    EXPECT_TRUE(mProbe.waitTransport(JackTransportRolling));
    jack_transport_stop(mProbe.client());
    ASSERT_TRUE(mProbe.waitTransport(JackTransportStopped));
    EXPECT_EQ(0.0, JackProbe::peak(listen()));  // the tone follows the transport
    ASSERT_EQ(0, send("enable_sync"));
    EXPECT_TRUE(mProbe.waitTransport(JackTransportRolling));
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
    // The transport ends up stopped here as it did after the probe's stop, yet the tone must
    // sound: disable_sync also ends the following, so the module runs freely again.
    ASSERT_EQ(0, send("disable_sync"));
    EXPECT_TRUE(mProbe.waitTransport(JackTransportStopped));
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
}

TEST_F(ToneHostTest, TearDownRemovesTheClientAndStartClientBringsItBack) {
    startTone();
    // The two ports are "out" and "midi_in".
    EXPECT_EQ(2, mProbe.portsOf(mName));
    ASSERT_EQ(0, send("deactivate"));
    ASSERT_EQ(0, send("tear_down"));
    EXPECT_EQ(0, mProbe.portsOf(mName));
    EXPECT_EQ(nullptr, mClient->getJackClientName(""));
    // With no JACK client left, the command is refused, whereas the module's own tearDown()
    // answers 0 when repeated.
    EXPECT_EQ(1, send("tear_down"));

    ASSERT_EQ(0, send("start_client server=" + mServer.name()));
    EXPECT_EQ(2, mProbe.portsOf(mName));
    char* name = mClient->getJackClientName("");
    EXPECT_EQ(mName, name);
    delete[] name;

    // The client's end closes the JACK client too.
    android::QELClient::deleteInstance(mClient);
    // Clearing the pointer also makes TearDown skip its deleteInstance call, so the instance is
    // not deleted twice.
    mClient.clear();
    EXPECT_EQ(0, mProbe.portsOf(mName));
}

TEST_F(ToneHostTest, StartClientWithoutAServerFails) {
    const std::string nowhere = JackServer::uniqueName("nowhere");
    EXPECT_EQ(1, send("start_client server=" + nowhere));
    // The answer names the server tried.
    AnswerListener::Text answer;
    EXPECT_TRUE(mListener->waitText("on the JACK server \"" + nowhere + "\"", &answer));
    EXPECT_NE(std::string::npos, answer.text.find(": is it running?")) << answer.text;
    EXPECT_EQ(1, send("tear_down"));
}

TEST_F(ToneHostTest, RequestHandsBackSharedMemoryHoldingTheRealOutput) {
    startTone();
    ASSERT_EQ(0, send("freq 1000"));
    listen(2048);
    // As in the module test: a few tries, in case the probe missed the copied cycle.
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        // Recording starts before the request so that the copied block falls inside it: the 300 ms
        // pause is about 14400 of the 48000 frames at 48 kHz.
        mProbe.startRecording(48000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        unsigned long reported = 12345;
        sp<android::IMemoryHeap> heap = mClient->request("output", 0, 4096, reported);
        std::vector<float> recording;
        ASSERT_TRUE(mProbe.waitRecording(kRecordTimeoutMs, &recording));
        ASSERT_NE(nullptr, heap.get());
        // The reported size is what was filled, not what was asked for: one period of 256 floats
        // is 1024 bytes, while the heap still has room for the 4096 requested.
        ASSERT_EQ(1024u, reported);
        ASSERT_GE(heap->getSize(), 4096u);
        const float* base = static_cast<const float*>(heap->getBase());
        std::vector<float> block(base, base + 256);
        found = std::search(recording.begin(), recording.end(), block.begin(), block.end()) !=
                recording.end();
    }
    EXPECT_TRUE(found) << "the shared memory does not hold a block that was played";

    unsigned long untouched = 99;
    EXPECT_EQ(nullptr, mClient->request("input", 0, 4096, untouched).get());
    // A refused request returns no heap and leaves the caller's size as it was.
    EXPECT_EQ(99u, untouched);
}

TEST_F(ToneHostTest, StreamsReplaceTheWaveform) {
    startTone();
    std::vector<float> square(64);
    for (size_t i = 0; i < square.size(); ++i) square[i] = i < 32 ? 1.0f : -1.0f;
    ASSERT_EQ(0, mClient->sendStream(square.data(), square.size() * sizeof(float), 3));
    // A full-scale square has an RMS equal to its amplitude, so at the starting gain of 0.5 it
    // measures near 0.5, where a sine would give 0.354.
    EXPECT_GT(JackProbe::medianBlockRms(listen()), 0.47);
    // Five bytes are not a whole number of 4-byte floats, so the stream is refused; a null stream
    // of size 0 restores the sine.
    EXPECT_EQ(1, mClient->sendStream(square.data(), 5, 3));
    ASSERT_EQ(0, mClient->sendStream(nullptr, 0, 3));
    EXPECT_NEAR(0.3536, JackProbe::medianBlockRms(listen()), 0.01);
}

}  // namespace
}  // namespace qeltest
