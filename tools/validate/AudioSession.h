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
    // while each --command is sent. False with the reason when the capture cannot join.
    static bool record(CheckContext& c, Figures* figures, std::string* error);
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_AUDIOSESSION_H
