// The smallest complete wave module: a JACK client that plays a 440 Hz sine on its port "out", and
// one command of its own, "status". It takes the same start_client words as the tone example
// (server=<name>, name=<name>, connect: ../common/StartClientWords.h). Copy this folder to start
// a module of your own.
//
// Built against the module contract alone (qel_client::wave_module). Its jack_* symbols bind to
// the JACK library that the host opened with RTLD_GLOBAL before it opened this module.
//
// Threads: the host calls everything below on its command thread, except process(), which JACK
// runs on its process thread. The two share only atomics; process() never allocates, locks or
// answers the host.

#include <IQELResponseInterface.h>
#include <QELWaveModule.h>
#include <jack/jack.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <cmath>
#include <new>
#include <string>

#include "StartClientWords.h"

namespace {

constexpr double kFrequency = 440.0;
constexpr float kGain = 0.5f;
constexpr double kTwoPi = 6.283185307179586;

class MinimalJack final : public android::JackClient {
public:
    // `host`: where the answers go (the module's mHostClient, set before any command).
    explicit MinimalJack(IQELResponseInterfaceV2* const& host) : mHost(host) {}
    ~MinimalJack() override { tearDown(); }

    // argv[0] is the host's client name: the JACK client takes it unless name= says otherwise.
    int setUp(int argc, char** argv) override {
        if (mClient != nullptr) return 1;
        qel_examples::StartClientWords words;
        std::string error;
        if (!words.parse(argc, argv, &error) || (mClient = words.open(&error)) == nullptr) {
            mHost->responseToService(1, error.c_str());
            return 1;
        }
        mConnect = words.connect;
        mOut = jack_port_register(mClient, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (mOut == nullptr || jack_set_process_callback(mClient, process, this) != 0) {
            tearDown();
            return 1;
        }
        mStep = kTwoPi * kFrequency / jack_get_sample_rate(mClient);
        return 0;
    }
    // Safe after a failed setUp and twice: the host calls it again when it unloads the module.
    int tearDown() override {
        if (mClient != nullptr) jack_client_close(mClient);
        mClient = nullptr;
        mOut = nullptr;
        return 0;
    }
    int activate() override {
        if (mClient == nullptr || jack_activate(mClient) != 0) return 1;
        return mConnect && !qel_examples::connectToPlayback(mClient, mOut) ? 1 : 0;
    }
    int deactivate() override { return mClient != nullptr ? jack_deactivate(mClient) : 1; }
    int transport(int) override { return 0; }
    int sendMidi(const char*) override { return 1; }
    // Called only for JACK client interface version 2 or more; this module is version 1.
    char* getJackClientName(const char*) override { return nullptr; }
    void setByPassEnabled(bool) override {}

    long frames() const { return mFrames.load(std::memory_order_relaxed); }

private:
    static int process(jack_nframes_t frames, void* self) {
        MinimalJack& jack = *static_cast<MinimalJack*>(self);
        float* out = static_cast<float*>(jack_port_get_buffer(jack.mOut, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = kGain * static_cast<float>(std::sin(jack.mPhase));
            jack.mPhase = std::fmod(jack.mPhase + jack.mStep, kTwoPi);
        }
        jack.mFrames.fetch_add(frames, std::memory_order_relaxed);
        return 0;
    }

    IQELResponseInterfaceV2* const& mHost;
    jack_client_t* mClient = nullptr;
    jack_port_t* mOut = nullptr;
    bool mConnect = false;
    double mStep = 0.0;
    double mPhase = 0.0;           // process thread only
    std::atomic<long> mFrames{0};  // written by the process thread
};

class MinimalWave final : public android::WaveClient {
public:
    int init() override { return 0; }
    // The module's own commands: anything the host does not handle itself.
    int sendCommand(const char* command) override {
        if (strcmp(command, "status") != 0) {
            mHostClient->responseToService(1, "unknown command (try status)");
            return 1;
        }
        char text[64];
        snprintf(text, sizeof(text), "sine %.0f Hz, frames=%ld", kFrequency, mJack.frames());
        mHostClient->responseToService(0, text);
        return 0;
    }
    android::JackClient* getJackClient() override { return &mJack; }
    int request(const char*, long, long, unsigned long*, void*) override { return 1; }
    // Called only for client interface version 2 or more; this module is version 1.
    int sendStream(const void*, long, int) override { return 1; }

private:
    MinimalJack mJack{mHostClient};
};

}  // namespace

// The three mandatory entry points.
QEL_WAVE_ENTRY int qel_get_api_level() {
    return 3;
}

QEL_WAVE_ENTRY android::WaveClient* qel_create() {
    return new (std::nothrow) MinimalWave();
}

QEL_WAVE_ENTRY void qel_destroy(android::WaveClient* client) {
    delete static_cast<MinimalWave*>(client);
}
