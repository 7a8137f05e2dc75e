#include "Recorder.h"

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace qelhost {

namespace {

constexpr jack_nframes_t kChunkFrames = 1024;  // the process thread copies in chunks of this
constexpr size_t kRingSeconds = 4;             // the writer may fall this far behind

template <typename Function>
bool bind(void* library, const char* name, Function* out) {
    *out = reinterpret_cast<Function>(dlsym(library, name));
    return *out != nullptr;
}

// "^<name>:" with the name's regular-expression characters escaped, for jack_get_ports.
std::string portPattern(const std::string& client) {
    std::string out = "^";
    for (char c : client) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
        out += c;
    }
    return out + ":";
}

// JACK hands a port buffer from the client that wrote it (the module's) to the one that reads it
// through the server's futexes in shared memory, which the thread sanitizer cannot see: the copy
// out of an input buffer is left uninstrumented (volatile keeps it from becoming a memcpy).
__attribute__((no_sanitize("thread"))) void interleave(float* to, size_t stride,
                                                       const volatile float* from, size_t frames) {
    for (size_t i = 0; i < frames; ++i) to[i * stride] = from[i];
}

}  // namespace

struct Recorder::Jack {
    decltype(&jack_client_open) clientOpen;
    decltype(&jack_client_close) clientClose;
    decltype(&jack_port_register) portRegister;
    decltype(&jack_port_get_buffer) portGetBuffer;
    decltype(&jack_port_connected) portConnected;
    decltype(&jack_port_name) portName;
    decltype(&jack_set_process_callback) setProcessCallback;
    decltype(&jack_activate) activate;
    decltype(&jack_deactivate) deactivate;
    decltype(&jack_get_ports) getPorts;
    decltype(&jack_connect) connect;
    decltype(&jack_free) free;
    decltype(&jack_get_sample_rate) sampleRate;

    bool bindAll(void* l) {
        return bind(l, "jack_client_open", &clientOpen) &&
               bind(l, "jack_client_close", &clientClose) &&
               bind(l, "jack_port_register", &portRegister) &&
               bind(l, "jack_port_get_buffer", &portGetBuffer) &&
               bind(l, "jack_port_connected", &portConnected) &&
               bind(l, "jack_port_name", &portName) &&
               bind(l, "jack_set_process_callback", &setProcessCallback) &&
               bind(l, "jack_activate", &activate) && bind(l, "jack_deactivate", &deactivate) &&
               bind(l, "jack_get_ports", &getPorts) && bind(l, "jack_connect", &connect) &&
               bind(l, "jack_free", &free) && bind(l, "jack_get_sample_rate", &sampleRate);
    }
};

Recorder::Recorder(const std::string& file, void* jackLibrary) : mFile(file) {
    Jack* jack = new Jack();
    if (jackLibrary != nullptr && jack->bindAll(jackLibrary)) {
        mJack = jack;
    } else {
        delete jack;
    }
}

Recorder::~Recorder() {
    std::string ignored;
    finish(&ignored);
    delete mJack;
}

bool Recorder::attach(const std::string& jackClientName, const std::string& server,
                      std::string* error) {
    if (mFinished) return true;
    if (mJack == nullptr) {
        *error = "the JACK library has no capture functions (is it a JACK client library?)";
        return false;
    }
    bool opened = mClient != nullptr;
    if (!opened) {
        int options = JackNoStartServer | (server.empty() ? 0 : JackServerName);
        jack_status_t status;
        // JACK client names clash between servers (their sockets are named after the client
        // alone), so hosts side by side on servers of their own name theirs by process.
        const std::string name = "qelhost_record_" + std::to_string(getpid());
        mClient = mJack->clientOpen(name.c_str(), static_cast<jack_options_t>(options), &status,
                                    server.c_str());
        // No server yet: the module has not joined one either; try after the next command.
        if (mClient == nullptr) return true;
    }
    const char** outputs = mJack->getPorts(mClient, portPattern(jackClientName).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    std::vector<std::string> sources;
    for (size_t i = 0; outputs != nullptr && outputs[i] != nullptr; ++i) {
        sources.push_back(outputs[i]);
    }
    mJack->free(outputs);
    if (!opened) {
        if (sources.empty()) {
            closeClient();  // nothing to record yet
            return true;
        }
        for (size_t i = 0; i < sources.size(); ++i) {
            std::string name = "in_" + std::to_string(i + 1);
            jack_port_t* port = mJack->portRegister(mClient, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                    JackPortIsInput, 0);
            if (port == nullptr) {
                *error = "cannot register the capture port " + name;
                closeClient();
                return false;
            }
            mInputs.push_back(port);
        }
        mRate = static_cast<int>(mJack->sampleRate(mClient));
        SF_INFO format = {};
        format.samplerate = mRate;
        format.channels = channels();
        format.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        mSound = sf_open(mFile.c_str(), SFM_WRITE, &format);
        if (mSound == nullptr) {
            *error = "cannot write " + mFile + ": " + sf_strerror(nullptr);
            closeClient();
            return false;
        }
        mFrame.assign(kChunkFrames * mInputs.size(), 0.0f);
        mRing = std::make_unique<SampleRing>(kRingSeconds * mRate * mInputs.size());
        if (!mRing->valid() || mJack->setProcessCallback(mClient, processCallback, this) != 0 ||
            mJack->activate(mClient) != 0) {
            *error = "cannot start the capture client";
            closeClient();
            return false;
        }
        mWriter = std::thread(&Recorder::writeLoop, this);
    }
    // Outputs beyond the first ones seen are not recorded: the file's channels are fixed. JACK
    // connects only the ports of active clients: an inactive module is connected after a later
    // command.
    for (size_t i = 0; i < sources.size() && i < mInputs.size(); ++i) {
        mJack->connect(mClient, sources[i].c_str(), mJack->portName(mInputs[i]));
    }
    return true;
}

int Recorder::processCallback(jack_nframes_t frames, void* self) {
    return static_cast<Recorder*>(self)->process(frames);
}

// Process thread: no allocation, no lock.
int Recorder::process(jack_nframes_t frames) {
    bool connected = false;
    for (jack_port_t* port : mInputs) connected = connected || mJack->portConnected(port) > 0;
    if (!connected) return 0;
    const size_t channels = mInputs.size();
    for (jack_nframes_t done = 0; done < frames;) {
        jack_nframes_t n = frames - done < kChunkFrames ? frames - done : kChunkFrames;
        for (size_t c = 0; c < channels; ++c) {
            const float* in = static_cast<const float*>(mJack->portGetBuffer(mInputs[c], frames));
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
    const size_t channels = mInputs.size();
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
    while (!mStop.load()) {
        if (!drain()) {
            mWriteFailed.store(true);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!drain()) mWriteFailed.store(true);
}

void Recorder::closeClient() {
    if (mClient != nullptr) mJack->clientClose(mClient);
    mClient = nullptr;
    mInputs.clear();
    mRing.reset();
    if (mSound != nullptr) sf_close(mSound);
    mSound = nullptr;
}

bool Recorder::finish(std::string* error) {
    if (mFinished) return true;
    mFinished = true;
    if (mClient == nullptr) {
        *error = "nothing recorded: the module's JACK client never had an audio output on the "
                 "server";
        return false;
    }
    mJack->deactivate(mClient);
    mStop.store(true);
    if (mWriter.joinable()) mWriter.join();
    mJack->clientClose(mClient);
    mClient = nullptr;
    bool ok = sf_close(mSound) == 0 && !mWriteFailed.load();
    mSound = nullptr;
    mRing.reset();
    if (!ok) *error = "cannot write all of " + mFile;
    return ok;
}

}  // namespace qelhost
