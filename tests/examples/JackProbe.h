#ifndef QEL_TESTS_JACKPROBE_H
#define QEL_TESTS_JACKPROBE_H

#include <jack/jack.h>
#include <jack/transport.h>

#include <atomic>
#include <string>
#include <vector>

namespace qeltest {

// A JACK client of the test itself: an audio input "in" that records what it is connected to, and
// a MIDI output "midi_out" that plays queued events. Its process callback only copies into
// buffers prepared beforehand and hands them over through atomics.
class JackProbe {
public:
    JackProbe();
    ~JackProbe();

    bool open(const std::string& server, const std::string& name);
    void close();
    jack_client_t* client() const { return mClient; }
    std::string inputName() const;
    std::string midiOutputName() const;

    // Connects `source` (e.g. "tone:out") to "in"; true when connected.
    bool connectFrom(const std::string& source);
    bool connectMidiTo(const std::string& destination);

    // Records the next `frames` frames of "in"; false if the server does not deliver them within
    // `timeoutMs` (the recording so far is kept).
    bool record(size_t frames, int timeoutMs, std::vector<float>* out);
    // Starts a recording and returns at once; finish it with waitRecording.
    void startRecording(size_t frames);
    bool waitRecording(int timeoutMs, std::vector<float>* out);
    // Lets a change reach the process thread (the next 2048 frames are passed over), then
    // records `frames` frames as record() does.
    bool listen(size_t frames, int timeoutMs, std::vector<float>* out);

    // Waits up to five seconds for the server's transport to reach `state`.
    bool waitTransport(jack_transport_state_t state) const;
    // How many ports the server's client `clientName` has.
    int portsOf(const std::string& clientName) const;

    // Sends three MIDI bytes in the next cycle.
    void sendMidi(unsigned char status, unsigned char data1, unsigned char data2);

    // Measures of a recording, made in steps of `block` frames so that a missed cycle of a
    // non-realtime server (a block of silence) does not move them.
    static double medianBlockRms(const std::vector<float>& samples, size_t block = 256);
    // Pitch from the median distance of the rising zero crossings, in Hz at 48 kHz.
    static double frequency(const std::vector<float>& samples, double rate = 48000.0);
    static double peak(const std::vector<float>& samples);

private:
    static int processCallback(jack_nframes_t frames, void* self);
    int process(jack_nframes_t frames);

    jack_client_t* mClient;
    jack_port_t* mIn;
    jack_port_t* mMidiOut;
    std::atomic<bool> mPortsReady;  // publishes the ports to the process thread

    // Recording: the test thread owns mBuffer until it sets mWanted; the process thread then
    // fills it and publishes mRecorded; the test thread takes it back when mRecorded == mWanted.
    std::vector<float> mBuffer;
    std::atomic<size_t> mWanted;
    std::atomic<size_t> mRecorded;

    // One pending MIDI event, packed as status | data1 << 8 | data2 << 16 | 1 << 24.
    std::atomic<unsigned> mMidi;
};

}  // namespace qeltest

#endif  // QEL_TESTS_JACKPROBE_H
