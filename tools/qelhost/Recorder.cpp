#include "Recorder.h"

#include <algorithm>
#include <chrono>

namespace qelhost {

namespace {

constexpr jack_nframes_t kChunkFrames = 1024;  // the process thread copies in chunks of this
constexpr size_t kRingSeconds = 4;             // the writer may fall this far behind

// JACK hands a port buffer from the client that wrote it (the module's) to the one that reads it
// through the server's futexes in shared memory, which the thread sanitizer cannot see: the copy
// out of an input buffer is left uninstrumented (volatile keeps it from becoming a memcpy).
__attribute__((no_sanitize("thread"))) void interleave(float* to, size_t stride,
                                                       const volatile float* from, size_t frames) {
    for (size_t i = 0; i < frames; ++i) to[i * stride] = from[i];
}

}  // namespace

Recorder::Recorder(const std::string& file, void* jackLibrary)
    : JackPeer(jackLibrary, "qelhost_record_"), mFile(file) {}

Recorder::~Recorder() {
    std::string ignored;
    finish(&ignored);
}

bool Recorder::setUp(std::string* error) {
    // The module's outputs are not known yet: inputs for as many as a file takes, of which the
    // first ones are used.
    mInputs.clear();  // of a client that did not start
    for (int i = 0; i < kMaxChannels; ++i) {
        std::string name = "in_" + std::to_string(i + 1);
        jack_port_t* port = jack().portRegister(client(), name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                JackPortIsInput, 0);
        if (port == nullptr) {
            *error = "cannot register the capture port " + name;
            return false;
        }
        mInputs.push_back(port);
    }
    mRate = static_cast<int>(jack().sampleRate(client()));
    return true;
}

bool Recorder::startFile(size_t channels) {
    SF_INFO format = {};
    format.samplerate = mRate;
    format.channels = static_cast<int>(channels);
    format.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    mSound = sf_open(mFile.c_str(), SFM_WRITE, &format);
    if (mSound == nullptr) {
        std::lock_guard<std::mutex> guard(mFailureLock);
        mFailure = "cannot write " + mFile + ": " + sf_strerror(nullptr);
        return false;
    }
    // The header follows every write: a tool that dies with the module (a crash on its JACK
    // thread) leaves a file whose header holds what was written.
    sf_command(mSound, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    mFrame.assign(kChunkFrames * channels, 0.0f);
    mRing = std::make_unique<SampleRing>(kRingSeconds * mRate * channels);
    if (!mRing->valid()) {
        std::lock_guard<std::mutex> guard(mFailureLock);
        mFailure = "no memory for the recording's buffer";
        return false;
    }
    mWriter = std::thread(&Recorder::writeLoop, this);
    mChannels.store(channels, std::memory_order_release);
    return true;
}

void Recorder::connectTo(const std::string& moduleClient) {
    std::vector<std::string> sources =
            modulePorts(moduleClient, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    if (sources.empty()) return;
    size_t channels = mChannels.load();
    if (channels == 0) {
        // The file's channels are fixed by the outputs seen first.
        if (mSound != nullptr) return;  // a failed start: not again
        channels = std::min(sources.size(), static_cast<size_t>(kMaxChannels));
        if (!startFile(channels)) return;
    }
    // JACK connects only the ports of active clients: the module's announce themselves when it
    // activates, and this runs again.
    for (size_t i = 0; i < sources.size() && i < channels; ++i) {
        jack().connect(client(), sources[i].c_str(), jack().portName(mInputs[i]));
    }
}

std::string Recorder::takeFailure() {
    std::lock_guard<std::mutex> guard(mFailureLock);
    std::string failure;
    failure.swap(mFailure);
    return failure;
}

// Process thread: no allocation, no lock.
int Recorder::process(jack_nframes_t frames) {
    const size_t channels = mChannels.load(std::memory_order_acquire);
    if (channels == 0) return 0;
    bool connected = false;
    for (size_t c = 0; c < channels; ++c) {
        connected = connected || jack().portConnected(mInputs[c]) > 0;
    }
    if (!connected) return 0;
    for (jack_nframes_t done = 0; done < frames;) {
        jack_nframes_t n = frames - done < kChunkFrames ? frames - done : kChunkFrames;
        for (size_t c = 0; c < channels; ++c) {
            const float* in = static_cast<const float*>(jack().portGetBuffer(mInputs[c], frames));
            interleave(mFrame.data() + c, channels, in + done, n);
        }
        if (!mRing->push(mFrame.data(), n * channels)) {
            mDropped.fetch_add(n);
        }
        done += n;
    }
    return 0;
}

// Writer thread: the ring to the file, whole frames only (a frame cut between two takes waits in
// mPending for the rest). False on a write error.
bool Recorder::drain() {
    const size_t channels = mChannels.load();
    float buffer[4096];
    for (;;) {
        size_t have = mPending.size();
        std::copy(mPending.begin(), mPending.end(), buffer);
        size_t got = mRing->pop(buffer + have, sizeof(buffer) / sizeof(float) - have);
        have += got;
        size_t whole = have / channels * channels;
        mPending.assign(buffer + whole, buffer + have);
        sf_count_t frames = static_cast<sf_count_t>(whole / channels);
        if (frames > 0 && sf_writef_float(mSound, buffer, frames) != frames) return false;
        mFramesWritten += frames;
        if (got == 0) return true;
    }
}

void Recorder::writeLoop() {
    // Started just before mChannels is set.
    while (mChannels.load() == 0 && !mStop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!mStop.load()) {
        if (!drain()) {
            mWriteFailed.store(true);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mChannels.load() != 0 && !drain()) mWriteFailed.store(true);
}

bool Recorder::finish(std::string* error) {
    if (mFinished) return true;
    mFinished = true;
    const bool opened = isOpen();
    close();  // no more periods, no more connections
    mStop.store(true);
    if (mWriter.joinable()) mWriter.join();
    std::string failure = takeFailure();
    if (!failure.empty()) {
        *error = failure;
        if (mSound != nullptr) sf_close(mSound);
        mSound = nullptr;
        return false;
    }
    if (!opened || mSound == nullptr) {
        *error = "nothing recorded: the module's JACK client never had an audio output on the "
                 "server";
        return false;
    }
    bool ok = sf_close(mSound) == 0 && !mWriteFailed.load();
    mSound = nullptr;
    mRing.reset();
    if (!ok) *error = "cannot write all of " + mFile;
    return ok;
}

}  // namespace qelhost
