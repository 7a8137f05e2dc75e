#ifndef TONE_JACK_H
#define TONE_JACK_H

#include <QELWaveModule.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace android {

class ToneResponder;

// The tone module's JACK client: one audio output "out" playing a sine (or a wavetable) and one
// MIDI input "midi_in" that sets its pitch and gate.
//
// Threads: the host calls the JackClient operations and the setters below on its command thread
// (and tearDown once more on the unloading thread). process() runs on JACK's process thread and
// only reads and writes the atomics and the block buffers: it never allocates, locks or logs.
// Everything it shares with the other threads is an atomic, or a buffer handed over through one.
class ToneJack final : public JackClient {
public:
    // Largest block kept for snapshots; a longer JACK period keeps its first frames only.
    static constexpr uint32_t kMaxBlockFrames = 8192;

    explicit ToneJack(ToneResponder& responder);
    ~ToneJack() override;

    // Words after argv[0] (the client name): "server=<name>" joins that server instead of the
    // default one, "name=<jack name>" replaces the client name, "connect" connects "out" to the
    // physical playback ports on activate.
    int setUp(int argc, char** argv) override;
    int tearDown() override;
    int activate() override;
    int deactivate() override;
    int transport(int state) override;
    // "note_on <note> <velocity>" or "note_off <note>" (notes and velocities 0..127).
    int sendMidi(const char* midi) override;
    // "out" or "midi_in" give the full port name, anything else the JACK client name.
    char* getJackClientName(const char* arg) override;
    void setByPassEnabled(bool enabled) override;

    // Command thread.
    bool setFrequency(float hz);
    bool setGain(float gain);
    // A single period of samples in -1..1 replaces the sine; an empty table brings the sine back.
    void setWavetable(std::vector<float> table);
    // Copies the latest output block (at most maxFrames samples); 0 when nothing was played yet.
    uint32_t latestBlock(float* dest, uint32_t maxFrames);
    // "frames=<n> rms=<x.xxx> transport=<rolling|stopped> xruns=<n>"
    std::string status();
    bool isSetUp() const { return mClient != nullptr; }

private:
    struct Block {
        uint32_t frames;
        float samples[kMaxBlockFrames];
    };
    static constexpr int kFresh = 4;  // flag beside the block index in mMiddleBlock

    static int processCallback(jack_nframes_t frames, void* self);
    static int sampleRateCallback(jack_nframes_t rate, void* self);
    static int xrunCallback(void* self);
    static void shutdownCallback(void* self);

    int process(jack_nframes_t frames);
    void handleMidiEvent(const unsigned char* bytes, size_t size);
    void noteOn(int note);
    void noteOff(int note);
    void releaseTable(std::vector<float>* table);
    bool connectPlayback();

    ToneResponder& mResponder;

    // Command thread only.
    jack_client_t* mClient;
    jack_port_t* mOut;
    jack_port_t* mMidiIn;
    bool mActive;
    bool mConnect;
    std::string mServer;

    // Shared with the process thread. mPortsReady publishes mClient and the ports to it.
    std::atomic<bool> mPortsReady;
    std::atomic<bool> mServerGone;
    std::atomic<uint32_t> mSampleRate;
    std::atomic<float> mFrequency;
    std::atomic<float> mGain;
    std::atomic<int> mNote;  // the sounding MIDI note, -1 after "freq"
    std::atomic<bool> mGate;
    std::atomic<bool> mBypass;
    std::atomic<bool> mFollowTransport;
    // Synced, but the transport has not rolled since: the tone runs free until it does (JACK
    // starts a transport at the next cycle, and following it at once silenced one period).
    std::atomic<bool> mSyncPending;
    std::atomic<std::vector<float>*> mTable;  // null: sine
    std::atomic<bool> mInProcess;             // the process callback is running (tables in use)
    std::atomic<uint64_t> mFrames;
    std::atomic<float> mRms;
    std::atomic<uint32_t> mXruns;

    // Latest output blocks, handed from the process thread to readers without a lock (a triple
    // buffer): the writer owns mBackBlock, readers own mFrontBlock under mReadLock, and the two
    // swap through mMiddleBlock.
    std::unique_ptr<Block[]> mBlocks;
    int mBackBlock;  // process thread only
    std::atomic<int> mMiddleBlock;
    std::mutex mReadLock;
    int mFrontBlock;

    double mPhase;  // process thread only
};

}  // namespace android

#endif  // TONE_JACK_H
