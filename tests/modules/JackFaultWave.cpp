// A wave module with a real JACK client, for the validator's audio and real-time checks: one
// audio output "out" playing a sine at half scale, and at most one fault in its process
// callback, chosen by the variant (see CMakeLists.txt):
//
//   FIX_RT_ALLOC    allocates and frees a block every period
//   FIX_RT_LOCK     locks a mutex every period
//   FIX_RT_SLEEP    sleeps 1 ms every period
//   FIX_RT_ANSWER   answers the host every period (responseToService)
//   FIX_OUT_NAN     writes NaN instead of the sine
//   FIX_OUT_SILENT  writes silence
//
// Like the example module it links no JACK library: the jack_* symbols bind to the one the host
// opened globally (unless the build adds one, as the NEEDED fixture does).
#include <QELWaveModule.h>
#include <jack/jack.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

class FaultJack final : public android::JackClient {
public:
    explicit FaultJack(android::WaveClient& wave) : mWave(wave) {}

    int setUp(int argc, char** argv) override {
        if (mClient != nullptr || argc < 1) return 1;
        jack_status_t status;
        mClient = jack_client_open(argv[0], JackNoStartServer, &status);
        if (mClient == nullptr) return 1;
        mOut = jack_port_register(mClient, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        mRate = jack_get_sample_rate(mClient);
        if (mOut == nullptr || jack_set_process_callback(mClient, &FaultJack::process, this) != 0) {
            tearDown();
            return 1;
        }
        return 0;
    }
    int tearDown() override {
        if (mClient != nullptr) jack_client_close(mClient);
        mClient = nullptr;
        return 0;
    }
    int activate() override { return mClient != nullptr ? jack_activate(mClient) : 1; }
    int deactivate() override { return mClient != nullptr ? jack_deactivate(mClient) : 1; }
    int transport(int) override { return 0; }
    int sendMidi(const char*) override { return 0; }
    char* getJackClientName(const char*) override { return nullptr; }
    void setByPassEnabled(bool) override {}

private:
    static int process(jack_nframes_t frames, void* arg) {
        return static_cast<FaultJack*>(arg)->run(frames);
    }

    int run(jack_nframes_t frames) {
        float* out = static_cast<float*>(jack_port_get_buffer(mOut, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = 0.5f * static_cast<float>(std::sin(mPhase));
            mPhase += 6.283185307179586 * 440.0 / mRate;
#if defined(FIX_OUT_NAN)
            out[i] = std::numeric_limits<float>::quiet_NaN();
#elif defined(FIX_OUT_SILENT)
            out[i] = 0.0f;
#endif
        }
#if defined(FIX_RT_ALLOC)
        char* volatile block = static_cast<char*>(malloc(64));
        snprintf(block, 64, "%u frames", frames);
        free(block);
#elif defined(FIX_RT_LOCK)
        std::lock_guard<std::mutex> guard(mLock);
        mLocked.fetch_add(1);
#elif defined(FIX_RT_SLEEP)
        usleep(1000);
#elif defined(FIX_RT_ANSWER)
        if (mWave.mHostClient != nullptr) mWave.mHostClient->responseToService("period");
#endif
        return 0;
    }

    // Only the answering variant reads it.
    [[maybe_unused]] android::WaveClient& mWave;
    jack_client_t* mClient = nullptr;
    jack_port_t* mOut = nullptr;
    double mRate = 48000;
    double mPhase = 0;  // process thread only
    std::mutex mLock;
    std::atomic<long> mLocked{0};
};

class FaultWave final : public android::WaveClient {
public:
    FaultWave() : mJack(*this) {}
    int init() override { return 0; }
    int sendCommand(const char*) override { return 0; }
    android::JackClient* getJackClient() override { return &mJack; }
    int request(const char*, long, long, unsigned long*, void*) override { return 1; }
    int sendStream(const void*, long, int) override { return 0; }

private:
    FaultJack mJack;
};

}  // namespace

QEL_WAVE_ENTRY int qel_get_api_level() {
    return 3;
}

QEL_WAVE_ENTRY android::WaveClient* qel_create() {
    return new FaultWave();
}

QEL_WAVE_ENTRY void qel_destroy(android::WaveClient* wave) {
    delete static_cast<FaultWave*>(wave);
}
