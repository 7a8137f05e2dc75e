// The checks that let audio run: the module's JACK client active on the server for a while, its
// output recorded by the validator's own capture client and MIDI fed to its MIDI inputs (audio),
// and the same again after each way of restarting it (order-restart).
#include <Counted.h>
#include <stdio.h>

#include <cmath>
#include <string>

#include "AudioSession.h"
#include "CheckFamilies.h"
#include "ModuleDriver.h"

namespace qelvalidate {

namespace {

using Status = CheckResult::Status;

// More denormal samples than this share of a port's frames is a storm, not a fade-out.
constexpr double kDenormalStormShare = 0.01;
// After a restart, sound for less than this share of what sounded before is sound lost.
constexpr double kRestartSoundShare = 0.5;
// A mean beyond this magnitude is a DC offset, not the slow swing of a low note.
constexpr double kDcLimit = 0.05;
// After a period change, a callback that runs less than this share of the periods stopped.
constexpr double kRunsAfterChangeShare = 0.5;

// Takes floating-point conversions only, three at most, since each argument is passed as a double;
// arguments the format does not use are ignored. Text beyond 127 characters is cut.
std::string format(const char* fmt, double a, double b = 0, double c = 0) {
    char text[128];
    snprintf(text, sizeof(text), fmt, a, b, c);
    return text;
}

// The faults of one session; `summary` gets its figures.
std::vector<std::string> audioFaults(const CheckContext& c, const AudioSession::Figures& s,
                                     std::vector<std::string>* summary) {
    // Stays empty for a sound session. Faults are gathered, not returned at the first, so that one
    // verdict names them all; the notes go out along the way.
    std::vector<std::string> faults;
    for (const AudioCapture::PortFigures& port : s.ports) {
        std::string figures = port.port + ": " + std::to_string(port.frames) + " frames, peak " +
                              format("%.3f, dc %.4f, rms %.3f", port.peak, port.dc(), port.rms()) +
                              format(", sounding %.1f%%",
                                     port.frames > 0 ? 100.0 * port.sounding / port.frames : 0.0);
        if (port.nans > 0 || port.infinities > 0) {
            faults.push_back(port.port + ": " + std::to_string(port.nans) + " NaN and " +
                             std::to_string(port.infinities) + " infinite of " +
                             std::to_string(port.frames) + " samples");
        }
        // Of 48000 frames, 480 denormals still pass and 481 are a fault.
        if (port.frames > 0 && port.denormals > kDenormalStormShare * port.frames) {
            faults.push_back(port.port + ": a denormal storm, " + std::to_string(port.denormals) +
                             " of " + std::to_string(port.frames) + " samples");
        }
        // A peak of exactly 1.0 is in range. NaN and infinite samples never reach the peak, so
        // they are reported only by their own fault above.
        if (port.peak > 1.0) {
            faults.push_back(port.port + format(": peak %.3f beyond [-1, 1]", port.peak));
        }
        if (port.frames == 0) faults.push_back(port.port + ": no frames arrived");
        if (std::fabs(port.dc()) > kDcLimit) {
            faults.push_back(port.port +
                             format(": a DC offset of %.4f (more than %.2f)", port.dc(), kDcLimit));
        }
        // A port that delivered nothing but NaN also has a peak of 0, hence the two other
        // conditions. Silence is only remarked on here; it becomes a fault further down, when
        // sound is expected.
        if (port.peak < AudioCapture::kSilence && port.nans == 0 && port.infinities == 0) {
            figures += ", silent";
        }
        c.out.note(figures);
        summary->push_back(figures);
    }
    c.out.note(qeltool::counted(s.xruns, "xrun") + " at " + std::to_string(s.rate) + " Hz, " +
               std::to_string(s.bufferSize) + " frames a period");
    const RealtimeMonitor::Report& r = s.realtime;
    // With 5 xruns of which 2 are the module's, the fault names 2 of 5 and the note below gives
    // the other 3.
    if (s.moduleXruns > 0) {
        faults.push_back(qeltool::counted(s.moduleXruns, "xrun") + " of " +
                         std::to_string(s.xruns) +
                         " caused by the module: its process callback took more than its period of "
                         "processor time " +
                         qeltool::counted(r.overruns, "time") +
                         format(", longest %.3f ms (%.0f%% of its %.3f ms period)",
                                r.longestCpuSeconds * 1e3, r.longestCpuShare * 100,
                                r.cpuPeriodSeconds * 1e3));
    }
    if (s.xruns > s.moduleXruns) {
        c.out.note(qeltool::counted(s.xruns - s.moduleXruns, "xrun") +
                   " of a loaded machine, not judged: the validator's own capture client saw "
                   "them with no overrun of the module's callback before");
    }
    // With no error and a changedTo of 0 there was no period change to judge, and both branches
    // are passed over.
    if (!s.changeError.empty()) {
        faults.push_back("the period could not change while the module ran: " + s.changeError);
    } else if (s.changedTo != 0) {
        c.out.note("the period changed to " + std::to_string(s.changedTo) +
                   " frames half way (jack_set_buffer_size): the module's process callback ran " +
                   std::to_string(s.runsBefore) + " times before and " +
                   std::to_string(s.runsAfter) + " after, of " + std::to_string(s.expectedAfter) +
                   " periods the server ran");
        // Judged only if the callback ran before the change and the server ran periods after it;
        // otherwise there is nothing to compare. Of 100 periods, 49 runs are a fault and 50 are
        // not.
        if (s.runsBefore > 0 && s.expectedAfter > 0 &&
            s.runsAfter < kRunsAfterChangeShare * s.expectedAfter) {
            faults.push_back("after jack_set_buffer_size(" + std::to_string(s.changedTo) +
                             ") while it ran: the module's process callback ran " +
                             qeltool::counted(s.runsAfter, "time") + " in the " +
                             std::to_string(s.expectedAfter) + " periods the server ran");
        }
    }
    if (s.midiPorts > 0) {
        c.out.note(qeltool::counted(s.midiEvents, "MIDI event") + " sent to " +
                   qeltool::counted(s.midiPorts, "MIDI input port"));
    }
    if (s.realtime.clients > 0) {
        c.out.note("the module's process callback ran " + std::to_string(s.realtime.callbacks) +
                   " times");
    }
    // Without this option a silent module, or one with no audio output at all, has no fault for
    // it.
    if (c.options.expectSound) {
        if (s.ports.empty()) {
            faults.push_back("the module has no audio output port");
        } else if (!s.sounding()) {
            faults.push_back("silence where sound is expected (--expect-sound" +
                             std::string(s.midiPorts > 0 ? ", with MIDI notes sent)" : ")"));
        }
    }
    return faults;
}

// Records the module's client, which must become active; the verdict's faults otherwise.
bool activeSession(CheckContext& c, AudioSession::Figures* s, std::vector<std::string>* faults,
                   bool changePeriod = false) {
    // Each way of returning false adds exactly one fault, which lets checkOrderRestart() put its
    // prefix on faults.back().
    int activated = c.module->command("activate");
    if (activated != 0) {
        faults->push_back("activate returned " + std::to_string(activated));
        return false;
    }
    std::string error;
    if (!AudioSession::record(c, s, &error, changePeriod)) {
        faults->push_back(error);
        return false;
    }
    return true;
}

// A restarted session judged like the first, and against it: the sound and the process
// callback must come back.
void judgeRestart(const CheckContext& c, const std::string& restart,
                  const AudioSession::Figures& first, const AudioSession::Figures& again,
                  std::vector<std::string>* faults) {
    c.out.note("after " + restart + ":");
    std::vector<std::string> summary;
    // The call also writes the session's notes, under the heading above. Its summary is not used:
    // only the faults go on, each marked with the restart it followed.
    for (const std::string& fault : audioFaults(c, again, &summary)) {
        faults->push_back("after " + restart + ": " + fault);
    }
    // Doubling keeps this in whole numbers: against 200 callbacks before, 99 are a fault and 100
    // are not. A first session without callbacks sets no measure.
    if (first.realtime.callbacks > 0 && again.realtime.callbacks * 2 < first.realtime.callbacks) {
        faults->push_back("after " + restart + ": the process callback ran " +
                          qeltool::counted(again.realtime.callbacks, "time") + ", " +
                          std::to_string(first.realtime.callbacks) + " before");
    }
    double before = first.soundingShare();
    double after = again.soundingShare();
    // If 80% of the frames sounded before, less than 40% now is a fault. A module that was silent
    // at first has no sound to lose and is not judged here.
    if (before > 0 && after < before * kRestartSoundShare) {
        faults->push_back("after " + restart +
                          format(": sound in %.1f%% of the frames, %.1f%% before", after * 100,
                                 before * 100));
    }
}

}  // namespace

// Runs one session, with a change of period half way, and judges it by audioFaults() alone. Where
// no audio session can be had the check is skipped with the reason, not failed.
Verdict checkAudio(CheckContext& c) {
    std::string why;
    if (!AudioSession::available(&why)) return {Status::Skip, why};
    AudioSession::Figures s;
    std::vector<std::string> faults;
    if (!activeSession(c, &s, &faults, true)) return {Status::Fail, joined(faults)};
    std::vector<std::string> summary;
    faults = audioFaults(c, s, &summary);
    // Any fault decides first. A module without audio outputs passes with just its xruns, as there
    // are no port figures to show.
    Verdict verdict = !faults.empty() ? Verdict{Status::Fail, joined(faults)}
                      : s.ports.empty()
                              ? Verdict{Status::Pass, "the module has no audio output port; " +
                                                              qeltool::counted(s.xruns, "xrun")}
                              : Verdict{Status::Pass,
                                        joined(summary) + "; " + qeltool::counted(s.xruns, "xrun")};
    // Sent before tear_down: it stands should tear_down hang or crash.
    c.out.found(verdict.status, verdict.detail);
    // What these two commands return is not looked at; the verdict is settled by now.
    c.module->command("deactivate");
    c.module->command("tear_down");
    return verdict;
}

// Runs up to three sessions on one module: a first one, one after deactivate and activate, and one
// after a full tear_down and new start. Both later ones are held against the first, not against
// each other.
Verdict checkOrderRestart(CheckContext& c) {
    ModuleDriver& d = *c.module;
    std::string why;
    if (!AudioSession::available(&why)) return {Status::Skip, why};
    AudioSession::Figures first;
    std::vector<std::string> faults;
    // No period change is asked for here, unlike in checkAudio(), so that callback counts and
    // sounding shares are compared between sessions recorded alike.
    if (!activeSession(c, &first, &faults)) return {Status::Fail, joined(faults)};
    // The first session is the audio check's to judge; here it is what the others compare with.
    c.out.note("before the restarts:");
    std::vector<std::string> figures;
    // Called for its notes only: the returned faults are dropped.
    audioFaults(c, first, &figures);
    d.command("deactivate");
    AudioSession::Figures again;
    if (activeSession(c, &again, &faults)) {
        judgeRestart(c, "deactivate and activate", first, again, &faults);
    } else {
        // The fault activeSession() has just added is the last one, so back() is there and is the
        // right one to mark.
        faults.back() = "after deactivate: " + faults.back();
    }
    // Sent whether or not the second session worked: a failed first restart does not keep the
    // second kind from being tried, and the faults of both add up.
    d.command("deactivate");
    d.command("tear_down");
    AudioSession::Figures restarted;
    // A module that does not start again gives its reason in `why`, and there is then no third
    // session to deactivate or tear down.
    if (d.start(&why) != ModuleDriver::Start::kStarted) {
        faults.push_back("after tear_down: " + why);
    } else if (activeSession(c, &restarted, &faults)) {
        judgeRestart(c, "tear_down and start_client", first, restarted, &faults);
        d.command("deactivate");
        d.command("tear_down");
    } else {
        faults.back() = "after tear_down and start_client: " + faults.back();
    }
    // The text is put together whatever `faults` holds, so soundingShare() is also asked of
    // sessions that were never recorded. Shares of 0.80 and 0.79 after 0.81 read "(80%, 79% of the
    // frames sounding, 81% before)".
    return verdictOf(faults,
                     "sound again after deactivate/activate and after tear_down/start_client (" +
                             format("%.0f%%, %.0f%%", again.soundingShare() * 100,
                                    restarted.soundingShare() * 100) +
                             " of the frames sounding, " +
                             format("%.0f%% before)", first.soundingShare() * 100));
}

}  // namespace qelvalidate
