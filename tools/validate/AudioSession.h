#ifndef QEL_TOOLS_VALIDATE_AUDIOSESSION_H
#define QEL_TOOLS_VALIDATE_AUDIOSESSION_H

#include <string>
#include <vector>

#include "AudioCapture.h"
#include "Check.h"
#include "RealtimeMonitor.h"

namespace qelvalidate {

// One recording of the module's active JACK client, as the audio, realtime and order-restart
// checks judge it. Check's thread, in the check's child.
class AudioSession {
public:
    struct Figures {
        std::vector<AudioCapture::PortFigures> ports;  // the module's audio outputs
        size_t midiPorts = 0;                          // its MIDI inputs, fed
        long midiEvents = 0;                           // events sent to them
        long xruns = 0;
        long moduleXruns = 0;  // of those, the module's own (see AudioCapture::moduleXruns)
        // The period change in the middle of the session (jack_set_buffer_size), when made.
        unsigned changedTo = 0;   // the new period size; 0 when not changed
        std::string changeError;  // why it could not be made
        long runsBefore = 0;      // the module's callback runs before the change
        long runsAfter = 0;       // and after it
        long expectedAfter = 0;   // the periods the server ran after it
        unsigned rate = 0;
        unsigned bufferSize = 0;
        RealtimeMonitor::Report realtime;
        std::vector<std::string> firstBacktrace;  // of the first forbidden call, the module's
        std::string firstInModule;                // its innermost frame in the module
        // Whether any port sounded, and the share of the sounding frames of all ports.
        bool sounding() const;
        double soundingShare() const;
    };

    // Whether the device's JACK library is a JACK client library the capture can use; the
    // reason otherwise (the test stand-in is none).
    static bool available(std::string* why);
    // With the module's client active (the caller activated it): the validator's capture client
    // joins, records the module's audio outputs and feeds its MIDI inputs for a second and more,
    // while each --command is sent. With `changePeriod`, on the validator's own server, the period
    // size changes half way (256 and below to four times as many frames, others to a quarter)
    // and back at the end. False with the reason when the capture cannot join.
    static bool record(CheckContext& c, Figures* figures, std::string* error,
                       bool changePeriod = false);
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_AUDIOSESSION_H
