#ifndef TONE_WAVE_H
#define TONE_WAVE_H

#include <QELWaveModule.h>

#include "ToneJack.h"
#include "ToneResponder.h"

namespace android {

// The tone module's main object. Commands (host's command thread):
//   "freq <hz>"    pitch of the tone, 0 < hz < half the sample rate
//   "gain <0..1>"  amplitude of the tone (0.5 gives an RMS of about 0.354)
//   "status"       answers "frames=<n> rms=<x.xxx> transport=<rolling|stopped> xruns=<n>"
//   "block"        answers the latest output block as data (float32 samples)
// Anything else answers an error and returns 1. Every answer leaves through the answer thread.
class ToneWave final : public WaveClient {
public:
    ToneWave();
    ~ToneWave() override;

    int init() override;
    int sendCommand(const char* command) override;
    JackClient* getJackClient() override;
    // "output": copies the latest output block (float32 samples) into the shared memory and
    // reports the bytes written.
    int request(const char* name, long param, long size, unsigned long* ioSize,
                void* base) override;
    // Little-endian float32 samples, one period, 2 to 65536 of them in -1..1: replaces the sine.
    // An empty stream brings the sine back. The id is not used.
    int sendStream(const void* data, long size, int id) override;

private:
    // Declared first so that it outlives mJack, which posts to it until it is torn down.
    ToneResponder mResponder;
    ToneJack mJack;
};

}  // namespace android

#endif  // TONE_WAVE_H
