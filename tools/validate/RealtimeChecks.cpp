// The check of the module's JACK process callback: no call a real-time thread must never make,
// while MIDI arrives and the module's own commands are sent.
#include <Counted.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "AudioSession.h"
#include "CheckFamilies.h"
#include "ModuleDriver.h"

namespace qelvalidate {

namespace {

using Status = CheckResult::Status;

// Turns the recorded figures into one verdict: a skip when no process callback was registered, a
// failure on a forbidden call or on a run that used more processor time than its period, otherwise
// a pass.
Verdict judgeRealtime(const CheckContext& c, const AudioSession::Figures& s) {
    const RealtimeMonitor::Report& r = s.realtime;
    if (r.clients == 0) {
        return {Status::Skip, "the module set no process callback (jack_set_process_callback)"};
    }
    char timing[160];
    // Seconds become milliseconds and the share a percentage: 0.0016 s in a period of 0.005333 s
    // reads "longest callback 1.600 ms, 30% of its 5.333 ms period".
    snprintf(timing, sizeof(timing), "longest callback %.3f ms, %.0f%% of its %.3f ms period",
             r.longestSeconds * 1e3, r.longestShare * 100, r.periodSeconds * 1e3);
    c.out.note(qeltool::counted(r.callbacks, "callback") + "; " + timing);
    if (s.midiPorts > 0) {
        c.out.note(qeltool::counted(s.midiEvents, "MIDI event") + " sent to " +
                   qeltool::counted(s.midiPorts, "MIDI input port"));
    }
    std::string overran;
    // The text stays empty when nothing overran, and the returns below test for that. With 3
    // overruns in 1000 callbacks it says one period in 333, since the division drops the
    // remainder.
    if (r.overruns > 0) {
        char text[200];
        snprintf(text, sizeof(text),
                 "longest %.3f ms of processor time, %.0f%% of its %.3f ms period",
                 r.longestCpuSeconds * 1e3, r.longestCpuShare * 100, r.cpuPeriodSeconds * 1e3);
        overran = "the process callback took more than its period " +
                  qeltool::counted(r.overruns, "time") + " of " + std::to_string(r.callbacks) +
                  " (one period in " + std::to_string(r.callbacks / std::max(1L, r.overruns)) +
                  "), " + text;
    }
    // A run over its period in processor time is normally late in elapsed time too, so the
    // difference is the runs that were merely kept waiting: 7 late and 2 overrun leaves 5.
    if (r.lateRuns > r.overruns) {
        c.out.note(qeltool::counted(r.lateRuns - r.overruns, "callback") +
                   " took longer than the period in elapsed time but not in processor time: "
                   "kept waiting by a loaded machine, not judged");
    }
    if (r.total() == 0) {
        // An overrun fails the check even when no forbidden call was counted.
        if (!overran.empty()) return {Status::Fail, overran};
        return {Status::Pass, std::to_string(r.callbacks) +
                                      " process callbacks without a forbidden call; " + timing};
    }
    std::vector<std::string> kinds;
    for (int kind = 0; kind < QEL_RT_KIND_COUNT; ++kind) {
        if (r.counts[kind] == 0) continue;
        // The response kind stands for several sorts of call, so it gets its own wording; the
        // others read like "allocation 3 (first malloc)".
        kinds.push_back(kind == QEL_RT_RESPONSE
                                ? "responseToService (" + std::to_string(r.counts[kind]) +
                                          " allocations and locks inside it)"
                                : std::string(RealtimeMonitor::kindName(kind)) + " " +
                                          std::to_string(r.counts[kind]) + " (first " +
                                          r.firstFunction[kind] + ")");
    }
    for (const std::string& frame : s.firstBacktrace) c.out.note("  at " + frame);
    // firstKind is negative while no first call has been recorded, and must not be used as an
    // index then.
    std::string first = r.firstKind >= 0 ? r.firstFunction[r.firstKind] : "?";
    std::string place = s.firstInModule.empty() ? "" : " in " + s.firstInModule;
    return {Status::Fail, std::to_string(r.total()) +
                                  " calls a real-time thread must never make, in the process "
                                  "callback: " +
                                  joined(kinds) + "; the first: " + first + place + "; " +
                                  (overran.empty() ? timing : overran)};
}

}  // namespace

Verdict checkRealtime(CheckContext& c) {
    std::string error;
    if (!AudioSession::available(&error)) return {Status::Skip, error};
    // The callback has to be running before the session can record anything, so activation comes
    // first and a nonzero status ends the check.
    int activated = c.module->command("activate");
    if (activated != 0) return {Status::Fail, "activate returned " + std::to_string(activated)};
    AudioSession::Figures s;
    if (!AudioSession::record(c, &s, &error, true)) return {Status::Fail, error};
    Verdict verdict = judgeRealtime(c, s);
    // Sent before tear_down: it stands should tear_down hang or crash.
    c.out.found(verdict.status, verdict.detail);
    // The verdict is already settled, so the results of these two commands are not looked at.
    c.module->command("deactivate");
    c.module->command("tear_down");
    return verdict;
}

}  // namespace qelvalidate
