#include "CallWatch.h"

#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace qelhost {

namespace {

// What the signal handler writes, prepared outside it: the handler may only write() and _exit().
// Written by the main thread when a call begins or ends; a crash on another thread in that
// instant may see a mixed message, never an out-of-range one (the buffers end in NUL).
struct CrashText {
    // On the main thread, during a call: "qelhost: the module crashed in <call>: ".
    char stderrPrefix[512];
    char jsonPrefix[512];  // the JSON error line up to the signal's name
    // On any other thread (the module's JACK thread, say), during a call or after one.
    char otherStderrPrefix[512];
    char otherJsonPrefix[512];
    bool json;
    volatile sig_atomic_t inCall;   // 0: a crash of the main thread is not the module's
    volatile sig_atomic_t onOther;  // 0: nor is one of another thread
    int reportFd;                   // where the JSON lines go
    pid_t mainThread;
};
CrashText gCrash;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kCrashSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);
struct sigaction gPrevious[kCrashSignalCount];  // what handled each before the tool

void copyText(char* to, size_t size, const std::string& from) {
    size_t n = from.size() < size - 1 ? from.size() : size - 1;
    memcpy(to, from.data(), n);
    to[n] = '\0';
}

// The JSON error object of `what` without its closing quote, so that the signal's name can follow.
void prepareJson(char* to, size_t size, const std::string& what) {
    std::string object =
            nlohmann::ordered_json({{"type", "error"}, {"text", what}})
                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    copyText(to, size, object.substr(0, object.rfind('"')));
}

// `call`: the call running (empty: none); `after`: the call that returned last, while the
// module's threads may still run (empty: they do not, or it is not theirs to report).
void prepareCrashText(const std::string& call, const std::string& after, bool json) {
    gCrash.inCall = 0;
    gCrash.onOther = 0;
    gCrash.json = json;
    if (!call.empty()) {
        const std::string what = "the module crashed in " + call + ": ";
        copyText(gCrash.stderrPrefix, sizeof(gCrash.stderrPrefix), "qelhost: " + what);
        prepareJson(gCrash.jsonPrefix, sizeof(gCrash.jsonPrefix), what);
    }
    const std::string other = !call.empty()    ? "during " + call
                              : !after.empty() ? "after " + after
                                               : "";
    if (!other.empty()) {
        const std::string what = "the module crashed in a thread of its own " + other + ": ";
        copyText(gCrash.otherStderrPrefix, sizeof(gCrash.otherStderrPrefix), "qelhost: " + what);
        prepareJson(gCrash.otherJsonPrefix, sizeof(gCrash.otherJsonPrefix), what);
    }
    gCrash.inCall = call.empty() ? 0 : 1;
    gCrash.onOther = other.empty() ? 0 : 1;
}

void writeAll(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void onCrash(int signal) {
    const bool mainThread = static_cast<pid_t>(syscall(SYS_gettid)) == gCrash.mainThread;
    if (mainThread ? !gCrash.inCall : !gCrash.onOther) {
        // Not the module's to report (a sanitizer's report at exit, say): the handler from
        // before takes it; returning lets the signal strike again.
        for (size_t i = 0; i < kCrashSignalCount; ++i) {
            if (kCrashSignals[i] == signal) sigaction(signal, &gPrevious[i], nullptr);
        }
        return;
    }
    const char* name = signalName(signal);
    if (gCrash.json) {
        writeAll(gCrash.reportFd, mainThread ? gCrash.jsonPrefix : gCrash.otherJsonPrefix);
        writeAll(gCrash.reportFd, name);
        writeAll(gCrash.reportFd, "\"}\n{\"type\":\"exit\",\"status\":6}\n");
    }
    writeAll(STDERR_FILENO, mainThread ? gCrash.stderrPrefix : gCrash.otherStderrPrefix);
    writeAll(STDERR_FILENO, name);
    writeAll(STDERR_FILENO, "\n");
    _exit(CallWatch::kExitCrashed);
}

// A stack overflow in the module leaves no stack for the handler: it runs on this one (the calls
// into the module are made on the main thread, which installs it).
alignas(16) char gAlternateStack[64 * 1024];

}  // namespace

CallWatch::CallWatch(double timeoutSeconds, bool json, AnswerPrinter& printer)
    : mTimeout(timeoutSeconds), mJson(json), mPrinter(printer) {
    gCrash.reportFd = printer.fd();
    gCrash.mainThread = static_cast<pid_t>(syscall(SYS_gettid));
    prepareCrashText("", "", json);
    installCrashHandlers();
    if (timeoutSeconds > 0) mWatchdog = std::thread(&CallWatch::watch, this);
}

CallWatch::~CallWatch() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
    }
    mChanged.notify_all();
    if (mWatchdog.joinable()) mWatchdog.join();
}

void CallWatch::installCrashHandlers() {
    stack_t alternate = {};
    alternate.ss_sp = gAlternateStack;
    alternate.ss_size = sizeof(gAlternateStack);
    sigaltstack(&alternate, nullptr);
    struct sigaction action = {};
    action.sa_handler = onCrash;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kCrashSignalCount; ++i) {
        sigaction(kCrashSignals[i], &action, &gPrevious[i]);
    }
}

void CallWatch::begin(const std::string& call, bool timed) {
    prepareCrashText(call, "", mJson);
    if (!timed) return;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mCall = call;
        mDeadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(mTimeout);
    }
    mChanged.notify_all();
}

void CallWatch::end(const std::string& call, bool timed) {
    if (timed) {
        std::lock_guard<std::mutex> guard(mLock);
        mCall.clear();
    }
    if (mModuleRuns) mLastCall = call;
    prepareCrashText("", mModuleRuns ? mLastCall : "", mJson);
    if (timed) mChanged.notify_all();
}

void CallWatch::setModuleRuns(bool runs, const std::string& after) {
    mModuleRuns = runs;
    mLastCall = runs ? after : "";
    prepareCrashText("", mLastCall, mJson);
}

// Watchdog thread. The blocked call cannot be taken back, so the tool ends right here.
void CallWatch::watch() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        if (mStopping) return;
        if (mCall.empty()) {
            mChanged.wait(lock);
            continue;
        }
        if (mChanged.wait_until(lock, mDeadline) == std::cv_status::no_timeout) continue;
        if (mCall.empty() || std::chrono::steady_clock::now() < mDeadline) continue;
        char seconds[32];
        snprintf(seconds, sizeof(seconds), "%g", mTimeout.count());
        std::string call = mCall;
        lock.unlock();
        mPrinter.releaseAnswers();  // what the module said before it blocked
        mPrinter.error("timeout: " + call + " did not return within " + seconds + " s (--timeout)");
        mPrinter.finish(kExitTimeout);
        _exit(kExitTimeout);
    }
}

CallWatch::Scope::Scope(CallWatch& watch, const std::string& call, Timing timing)
    : mWatch(watch), mCall(call), mTimed(timing == kTimed) {
    mWatch.begin(mCall, mTimed);
}

CallWatch::Scope::~Scope() {
    mWatch.end(mCall, mTimed);
}

}  // namespace qelhost
