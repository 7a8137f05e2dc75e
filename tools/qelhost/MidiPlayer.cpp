#include "MidiPlayer.h"

#include <android/log.h>
#include <errno.h>
#include <glib.h>
#include <jack/midiport.h>
#include <smf.h>
#include <string.h>
#include <unistd.h>

#include <cmath>

namespace qelhost {

namespace {

// libsmf says what it finds wrong through GLib's log; the tool says it once in its own words, so
// libsmf's lines join the library's (shown with -v).
void smfMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    __android_log_write(ANDROID_LOG_WARN, "smf", message);
}

}  // namespace

MidiPlayer::MidiPlayer(void* jackLibrary) : JackPeer(jackLibrary, "qelhost_midi_") {}

MidiPlayer::~MidiPlayer() {
    close();  // before the songs go
}

bool MidiPlayer::read(const std::string& file, std::vector<Event>* events, std::string* error) {
    static const guint handler = g_log_set_handler(
            "libsmf", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), smfMessage,
            nullptr);
    (void)handler;
    // libsmf says "not a MIDI file" of a file it cannot open at all.
    if (access(file.c_str(), R_OK) != 0) {
        *error = file + ": " + strerror(errno);
        return false;
    }
    smf_t* smf = smf_load(file.c_str());
    if (smf == nullptr) {
        *error = file + ": not a standard MIDI file libsmf can read";
        return false;
    }
    events->clear();
    // In time order across the tracks, with the tempo map applied.
    for (smf_event_t* event = smf_get_next_event(smf); event != nullptr;
         event = smf_get_next_event(smf)) {
        if (smf_event_is_metadata(event) || event->midi_buffer_length == 0) continue;
        // System exclusive and realtime bytes are passed on as they are.
        events->push_back(
                {event->time_seconds,
                 std::vector<unsigned char>(event->midi_buffer,
                                            event->midi_buffer + event->midi_buffer_length)});
    }
    smf_delete(smf);
    return true;
}

bool MidiPlayer::play(const std::string& file, std::string* error) {
    if (!isOpen()) {
        *error = "no JACK server to play " + file + " on (start_client first)";
        return false;
    }
    std::vector<Event> events;
    if (!read(file, &events, error)) return false;
    auto song = std::make_unique<Song>();
    const double rate = jack().sampleRate(client());
    for (Event& event : events) {
        song->frames.push_back(static_cast<jack_nframes_t>(std::llround(event.seconds * rate)));
        song->bytes.push_back(std::move(event.bytes));
    }
    mPlaying.store(song.get(), std::memory_order_release);
    mSongs.push_back(std::move(song));
    return true;
}

size_t MidiPlayer::events() const {
    return mSongs.empty() ? 0 : mSongs.back()->frames.size();
}

size_t MidiPlayer::sent() const {
    return mSongs.empty() ? 0 : mSongs.back()->sent.load();
}

size_t MidiPlayer::moduleInputs(const std::string& moduleClient) const {
    return modulePorts(moduleClient, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput).size();
}

bool MidiPlayer::setUp(std::string* error) {
    mOut = jack().portRegister(client(), "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (mOut == nullptr) *error = "cannot register the MIDI port out";
    return mOut != nullptr;
}

void MidiPlayer::connectTo(const std::string& moduleClient) {
    for (const std::string& input :
         modulePorts(moduleClient, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput)) {
        jack().connect(client(), jack().portName(mOut), input.c_str());
    }
}

// Process thread: no allocation, no lock.
int MidiPlayer::process(jack_nframes_t frames) {
    void* buffer = jack().portGetBuffer(mOut, frames);
    jack().midiClearBuffer(buffer);
    Song* song = mPlaying.load(std::memory_order_acquire);
    if (song == nullptr || jack().portConnected(mOut) == 0) return 0;
    const jack_nframes_t now = jack().lastFrameTime(client());
    if (!song->started) {
        // In the period a connection begins, the module may not run yet (JACK takes a client
        // that just activated into its graph a period later): the file starts with the next.
        song->started = true;
        song->start = now + frames;
        return 0;
    }
    const jack_nframes_t end = now - song->start + frames;  // of this period, from the start
    size_t sent = 0;
    for (; song->next < song->frames.size() && song->frames[song->next] < end; ++song->next) {
        const jack_nframes_t at = song->frames[song->next];
        const jack_nframes_t offset = at + song->start > now ? at + song->start - now : 0;
        const std::vector<unsigned char>& bytes = song->bytes[song->next];
        if (jack().midiEventWrite(buffer, offset, bytes.data(), bytes.size()) == 0) ++sent;
    }
    if (sent > 0) song->sent.fetch_add(sent);
    return 0;
}

}  // namespace qelhost
