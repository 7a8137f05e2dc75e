#ifndef QEL_TOOLS_VALIDATE_REALTIMEMONITOR_H
#define QEL_TOOLS_VALIDATE_REALTIMEMONITOR_H

#include <string>
#include <vector>

#include "RealtimeHooks.h"

namespace qelvalidate {

// Watches the module's JACK process callback inside a check's child: the executable's own
// jack_set_process_callback wraps the callback the module registers (while armed), so the
// validator knows the thread and the time of each run, and the interposed C library calls
// (RealtimeInterpose.c) made inside it are counted by kind, the first with its backtrace.
// arm() and report() on the check's thread; the counting is lock-free on the process thread.
class RealtimeMonitor {
public:
    struct Report {
        long counts[QEL_RT_KIND_COUNT] = {};
        std::string firstFunction[QEL_RT_KIND_COUNT];  // the first call of each kind
        int firstKind = -1;                            // the very first call, or -1
        std::vector<void*> firstFrames;                // its return addresses, innermost first
        int clients = 0;                               // process callbacks wrapped
        long callbacks = 0;                            // runs of them
        double longestSeconds = 0;                     // the longest run
        double longestShare = 0;                       // of its own period (frames / rate)
        double periodSeconds = 0;                      // the period of that run
        double longestCpuSeconds = 0;                  // the most processor time one run took
        double longestCpuShare = 0;                    // of its own period
        double cpuPeriodSeconds = 0;                   // the period of that run
        long overruns = 0;        // runs that took more processor time than their period: deadlines
                                  // the module missed by itself, whatever the machine's load
        long lateRuns = 0;        // runs that took longer than their period in elapsed time
        unsigned lastFrames = 0;  // the period size of the last run
        long total() const;
    };

    // What the module did with JACK, counted since the process began.
    struct JackCalls {
        long opens = 0;               // jack_client_open calls
        long openFailures = 0;        // of them, those that gave no client
        unsigned lastOpenStatus = 0;  // the status of the last
        long shutdownCallbacks = 0;   // jack_on_shutdown and jack_on_info_shutdown calls
        long shutdownRuns = 0;        // runs of those callbacks
    };
    static JackCalls jackCalls();

    // Wraps the process callbacks registered from now on and clears what was counted.
    static void arm();
    // Clears what was counted; the callbacks stay wrapped.
    static void clearCounts();
    static Report report();
    // Whether a run that took more processor time than its period was under way at `at`
    // (CLOCK_MONOTONIC nanoseconds, as now() gives), or ended at most `after` before it.
    static bool overrunAround(long at, long after);
    static long now();
    // The process callbacks wrapped so far (each client's in the order they were set), and the
    // runs of those from `from` to before `to` since the counts were cleared.
    static int slots();
    static long runsOf(int from, int to);
    // The JACK name of the client whose callback was wrapped last; empty when there is none.
    static std::string clientName();
    static const char* kindName(int kind);
    // The return addresses as "function (file:line)" lines where the library has debug
    // information, "function+0x<n> (file+0x<offset>)" where only its symbols name it.
    static std::vector<std::string> symbolize(const std::vector<void*>& frames);
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_REALTIMEMONITOR_H
