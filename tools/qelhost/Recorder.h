#ifndef QELHOST_RECORDER_H
#define QELHOST_RECORDER_H

#include <jack/jack.h>
#include <sndfile.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SampleRing.h"

namespace qelhost {

// A JACK capture client of the tool's own that records the module's audio output ports into a
// WAV file (32-bit float, one channel per port, the server's rate) through libsndfile.
//
// It reaches JACK through the library the host opened for the module (its functions looked up in
// `jackLibrary`, a dlopen handle that stays loaded), so both clients share one JACK library.
// Threads: attach() and finish() on the command thread; process() on JACK's process thread, which
// only copies into a SampleRing made beforehand; a writer thread of its own drains the ring into
// the file. Frames are recorded only
// while at least one input is connected.
class Recorder {
public:
    Recorder(const std::string& file, void* jackLibrary);
    ~Recorder();

    // Once the module's JACK client `jackClientName` has audio outputs on `server` (empty: the
    // default server): opens the capture client on first use, with one input per output, and
    // (re)connects them; a deactivated module loses its connections, so call this after every
    // command. False with the reason in `error` only on a failure that ends the recording.
    bool attach(const std::string& jackClientName, const std::string& server, std::string* error);
    // Stops the capture and completes the file. False with the reason in `error`, also when
    // nothing was recorded.
    bool finish(std::string* error);

    int channels() const { return static_cast<int>(mInputs.size()); }
    int rate() const { return mRate; }
    long frames() const { return mFramesWritten; }
    // Frames lost because the writer fell behind (the ring was full).
    long dropped() const { return mDropped.load(); }

private:
    struct Jack;  // the JACK functions, looked up once

    static int processCallback(jack_nframes_t frames, void* self);
    int process(jack_nframes_t frames);
    void writeLoop();
    bool drain();
    void closeClient();

    const std::string mFile;
    Jack* mJack = nullptr;
    jack_client_t* mClient = nullptr;
    std::vector<jack_port_t*> mInputs;  // fixed once the client is active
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
    bool mFinished = false;
};

}  // namespace qelhost

#endif  // QELHOST_RECORDER_H
