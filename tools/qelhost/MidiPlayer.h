#ifndef QELHOST_MIDIPLAYER_H
#define QELHOST_MIDIPLAYER_H

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "JackPeer.h"

namespace qelhost {

// Plays standard MIDI files (read with libsmf) into every MIDI input port of the module, in time:
// a JACK client of the tool's own with one MIDI output, connected to the module's MIDI inputs as
// they register. A file starts with the period after the first one in which an input is connected;
// each event goes out in the period, and at the frame, its time falls on (the file's tempo map
// applied).
//
// Threads: load(), open(), follow() and the destructor on the command thread; process() on
// JACK's process thread, which takes the playing file through an atomic pointer (the loaded
// files stay until the player goes, so it never frees one in use).
class MidiPlayer : public JackPeer {
public:
    explicit MidiPlayer(void* jackLibrary);
    ~MidiPlayer() override;

    // Reads `file` and plays it from the next connected period on, in place of any playing one.
    // False with the reason in `error`. Call after open() (the server's rate places the events).
    bool play(const std::string& file, std::string* error);
    // The events of the file played last, and of those sent so far.
    size_t events() const;
    size_t sent() const;
    // The MIDI input ports of the module's JACK client (known once it is active).
    size_t moduleInputs(const std::string& moduleClient) const;

    // The events of a MIDI file in seconds from its start (metadata left out). False with the
    // reason in `error`.
    struct Event {
        double seconds;
        std::vector<unsigned char> bytes;
    };
    static bool read(const std::string& file, std::vector<Event>* events, std::string* error);

private:
    struct Song {
        std::vector<jack_nframes_t> frames;  // from the start, in order
        std::vector<std::vector<unsigned char>> bytes;
        bool started = false;  // process thread only, like the two below
        jack_nframes_t start = 0;
        size_t next = 0;
        std::atomic<size_t> sent{0};
    };

    bool setUp(std::string* error) override;
    int process(jack_nframes_t frames) override;
    void connectTo(const std::string& moduleClient) override;

    jack_port_t* mOut = nullptr;
    std::vector<std::unique_ptr<Song>> mSongs;  // command thread; freed when the client is closed
    std::atomic<Song*> mPlaying{nullptr};
};

}  // namespace qelhost

#endif  // QELHOST_MIDIPLAYER_H
