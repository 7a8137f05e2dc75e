/*
 * Draws a part of a sound file as a PNG picture: the waveform above, one lane per channel, and the
 * averaged spectrum of the same frames below. The part is read whole into one interleaved float
 * buffer, from which both halves are computed. The helpers paint through one cairo context and
 * leave their colour, line width and font size set in it, so each drawing step sets what it needs
 * first. Axes and curves map values to pixels separately and agree only while both are given the
 * same ranges.
 */
#include "RecordingPlot.h"

#include <Counted.h>
#include <cairo.h>
#include <fftw3.h>
#include <fontconfig/fontconfig.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace qelhost {

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 800;
// The left margin holds the tick numbers, which end 8 pixels from the axis, and the upright title,
// centred 58 pixels from it and so 22 from the picture's edge.
constexpr double kMarginLeft = 80;
constexpr double kMarginRight = 30;
constexpr int kFftSize = 4096;    // the spectrum's window, where the part drawn is that long
constexpr int kSmallestFft = 64;  // below this a spectrum says too little to draw
// Both the lowest level spectrum() returns and the bottom of the level axis, so silence runs along
// the lower edge of the panel.
constexpr double kFloorDb = -120.0;
constexpr double kLowestHz = 20.0;  // the spectrum's frequency axis is logarithmic from here
constexpr double kPi = 3.141592653589793;

// In pixels from the picture's top left corner, with y growing downwards. Ticks, numbers and
// titles are drawn outside this area, so the space around it must be left free.
struct Panel {
    double x, y, width, height;  // the plotting area inside the axes
};

const double kColours[][3] = {
        {0.12, 0.38, 0.75}, {0.85, 0.33, 0.10}, {0.20, 0.60, 0.25}, {0.55, 0.25, 0.65}};

void setColour(cairo_t* cr, int channel) {
    // Four colours for any number of channels: the fifth has the first one's again.
    const double* c = kColours[channel % 4];
    cairo_set_source_rgb(cr, c[0], c[1], c[2]);
}

// Places `s` by its inked box: an align of 0 puts the left or top edge at the point, 0.5 the
// centre, 1 the right or bottom edge. The box is measured in the current font size, which must be
// set before the call. With `vertical` the text reads upwards and alignX runs along it.
void text(cairo_t* cr, double x, double y, const std::string& s, double alignX = 0.5,
          double alignY = 0.5, bool vertical = false) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, s.c_str(), &extents);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    if (vertical) cairo_rotate(cr, -kPi / 2);
    // The box begins at the bearings, not at the text origin, so they are subtracted too.
    cairo_move_to(cr, -extents.width * alignX - extents.x_bearing,
                  -extents.height * alignY - extents.y_bearing);
    cairo_show_text(cr, s.c_str());
    cairo_restore(cr);
}

std::string number(double value) {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%g", value);
    return buffer;
}

// A round step for about `count` ticks over `range`.
double tickStep(double range, int count) {
    // For a range of 7.3 and a count of 10, raw is 0.73 and power 0.1; 0.1, 0.2 and 0.5 are too
    // small, so the step is 1. The range must be above zero for the logarithm.
    double raw = range / count;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (raw <= m * power) return m * power;
    }
    return 10 * power;
}

// Where `hz` lies on the logarithmic frequency axis from kLowestHz to `top`, 0 to 1.
double logPosition(double hz, double top) {
    // With a top of 24000 Hz, 20 Hz lies at 0, 1 kHz at about 0.55 and 24 kHz at 1.
    return std::log10(hz / kLowestHz) / std::log10(top / kLowestHz);
}

void xTick(cairo_t* cr, const Panel& p, double x, const std::string& label) {
    cairo_move_to(cr, x, p.y + p.height);
    cairo_line_to(cr, x, p.y + p.height + 5);
    cairo_stroke(cr);
    if (!label.empty()) text(cr, x, p.y + p.height + 16, label);
}

// The frame, the ticks with their numbers and the axis titles of one panel. `logX`: x0 and x1
// are frequencies, ticked at 1, 2 and 5 of each decade.
// `xLabels` false: the x ticks without numbers and titles (a lane above another).
void axes(cairo_t* cr, const Panel& p, double x0, double x1, double y0, double y1,
          const std::string& xTitle, const std::string& yTitle, bool logX = false,
          bool xLabels = true) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, p.x, p.y, p.width, p.height);
    cairo_stroke(cr);
    cairo_set_font_size(cr, 12);
    if (logX) {
        // Begins a decade below the axis so that 20 and 50 Hz get their ticks; 10 Hz itself is
        // skipped. Positions come from logPosition(), which counts from kLowestHz, so x0 has to be
        // that value.
        for (double decade = 10; decade <= x1; decade *= 10) {
            for (double m : {1.0, 2.0, 5.0}) {
                double hz = m * decade;
                if (hz < x0 || hz > x1) continue;
                std::string label = hz >= 1000 ? number(hz / 1000) + "k" : number(hz);
                if (!xLabels) label.clear();
                xTick(cr, p, p.x + logPosition(hz, x1) * p.width, label);
            }
        }
    } else {
        double xs = tickStep(x1 - x0, 10);
        // From the first multiple of the step at or above x0. The small tolerance keeps a last
        // tick that repeated addition has pushed just past x1, and a rounding residue near zero is
        // labelled 0.
        for (double v = std::ceil(x0 / xs) * xs; v <= x1 + xs * 1e-6; v += xs) {
            xTick(cr, p, p.x + (v - x0) / (x1 - x0) * p.width,
                  xLabels ? number(std::fabs(v) < xs * 1e-6 ? 0 : v) : "");
        }
    }
    // About one tick per 50 pixels, but no fewer than two asked for: 300 pixels over 120 dB give
    // steps of 20 dB, a 146 pixel lane from -1 to 1 gives steps of 1.
    double ys = tickStep(y1 - y0, std::max(2, static_cast<int>(p.height / 50)));
    for (double v = std::ceil(y0 / ys) * ys; v <= y1 + ys * 1e-6; v += ys) {
        double y = p.y + p.height - (v - y0) / (y1 - y0) * p.height;
        cairo_move_to(cr, p.x - 5, y);
        cairo_line_to(cr, p.x, y);
        cairo_stroke(cr);
        text(cr, p.x - 8, y, number(std::fabs(v) < ys * 1e-6 ? 0 : v), 1.0);
    }
    cairo_set_font_size(cr, 14);
    if (xLabels) text(cr, p.x + p.width / 2, p.y + p.height + 36, xTitle);
    text(cr, p.x - 58, p.y + p.height / 2, yTitle, 0.5, 0.5, true);
}

// One line of "<swatch> channel <n>" entries, right-aligned to `right` at height `y`.
void legend(cairo_t* cr, double right, double y, int channels) {
    cairo_set_font_size(cr, 12);
    const double entry = 90;
    double x = right - entry * channels;
    for (int c = 0; c < channels; ++c, x += entry) {
        setColour(cr, c);
        cairo_set_line_width(cr, 3);
        cairo_move_to(cr, x, y);
        cairo_line_to(cr, x + 20, y);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, x + 26, y, "channel " + std::to_string(c + 1), 0.0);
    }
}

// Min and max of each pixel column of channel `c`, so that a long recording still shows its
// envelope.
void waveform(cairo_t* cr, const Panel& p, const std::vector<float>& samples, int channels,
              long frames, int c) {
    {
        setColour(cr, c);
        cairo_set_line_width(cr, 1);
        int columns = static_cast<int>(p.width);
        for (int col = 0; col < columns; ++col) {
            // Neighbouring columns share their boundary, so no frame is left out. With fewer
            // frames than columns, a column still takes one frame, and the same frame fills
            // several columns.
            long from = frames * col / columns;
            long to = std::max(from + 1, frames * (col + 1) / columns);
            // Starts reversed at the clamping limits, so the first sample replaces both; lo above
            // hi afterwards means the column got no value.
            float lo = 1, hi = -1;
            for (long f = from; f < to && f < frames; ++f) {
                // Float files can hold samples beyond full scale; clamping keeps them inside the
                // lane.
                float v = std::clamp(samples[f * channels + c], -1.0f, 1.0f);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            if (lo > hi) continue;
            double x = p.x + col + 0.5;
            cairo_move_to(cr, x, p.y + p.height * (1 - hi) / 2);
            // The extra half pixel gives a column of equal samples some length; a line of no
            // length would not show.
            cairo_line_to(cr, x, p.y + p.height * (1 - lo) / 2 + 0.5);
        }
        cairo_stroke(cr);
    }
}

// Welch's average of Hann-windowed blocks, in dB relative to a full-scale sine.
// `size`: the window, a power of two.
std::vector<double> spectrum(const std::vector<float>& samples, int channels, long frames,
                             int channel, int size) {
    std::vector<double> power(size / 2 + 1, 0.0);
    float* in = fftwf_alloc_real(size);
    fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
    if (in == nullptr || out == nullptr) {
        fftwf_free(in);
        fftwf_free(out);
        return {};
    }
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
    double windowSum = 0;
    for (int i = 0; i < size; ++i) windowSum += 0.5 - 0.5 * std::cos(2 * kPi * i / size);
    // For this window the sum is half the size, 2048 for 4096 frames.
    int blocks = 0;
    // Blocks overlap by half, and only full ones count: 10000 frames with a window of 4096 give
    // starts at 0, 2048 and 4096, and the last 1808 frames are not used.
    for (long start = 0; start + size <= frames; start += size / 2, ++blocks) {
        for (int i = 0; i < size; ++i) {
            double w = 0.5 - 0.5 * std::cos(2 * kPi * i / size);
            in[i] = static_cast<float>(w * samples[(start + i) * channels + channel]);
        }
        fftwf_execute(plan);
        for (int k = 0; k <= size / 2; ++k) {
            // Powers are summed rather than complex values, whose phases differ from block to
            // block and would cancel.
            power[k] += static_cast<double>(out[k][0]) * out[k][0] +
                        static_cast<double>(out[k][1]) * out[k][1];
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    if (blocks == 0) return {};
    std::vector<double> db(power.size());
    for (size_t k = 0; k < power.size(); ++k) {
        // A sine of amplitude A peaks at A * windowSum / 2.
        double magnitude = std::sqrt(power[k] / blocks) * 2 / windowSum;
        // The tiny addend keeps the logarithm finite for silence, which comes out at -240 dB and
        // is raised to the floor.
        db[k] = std::max(kFloorDb, 20 * std::log10(magnitude + 1e-12));
    }
    return db;
}

}  // namespace

// `start` and `end` are in seconds; an `end` of zero or less means the end of the file. False with
// the reason in `error` when the file cannot be read, the part holds no frames or the picture
// cannot be written.
bool RecordingPlot::draw(const std::string& soundFile, const std::string& pngFile, double start,
                         double end, std::string* error) {
    SF_INFO format = {};
    SNDFILE* sound = sf_open(soundFile.c_str(), SFM_READ, &format);
    if (sound == nullptr) {
        *error = "cannot read " + soundFile + ": " + sf_strerror(nullptr);
        return false;
    }
    const int channels = format.channels;
    const double rate = format.samplerate;
    const long total = static_cast<long>(format.frames);
    const long first = std::min(total, static_cast<long>(std::llround(start * rate)));
    const long last =
            end > 0 ? std::min(total, static_cast<long>(std::llround(end * rate))) : total;
    // Zero or negative when the part starts past the file's end or ends before it starts; the
    // buffer is then empty and the check below reports it.
    const long frames = last - first;
    std::vector<float> samples(static_cast<size_t>(std::max(frames, 0L)) * channels);
    long read = 0;
    if (frames > 0 && sf_seek(sound, first, SEEK_SET) == first) {
        read = static_cast<long>(sf_readf_float(sound, samples.data(), frames));
    }
    sf_close(sound);
    if (frames <= 0 || read != frames) {
        *error = total == 0 ? soundFile + " holds no frames to draw"
                            : soundFile + " has no frames from " + number(start) + " s to " +
                                      number(end > 0 ? end : total / rate) + " s (it lasts " +
                                      number(total / rate) + " s)";
        return false;
    }

    // cairo returns an object in an error state rather than null, so a failure to create either
    // one shows up in the status of the PNG write.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
            cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()),
                                                               cairo_destroy);
    cairo_t* cr = context.get();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 16);
    std::string title = soundFile + ": " + qeltool::counted(channels, "channel") + ", " +
                        number(rate) + " Hz, " + number(total / rate) + " s" +
                        (frames == total ? ""
                                         : ", drawn from " + number(first / rate) + " s to " +
                                                   number(last / rate) + " s");
    text(cr, kWidth / 2.0, 20, title);

    const double panelWidth = kWidth - kMarginLeft - kMarginRight;
    Panel wavePanel = {kMarginLeft, 45, panelWidth, 300};
    Panel spectrumPanel = {kMarginLeft, 430, panelWidth, 300};
    // Each channel in a lane of its own (drawn over each other, the last would hide the rest).
    const double gap = channels > 1 ? 8 : 0;
    // Two channels get lanes of 146 pixels with 8 between them, filling the 300 exactly.
    const double lane = (wavePanel.height - gap * (channels - 1)) / channels;
    for (int c = 0; c < channels; ++c) {
        Panel p = {wavePanel.x, wavePanel.y + c * (lane + gap), wavePanel.width, lane};
        waveform(cr, p, samples, channels, frames, c);
        // Drawn after the waveform so that the frame lies on top. Only the lowest lane has time
        // numbers, and several lanes share the one amplitude title drawn after the loop.
        axes(cr, p, first / rate, last / rate, -1, 1, "time (s)", channels > 1 ? "" : "amplitude",
             false, c == channels - 1);
        if (channels > 1) {
            setColour(cr, c);
            cairo_set_font_size(cr, 12);
            text(cr, p.x + 6, p.y + 4, "channel " + std::to_string(c + 1), 0.0, 0.0);
        }
    }
    if (channels > 1) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_font_size(cr, 14);
        text(cr, wavePanel.x - 58, wavePanel.y + wavePanel.height / 2, "amplitude", 0.5, 0.5, true);
    }
    legend(cr, spectrumPanel.x + spectrumPanel.width, spectrumPanel.y - 18, channels);

    // A part shorter than the window gets a window of its own length (a coarser spectrum).
    int fftSize = kFftSize;
    while (fftSize > frames && fftSize > kSmallestFft) fftSize /= 2;
    // Halving keeps the window a power of two: 1000 frames get 512. For 50 frames it stops at 64,
    // still too long, and no curve is drawn.
    const bool spectral = fftSize <= frames;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 12);
    text(cr, spectrumPanel.x, spectrumPanel.y - 18,
         spectral ? "spectrum: " + std::to_string(fftSize) + "-frame windows, " +
                            number(rate / fftSize) + " Hz a bin"
                  : "no spectrum: " + qeltool::counted(frames, "frame") + " drawn, fewer than " +
                            std::to_string(kSmallestFft),
         0.0);

    for (int c = 0; spectral && c < channels; ++c) {
        std::vector<double> db = spectrum(samples, channels, frames, c, fftSize);
        if (db.empty()) continue;
        setColour(cr, c);
        cairo_set_line_width(cr, 1.2);
        // Channels that sound alike draw one curve: the later ones dashed, so the first shows.
        const double dash[] = {4.0 + 2 * c, 3.0 + 2 * c};
        // A dash count of 0 means a solid line, for the first channel; the second gets dashes of 6
        // with gaps of 5.
        cairo_set_dash(cr, dash, c > 0 ? 2 : 0, 0);
        bool started = false;
        // Bin 0 is the constant part, which has no place on a logarithmic axis. At 48000 Hz and
        // 4096 frames bin 1 (11.7 Hz) is skipped too, and the curve starts at bin 2 (23.4 Hz).
        for (size_t k = 1; k < db.size(); ++k) {
            double hz = k * rate / fftSize;
            if (hz < kLowestHz) continue;
            double x = spectrumPanel.x + logPosition(hz, rate / 2) * spectrumPanel.width;
            // Both values are negative or zero, so 0 dB is at the top, -30 a quarter of the way
            // down and -120 at the bottom.
            double y = spectrumPanel.y + spectrumPanel.height * (db[k] / kFloorDb);
            if (!started) {
                cairo_move_to(cr, x, y);
                started = true;
            } else {
                cairo_line_to(cr, x, y);
            }
        }
        cairo_stroke(cr);
    }
    // Otherwise the last channel's dashes would carry over to the frame and ticks.
    cairo_set_dash(cr, nullptr, 0, 0);
    axes(cr, spectrumPanel, kLowestHz, rate / 2, kFloorDb, 0, "frequency (Hz)", "level (dBFS)",
         true);

    cairo_surface_flush(surface.get());
    bool written =
            cairo_surface_write_to_png(surface.get(), pngFile.c_str()) == CAIRO_STATUS_SUCCESS;
    // The context and the surface must be gone before cairo's static data is reset, hence the
    // explicit resets here and the result kept in `written`.
    context.reset();
    surface.reset();
    // The picture is the tool's last use of cairo and its fonts: their caches are given back, so
    // that a leak checker sees only the tool's own.
    cairo_debug_reset_static_data();
    // After cairo's reset, which lets go of the font patterns it holds from fontconfig.
    FcFini();
    // Makes existing plans unusable; spectrum() has destroyed each of its own by now.
    fftwf_cleanup();
    if (!written) *error = "cannot write " + pngFile;
    return written;
}

}  // namespace qelhost
