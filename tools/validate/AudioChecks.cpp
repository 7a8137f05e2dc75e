// The checks that let audio run: the module's JACK client active on the server for a while, its
// output recorded by the validator's own capture client (audio), and its process callback
// watched for calls a real-time thread must never make (realtime).
#include <dlfcn.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "AudioCapture.h"
#include "JackApi.h"
#include "ModuleDriver.h"
#include "RealtimeMonitor.h"
#include "ValidateChecks.h"

namespace qelvalidate {

namespace {

using Status = CheckResult::Status;

// How long the module's client stays active: at least a second of periods.
constexpr auto kRunTime = std::chrono::milliseconds(1200);
// More denormal samples than this share of a port's frames is a storm, not a fade-out.
constexpr double kDenormalStormShare = 0.01;
// A port whose largest magnitude stays below this is silent.
constexpr double kSilence = 1e-6;

struct Session {
    std::vector<AudioCapture::PortFigures> ports;
    long xruns = 0;
    unsigned rate = 0;
    unsigned bufferSize = 0;
    RealtimeMonitor::Report realtime;
    std::vector<std::string> firstBacktrace;  // of the first forbidden call
    std::string firstInModule;                // its innermost frame in the module
};

std::string format(const char* fmt, double a, double b = 0, double c = 0) {
    char text[128];
    snprintf(text, sizeof(text), fmt, a, b, c);
    return text;
}

struct Verdict {
    Status status;
    std::string detail;
};

// The module's client active for kRunTime with its output ports recorded, then judged by
// `judge` while the module is still set up: its findings are sent before tear_down, so that a
// tear_down that hangs or crashes adds to them rather than hiding them. The check ends here.
void runSession(const CheckContext& c, const std::function<Verdict(const Session&)>& judge) {
    Session s;
    ModuleDriver d(c.options, c.out);
    if (!loadOrSkip(d, c)) return;
    JackApi jack;
    std::string error;
    if (!jack.load(&error)) {
        d.destroy();
        c.out.end(Status::Skip, error);
        return;
    }
    RealtimeMonitor::arm();
    AudioCapture capture(jack);
    c.out.at("the validator's capture client joins the server");
    if (!capture.open(&error)) {
        d.destroy();
        c.out.end(Status::Skip, error + " (see --server)");
        return;
    }
    std::vector<std::string> before = capture.outputPorts();
    std::string why;
    if (startClient(d, &why) != StartResult::kStarted) {
        capture.stop();
        d.destroy();
        c.out.end(Status::Fail, why);
        return;
    }
    int activated = d.command("activate");
    if (activated != 0) {
        d.command("tear_down");
        capture.stop();
        d.destroy();
        c.out.end(Status::Fail, "activate returned " + std::to_string(activated));
        return;
    }
    std::vector<std::string> ports;
    for (const std::string& port : capture.outputPorts()) {
        if (std::find(before.begin(), before.end(), port) == before.end()) ports.push_back(port);
    }
    if (!capture.record(ports, &error)) {
        d.command("deactivate");
        d.command("tear_down");
        capture.stop();
        d.destroy();
        c.out.end(Status::Fail, error);
        return;
    }
    c.out.at("the module's client active, audio running");
    std::this_thread::sleep_for(kRunTime);
    d.command("deactivate");
    capture.stop();
    s.ports = capture.figures();
    s.xruns = capture.xruns();
    s.rate = capture.sampleRate();
    s.bufferSize = capture.bufferSize();
    s.realtime = RealtimeMonitor::report();
    // Named while the module is still mapped.
    s.firstBacktrace = RealtimeMonitor::symbolize(s.realtime.firstFrames);
    // The innermost frame in the module names the offender; the frames below the module's
    // callback (the validator's trampoline, libjack) say nothing about it.
    const std::string& file = d.module().file;
    bool seen = false;
    for (size_t i = 0; i < s.realtime.firstFrames.size(); ++i) {
        Dl_info info;
        bool inModule = dladdr(s.realtime.firstFrames[i], &info) != 0 &&
                        info.dli_fname != nullptr && file == info.dli_fname;
        if (inModule && !seen) s.firstInModule = s.firstBacktrace[i];
        if (!inModule && seen) {
            s.firstBacktrace.resize(i);
            break;
        }
        seen = seen || inModule;
    }
    Verdict verdict = judge(s);
    c.out.found(verdict.detail);
    d.command("tear_down");
    d.destroy();
    c.out.end(verdict.status, verdict.detail);
}

Verdict judgeAudio(const CheckContext& c, const Session& s) {
    std::vector<std::string> faults;
    std::vector<std::string> summary;
    bool sounding = false;
    for (const AudioCapture::PortFigures& port : s.ports) {
        std::string figures = port.port + ": " + std::to_string(port.frames) + " frames, peak " +
                              format("%.3f, dc %.4f, rms %.3f", port.peak, port.dc(), port.rms());
        if (port.nans > 0 || port.infinities > 0) {
            faults.push_back(port.port + ": " + std::to_string(port.nans) + " NaN and " +
                             std::to_string(port.infinities) + " infinite of " +
                             std::to_string(port.frames) + " samples");
        }
        if (port.frames > 0 && port.denormals > kDenormalStormShare * port.frames) {
            faults.push_back(port.port + ": a denormal storm, " + std::to_string(port.denormals) +
                             " of " + std::to_string(port.frames) + " samples");
        }
        if (port.peak > 1.0) {
            faults.push_back(port.port + format(": peak %.3f beyond [-1, 1]", port.peak));
        }
        if (port.frames == 0) faults.push_back(port.port + ": no frames arrived");
        bool silent = port.peak < kSilence && port.nans == 0 && port.infinities == 0;
        if (silent) figures += ", silent";
        sounding = sounding || !silent;
        c.out.note(figures);
        summary.push_back(figures);
    }
    c.out.note(std::to_string(s.xruns) + " xruns at " + std::to_string(s.rate) + " Hz, " +
               std::to_string(s.bufferSize) + " frames a period");
    if (s.realtime.clients > 0) {
        c.out.note("the module's process callback ran " + std::to_string(s.realtime.callbacks) +
                   " times");
    }
    if (s.ports.empty()) {
        if (c.options.expectSound) faults.push_back("the module has no audio output port");
    } else if (!sounding && c.options.expectSound) {
        faults.push_back("silence where sound is expected (--expect-sound)");
    }
    if (!faults.empty()) {
        return Verdict{Status::Fail, joined(faults)};
    }
    if (s.ports.empty()) {
        return Verdict{Status::Pass, "the module has no audio output port; " +
                                             std::to_string(s.xruns) + " xruns"};
    }
    return Verdict{Status::Pass, joined(summary) + "; " + std::to_string(s.xruns) + " xruns"};
}

Verdict judgeRealtime(const CheckContext& c, const Session& s) {
    const RealtimeMonitor::Report& r = s.realtime;
    if (r.clients == 0) {
        return Verdict{Status::Skip,
                       "the module set no process callback (jack_set_process_callback)"};
    }
    std::string timing = "longest callback " + format("%.3f ms, %.0f%% of its %.3f ms period",
                                                      r.longestSeconds * 1e3, r.longestShare * 100,
                                                      r.periodSeconds * 1e3);
    c.out.note(std::to_string(r.callbacks) + " callbacks; " + timing);
    if (r.total() == 0) {
        return Verdict{Status::Pass, std::to_string(r.callbacks) +
                                             " process callbacks without a forbidden call; " +
                                             timing};
    }
    std::vector<std::string> kinds;
    for (int kind = 0; kind < QEL_RT_KIND_COUNT; ++kind) {
        if (r.counts[kind] == 0) continue;
        kinds.push_back(kind == QEL_RT_RESPONSE
                                ? "responseToService (" + std::to_string(r.counts[kind]) +
                                          " allocations and locks inside it)"
                                : std::string(RealtimeMonitor::kindName(kind)) + " " +
                                          std::to_string(r.counts[kind]) + " (first " +
                                          r.firstFunction[kind] + ")");
    }
    for (const std::string& frame : s.firstBacktrace) c.out.note("  at " + frame);
    std::string first = r.firstKind >= 0 ? r.firstFunction[r.firstKind] : "?";
    std::string place = s.firstInModule.empty() ? "" : " in " + s.firstInModule;
    return Verdict{Status::Fail,
                   std::to_string(r.total()) +
                           " calls a real-time thread must never make, in the process "
                           "callback: " +
                           joined(kinds) + "; the first: " + first + place + "; " + timing};
}

}  // namespace

void checkAudio(const CheckContext& c) {
    runSession(c, [&c](const Session& s) { return judgeAudio(c, s); });
}

void checkRealtime(const CheckContext& c) {
    runSession(c, [&c](const Session& s) { return judgeRealtime(c, s); });
}

}  // namespace qelvalidate
