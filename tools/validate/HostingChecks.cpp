// The checks of the module hosted as applications and servers host it: two of its clients in one
// process, and the JACK server stopping under it.
#include <Counted.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "AudioSession.h"
#include "CheckFamilies.h"
#include "ModuleDriver.h"
#include "RealtimeMonitor.h"

namespace qelvalidate {

namespace {

using Status = CheckResult::Status;
using Clock = std::chrono::steady_clock;

// Periods each client must run, and how long they may take to come.
constexpr long kPeriods = 8;
constexpr auto kPeriodsLimit = std::chrono::seconds(3);
// How long the module's shutdown callback may take once the server was told to stop.
constexpr auto kShutdownLimit = std::chrono::seconds(5);

// The process callbacks one client set: the monitor's slots from `from` to before `to`.
struct Callbacks {
    int from;
    // Equal to `from` when the client set no process callback.
    int to;
    // A running total, so a caller takes the difference of two readings.
    long runs() const { return RealtimeMonitor::runsOf(from, to); }
};

// Waits until the callbacks of each client ran `periods` more times; the runs.
std::vector<long> waitPeriods(const std::vector<Callbacks>& clients, long periods) {
    // Polls until each client with a callback has gained `periods` runs or the time limit passes,
    // and returns the gains in the order of `clients`. On a timeout the counts are simply lower,
    // even 0; judging them is left to the caller.
    std::vector<long> before;
    for (const Callbacks& client : clients) before.push_back(client.runs());
    std::vector<long> ran(clients.size(), 0);
    // One limit for all clients together, not one each.
    const auto limit = Clock::now() + kPeriodsLimit;
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < clients.size(); ++i) {
            ran[i] = clients[i].runs() - before[i];
            // An empty slot range can never count up, so it passes as done; otherwise a module
            // without a process callback would use up the whole limit.
            all = all && (ran[i] >= periods || clients[i].from == clients[i].to);
        }
        if (all || Clock::now() >= limit) return ran;
        usleep(5 * 1000);
    }
}

}  // namespace

// Slots are handed to clients by reading the monitor's slot count around each start: if the count
// goes 0, 1, 2, the first client owns [0, 1) and the second [1, 2). Nothing else may set a process
// callback between these readings, or its runs would be credited to the wrong client.
Verdict checkTwoInstances(CheckContext& c) {
    ModuleDriver& first = *c.module;
    ModuleDriver second(c.options, c.out, 2);
    c.out.at("the second client's load");
    if (!second.create()) return {Status::Fail, "QELClient::createInstance gave no second client"};
    if (second.load() != 0) {
        return {Status::Fail, "the module loads once but not a second time in the same process"};
    }
    std::string why;
    Callbacks one{RealtimeMonitor::slots(), 0};
    if (first.start(&why) != ModuleDriver::Start::kStarted) return notStarted(why);
    one.to = RealtimeMonitor::slots();
    Callbacks two{one.to, 0};
    if (second.start(&why) != ModuleDriver::Start::kStarted) {
        // The first client has already started here, so a refusal counts against the second
        // instance and is a plain failure.
        return {Status::Fail, "the second client in the process (" + second.name() + "): " + why};
    }
    two.to = RealtimeMonitor::slots();
    std::vector<std::string> faults;
    for (ModuleDriver* d : {&first, &second}) {
        int result = d->command("activate");
        if (result != 0)
            faults.push_back(d->name() + ": activate returned " + std::to_string(result));
        // Only activate's result is judged; those of the configured commands are ignored.
        for (const std::string& command : c.options.commands) d->command(command);
    }
    c.out.stretch("while both clients run");
    std::vector<long> together = waitPeriods({one, two}, kPeriods);
    // One ends while the other runs on: state the two share goes with the first.
    c.out.stretch("while the second client runs after the first's tear_down");
    first.command("deactivate");
    first.command("tear_down");
    // Counted afresh from here, so periods from the time together cannot hide a callback that
    // stopped with the first client.
    std::vector<long> alone = waitPeriods({two}, kPeriods);
    c.out.stretch("");
    second.command("deactivate");
    second.command("tear_down");
    // second.name() is still read below, after this call.
    second.destroy();
    // If either client set no callback, no run count is judged at all.
    const bool callbacks = one.from < one.to && two.from < two.to;
    if (callbacks) {
        for (size_t i = 0; i < 2; ++i) {
            // Only a count of 0 is a fault: 3 of the 8 periods within the limit still pass.
            if (together[i] == 0) {
                faults.push_back((i == 0 ? first.name() : second.name()) +
                                 ": its process callback never ran while both were active");
            }
        }
        if (alone[0] == 0) {
            faults.push_back(second.name() +
                             ": its process callback stopped when the first client ended");
        }
    }
    std::string ran = callbacks ? ": " + std::to_string(together[0]) + " and " +
                                          std::to_string(together[1]) + " periods together, " +
                                          std::to_string(alone[0]) + " of the second alone"
                                : " (no process callback set)";
    return verdictOf(faults, "two clients in one process, " + first.name() + " and " +
                                     second.name() + ran +
                                     ", then the second's tear_down and both destroyed");
}

// Passes whether or not the shutdown callback ran, which only adds a warning or a note. What is
// tested is that the module gets through the stop and its own teardown: a crash or hang there ends
// the child process, and CheckRunner reports it.
Verdict checkServerStop(CheckContext& c) {
    ModuleDriver& d = *c.module;
    std::string why;
    if (!AudioSession::available(&why)) return {Status::Skip, why};
    // Must stay ahead of the kill below: a pid of 0 would signal the whole process group, and a
    // negative one other groups or processes.
    if (c.options.serverPid <= 0) {
        return {Status::Skip, "needs the validator's own server (not with --server)"};
    }
    int activated = d.command("activate");
    if (activated != 0) return {Status::Fail, "activate returned " + std::to_string(activated)};
    c.out.stretch("while the module runs, before the server stops");
    waitPeriods({{0, RealtimeMonitor::slots()}}, kPeriods / 2);
    // Read before the signal, so that a callback running right after it still shows as an
    // increase.
    const RealtimeMonitor::JackCalls before = RealtimeMonitor::jackCalls();
    c.out.stretch("while the server stops under the active client");
    kill(c.options.serverPid, SIGTERM);
    const bool hasCallback = before.shutdownCallbacks > 0;
    // Without a callback the run count cannot rise, so the loop lasts the full second, giving the
    // server time to go.
    const auto limit = Clock::now() + (hasCallback ? kShutdownLimit : std::chrono::seconds(1));
    while (Clock::now() < limit &&
           RealtimeMonitor::jackCalls().shutdownRuns == before.shutdownRuns) {
        usleep(10 * 1000);
    }
    const bool ran = RealtimeMonitor::jackCalls().shutdownRuns > before.shutdownRuns;
    if (!hasCallback) {
        c.out.warn(
                "the module set no JACK shutdown callback (jack_on_shutdown or "
                "jack_on_info_shutdown): it cannot tell that its server is gone");
    } else if (!ran) {
        c.out.note("its shutdown callback did not run within 5 s of the server's stop");
    }
    // What a host does next: the module's tear_down, then its unload.
    c.out.stretch("");
    d.command("deactivate");
    d.command("tear_down");
    d.destroy();
    return {Status::Pass, std::string("the server stopped under the active client") +
                                  (ran ? ": its shutdown callback ran, then deactivate, "
                                         "tear_down and destruction"
                                       : ", then deactivate, tear_down and destruction")};
}

}  // namespace qelvalidate
