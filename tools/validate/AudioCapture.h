#ifndef QEL_TOOLS_VALIDATE_AUDIOCAPTURE_H
#define QEL_TOOLS_VALIDATE_AUDIOCAPTURE_H

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "JackApi.h"

namespace qelvalidate {

// The validator's own JACK client: one input per audio output port of the module, connected to
// it, and what came in measured as it comes (frames, NaN, infinity, denormals, peak, sum, sum of
// squares). The check's thread opens, records and stops it; the process callback only adds to
// the port's figures (each written by the process thread alone, read once stop() returned).
class AudioCapture {
public:
    struct PortFigures {
        std::string port;  // the module's port
        long frames = 0;
        long nans = 0;
        long infinities = 0;
        long denormals = 0;
        double peak = 0;  // largest magnitude of the finite samples
        double sum = 0;
        double sumSquares = 0;
        double dc() const { return frames > 0 ? sum / frames : 0; }
        double rms() const;
    };

    explicit AudioCapture(const JackApi& jack);
    ~AudioCapture();  // stops

    // Joins the default server (JACK_DEFAULT_SERVER) without starting one.
    bool open(std::string* error);
    // The audio output ports of every client now on the server.
    std::vector<std::string> outputPorts() const;
    // Registers one input for each of `ports`, activates and connects them.
    bool record(const std::vector<std::string>& ports, std::string* error);
    // Deactivates and closes the client; the figures stay.
    void stop();

    std::vector<PortFigures> figures() const;
    long xruns() const { return mXruns.load(); }
    unsigned sampleRate() const { return mRate; }
    unsigned bufferSize() const { return mBufferSize; }

private:
    struct Port {
        jack_port_t* input = nullptr;
        std::string source;
        std::atomic<long> frames{0};
        std::atomic<long> nans{0};
        std::atomic<long> infinities{0};
        std::atomic<long> denormals{0};
        std::atomic<double> peak{0};
        std::atomic<double> sum{0};
        std::atomic<double> sumSquares{0};
    };

    static int processCallback(jack_nframes_t frames, void* self);
    static int xrunCallback(void* self);
    int process(jack_nframes_t frames);

    const JackApi& mJack;
    jack_client_t* mClient;
    unsigned mRate;
    unsigned mBufferSize;
    std::vector<std::unique_ptr<Port>> mPorts;  // fixed once record() activated the client
    std::atomic<long> mXruns;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_AUDIOCAPTURE_H
