/*
 * Records a module's audio outputs and plays MIDI into its inputs as a JACK client of its own,
 * keeping running figures instead of samples. The check's thread calls open(), then record(), then
 * stop(), and reads figures() and moduleXruns() after that. JACK's process thread comes in through
 * process(), which measures each input and then fills the MIDI buffers. Counts and flags that
 * cross threads are atomics; the port lists and mOffPeriod are plain, because they are settled
 * before the client is activated.
 */
#include "AudioCapture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "RealtimeMonitor.h"

namespace qelvalidate {

// The mean is over all frames, NaN and infinite ones included, although those add nothing to
// sumSquares. A port without frames gives 0 instead of dividing by zero.
double AudioCapture::PortFigures::rms() const {
    return frames > 0 ? std::sqrt(sumSquares / frames) : 0;
}

namespace {

// The chord goes in the second period once connected, the note-offs 0.6 s later, the controller
// (modulation wheel to the middle) in the period after them.
constexpr long kChordPeriod = 1;
// Turned into whole periods by record(): at 48000 Hz and 1024 frames, 0.6 s is 28.125 periods, cut
// to 28, so the note-offs go in period 29 and the controller in period 30.
constexpr double kNoteSeconds = 0.6;
// Sized by kChordNotes: with fewer values here the rest would be played as note 0, and more would
// not compile.
constexpr unsigned char kChord[AudioCapture::kChordNotes] = {60, 64, 67};
// Must stay between 1 and 127: a note-on of velocity 0 means note-off in MIDI.
constexpr unsigned char kVelocity = 100;
// An xrun notice comes this soon after the late cycle that caused it (JACK tells its clients
// through the server, and a cycle late by several periods gives several).
constexpr long kXrunWindowNs = 200 * 1000 * 1000;

}  // namespace

AudioCapture::AudioCapture(const qeltool::JackApi& jack)
    : mJack(jack),
      mClient(nullptr),
      mRate(0),
      mBufferSize(0),
      mConnected(false),
      mPeriod(0),
      mOffPeriod(0),
      mMidiEvents(0),
      mXruns(0),
      mXrunTimes(),
      mCycles(0) {}

AudioCapture::~AudioCapture() {
    stop();
}

bool AudioCapture::open(std::string* error) {
    jack_status_t status = static_cast<jack_status_t>(0);
    // Named by process: JACK client names clash between servers (see ModuleDriver::clientName).
    const std::string name = "qelvalidate_capture_" + std::to_string(getpid());
    mClient = mJack.clientOpen(name.c_str(), JackNoStartServer, &status);
    if (mClient == nullptr) {
        char text[96];
        snprintf(text, sizeof(text), "no JACK server answers (status 0x%x)",
                 static_cast<unsigned>(status));
        *error = text;
        return false;
    }
    mRate = mJack.sampleRate(mClient);
    mBufferSize = mJack.bufferSize(mClient);
    // JACK takes callbacks only while the client is inactive, so they are set here; process()
    // first runs when record() activates the client.
    mJack.setProcessCallback(mClient, &AudioCapture::processCallback, this);
    mJack.setXrunCallback(mClient, &AudioCapture::xrunCallback, this);
    return true;
}

std::vector<std::string> AudioCapture::ports(const std::string& client, const char* type,
                                             unsigned long flags) const {
    std::vector<std::string> names;
    if (mClient == nullptr) return names;
    const char** ports = mJack.getPorts(mClient, nullptr, type, flags);
    if (ports == nullptr) return names;
    // The colon ends the client's name, so that ports of "synth2" are not taken for those of
    // "synth".
    const std::string prefix = client + ":";
    for (const char** port = ports; *port != nullptr; ++port) {
        if (prefix.compare(0, prefix.size(), *port, 0, prefix.size()) == 0) names.push_back(*port);
    }
    // The array from jack_get_ports is the caller's to free; the names were copied into strings
    // before.
    mJack.free(ports);
    return names;
}

bool AudioCapture::record(const std::vector<std::string>& audio,
                          const std::vector<std::string>& midi, std::string* error) {
    // Both kinds of port are registered before activation: process() walks mMidiOut and mPorts
    // without a lock, and a later push_back could move their storage under it.
    for (size_t i = 0; i < midi.size(); ++i) {
        std::string name = "midi_out_" + std::to_string(i + 1);
        jack_port_t* port = mJack.portRegister(mClient, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                               JackPortIsOutput, 0);
        if (port == nullptr) {
            *error = "cannot register the MIDI port " + name;
            return false;
        }
        mMidiOut.push_back(port);
    }
    // At least two periods after the chord, however long a period is: 16384 frames at 48000 Hz
    // would give 1, so 2 is taken and the note-offs go in period 3. The inner max keeps a buffer
    // size of 0 from being a divisor.
    mOffPeriod = kChordPeriod + std::max(2L, static_cast<long>(kNoteSeconds * mRate /
                                                               std::max(1u, mBufferSize.load())));
    for (size_t i = 0; i < audio.size(); ++i) {
        // Held by pointer because a Port's atomics can be neither copied nor moved, which a
        // growing vector would need.
        std::unique_ptr<Port> port(new Port());
        port->source = audio[i];
        std::string name = "in_" + std::to_string(i + 1);
        port->input = mJack.portRegister(mClient, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                         JackPortIsInput, 0);
        if (port->input == nullptr) {
            *error = "cannot register the capture port " + name;
            return false;
        }
        mPorts.push_back(std::move(port));
    }
    // JACK connects only the ports of an active client, so this comes before the connections. The
    // periods that run in between already count as frames, silent ones.
    if (mJack.activate(mClient) != 0) {
        *error = "cannot activate the capture client";
        return false;
    }
    for (const std::unique_ptr<Port>& port : mPorts) {
        if (mJack.connect(mClient, port->source.c_str(), mJack.portName(port->input)) != 0) {
            *error = "cannot connect " + port->source + " to the capture client";
            return false;
        }
    }
    // jack_connect takes the source first: here that is the capture client's port, above it was
    // the module's.
    for (size_t i = 0; i < midi.size(); ++i) {
        if (mJack.connect(mClient, mJack.portName(mMidiOut[i]), midi[i].c_str()) != 0) {
            *error = "cannot connect the capture client's MIDI to " + midi[i];
            return false;
        }
    }
    // Set last, since playMidi() counts its periods from here; set earlier, the chord could be
    // over before a port was connected.
    mConnected.store(true);
    return true;
}

void AudioCapture::stop() {
    if (mClient == nullptr) return;
    // Once close returns the process callback never runs again: the figures are final.
    mJack.clientClose(mClient);
    mClient = nullptr;
}

std::vector<AudioCapture::PortFigures> AudioCapture::figures() const {
    std::vector<PortFigures> out;
    for (const std::unique_ptr<Port>& port : mPorts) {
        PortFigures f;
        f.port = port->source;
        f.frames = port->frames.load();
        f.nans = port->nans.load();
        f.infinities = port->infinities.load();
        f.denormals = port->denormals.load();
        f.peak = port->peak.load();
        f.sum = port->sum.load();
        f.sumSquares = port->sumSquares.load();
        f.sounding = port->sounding.load();
        out.push_back(f);
    }
    return out;
}

int AudioCapture::processCallback(jack_nframes_t frames, void* self) {
    return static_cast<AudioCapture*>(self)->process(frames);
}

// JACK's notification thread, soon after the late cycle (or while it still runs).
int AudioCapture::xrunCallback(void* self) {
    AudioCapture* capture = static_cast<AudioCapture*>(self);
    // fetch_add gives each notice its own slot. Past kMaxXruns the xrun is still counted but its
    // time is dropped, and moduleXruns() looks only at the stored ones.
    long index = capture->mXruns.fetch_add(1);
    if (index < kMaxXruns) capture->mXrunTimes[index].store(RealtimeMonitor::now());
    return 0;
}

long AudioCapture::moduleXruns() const {
    // In nanoseconds: 1024 frames at 48000 Hz are about 21.3 ms, eight of them 171 ms, so the 200
    // ms window holds; at 2048 frames eight periods, about 341 ms, take over. The latest buffer
    // size serves for all xruns, also those told before a change.
    const long period = mRate > 0 ? 1000000000L * static_cast<long>(mBufferSize.load()) / mRate : 0;
    const long after = std::max(8 * period, kXrunWindowNs);
    const long told = std::min(mXruns.load(), kMaxXruns);
    long module = 0;
    for (long i = 0; i < told; ++i) {
        if (RealtimeMonitor::overrunAround(mXrunTimes[i].load(), after)) ++module;
    }
    return module;
}

bool AudioCapture::changeBufferSize(unsigned frames, std::string* error) {
    if (mClient == nullptr) return false;
    int result = mJack.setBufferSize(mClient, frames);
    if (result != 0) {
        *error = "jack_set_buffer_size(" + std::to_string(frames) + ") returned " +
                 std::to_string(result);
        return false;
    }
    mBufferSize = frames;
    return true;
}

// JACK's process thread: no allocation, no lock.
int AudioCapture::process(jack_nframes_t frames) {
    mCycles.fetch_add(1, std::memory_order_relaxed);
    for (const std::unique_ptr<Port>& port : mPorts) measure(*port, frames);
    playMidi(frames);
    return 0;
}

// Every period clears each MIDI buffer (JACK's rule); some periods carry the events.
void AudioCapture::playMidi(jack_nframes_t frames) {
    const bool connected = mConnected.load(std::memory_order_acquire);
    // Stays at -1 until connected, which matches no event. The first connected period is 0, so the
    // chord in period 1 is the second.
    const long period = connected ? mPeriod++ : -1;
    for (jack_port_t* port : mMidiOut) {
        void* buffer = mJack.portGetBuffer(port, frames);
        if (buffer == nullptr) continue;
        mJack.midiClearBuffer(buffer);
        long written = 0;
        if (period == kChordPeriod || period == mOffPeriod) {
            // Several events in one period: all the notes at once.
            const bool on = period == kChordPeriod;
            for (unsigned char note : kChord) {
                unsigned char event[3] = {static_cast<unsigned char>(on ? 0x90 : 0x80), note,
                                          static_cast<unsigned char>(on ? kVelocity : 0)};
                // An event that JACK refuses, its buffer being full, is not counted. One port that
                // takes everything gets 3 + 3 + 1 = 7 events in all.
                if (mJack.midiEventWrite(buffer, 0, event, sizeof(event)) == 0) ++written;
            }
        } else if (period == mOffPeriod + 1) {
            unsigned char controller[3] = {0xb0, 1, 64};
            if (mJack.midiEventWrite(buffer, 0, controller, sizeof(controller)) == 0) ++written;
        }
        if (written > 0) mMidiEvents.fetch_add(written, std::memory_order_relaxed);
    }
}

// The one writer of the port's figures. The module's thread wrote the port buffers read here;
// JACK orders the two through its own futexes in shared memory, which the thread sanitizer
// cannot see, so this read is kept out of its view.
__attribute__((no_sanitize("thread"))) void AudioCapture::measure(Port& port,
                                                                  jack_nframes_t frames) {
    const float* in = static_cast<const float*>(mJack.portGetBuffer(port.input, frames));
    if (in == nullptr) return;
    long nans = 0;
    long infinities = 0;
    long denormals = 0;
    long sounding = 0;
    // Starts from the port's peak so far, while the other figures start at 0 and are added at the
    // end of the period.
    double peak = port.peak.load(std::memory_order_relaxed);
    double sum = 0;
    double squares = 0;
    for (jack_nframes_t i = 0; i < frames; ++i) {
        float x = in[i];
        // NaN and infinite samples skip the sums below, which one of them would spoil for good;
        // denormals are counted and summed too. The samples 0.5, -0.5, NaN and 0 give 4 frames, 1
        // NaN, peak 0.5, 2 sounding, sum 0 and sum of squares 0.5, so an rms of about 0.354.
        switch (std::fpclassify(x)) {
            case FP_NAN:
                ++nans;
                continue;
            case FP_INFINITE:
                ++infinities;
                continue;
            case FP_SUBNORMAL:
                ++denormals;
                break;
            default:
                break;
        }
        double magnitude = std::fabs(x);
        if (magnitude > peak) peak = magnitude;
        if (magnitude >= kSilence) ++sounding;
        sum += x;
        squares += static_cast<double>(x) * x;
    }
    auto add = [](std::atomic<long>& total, long n) {
        // A plain load and store is enough with a single writer; a second writing thread would
        // lose additions.
        total.store(total.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    };
    auto addReal = [](std::atomic<double>& total, double n) {
        total.store(total.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    };
    add(port.frames, frames);
    add(port.nans, nans);
    add(port.infinities, infinities);
    add(port.denormals, denormals);
    add(port.sounding, sounding);
    port.peak.store(peak, std::memory_order_relaxed);
    addReal(port.sum, sum);
    addReal(port.sumSquares, squares);
}

}  // namespace qelvalidate
