#include "AudioSession.h"

#include <dlfcn.h>

#include <chrono>
#include <thread>

#include "JackApi.h"
#include "ModuleDriver.h"

namespace qelvalidate {

namespace {

// How long the module's client is recorded: at least a second of periods.
constexpr auto kRunTime = std::chrono::milliseconds(1200);

// The innermost frame in the module names the offender; the frames below the module's
// callback (the validator's trampoline, libjack) say nothing about it.
void keepModuleFrames(const std::string& file, AudioSession::Figures* s) {
    s->firstBacktrace = RealtimeMonitor::symbolize(s->realtime.firstFrames);
    std::vector<std::string> mine;
    for (size_t i = 0; i < s->realtime.firstFrames.size(); ++i) {
        Dl_info info;
        bool inModule = dladdr(s->realtime.firstFrames[i], &info) != 0 &&
                        info.dli_fname != nullptr && file == info.dli_fname;
        if (!inModule && !mine.empty()) break;
        if (inModule) mine.push_back(s->firstBacktrace[i]);
    }
    if (!mine.empty()) s->firstInModule = mine.front();
    s->firstBacktrace = mine;
}

}  // namespace

bool AudioSession::Figures::sounding() const {
    for (const AudioCapture::PortFigures& port : ports) {
        if (port.peak >= AudioCapture::kSilence || port.nans > 0 || port.infinities > 0) {
            return true;
        }
    }
    return false;
}

double AudioSession::Figures::soundingShare() const {
    long frames = 0;
    long sounding = 0;
    for (const AudioCapture::PortFigures& port : ports) {
        frames += port.frames;
        sounding += port.sounding;
    }
    return frames > 0 ? static_cast<double>(sounding) / frames : 0;
}

bool AudioSession::available(std::string* why) {
    qeltool::JackApi jack;
    return jack.load(why);
}

bool AudioSession::record(CheckContext& c, Figures* s, std::string* error, bool changePeriod) {
    ModuleDriver& d = *c.module;
    qeltool::JackApi jack;
    if (!jack.load(error)) return false;
    AudioCapture capture(jack);
    c.out.stretch("while the validator's capture client joins the server");
    if (!capture.open(error)) return false;
    // The module's ports, by its JACK client's name (modules name it after the host's client
    // when they register no process callback to learn it from).
    std::string client = RealtimeMonitor::clientName();
    if (client.empty()) client = ModuleDriver::clientName();
    std::vector<std::string> audio =
            capture.ports(client, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    std::vector<std::string> midi = capture.ports(client, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    RealtimeMonitor::clearCounts();
    if (!capture.record(audio, midi, error)) return false;
    const auto begin = std::chrono::steady_clock::now();
    c.out.stretch("while the module's client runs, audio recorded");
    for (const std::string& command : c.options.commands) d.command(command);
    const unsigned frames = capture.bufferSize();
    if (changePeriod && c.options.serverPid > 0 && frames > 0) {
        std::this_thread::sleep_until(begin + kRunTime / 2);
        const unsigned to = frames <= 256 ? frames * 4 : frames / 4;
        s->runsBefore = RealtimeMonitor::report().callbacks;
        c.out.at("while the period changes to " + std::to_string(to) + " frames");
        const auto changed = std::chrono::steady_clock::now();
        if (capture.changeBufferSize(to, &s->changeError)) s->changedTo = to;
        // Counted from the change on: the server's cycles, as the capture client ran them.
        const long cycles = capture.cycles();
        const long runs = RealtimeMonitor::report().callbacks;
        std::this_thread::sleep_until(changed + kRunTime / 2);
        if (s->changedTo != 0) {
            s->runsAfter = RealtimeMonitor::report().callbacks - runs;
            s->expectedAfter = capture.cycles() - cycles;
            c.out.at("while the period changes back to " + std::to_string(frames) + " frames");
            std::string ignored;
            capture.changeBufferSize(frames, &ignored);
        }
    } else {
        std::this_thread::sleep_until(begin + kRunTime);
    }
    c.out.stretch("while the validator's capture client leaves the server");
    capture.stop();
    c.out.stretch("");
    s->ports = capture.figures();
    s->midiPorts = midi.size();
    s->midiEvents = capture.midiEvents();
    s->xruns = capture.xruns();
    s->moduleXruns = capture.moduleXruns();
    s->rate = capture.sampleRate();
    s->bufferSize = capture.bufferSize();
    s->realtime = RealtimeMonitor::report();
    // Named while the module is still mapped.
    keepModuleFrames(d.module().file, s);
    return true;
}

}  // namespace qelvalidate
