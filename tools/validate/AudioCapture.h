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
// squares, sounding frames); one MIDI output per MIDI input port of the module, playing a chord
// of note-ons in one period, later its note-offs in one period, then a controller. The check's
// thread opens, records and stops it; the process callback only adds to the port's figures
// (each written by the process thread alone, read once stop() returned).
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
        long sounding = 0;  // frames of a magnitude of kSilence or more
        double dc() const { return frames > 0 ? sum / frames : 0; }
        double rms() const;
    };

    // Below this magnitude a sample is silence.
    static constexpr double kSilence = 1e-6;
    // The notes of the chord.
    static constexpr int kChordNotes = 3;

    explicit AudioCapture(const qeltool::JackApi& jack);
    ~AudioCapture();  // stops

    // Joins the default server (JACK_DEFAULT_SERVER) without starting one.
    bool open(std::string* error);
    // The ports of `type` with `flags` of the client `client` now on the server.
    std::vector<std::string> ports(const std::string& client, const char* type,
                                   unsigned long flags) const;
    // Registers one input for each of `audio` and one MIDI output for each of `midi`, activates
    // and connects them.
    bool record(const std::vector<std::string>& audio, const std::vector<std::string>& midi,
                std::string* error);
    // Deactivates and closes the client; the figures stay.
    void stop();

    std::vector<PortFigures> figures() const;
    long xruns() const { return mXruns.load(); }
    // Of those, the xruns told while, or right after, the module's process callback took more
    // than its period of processor time: the module's own (the others are a loaded machine's).
    // Judged once the session is over: a notice may come while the late callback still runs.
    long moduleXruns() const;
    // The periods the capture client ran: the server's own count of cycles, whatever the
    // machine's load.
    long cycles() const { return mCycles.load(); }
    // jack_set_buffer_size, as a host changes the period while its clients run. False with why.
    bool changeBufferSize(unsigned frames, std::string* error);
    // MIDI events written to the module's ports.
    long midiEvents() const { return mMidiEvents.load(); }
    unsigned sampleRate() const { return mRate; }
    unsigned bufferSize() const { return mBufferSize.load(); }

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
        std::atomic<long> sounding{0};
    };

    void measure(Port& port, jack_nframes_t frames);
    void playMidi(jack_nframes_t frames);

    static int processCallback(jack_nframes_t frames, void* self);
    static int xrunCallback(void* self);
    int process(jack_nframes_t frames);

    const qeltool::JackApi& mJack;
    jack_client_t* mClient;
    unsigned mRate;
    std::atomic<unsigned> mBufferSize;          // read by the xrun callback too
    std::vector<std::unique_ptr<Port>> mPorts;  // fixed once record() activated the client
    std::vector<jack_port_t*> mMidiOut;         // the same
    std::atomic<bool> mConnected;               // every port connected: the MIDI plays
    long mPeriod;                               // periods since connected: process thread only
    long mOffPeriod;                            // when the note-offs go
    std::atomic<long> mMidiEvents;
    std::atomic<long> mXruns;
    // When each xrun was told (CLOCK_MONOTONIC), the first kMaxXruns of them.
    static constexpr long kMaxXruns = 1024;
    std::atomic<long> mXrunTimes[kMaxXruns];
    std::atomic<long> mCycles;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_AUDIOCAPTURE_H
