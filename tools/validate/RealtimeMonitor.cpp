/*
 * Counts what a module does inside its JACK process callback, by standing in front of the JACK
 * registration functions and of operator new and delete. Once arm() has run, a registered callback
 * is replaced by a trampoline that marks the thread, times the run and clears the mark; interposed
 * calls made while the mark is set reach qel_rt_note, which counts them by kind and keeps the
 * first backtrace. All of this lands in static atomics, written on the process thread and read by
 * the checking thread through report(), runsOf() and overrunAround(). The opening of JACK clients
 * and their shutdown callbacks are counted separately, armed or not.
 */
#include "RealtimeMonitor.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <jack/jack.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

#include "Symbolizer.h"

extern "C" {
// The initial-exec model reads the variable at a fixed offset from the thread pointer. A dynamic
// model may go through a loader call that allocates, which would re-enter the interposed malloc.
__thread int qel_rt_in_callback __attribute__((tls_model("initial-exec"))) = 0;
__thread int qel_rt_depth __attribute__((tls_model("initial-exec"))) = 0;
}

namespace {

using qelvalidate::RealtimeMonitor;

// This bounds how deep a note looks: responseToService is recognised only when it is among the
// innermost 24 frames.
constexpr int kMaxFrames = 24;
// The limit holds for process callbacks and for shutdown callbacks separately. Registrations past
// it still go to JACK, but unwatched.
constexpr int kMaxSlots = 8;
// Backtraces are taken to tell responseToService's calls apart; past this many the calls are
// only counted, so a module that allocates all the time does not slow to a crawl.
constexpr long kBacktraceBudget = 4096;

// Shared between the process threads and the thread that reads the report, hence atomics rather
// than a lock, which the process thread must not wait for.
struct Counts {
    std::atomic<long> byKind[QEL_RT_KIND_COUNT];
    std::atomic<const char*> firstFunction[QEL_RT_KIND_COUNT];
    std::atomic<int> firstKind;
    std::atomic<int> firstFrameCount;
    // Not atomic: only the thread that wins firstKind writes it, and firstFrameCount is stored
    // afterwards to publish it.
    void* firstFrames[kMaxFrames];
    std::atomic<long> backtraces;
    std::atomic<long> callbacks;
    std::atomic<long> longestNs;
    // The period of the run that was longest, not the longest period seen; the share in the report
    // needs this pairing.
    std::atomic<long> longestPeriodNs;
    std::atomic<long> longestCpuNs;  // of processor time
    std::atomic<long> longestCpuPeriodNs;
    std::atomic<long> overruns;        // runs that took more processor time than their period
    std::atomic<long> lateRuns;        // runs that took longer than their period in elapsed time
    std::atomic<long> overrunSpans;    // entries of gOverruns written
    std::atomic<unsigned> lastFrames;  // of the last run
};

// Zero-initialised static storage: usable before any constructor ran.
Counts gCounts;
// Only registrations made while this is set get the trampoline, so arm() has to come before the
// module registers its callback.
std::atomic<bool> gArmed;

// JACK is given the address of a slot as the callback's argument, so slots live in static storage
// and stay valid as long as a client may run.
struct ProcessSlot {
    char clientName[128];  // taken at registration: the client may be closed later
    JackProcessCallback callback;
    void* arg;
    // Frames per second, read once at registration. Zero means unknown, and then no run is judged
    // against a period.
    double rate;
    std::atomic<long> runs;  // of this client's callback
};
ProcessSlot gSlots[kMaxSlots];

// When each run that overran began and ended (CLOCK_MONOTONIC), the first kMaxOverruns of them:
// xruns are matched against them once the session is over.
constexpr long kMaxOverruns = 1024;
struct OverrunSpan {
    std::atomic<long> start;
    std::atomic<long> end;
};
OverrunSpan gOverruns[kMaxOverruns];
// May grow past kMaxSlots, because a registration takes its number before testing it; readers
// clamp it.
std::atomic<int> gSlotCount;

long nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Matches a part of the symbol name, so the mangled name of a C++ method is found too. dladdr
// knows only symbols in the dynamic table, so a hidden or static function is not recognised.
bool insideResponse(void* const* frames, int count) {
    for (int i = 0; i < count; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr &&
            strstr(info.dli_sname, "responseToService") != nullptr) {
            return true;
        }
    }
    return false;
}

// Processor time of this thread: unlike elapsed time it does not grow while a loaded machine
// keeps the thread waiting, so a run that takes more than its period of it is the module's own.
long threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// The period is stored along with the time it belongs to. A run that only equals the longest
// changes nothing, so the first of equals stays.
void keepLongest(std::atomic<long>& longest, std::atomic<long>& itsPeriod, long took, long period) {
    if (took <= longest.load(std::memory_order_relaxed)) return;
    longest.store(took, std::memory_order_relaxed);
    itsPeriod.store(period, std::memory_order_relaxed);
}

// Runs in place of the module's callback on JACK's thread, and hands its result back unchanged.
// The measuring and counting is done with atomics and clock reads, without locks or allocation.
int trampoline(jack_nframes_t frames, void* arg) {
    ProcessSlot* slot = static_cast<ProcessSlot*>(arg);
    long start = nowNs();
    long cpuStart = threadCpuNs();
    // The mark covers the module's callback alone, so nothing the trampoline does itself is noted.
    qel_rt_in_callback = 1;
    int result = slot->callback(frames, slot->arg);
    qel_rt_in_callback = 0;
    long end = nowNs();
    long took = end - start;
    long cpu = threadCpuNs() - cpuStart;
    // The time the frames last, in nanoseconds: 256 frames at 48000 per second give 5333333 ns,
    // about 5.333 ms. It is worked out per run because the frame count may change.
    long period = slot->rate > 0 ? static_cast<long>(frames / slot->rate * 1e9) : 0;
    gCounts.callbacks.fetch_add(1, std::memory_order_relaxed);
    slot->runs.fetch_add(1, std::memory_order_relaxed);
    gCounts.lastFrames.store(frames, std::memory_order_relaxed);
    keepLongest(gCounts.longestNs, gCounts.longestPeriodNs, took, period);
    keepLongest(gCounts.longestCpuNs, gCounts.longestCpuPeriodNs, cpu, period);
    if (period > 0 && took > period) gCounts.lateRuns.fetch_add(1, std::memory_order_relaxed);
    // Judged apart from the elapsed time above: a run of 7 ms that used 2 ms of processor time in
    // a 5.333 ms period is late, but no overrun.
    if (period > 0 && cpu > period) {
        gCounts.overruns.fetch_add(1, std::memory_order_relaxed);
        long index = gCounts.overrunSpans.load(std::memory_order_relaxed);
        // Once the table is full, overruns are still counted but their times are no longer kept.
        if (index < kMaxOverruns) {
            gOverruns[index].start.store(start, std::memory_order_relaxed);
            gOverruns[index].end.store(end, std::memory_order_relaxed);
            // The count is raised only after both ends are written; the release here pairs with
            // the acquire in overrunAround(), which therefore never reads a half-written entry.
            gCounts.overrunSpans.store(index + 1, std::memory_order_release);
        }
    }
    return result;
}

template <typename Function>
Function next(const char* name) {
    // RTLD_NEXT continues the search after this object; a plain lookup would find the interposed
    // function again and recurse. The result is null when no later library defines the name.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void qel_rt_note(enum QelRtKind kind, const char* function) {
    // Unwinding and symbol lookup may change errno, which the module may be about to read.
    int saved = errno;
    // Raised while the note itself works: the unwinder and dladdr may lock or allocate, and those
    // calls would otherwise come back here.
    ++qel_rt_depth;
    void* frames[kMaxFrames];
    int count = 0;
    // fetch_add returns the value before the addition, so the first 4096 notes since the last
    // clearing are unwound. Later ones keep an empty backtrace and the kind they came with.
    if (gCounts.backtraces.fetch_add(1, std::memory_order_relaxed) < kBacktraceBudget) {
        count = backtrace(frames, kMaxFrames);
        // Changing the kind before counting means that a malloc inside responseToService counts
        // once, as a response, and not as an allocation.
        if (insideResponse(frames, count)) {
            kind = QEL_RT_RESPONSE;
            function = "responseToService";
        }
    }
    gCounts.byKind[kind].fetch_add(1, std::memory_order_relaxed);
    const char* none = nullptr;
    // Succeeds only while the entry is null, so the first function of a kind stays. The pointer is
    // kept, not the text, so callers must pass strings that outlive the monitor, such as literals.
    gCounts.firstFunction[kind].compare_exchange_strong(none, function);
    int unset = -1;
    // Only one note can change -1 to a kind, and that one stores the frames. Static storage starts
    // at 0, which is a valid kind, so clearCounts() must have run before a first call can be
    // recorded.
    if (gCounts.firstKind.compare_exchange_strong(unset, kind)) {
        memcpy(gCounts.firstFrames, frames, sizeof(void*) * count);
        gCounts.firstFrameCount.store(count, std::memory_order_release);
    }
    --qel_rt_depth;
    errno = saved;
}

// The module's process callback passes through a trampoline of ours while the monitor is armed.
extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback,
                                         void* arg) {
    using SetFn = int (*)(jack_client_t*, JackProcessCallback, void*);
    SetFn real = next<SetFn>("jack_set_process_callback");
    if (real == nullptr) return -1;
    // A null callback has nothing to wrap, and JACK must see the null itself, as the trampoline
    // would call through it.
    if (!gArmed.load() || callback == nullptr) return real(client, callback, arg);
    int index = gSlotCount.fetch_add(1);
    if (index >= kMaxSlots) return real(client, callback, arg);
    using RateFn = jack_nframes_t (*)(jack_client_t*);
    RateFn rate = next<RateFn>("jack_get_sample_rate");
    using NameFn = char* (*)(jack_client_t*);
    NameFn name = next<NameFn>("jack_get_client_name");
    const char* text = name != nullptr ? name(client) : nullptr;
    // The slot is filled completely before JACK learns of the trampoline, since a run could follow
    // at once and reads callback, arg and rate from it.
    ProcessSlot& slot = gSlots[index];
    snprintf(slot.clientName, sizeof(slot.clientName), "%s", text != nullptr ? text : "");
    slot.callback = callback;
    slot.arg = arg;
    slot.rate = rate != nullptr ? static_cast<double>(rate(client)) : 0.0;
    slot.runs.store(0);
    return real(client, trampoline, &gSlots[index]);
}

// --- the module's JACK client: its opening and its shutdown callbacks ---------------------------

namespace {

// These five count over the whole life of the process: neither arm() nor clearCounts() resets
// them.
std::atomic<long> gOpens;         // jack_client_open calls
std::atomic<long> gOpenFailures;  // of them, those that gave no client
std::atomic<unsigned> gLastOpenStatus;
std::atomic<long> gShutdownSet;   // jack_on_shutdown and jack_on_info_shutdown calls
std::atomic<long> gShutdownRuns;  // runs of those callbacks

// Only one of the two function pointers is set, according to which function registered the slot;
// the matching wrapper reads that one.
struct ShutdownSlot {
    JackShutdownCallback plain;
    JackInfoShutdownCallback info;
    void* arg;
};
ShutdownSlot gShutdownSlots[kMaxSlots];
std::atomic<int> gShutdownCount;

void plainShutdown(void* arg) {
    ShutdownSlot* slot = static_cast<ShutdownSlot*>(arg);
    // Counted before the module's callback runs, so a callback that hangs or crashes has still
    // been counted.
    gShutdownRuns.fetch_add(1);
    slot->plain(slot->arg);
}

void infoShutdown(jack_status_t code, const char* reason, void* arg) {
    ShutdownSlot* slot = static_cast<ShutdownSlot*>(arg);
    gShutdownRuns.fetch_add(1);
    slot->info(code, reason, slot->arg);
}

// Slots are not given back: registering again takes a new one, and the ninth request gets null.
ShutdownSlot* shutdownSlot() {
    int index = gShutdownCount.fetch_add(1);
    return index < kMaxSlots ? &gShutdownSlots[index] : nullptr;
}

}  // namespace

extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options,
                                           jack_status_t* status, ...) {
    using OpenFn = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
    OpenFn real = next<OpenFn>("jack_client_open");
    const char* server = nullptr;
    // The server name is the only optional argument passed on, and may be read only when the
    // option says the caller supplied it; reading an absent argument is undefined.
    if ((options & JackServerName) != 0) {
        va_list args;
        va_start(args, status);
        server = va_arg(args, const char*);
        va_end(args);
    }
    jack_status_t own = static_cast<jack_status_t>(0);
    // A caller may pass a null status; a local one then takes its place, so the outcome can be
    // recorded all the same.
    jack_status_t* into = status != nullptr ? status : &own;
    jack_client_t* client = nullptr;
    // Without a JACK library behind this function, the module sees an ordinary failed opening: a
    // null client and JackFailure.
    if (real == nullptr) {
        *into = static_cast<jack_status_t>(JackFailure);
    } else {
        client = (options & JackServerName) != 0 ? real(name, options, into, server)
                                                 : real(name, options, into);
    }
    gOpens.fetch_add(1);
    gLastOpenStatus.store(static_cast<unsigned>(*into));
    if (client == nullptr) gOpenFailures.fetch_add(1);
    return client;
}

extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* arg) {
    using SetFn = void (*)(jack_client_t*, JackShutdownCallback, void*);
    SetFn real = next<SetFn>("jack_on_shutdown");
    if (real == nullptr) return;
    // Counts the call even when the callback is null or no slot is left; in those cases the
    // arguments go to JACK unwrapped and runs are not counted.
    gShutdownSet.fetch_add(1);
    ShutdownSlot* slot = callback != nullptr ? shutdownSlot() : nullptr;
    if (slot == nullptr) return real(client, callback, arg);
    slot->plain = callback;
    slot->arg = arg;
    real(client, plainShutdown, slot);
}

extern "C" void jack_on_info_shutdown(jack_client_t* client, JackInfoShutdownCallback callback,
                                      void* arg) {
    using SetFn = void (*)(jack_client_t*, JackInfoShutdownCallback, void*);
    SetFn real = next<SetFn>("jack_on_info_shutdown");
    if (real == nullptr) return;
    gShutdownSet.fetch_add(1);
    ShutdownSlot* slot = callback != nullptr ? shutdownSlot() : nullptr;
    if (slot == nullptr) return real(client, callback, arg);
    slot->info = callback;
    slot->arg = arg;
    real(client, infoShutdown, slot);
}

// --- operator new and delete, noted as allocation and release ----------------------------------

namespace {

template <typename Function>
Function nextOnce(std::atomic<Function>* cache, const char* name) {
    // Two threads may both find the cache empty; each looks up the same function and stores the
    // same pointer, so no lock is needed.
    Function f = cache->load(std::memory_order_acquire);
    if (f == nullptr) {
        f = next<Function>(name);
        cache->store(f, std::memory_order_release);
    }
    return f;
}

using NewFn = void* (*)(std::size_t);
using NewNothrowFn = void* (*)(std::size_t, const std::nothrow_t&);
using DeleteFn = void (*)(void*);
using DeleteSizedFn = void (*)(void*, std::size_t);

// The allocator holds its lock while it runs, and JACK cancels the process thread
// asynchronously: the note and the call run with cancellation off (see RealtimeInterpose.c).
template <typename Call>
auto watched(QelRtKind kind, const char* name, Call call) -> decltype(call()) {
    if (qel_rt_in_callback && qel_rt_depth == 0) {
        // The destructor undoes both settings on return and also when operator new throws. The
        // depth goes down first, because a pending cancellation may act as soon as cancellation is
        // turned back on.
        struct Leave {
            int cancel = PTHREAD_CANCEL_ENABLE;
            Leave() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel); }
            ~Leave() {
                --qel_rt_depth;
                pthread_setcancelstate(cancel, nullptr);
            }
        } leave;
        qel_rt_note(kind, name);
        // Raised for the real call, so the malloc that operator new makes is not noted again: one
        // new counts as one allocation.
        ++qel_rt_depth;
        return call();
    }
    return call();
}

std::atomic<NewFn> gNew;
std::atomic<NewFn> gNewArray;
std::atomic<NewNothrowFn> gNewNothrow;
std::atomic<NewNothrowFn> gNewArrayNothrow;
std::atomic<DeleteFn> gDelete;
std::atomic<DeleteFn> gDeleteArray;
std::atomic<DeleteSizedFn> gDeleteSized;
std::atomic<DeleteSizedFn> gDeleteArraySized;

}  // namespace

void* operator new(std::size_t size) {
    // The mangled name of operator new(unsigned long). The trailing m holds where size_t is
    // unsigned long, as on 64-bit Linux; the other size-taking forms below rely on it too.
    NewFn real = nextOnce(&gNew, "_Znwm");
    return watched(QEL_RT_ALLOCATION, "operator new", [&] { return real(size); });
}

void* operator new[](std::size_t size) {
    NewFn real = nextOnce(&gNewArray, "_Znam");
    return watched(QEL_RT_ALLOCATION, "operator new[]", [&] { return real(size); });
}

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
    NewNothrowFn real = nextOnce(&gNewNothrow, "_ZnwmRKSt9nothrow_t");
    return watched(QEL_RT_ALLOCATION, "operator new", [&] { return real(size, tag); });
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    NewNothrowFn real = nextOnce(&gNewArrayNothrow, "_ZnamRKSt9nothrow_t");
    return watched(QEL_RT_ALLOCATION, "operator new[]", [&] { return real(size, tag); });
}

void operator delete(void* block) noexcept {
    DeleteFn real = nextOnce(&gDelete, "_ZdlPv");
    watched(QEL_RT_RELEASE, "operator delete", [&] { real(block); });
}

void operator delete[](void* block) noexcept {
    DeleteFn real = nextOnce(&gDeleteArray, "_ZdaPv");
    watched(QEL_RT_RELEASE, "operator delete[]", [&] { real(block); });
}

// The compiler may call this sized form instead of the plain one, so it is replaced as well;
// otherwise such releases would be missed here.
void operator delete(void* block, std::size_t size) noexcept {
    DeleteSizedFn real = nextOnce(&gDeleteSized, "_ZdlPvm");
    watched(QEL_RT_RELEASE, "operator delete", [&] { real(block, size); });
}

void operator delete[](void* block, std::size_t size) noexcept {
    DeleteSizedFn real = nextOnce(&gDeleteArraySized, "_ZdaPvm");
    watched(QEL_RT_RELEASE, "operator delete[]", [&] { real(block, size); });
}

namespace qelvalidate {

long RealtimeMonitor::Report::total() const {
    long sum = 0;
    for (long count : counts) sum += count;
    return sum;
}

// Slots are forgotten first, then the counts cleared, and only then is the monitor armed, so a
// registration that sees it armed starts from clean figures. Callbacks registered earlier with
// JACK are not replaced.
void RealtimeMonitor::arm() {
    gSlotCount.store(0);
    clearCounts();
    gArmed.store(true);
}

// The name of the client that registered last among the watched ones, or an empty string when
// there is none.
std::string RealtimeMonitor::clientName() {
    int count = gSlotCount.load();
    if (count > kMaxSlots) count = kMaxSlots;
    return count > 0 ? gSlots[count - 1].clientName : std::string();
}

void RealtimeMonitor::clearCounts() {
    // Loads the unwinder now, on this thread, rather than on the process thread's first call.
    void* warm[2];
    backtrace(warm, 2);
    for (int i = 0; i < QEL_RT_KIND_COUNT; ++i) {
        gCounts.byKind[i].store(0);
        gCounts.firstFunction[i].store(nullptr);
    }
    // Means no call yet; zero would read as the first kind.
    gCounts.firstKind.store(-1);
    gCounts.firstFrameCount.store(0);
    gCounts.backtraces.store(0);
    gCounts.callbacks.store(0);
    gCounts.longestNs.store(0);
    gCounts.longestPeriodNs.store(0);
    gCounts.longestCpuNs.store(0);
    gCounts.longestCpuPeriodNs.store(0);
    gCounts.overruns.store(0);
    gCounts.lateRuns.store(0);
    gCounts.overrunSpans.store(0);
    // The slots themselves stay, so a callback already registered keeps its trampoline and a new
    // measurement can start while it runs.
    int slots = gSlotCount.load() < kMaxSlots ? gSlotCount.load() : kMaxSlots;
    for (int i = 0; i < slots; ++i) gSlots[i].runs.store(0);
}

RealtimeMonitor::JackCalls RealtimeMonitor::jackCalls() {
    JackCalls calls;
    calls.opens = gOpens.load();
    calls.openFailures = gOpenFailures.load();
    calls.lastOpenStatus = gLastOpenStatus.load();
    calls.shutdownCallbacks = gShutdownSet.load();
    calls.shutdownRuns = gShutdownRuns.load();
    return calls;
}

long RealtimeMonitor::now() {
    return nowNs();
}

// Tells whether a moment, on the clock of now(), falls in an overrun or at most `after`
// nanoseconds past its end. For a run from 1000 to 5000 and an `after` of 2000, 6500 matches,
// while 900 and 7500 do not.
bool RealtimeMonitor::overrunAround(long at, long after) {
    long spans = gCounts.overrunSpans.load(std::memory_order_acquire);
    for (long i = 0; i < spans; ++i) {
        if (at >= gOverruns[i].start.load(std::memory_order_relaxed) &&
            at <= gOverruns[i].end.load(std::memory_order_relaxed) + after) {
            return true;
        }
    }
    return false;
}

int RealtimeMonitor::slots() {
    int count = gSlotCount.load();
    return count < kMaxSlots ? count : kMaxSlots;
}

// Sums the half-open range from `from` up to, but not including, `to`, cut off at the slots in
// use. With slots() at 1 before a registration and 2 after it, runsOf(1, 2) gives the new client's
// runs.
long RealtimeMonitor::runsOf(int from, int to) {
    long runs = 0;
    for (int i = from; i < to && i < slots(); ++i) runs += gSlots[i].runs.load();
    return runs;
}

RealtimeMonitor::Report RealtimeMonitor::report() {
    Report r;
    for (int i = 0; i < QEL_RT_KIND_COUNT; ++i) {
        r.counts[i] = gCounts.byKind[i].load();
        const char* first = gCounts.firstFunction[i].load();
        if (first != nullptr) r.firstFunction[i] = first;
    }
    r.firstKind = gCounts.firstKind.load();
    // The acquire pairs with the release in qel_rt_note, so a count above zero means the frames
    // are in place. It is zero when the first call had no backtrace.
    int frames = gCounts.firstFrameCount.load(std::memory_order_acquire);
    r.firstFrames.assign(gCounts.firstFrames, gCounts.firstFrames + frames);
    r.clients = gSlotCount.load() < kMaxSlots ? gSlotCount.load() : kMaxSlots;
    r.callbacks = gCounts.callbacks.load();
    r.longestSeconds = gCounts.longestNs.load() / 1e9;
    r.periodSeconds = gCounts.longestPeriodNs.load() / 1e9;
    // Left at zero when the sample rate was unknown, instead of dividing by a zero period.
    r.longestShare = r.periodSeconds > 0 ? r.longestSeconds / r.periodSeconds : 0;
    r.longestCpuSeconds = gCounts.longestCpuNs.load() / 1e9;
    double cpuPeriod = gCounts.longestCpuPeriodNs.load() / 1e9;
    r.longestCpuShare = cpuPeriod > 0 ? r.longestCpuSeconds / cpuPeriod : 0;
    r.cpuPeriodSeconds = cpuPeriod;
    r.overruns = gCounts.overruns.load();
    r.lateRuns = gCounts.lateRuns.load();
    r.lastFrames = gCounts.lastFrames.load();
    return r;
}

const char* RealtimeMonitor::kindName(int kind) {
    switch (kind) {
        case QEL_RT_ALLOCATION:
            return "allocation";
        case QEL_RT_RELEASE:
            return "release";
        case QEL_RT_LOCK:
            return "lock";
        case QEL_RT_WAIT:
            return "wait";
        case QEL_RT_SLEEP:
            return "sleep";
        case QEL_RT_FILE_IO:
            return "file I/O";
        case QEL_RT_SOCKET_IO:
            return "socket I/O";
        case QEL_RT_MAP:
            return "memory mapping";
        case QEL_RT_RESPONSE:
            return "responseToService";
        default:
            return "?";
    }
}

// Allocates and reads symbols, so it belongs outside the process callback; the monitor keeps raw
// addresses until then.
std::vector<std::string> RealtimeMonitor::symbolize(const std::vector<void*>& frames) {
    std::vector<std::string> lines;
    Symbolizer names;
    for (void* frame : frames) {
        Dl_info info;
        // An address in no loaded object, such as generated code, is printed as a bare pointer so
        // that the backtrace keeps its length.
        if (dladdr(frame, &info) == 0 || info.dli_fname == nullptr) {
            char text[32];
            snprintf(text, sizeof(text), "%p", frame);
            lines.push_back(text);
            continue;
        }
        // A return address points after the call: one byte back stands inside it.
        uint64_t offset = reinterpret_cast<uintptr_t>(frame) -
                          reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
        // The offset counts from the object's load address, so it does not depend on where the
        // object was mapped: a return address of 0x1235 past the base is looked up as 0x1234.
        lines.push_back(names.describe(info.dli_fname, offset));
    }
    return lines;
}

}  // namespace qelvalidate
