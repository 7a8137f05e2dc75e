/*
 * Plays a sine or a wavetable through a JACK client, steered by commands from one side and by a
 * MIDI port from the other. setUp opens the client and must succeed before activate, transport or
 * deactivate can do anything; tearDown closes it, after which setUp may run again. Commands store
 * pitch, gain, gate and bypass in atomics, and process() picks them up at the start of its next
 * cycle. Text notes and port events end in the same noteOn and noteOff. Sound data flows back
 * through counters and a three-block exchange that latestBlock and status read.
 */
#include "ToneJack.h"

#include <errno.h>
#include <jack/midiport.h>
#include <jack/transport.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>

#include "StartClientWords.h"
#include "ToneResponder.h"

namespace android {

namespace {

constexpr float kDefaultFrequency = 440.0f;
constexpr float kDefaultGain = 0.5f;
constexpr double kTwoPi = 6.283185307179586;

// Equal temperament around note 69 at 440 Hz: each 12 notes double the frequency. Note 81 gives
// 440 * 2^(12/12) = 880 Hz, and note 60 gives about 261.63 Hz.
float noteFrequency(int note) {
    return 440.0f * std::pow(2.0f, (note - 69) / 12.0f);
}

// Whole decimal number in [lo, hi]; false for anything else (signs, junk, overflow).
bool parseInt(const std::string& word, int lo, int hi, int* out) {
    // strtol would return 0 for an empty word and leave `end` on the terminator, so without this
    // check "" would pass as the number 0.
    if (word.empty()) return false;
    char* end = nullptr;
    long value = strtol(word.c_str(), &end, 10);
    // On overflow strtol returns the nearest limit of long, which the range test then rejects for
    // bounds such as 0..127.
    if (*end != '\0' || value < lo || value > hi) return false;
    *out = static_cast<int>(value);
    return true;
}

std::vector<std::string> splitWords(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') {
            // A run of blanks adds no empty word, so "note_on  60 100" still gives three words and
            // the size checks in sendMidi hold.
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace

ToneJack::ToneJack(ToneResponder& responder)
    : mResponder(responder),
      mClient(nullptr),
      mOut(nullptr),
      mMidiIn(nullptr),
      mActive(false),
      mConnect(false),
      mServerGone(false),
      mSampleRate(48000),
      mFrequency(kDefaultFrequency),
      mGain(kDefaultGain),
      mNote(69),
      mGate(true),
      mBypass(false),
      mFollowTransport(false),
      mSyncPending(false),
      mTable(nullptr),
      mInProcess(false),
      mFrames(0),
      mRms(0.0f),
      mXruns(0),
      mBlocks(new Block[3]),
      mBackBlock(2),
      mMiddleBlock(1),
      mFrontBlock(0),
      mPhase(0.0) {
    // The samples start uninitialised; a frame count of 0 keeps latestBlock from copying them
    // before the first cycle has filled a block. The three indices start as 2, 1 and 0 and must
    // stay distinct, since each side writes or reads its own block without asking the other.
    for (int i = 0; i < 3; ++i) mBlocks[i].frames = 0;
}

ToneJack::~ToneJack() {
    // Closing the client first ends the process callbacks, so the table can be deleted without the
    // wait in releaseTable. An open client also makes tearDown post an answer, so the responder
    // must outlive this object.
    ToneJack::tearDown();
    delete mTable.exchange(nullptr);
}

int ToneJack::setUp(int argc, char** argv) {
    if (mClient != nullptr) {
        mResponder.post(TONE_ANSWER_ERROR, "setUp: the JACK client is already open");
        return 1;
    }
    qel_examples::StartClientWords words;
    std::string error;
    jack_client_t* client = nullptr;
    if (!words.parse(argc, argv, &error) || (client = words.open(&error)) == nullptr) {
        mResponder.post(TONE_ANSWER_ERROR, error);
        return 1;
    }
    const std::string& server = words.server;
    const bool connect = words.connect;
    mClient = client;
    mOut = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    mMidiIn = jack_port_register(client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // The callbacks must be set before the client is activated. When any step fails the client is
    // closed, which takes its ports with it, and the pointers go back to null so that setUp can be
    // tried again.
    if (mOut == nullptr || mMidiIn == nullptr ||
        jack_set_process_callback(client, &ToneJack::processCallback, this) != 0 ||
        jack_set_sample_rate_callback(client, &ToneJack::sampleRateCallback, this) != 0 ||
        jack_set_xrun_callback(client, &ToneJack::xrunCallback, this) != 0) {
        jack_client_close(client);
        mClient = nullptr;
        mOut = nullptr;
        mMidiIn = nullptr;
        mResponder.post(TONE_ANSWER_ERROR, "setUp: cannot register the ports or callbacks");
        return 1;
    }
    jack_on_shutdown(client, &ToneJack::shutdownCallback, this);

    mServer = server;
    mConnect = connect;
    mActive = false;
    mServerGone.store(false);
    mSampleRate.store(jack_get_sample_rate(client));
    mFrames.store(0);
    mXruns.store(0);
    mRms.store(0.0f);
    // Stored last, with release order: a process cycle that reads true with acquire order also
    // sees the client and port pointers written above.
    mPortsReady.store(true, std::memory_order_release);

    char text[200];
    snprintf(text, sizeof(text), "jack client %s ready (%u Hz, %u frames)",
             jack_get_client_name(client), jack_get_sample_rate(client),
             jack_get_buffer_size(client));
    mResponder.post(TONE_ANSWER_OK, text);
    return 0;
}

int ToneJack::tearDown() {
    if (mClient == nullptr) return 0;
    // Closing also deactivates: once it returns, process() never runs again.
    jack_client_close(mClient);
    mPortsReady.store(false);
    mClient = nullptr;
    mOut = nullptr;
    mMidiIn = nullptr;
    mActive = false;
    // Cleared so that a client opened later starts with a free-running tone, whatever the
    // transport mode was before.
    mFollowTransport.store(false);
    mSyncPending.store(false);
    mResponder.post(TONE_ANSWER_OK, "jack client closed");
    return 0;
}

int ToneJack::activate() {
    if (mClient == nullptr || mServerGone.load()) {
        mResponder.post(TONE_ANSWER_ERROR, "activate: no JACK client (start_client first)");
        return 1;
    }
    if (jack_activate(mClient) != 0) {
        mResponder.post(TONE_ANSWER_ERROR, "activate: the JACK server refused");
        return 1;
    }
    mActive = true;
    // A failed connection returns 1 although the client is already running; it stays active until
    // deactivate or tearDown.
    if (mConnect && !connectPlayback()) {
        mResponder.post(TONE_ANSWER_ERROR, "activate: active, but not connected to playback");
        return 1;
    }
    mResponder.post(TONE_ANSWER_OK, mConnect ? "active, connected to playback" : "active");
    return 0;
}

bool ToneJack::connectPlayback() {
    return qel_examples::connectToPlayback(mClient, mOut);
}

int ToneJack::deactivate() {
    if (mClient == nullptr) {
        mResponder.post(TONE_ANSWER_ERROR, "deactivate: no JACK client");
        return 1;
    }
    // Once the server is gone there is nothing to ask, so the call is skipped and deactivate still
    // succeeds. The client handle stays open until tearDown.
    if (!mServerGone.load() && jack_deactivate(mClient) != 0) {
        mResponder.post(TONE_ANSWER_ERROR, "deactivate: the JACK server refused");
        return 1;
    }
    mActive = false;
    mResponder.post(TONE_ANSWER_OK, "inactive");
    return 0;
}

int ToneJack::transport(int state) {
    if (mClient == nullptr || mServerGone.load()) {
        mResponder.post(TONE_ANSWER_ERROR, "transport: no JACK client");
        return 1;
    }
    if (state == TRANSPORT_ON) {
        // Following is only requested here. process() switches it on in the first cycle that finds
        // the transport rolling, and until then the tone keeps sounding.
        mSyncPending.store(true);
        jack_transport_start(mClient);
        mResponder.post(TONE_ANSWER_OK, "transport started, tone follows it");
        return 0;
    }
    if (state == TRANSPORT_OFF) {
        jack_transport_stop(mClient);
        mSyncPending.store(false);
        mFollowTransport.store(false);
        mResponder.post(TONE_ANSWER_OK, "transport stopped, tone runs free");
        return 0;
    }
    mResponder.post(TONE_ANSWER_ERROR, "transport: unknown state " + std::to_string(state));
    return 1;
}

int ToneJack::sendMidi(const char* midi) {
    std::vector<std::string> words = splitWords(midi ? midi : "");
    int note = 0;
    int velocity = 0;
    if (words.size() == 3 && words[0] == "note_on" && parseInt(words[1], 0, 127, &note) &&
        parseInt(words[2], 0, 127, &velocity)) {
        // By MIDI convention a note-on with velocity 0 is a release; handleMidiEvent applies the
        // same rule. Other velocities do not change the loudness, which comes from mGain alone.
        if (velocity == 0) {
            noteOff(note);
        } else {
            noteOn(note);
        }
    } else if (words.size() == 2 && words[0] == "note_off" && parseInt(words[1], 0, 127, &note)) {
        noteOff(note);
    } else {
        mResponder.post(TONE_ANSWER_ERROR,
                        std::string("midi: cannot read \"") + (midi ? midi : "") +
                                "\" (note_on <note> <velocity> | note_off <note>)");
        return 1;
    }
    char text[80];
    snprintf(text, sizeof(text), "note %d %s, %.2f Hz", note, mGate.load() ? "on" : "off",
             mFrequency.load());
    mResponder.post(TONE_ANSWER_OK, text);
    return 0;
}

// Runs on the command thread for sendMidi and on the process thread for port events, so it may
// touch nothing but atomics.
void ToneJack::noteOn(int note) {
    mFrequency.store(noteFrequency(note));
    mNote.store(note);
    mGate.store(true);
}

void ToneJack::noteOff(int note) {
    // Monophonic: only releasing the sounding note closes the gate.
    if (mNote.load() == note) mGate.store(false);
}

char* ToneJack::getJackClientName(const char* arg) {
    if (mClient == nullptr) return nullptr;
    const char* name = jack_get_client_name(mClient);
    std::string what = arg ? arg : "";
    std::string answer = name;
    if (what == "out" && mOut != nullptr) answer = jack_port_name(mOut);
    if (what == "midi_in" && mMidiIn != nullptr) answer = jack_port_name(mMidiIn);
    // Nothing here keeps this new[] buffer, so it passes to the caller. The extra byte carries the
    // terminator.
    char* copy = new char[answer.size() + 1];
    memcpy(copy, answer.c_str(), answer.size() + 1);
    return copy;
}

void ToneJack::setByPassEnabled(bool enabled) {
    mBypass.store(enabled);
    mResponder.post(TONE_ANSWER_OK, enabled ? "bypass on (silence)" : "bypass off");
}

// Accepts frequencies above 0 and below half the sample rate: at 48000 Hz, 23999 passes and 24000
// does not. A refused value leaves the current pitch alone. The gate is not touched, so a tone
// that is off stays off.
bool ToneJack::setFrequency(float hz) {
    if (!std::isfinite(hz) || hz <= 0.0f || hz >= mSampleRate.load() / 2.0f) return false;
    mFrequency.store(hz);
    // No note has the number -1, so a later note_off cannot silence a pitch set this way.
    mNote.store(-1);
    return true;
}

bool ToneJack::setGain(float gain) {
    if (!std::isfinite(gain) || gain < 0.0f || gain > 1.0f) return false;
    mGain.store(gain);
    return true;
}

void ToneJack::setWavetable(std::vector<float> table) {
    // An empty table becomes null, which selects the sine and keeps process() from taking a
    // remainder by a size of 0.
    std::vector<float>* next = table.empty() ? nullptr : new std::vector<float>(std::move(table));
    // The new table is in place before the old one is released; the wait in releaseTable depends
    // on that order.
    releaseTable(mTable.exchange(next));
}

void ToneJack::releaseTable(std::vector<float>* table) {
    if (table == nullptr) return;
    // A process cycle that began before the exchange may still read the old table. Once
    // mInProcess reads false, every later cycle loads the new one (all seq_cst), so it is free.
    while (mInProcess.load()) usleep(200);
    delete table;
}

uint32_t ToneJack::latestBlock(float* dest, uint32_t maxFrames) {
    std::lock_guard<std::mutex> guard(mReadLock);
    // Swaps only when the writer has published since the last read; otherwise the front block is
    // still the latest and is copied again. With front 0 and middle 5 (block 1 plus the flag 4),
    // the exchange leaves 0 in the middle and makes block 1 the front. If the writer publishes
    // between the load and the exchange, the reader simply gets the newer block.
    if (mMiddleBlock.load(std::memory_order_acquire) & kFresh) {
        mFrontBlock = mMiddleBlock.exchange(mFrontBlock, std::memory_order_acq_rel) & ~kFresh;
    }
    const Block& block = mBlocks[mFrontBlock];
    uint32_t frames = block.frames < maxFrames ? block.frames : maxFrames;
    memcpy(dest, block.samples, frames * sizeof(float));
    return frames;
}

std::string ToneJack::status() {
    bool rolling = mClient != nullptr && !mServerGone.load() &&
                   jack_transport_query(mClient, nullptr) == JackTransportRolling;
    char text[160];
    snprintf(text, sizeof(text), "frames=%llu rms=%.3f transport=%s xruns=%u",
             static_cast<unsigned long long>(mFrames.load()), mRms.load(),
             rolling ? "rolling" : "stopped", mXruns.load());
    return text;
}

int ToneJack::processCallback(jack_nframes_t frames, void* self) {
    return static_cast<ToneJack*>(self)->process(frames);
}

int ToneJack::sampleRateCallback(jack_nframes_t rate, void* self) {
    static_cast<ToneJack*>(self)->mSampleRate.store(rate);
    return 0;
}

int ToneJack::xrunCallback(void* self) {
    static_cast<ToneJack*>(self)->mXruns.fetch_add(1);
    return 0;
}

void ToneJack::shutdownCallback(void* self) {
    // Only raises a flag. The command methods test it before they call the server, and tearDown
    // still has to close the client.
    static_cast<ToneJack*>(self)->mServerGone.store(true);
}

// JACK's process thread: no allocation, no lock, no logging, no answers.
int ToneJack::process(jack_nframes_t frames) {
    if (!mPortsReady.load(std::memory_order_acquire)) return 0;
    // Must come before mTable is loaded: releaseTable relies on this flag being up for as long as
    // a cycle may hold the old table.
    mInProcess.store(true);
    float* out = static_cast<float*>(jack_port_get_buffer(mOut, frames));

    void* midi = jack_port_get_buffer(mMidiIn, frames);
    uint32_t events = jack_midi_get_event_count(midi);
    for (uint32_t i = 0; i < events; ++i) {
        jack_midi_event_t event;
        // All events of the period are applied before the first sample is rendered, so a note
        // takes effect at the start of the block. The last event wins.
        if (jack_midi_event_get(&event, midi, i) == 0) handleMidiEvent(event.buffer, event.size);
    }

    const std::vector<float>* table = mTable.load();
    const bool transportRolls = jack_transport_query(mClient, nullptr) == JackTransportRolling;
    if (transportRolls && mSyncPending.load()) {
        mFollowTransport.store(true);
        mSyncPending.store(false);
    }
    bool rolling = !mFollowTransport.load() || transportRolls;
    bool sounding = mGate.load() && !mBypass.load() && rolling;
    float gain = mGain.load();
    // The phase counts periods, not radians, so 440 Hz at 48000 Hz moves it by about 0.00917 a
    // sample. Reading the rate in each cycle keeps the pitch right after a rate change.
    double step = mFrequency.load() / static_cast<double>(mSampleRate.load());

    double sumSquares = 0.0;
    for (jack_nframes_t i = 0; i < frames; ++i) {
        float sample = 0.0f;
        if (sounding) {
            if (table != nullptr) {
                // Linear interpolation across one period of the table.
                double position = mPhase * table->size();
                // With 4 samples and a phase of 0.3 the position is 1.2: index 1, fraction 0.2, so
                // the result is 0.8 of sample 1 plus 0.2 of sample 2. The remainder on index + 1
                // joins the last sample to the first, which closes the period.
                size_t index = static_cast<size_t>(position);
                double frac = position - index;
                float a = (*table)[index % table->size()];
                float b = (*table)[(index + 1) % table->size()];
                sample = gain * static_cast<float>(a + (b - a) * frac);
            } else {
                sample = gain * static_cast<float>(std::sin(kTwoPi * mPhase));
            }
            // The phase advances only while sounding, so the wave resumes where it stopped. Taking
            // off the floor keeps it within one period and stops precision from fading as it
            // grows.
            mPhase += step;
            mPhase -= std::floor(mPhase);
        }
        out[i] = sample;
        sumSquares += static_cast<double>(sample) * sample;
    }
    // Covers the whole period, silence included, and gives 0 for an empty one instead of dividing
    // by 0. A sine at gain 0.5 reads about 0.354 over full periods.
    mRms.store(frames ? static_cast<float>(std::sqrt(sumSquares / frames)) : 0.0f);

    Block& block = mBlocks[mBackBlock];
    block.frames = frames < kMaxBlockFrames ? frames : kMaxBlockFrames;
    memcpy(block.samples, out, block.frames * sizeof(float));
    // Publishes the filled block and takes back whichever one was in the middle, without waiting
    // for a reader. With back 2 and middle 1, the middle becomes 6 and the back 1. If nobody reads
    // before the next cycle, that cycle gets block 2 back and the unread audio is later
    // overwritten.
    mBackBlock = mMiddleBlock.exchange(mBackBlock | kFresh, std::memory_order_acq_rel) & ~kFresh;

    mFrames.fetch_add(frames);
    // Lowered after the last use of the table; from here a waiting releaseTable may delete it.
    mInProcess.store(false);
    return 0;
}

void ToneJack::handleMidiEvent(const unsigned char* bytes, size_t size) {
    if (size < 3) return;
    // Drops the channel, so all 16 channels play the tone: the bytes 0x93 0x3c 0x64 turn on note
    // 60. Messages shorter than three bytes have already been ignored, and other kinds fall
    // through both branches.
    unsigned char kind = bytes[0] & 0xf0;
    int note = bytes[1] & 0x7f;
    int velocity = bytes[2] & 0x7f;
    if (kind == 0x90 && velocity > 0) {
        noteOn(note);
    } else if (kind == 0x80 || kind == 0x90) {
        noteOff(note);
    }
}

}  // namespace android
