/*
 * Runs a small JACK client that captures audio from one input port and plays queued MIDI events on
 * one output port, and measures captured samples. The calling thread arms a recording and polls
 * for its end, while the JACK process thread fills the buffer one cycle at a time. The two share
 * the buffer, two frame counters and a one-event MIDI slot, coordinated through atomics without a
 * lock. A client must be opened before its ports are connected or recorded, whereas the measuring
 * functions work on plain sample vectors.
 */
#include "JackProbe.h"

#include <errno.h>
#include <jack/midiport.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace qeltest {

namespace {

// JACK hands a port buffer from the client that wrote it to the one that reads it through the
// server's futexes in shared memory, which the thread sanitizer cannot see. The probe's copy out
// of its input buffer is therefore left uninstrumented (volatile keeps it from becoming a memcpy).
__attribute__((no_sanitize("thread"))) void copyFromPort(float* dest, const volatile float* src,
                                                         size_t frames) {
    for (size_t i = 0; i < frames; ++i) dest[i] = src[i];
}

// The same for the MIDI bytes the probe hands to the module's input.
__attribute__((no_sanitize("thread"))) void copyToPort(volatile unsigned char* dest,
                                                       const unsigned char* src, size_t size) {
    for (size_t i = 0; i < size; ++i) dest[i] = src[i];
}

}  // namespace

JackProbe::JackProbe()
    : mClient(nullptr),
      mIn(nullptr),
      mMidiOut(nullptr),
      mPortsReady(false),
      mWanted(0),
      mRecorded(0),
      mMidi(0) {}

JackProbe::~JackProbe() {
    close();
}

bool JackProbe::open(const std::string& server, const std::string& name) {
    jack_status_t status;
    mClient = jack_client_open(name.c_str(),
                               static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                               &status, server.c_str());
    if (mClient == nullptr) return false;
    mIn = jack_port_register(mClient, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    mMidiOut = jack_port_register(mClient, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    // The release store pairs with the acquire load in process(), so a cycle that sees true also
    // sees both port pointers. It comes before activation, which is when cycles begin.
    mPortsReady.store(mIn != nullptr && mMidiOut != nullptr, std::memory_order_release);
    if (mIn == nullptr || mMidiOut == nullptr ||
        jack_set_process_callback(mClient, &JackProbe::processCallback, this) != 0 ||
        jack_activate(mClient) != 0) {
        close();
        return false;
    }
    return true;
}

void JackProbe::close() {
    if (mClient == nullptr) return;
    // Closing the client first ends its callbacks, so no cycle can still be using the port
    // pointers when they are cleared below. A null mClient makes a repeated close, such as the
    // destructor's, return early.
    jack_client_close(mClient);
    mPortsReady.store(false);
    mClient = nullptr;
    mIn = nullptr;
    mMidiOut = nullptr;
}

std::string JackProbe::inputName() const {
    return jack_port_name(mIn);
}

std::string JackProbe::midiOutputName() const {
    return jack_port_name(mMidiOut);
}

bool JackProbe::connectFrom(const std::string& source) {
    int rc = jack_connect(mClient, source.c_str(), jack_port_name(mIn));
    // EEXIST means the two ports were already connected, which is the state the caller asked for.
    return rc == 0 || rc == EEXIST;
}

bool JackProbe::connectMidiTo(const std::string& destination) {
    int rc = jack_connect(mClient, jack_port_name(mMidiOut), destination.c_str());
    return rc == 0 || rc == EEXIST;
}

void JackProbe::startRecording(size_t frames) {
    mBuffer.assign(frames, 0.0f);
    mRecorded.store(0);
    // Setting mWanted arms the process thread, so it comes last: the buffer must already have its
    // full size and the count must be zero before a cycle may write.
    mWanted.store(frames);
}

bool JackProbe::waitRecording(int timeoutMs, std::vector<float>* out) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool complete = false;
    while (std::chrono::steady_clock::now() < end) {
        if (mRecorded.load() >= mWanted.load()) {
            complete = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stop the writer before reading its buffer.
    size_t recorded = 0;
    for (;;) {
        recorded = mRecorded.load();
        size_t wanted = mWanted.load();
        if (recorded >= wanted) break;
        // On a timeout the target drops to what has been published: with 512 of 1000 frames
        // recorded, mWanted becomes 512 and later cycles find nothing left to copy. If the
        // exchange fails, both counters are read again.
        if (mWanted.compare_exchange_strong(wanted, recorded)) break;
    }
    // Read again to include a block that a cycle published after the loop took its value.
    recorded = mRecorded.load();
    out->assign(mBuffer.begin(), mBuffer.begin() + recorded);
    // mWanted is cleared before mRecorded. In the opposite order a cycle could see zero frames
    // recorded against the old target and begin filling the buffer again.
    mWanted.store(0);
    mRecorded.store(0);
    return complete;
}

bool JackProbe::record(size_t frames, int timeoutMs, std::vector<float>* out) {
    startRecording(frames);
    return waitRecording(timeoutMs, out);
}

// The result of the first recording is ignored, so a timeout there does not stop the second. Each
// has its own timeoutMs, and the call can therefore take about twice that long.
bool JackProbe::listen(size_t frames, int timeoutMs, std::vector<float>* out) {
    std::vector<float> ignored;
    record(2048, timeoutMs, &ignored);
    return record(frames, timeoutMs, out);
}

int JackProbe::portsOf(const std::string& clientName) const {
    // The name becomes part of a regular expression, anchored at the start and ended by the colon,
    // so "tone" does not count the ports of "tone2". No match gives a null list, counted as 0.
    const char** ports = jack_get_ports(mClient, ("^" + clientName + ":").c_str(), nullptr, 0);
    int n = 0;
    for (const char** p = ports; p && *p; ++p) ++n;
    jack_free(ports);
    return n;
}

bool JackProbe::waitTransport(jack_transport_state_t state) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (jack_transport_query(mClient, nullptr) == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void JackProbe::sendMidi(unsigned char status, unsigned char data1, unsigned char data2) {
    // Bit 24 marks the slot as occupied even when all three bytes are zero. For example, 0x90, 60,
    // 100 packs to 0x01643C90. There is one slot, so a second call before the next cycle replaces
    // the first event.
    mMidi.store(status | data1 << 8 | data2 << 16 | 1u << 24);
}

int JackProbe::processCallback(jack_nframes_t frames, void* self) {
    return static_cast<JackProbe*>(self)->process(frames);
}

int JackProbe::process(jack_nframes_t frames) {
    if (!mPortsReady.load(std::memory_order_acquire)) return 0;
    void* midi = jack_port_get_buffer(mMidiOut, frames);
    // A MIDI output buffer has to be cleared in each cycle before events are reserved in it, or
    // old events could be played again.
    jack_midi_clear_buffer(midi);
    // Taking the event and emptying the slot is one atomic step, so an event is handed out once
    // and a store arriving just afterwards is kept for the next cycle.
    unsigned event = mMidi.exchange(0);
    if (event != 0) {
        unsigned char bytes[3] = {static_cast<unsigned char>(event & 0xff),
                                  static_cast<unsigned char>((event >> 8) & 0xff),
                                  static_cast<unsigned char>((event >> 16) & 0xff)};
        jack_midi_data_t* event = jack_midi_event_reserve(midi, 0, sizeof(bytes));
        if (event != nullptr) copyToPort(event, bytes, sizeof(bytes));
    }

    const float* in = static_cast<const float*>(jack_port_get_buffer(mIn, frames));
    size_t recorded = mRecorded.load();
    size_t wanted = mWanted.load();
    if (recorded < wanted) {
        // The last block is cut to fit the buffer: with 1000 frames wanted, 768 recorded and a
        // cycle of 256, only 232 are copied.
        size_t n = std::min<size_t>(frames, wanted - recorded);
        copyFromPort(mBuffer.data() + recorded, in, n);
        // Publish unless the reader gave up meanwhile (it then lowered mWanted to `recorded`).
        size_t expected = recorded;
        mRecorded.compare_exchange_strong(expected, recorded + n);
    }
    return 0;
}

double JackProbe::medianBlockRms(const std::vector<float>& samples, size_t block) {
    std::vector<double> values;
    // Only whole blocks count: 1000 samples in blocks of 256 give three values, and the last 232
    // samples are ignored. The block size must be above zero for the loop to advance.
    for (size_t start = 0; start + block <= samples.size(); start += block) {
        double sum = 0.0;
        for (size_t i = start; i < start + block; ++i) sum += double(samples[i]) * samples[i];
        values.push_back(std::sqrt(sum / block));
    }
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double JackProbe::frequency(const std::vector<float>& samples, double rate) {
    // Rising zero crossings, placed between samples by linear interpolation.
    std::vector<double> crossings;
    for (size_t i = 1; i < samples.size(); ++i) {
        float a = samples[i - 1];
        float b = samples[i];
        // With a = -0.25 and b = 0.75 the crossing lies 0.25 of a sample after a. The strict test
        // on a and the inclusive one on b count a sample of exactly zero once.
        if (a < 0.0f && b >= 0.0f) crossings.push_back(double(i - 1) + double(-a) / (b - a));
    }
    // Three crossings give at least two periods; fewer yield 0. A median period of 100 samples at
    // 48000 Hz gives 480 Hz.
    if (crossings.size() < 3) return 0.0;
    // The median period: a missed cycle breaks one or two periods, not the median.
    std::vector<double> periods;
    for (size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    std::sort(periods.begin(), periods.end());
    return rate / periods[periods.size() / 2];
}

double JackProbe::peak(const std::vector<float>& samples) {
    double p = 0.0;
    for (float s : samples) p = std::max(p, double(std::fabs(s)));
    return p;
}

}  // namespace qeltest
