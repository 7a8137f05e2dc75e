#ifndef QELHOST_RECORDINGPLOT_H
#define QELHOST_RECORDINGPLOT_H

#include <string>

namespace qelhost {

// Draws a recording (any file libsndfile reads) as a PNG picture with cairo: the waveform over
// time above (the minimum and maximum of each pixel column), its spectrum below (averaged FFT
// magnitude through FFTW, in dBFS over a logarithmic frequency axis from 20 Hz), both with labelled
// axes and one colour per channel. Plain function of its files. Once per process, as its last use
// of cairo (it releases cairo's and fontconfig's caches); any thread.
class RecordingPlot {
public:
    // Draws the seconds `start` to `end` of the recording (`end` 0: to its end). False with the
    // reason in `error`, also for a range that holds no frame of it.
    static bool draw(const std::string& soundFile, const std::string& pngFile, double start,
                     double end, std::string* error);

private:
    RecordingPlot() = delete;
};

}  // namespace qelhost

#endif  // QELHOST_RECORDINGPLOT_H
