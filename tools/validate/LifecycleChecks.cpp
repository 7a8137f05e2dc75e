// The checks of the module's life through the library: the commands in the legal order and in
// the orders a module must survive, the module's own commands, streams, shared memory, answers
// and the time each call takes.
#include <Counted.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <random>
#include <string>

#include "AudioSession.h"
#include "CheckFamilies.h"
#include "ModuleDriver.h"
#include "RealtimeMonitor.h"

namespace qelvalidate {

namespace {

using Status = CheckResult::Status;
using Start = ModuleDriver::Start;

// The usual order of a session. Results that a conforming module gives as 0 are judged;
// MIDI results are the module's own business and only reported. False when start_client failed
// (its reason is the first fault).
bool legalOrder(ModuleDriver& d, std::vector<std::string>* faults, bool withData,
                const std::vector<std::string>& commands = {}) {
    std::string why;
    if (d.start(&why) != Start::kStarted) {
        // The reason goes in first, before a command can add a fault, so checkAnswers and
        // checkCalls can hand faults.front() to notStarted when this returns false.
        faults->push_back(why);
        return false;
    }
    // Notes a nonzero result and carries on, so one run shows every judged command that failed,
    // not just the first. A module that returns 1 for activate still gets its deactivate and
    // tear_down.
    auto expectZero = [&](const std::string& command) {
        int result = d.command(command);
        if (result != 0) faults->push_back(command + " returned " + std::to_string(result));
    };
    expectZero("activate");
    expectZero("enable_sync");
    expectZero("disable_sync");
    if (d.jackInterface() >= 2) {
        d.command("setbypassenabledtrue");
        d.command("setbypassenabledfalse");
    } else {
        d.out().note("bypass not sent: JACK interface below 2");
    }
    int on = d.command("midi:note_on 60 100");
    int off = d.command("midi:note_off 60");
    d.out().note("midi results (the module's own): " + std::to_string(on) + ", " +
                 std::to_string(off));
    // Results are dropped here on purpose: checkCommands is where these commands are judged. They
    // run while the client is active, between activate and deactivate.
    for (const std::string& command : commands) d.command(command);
    if (withData) {
        // The vector has to outlive the stream call, which gets a bare pointer into it. The values
        // are zeros because this session only exercises the path; checkStreams sends varied bytes
        // and sizes.
        std::vector<unsigned char> bytes(1024, 0);
        d.stream(bytes.data(), static_cast<long>(bytes.size()), 0);
        unsigned long reported = 0;
        size_t heap = 0;
        // The out values and the acceptance are ignored, so a module that refuses this request
        // adds no fault. checkRequests is the check that looks at them.
        d.request("validate", 4096, &reported, &heap);
        std::string name;
        if (d.jackInterface() >= 2) d.jackName("", &name);
    }
    // deactivate comes before tear_down, the reverse of the start. Both are judged even if an
    // earlier command already failed.
    expectZero("deactivate");
    expectZero("tear_down");
    return true;
}

// How many of the module's periods run after memory it was handed is poisoned, and how long
// they may take to come.
constexpr long kPeriodsAfter = 4;
constexpr auto kPeriodsAfterLimit = std::chrono::seconds(2);

// Waits up to kPeriodsAfterLimit for `periods` runs of the module's process callback; the runs.
long waitPeriods(long periods) {
    // The monitor's count is taken as a baseline and subtracted below, so periods that ran before
    // this call do not count. With 120 callbacks before and 125 at the last poll, the result is 5.
    const long before = RealtimeMonitor::report().callbacks;
    const auto limit = std::chrono::steady_clock::now() + kPeriodsAfterLimit;
    long ran = 0;
    // The assignment inside the condition comes before the clock test, so ran holds a fresh count
    // even on the pass that hits the time limit. The result can be above `periods` when several
    // callbacks fall into one 5 ms sleep, and below it, down to 0, after a timeout.
    while ((ran = RealtimeMonitor::report().callbacks - before) < periods &&
           std::chrono::steady_clock::now() < limit) {
        usleep(5 * 1000);
    }
    return ran;
}

// Starts and activates the module's client, so that periods run after the calls; false, with a
// note, when it does not start.
bool runForPeriods(CheckContext& c) {
    // One string serves both ways to fail: no usable audio session, or a client that did not
    // start. Either way the caller goes on with its calls; only the periods afterwards are left
    // out.
    std::string why;
    if (!AudioSession::available(&why)) {
        c.out.note("no periods run after the calls: " + why);
        return false;
    }
    if (c.module->start(&why) != Start::kStarted) {
        c.out.note("no periods run after the calls: " + why);
        return false;
    }
    if (c.module->command("activate") != 0) {
        c.out.note("no periods run after the calls: activate failed");
        return false;
    }
    return true;
}

// The module's periods after `what`: a module that kept a pointer into poisoned memory crashes
// here. The text for the verdict.
std::string periodsAfter(CheckContext& c, const std::string& what) {
    // Without a process callback the count could not grow and waitPeriods would use up its full
    // two seconds, so this case ends early. The client was activated by runForPeriods, so it still
    // needs deactivate and tear_down here.
    if (RealtimeMonitor::report().clients == 0) {
        c.module->command("deactivate");
        c.module->command("tear_down");
        c.out.note("no periods run after the calls: the module set no process callback");
        return "";
    }
    // The label covers just the wait, the time in which a stale pointer would be used. It is
    // cleared before deactivate, so that a crash in the closing commands is not put down to the
    // poisoned memory.
    c.out.stretch("while the module runs after " + what + " (kept past the call?)");
    const long ran = waitPeriods(kPeriodsAfter);
    c.out.stretch("");
    c.module->command("deactivate");
    c.module->command("tear_down");
    // With no period seen the text stays empty, so the verdict claims no periods that did not run.
    // It starts with a comma because callers append it to a finished sentence.
    return ran > 0 ? ", then " + qeltool::counted(ran, "period") + " of the module's" : "";
}

// Sends each command in turn; their results are not judged.
void sendAll(ModuleDriver& d, std::initializer_list<const char*> commands) {
    for (const char* command : commands) d.command(command);
}

}  // namespace

// Runs the plain session without streams or requests. The bool of legalOrder can be dropped
// because a failed start is already in faults, which go to verdictOf. The success text repeats the
// jackInterface test of legalOrder, so bypass is listed only when it was really sent; change the
// two together.
Verdict checkLifecycle(CheckContext& c) {
    std::vector<std::string> faults;
    legalOrder(*c.module, &faults, false);
    return verdictOf(faults, c.module->jackInterface() >= 2
                                     ? "start_client, activate, enable_sync, disable_sync, bypass "
                                       "on/off, midi, deactivate, tear_down, destruction"
                                     : "start_client, activate, enable_sync, disable_sync, midi, "
                                       "deactivate, tear_down, destruction");
}

// Judges the commands given with --command, one after another in the given order, on an active
// client. It never calls start itself: the verdict text counts on start_client having run before
// this check is entered. A bad result or a slow call is collected and the next command is still
// sent.
Verdict checkCommands(CheckContext& c) {
    ModuleDriver& d = *c.module;
    if (c.options.commands.empty()) {
        return {Status::Skip, "no --command given: the module's own commands are unknown"};
    }
    // A failed activate ends the check at once, since the commands are meant to be judged on an
    // active client and their results would say little without one.
    int activated = d.command("activate");
    if (activated != 0) return {Status::Fail, "activate returned " + std::to_string(activated)};
    std::vector<std::string> faults;
    for (const std::string& command : c.options.commands) {
        int result = d.command(command);
        // The last entry of calls() is taken as the timing of the command just sent, so nothing
        // that the driver times may be put between the two lines.
        const CallTime& time = d.calls().back();
        // Both 0 and 1 are accepted as the module's own answer. A result of 2 or -1 gives a fault
        // with the command's label and the number.
        if (result != 0 && result != 1) {
            faults.push_back("\"" + ModuleDriver::label(command) + "\" returned " +
                             std::to_string(result) + " (the host passes 0 or 1 on)");
        }
        // Processor time is what counts, so a command that mostly sleeps or waits is not faulted
        // however long it takes. Exactly the limit still passes. The message spells out 5 s, so it
        // has to change along with kCallLimitSeconds.
        if (time.cpuSeconds > kCallLimitSeconds) {
            char text[96];
            snprintf(text, sizeof(text), " took %.3f s of processor time (limit 5 s)",
                     time.cpuSeconds);
            faults.push_back("\"" + ModuleDriver::label(command) + "\"" + text);
        }
    }
    d.command("deactivate");
    d.command("tear_down");
    return verdictOf(faults, std::to_string(c.options.commands.size()) +
                                     " commands after start_client and activate: " +
                                     joined(c.options.commands));
}

// Sends JACK commands while no client exists, then starts one to see that the module is still
// usable. The early results are not judged: the module passes by getting through them and then
// starting. The tear_down in the first list also comes before any client, so start must work after
// it.
Verdict checkOrderActivateFirst(CheckContext& c) {
    ModuleDriver& d = *c.module;
    sendAll(d, {"activate", "enable_sync", "disable_sync", "midi:note_on 60 100", "deactivate",
                "setbypassenabledtrue", "tear_down"});
    std::string why;
    if (d.start(&why) != Start::kStarted) return notStarted(why);
    // The client that has just started is closed again; it was never activated, so no deactivate
    // is sent.
    sendAll(d, {"tear_down"});
    return {Status::Pass, "JACK commands before start_client, then start_client and tear_down"};
}

// The start made here counts as the second one, the first having been made before the check is
// entered, which is why the failure text says so. Afterwards the client must still go through a
// normal session, whose results are not judged.
Verdict checkOrderStartTwice(CheckContext& c) {
    std::string why;
    if (c.module->start(&why) != Start::kStarted) return notStarted("the second " + why);
    sendAll(*c.module, {"activate", "deactivate", "tear_down"});
    return {Status::Pass, "start_client twice, then the rest of the session"};
}

// The second tear_down finds a client that is already gone. Results are ignored, so what is tested
// is that the module gets through the repeat and the destruction after it.
Verdict checkOrderTearDownTwice(CheckContext& c) {
    sendAll(*c.module, {"activate", "deactivate", "tear_down", "tear_down"});
    return {Status::Pass, "tear_down twice, then destruction (which tears down once more)"};
}

// Leaves the client active on return. The destruction named in the verdict comes after this
// method, so no deactivate or tear_down may be added here.
Verdict checkOrderDestroyStarted(CheckContext& c) {
    sendAll(*c.module, {"activate"});
    return {Status::Pass, "destruction of an active client without deactivate or tear_down"};
}

// Asks for the name twice, first with an empty string and then with the client's own name. Only
// the first answer reaches the verdict; the second call just exercises the other argument. Giving
// no name is a pass too.
Verdict checkJackName(CheckContext& c) {
    ModuleDriver& d = *c.module;
    if (d.jackInterface() < 2) {
        return {Status::Skip, "JACK interface below 2: the host never asks for the name"};
    }
    std::string why;
    Start started = d.start(&why);
    // Only a missing JACK client ends the check. kFailed goes on to the name calls and to
    // tear_down, with the reason kept as a note.
    if (started == Start::kNoJackClient) return {Status::Skip, why};
    // The host asks the name whether or not setUp succeeded.
    if (started == Start::kFailed) c.out.note(why);
    std::string name;
    bool named = d.jackName("", &name);
    std::string other;
    d.jackName(ModuleDriver::clientName().c_str(), &other);
    d.command("tear_down");
    return {Status::Pass, named ? "the JACK client's name is \"" + ModuleDriver::label(name) + "\""
                                : "the module answered no name (null)"};
}

// Feeds three streams to the module, active if an audio session is available, and then lets
// periods run so that a pointer kept past a stream call is used while someone watches. Stream
// results are only noted. The calls are made even when no periods can follow.
Verdict checkStreams(CheckContext& c) {
    ModuleDriver& d = *c.module;
    const bool running = runForPeriods(c);
    // The generator takes its seed from the context, so the same seed gives the same bytes and a
    // crash can be reproduced.
    std::mt19937_64 random(c.seed);
    int id = 0;
    // The edges are an empty stream, the smallest one with data, and 1 << 20 = 1048576 bytes, the
    // number spelled out in the verdict text.
    for (long size : {0L, 1L, 1L << 20}) {
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        // For the empty stream the pointer is null by choice, because data() of an empty vector
        // may or may not be null. The ids run 0, 1, 2, so no two streams share one.
        int result = d.stream(bytes.empty() ? nullptr : bytes.data(), size, id++);
        c.out.note(qeltool::counted(size, "byte") + ": result " + std::to_string(result));
    }
    // This comes after the loop, when the buffers of all three streams are gone. periodsAfter also
    // closes the session, so it must run whenever runForPeriods returned true.
    std::string after =
            running ? periodsAfter(c, "the streams' bytes were poisoned") : std::string();
    return {Status::Pass,
            std::string("streams of 0, 1 and 1048576 bytes ") +
                    (d.clientInterface() >= 2 ? "as bytes, read-only" : "as stream text") + after};
}

// Offers shared memory of several sizes and checks that the module never reports more bytes than
// the heap holds. Refusals are noted and do not count as faults, but if nothing is accepted the
// result is Skip, since no memory was exercised.
Verdict checkRequests(CheckContext& c) {
    // A copy, because the default requests are added to it when the user gave none; `own`
    // remembers that for the hint in the skip text.
    std::vector<RequestSpec> requests = c.options.requests;
    const bool own = requests.empty();
    if (own) {
        // The defaults cover an empty heap, a single byte, 4096 bytes and a size of ten million
        // that is not a multiple of 4096.
        for (long size : {0L, 1L, 4096L, 10000000L}) requests.push_back({"validate", size});
    }
    const bool running = runForPeriods(c);
    // A module may serve its memory only once it played.
    if (running) waitPeriods(kPeriodsAfter);
    std::vector<std::string> faults;
    std::vector<std::string> asked;
    size_t accepted = 0;
    for (const RequestSpec& request : requests) {
        // Both values start at 0 for each request, so a number from an earlier request cannot be
        // taken for this one's.
        unsigned long reported = 0;
        size_t heap = 0;
        const std::string what = "\"" + ModuleDriver::label(request.name) + "\", " +
                                 qeltool::counted(request.size, "byte");
        asked.push_back(what);
        if (!c.module->request(request.name.c_str(), request.size, &reported, &heap)) {
            c.out.note(what + ": refused by the module");
            continue;
        }
        ++accepted;
        c.out.note(what + ": accepted, reported " + std::to_string(reported) + " of " +
                   std::to_string(heap));
        // A report equal to the heap is fine, and so is a smaller one. For a heap of 4096 bytes,
        // 4096 passes and 4097 is a fault, because a reader trusting the number would run past the
        // end.
        if (reported > heap) {
            faults.push_back("the module reported " + std::to_string(reported) +
                             " bytes of a heap of " + std::to_string(heap));
        }
    }
    if (accepted == 0) {
        return {Status::Skip,
                "the module refused every request (" + joined(asked) + "): nothing exercised" +
                        (own ? "; give the names it serves with --request NAME SIZE" : "")};
    }
    std::string after = running ? periodsAfter(c, "the heaps were released") : std::string();
    return verdictOf(faults, std::to_string(accepted) + " of " + std::to_string(requests.size()) +
                                     " requests accepted (" + joined(asked) +
                                     "), each heap ending at a guard page" + after);
}

// Runs a full session with data, waits for the answers to stop, and judges which thread they came
// on. The counts are copied before the module is destroyed, and the verdict is built from those
// copies alone. Other faults of the session are not reported here; only a failed start uses the
// list.
Verdict checkAnswers(CheckContext& c) {
    ModuleDriver& d = *c.module;
    std::vector<std::string> faults;
    // The module's own commands too: a module may answer only those.
    if (!legalOrder(d, &faults, true, c.options.commands)) return notStarted(faults.front());
    // Answers may arrive after the command that caused them has returned, so the counts are read
    // only after this wait.
    d.listener().waitQuiet(300, 3000);
    AnswerListener& answers = d.listener();
    long total = answers.total();
    long stray = answers.strayAnswers();
    std::string first = answers.firstText();
    long texts = answers.textAnswers();
    long data = answers.dataAnswers();
    // The unload comes before any verdict is returned, so the wait that follows also covers a
    // module that gave no answers or gave them on the wrong thread.
    d.destroy();
    // A module thread still answering after the unload crashes here rather than after the check.
    c.out.at("the 300 ms after the unload (a thread of the module still running?)");
    usleep(300 * 1000);
    if (total == 0) {
        return {Status::Skip, c.options.commands.empty()
                                      ? "the module gave no answers during a session (give the "
                                        "commands it answers with --command)"
                                      : "the module gave no answers during a session, its "
                                        "--command texts included"};
    }
    // A single stray answer is enough to fail, whatever the number of good ones.
    if (stray > 0) {
        return {Status::Fail, std::to_string(stray) + " of " + std::to_string(total) +
                                      " answers came on another thread than the callback thread"};
    }
    if (!first.empty()) c.out.note("first answer: \"" + ModuleDriver::label(first) + "\"");
    return {Status::Pass, qeltool::counted(total, "answer") + " arrived on the callback thread (" +
                                  std::to_string(texts) + " text, " + std::to_string(data) +
                                  " data)"};
}

// Times a whole session, unload included, by reading the driver's list of calls afterwards. Each
// call is noted, and those over the limit are gathered into one failure. Wrong results of commands
// are left to checkLifecycle.
Verdict checkCalls(CheckContext& c) {
    ModuleDriver& d = *c.module;
    std::vector<std::string> faults;
    // The result is kept instead of returning at once, so the calls made up to a failed start are
    // still listed. A call over the limit is then reported ahead of the failed start.
    const bool started = legalOrder(d, &faults, true);
    d.destroy();
    // Points into the driver's list, which is sound only because d.destroy() has run and no
    // further call is made on the driver that could add to it.
    const CallTime* slowest = nullptr;
    std::vector<std::string> over;
    char text[160];
    for (const CallTime& call : d.calls()) {
        // The null test takes the first call as the starting value. The strict comparison keeps
        // the earlier of two equally slow calls.
        if (slowest == nullptr || call.cpuSeconds > slowest->cpuSeconds) slowest = &call;
        snprintf(text, sizeof(text), " (cpu %.3f s, wall %.3f s)", call.cpuSeconds,
                 call.wallSeconds);
        c.out.note(call.name + text);
        if (call.cpuSeconds > kCallLimitSeconds) over.push_back(call.name + text);
    }
    if (!over.empty()) {
        return {Status::Fail, "over the host's limit of 5 s of processor time: " + joined(over)};
    }
    if (!started) return notStarted(faults.front());
    if (slowest == nullptr) return {Status::Fail, "no call was timed"};
    // The buffer is used again once the loop is done; the entries in `over` hold their own copies
    // of the text.
    snprintf(text, sizeof(text), " (cpu %.3f s, wall %.3f s); limit 5 s of processor time",
             slowest->cpuSeconds, slowest->wallSeconds);
    return {Status::Pass,
            std::to_string(d.calls().size()) + " calls; slowest " + slowest->name + text};
}

}  // namespace qelvalidate
