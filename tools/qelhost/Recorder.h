#ifndef QELHOST_RECORDER_H
#define QELHOST_RECORDER_H

#include <jack/jack.h>
#include <sndfile.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JackPeer.h"
#include "SampleRing.h"

namespace qelhost {

// A JACK capture client of the tool's own that records the module's audio output ports into a
// WAV file (32-bit float, one channel per port, the server's rate) through libsndfile.
//
// Threads: open(), follow() and finish() on the command thread; process() on JACK's process
// thread, which only copies into a SampleRing made beforehand; connectTo() on the peer's
// connecting thread, which makes the file and the ring at the first connection (the process
// thread sees them through mChannels); a writer thread of its own drains the ring into the file.
// Frames are recorded only while at least one input is connected.
class Recorder : public JackPeer {
public:
    static constexpr int kMaxChannels = 8;

    Recorder(const std::string& file, void* jackLibrary);
    ~Recorder() override;

    // Stops the capture and completes the file. False with the reason in `error`, also when
    // nothing was recorded.
    bool finish(std::string* error);
    // A failure of the connecting thread (the file could not be made), once; empty: none.
    std::string takeFailure();

    int channels() const { return static_cast<int>(mChannels.load()); }
    int rate() const { return mRate; }
    long frames() const { return mFramesWritten; }
    // Frames lost because the writer fell behind (the ring was full).
    long dropped() const { return mDropped.load(); }

private:
    bool setUp(std::string* error) override;
    int process(jack_nframes_t frames) override;
    void connectTo(const std::string& moduleClient) override;
    bool startFile(size_t channels);
    void writeLoop();
    bool drain();

    const std::string mFile;
    std::vector<jack_port_t*> mInputs;  // kMaxChannels, fixed before activation
    std::atomic<size_t> mChannels{0};   // set once, with the file and the ring
    std::vector<float> mFrame;          // process thread only: one interleaved block
    std::vector<float> mPending;        // writer thread only: the start of a cut frame
    std::unique_ptr<SampleRing> mRing;  // interleaved samples
    SNDFILE* mSound = nullptr;
    int mRate = 0;
    long mFramesWritten = 0;  // writer thread until it is joined
    std::atomic<long> mDropped{0};
    std::atomic<bool> mStop{false};
    std::atomic<bool> mWriteFailed{false};  // set by the writer thread
    std::thread mWriter;
    std::mutex mFailureLock;
    std::string mFailure;
    bool mFinished = false;
};

}  // namespace qelhost

#endif  // QELHOST_RECORDER_H
