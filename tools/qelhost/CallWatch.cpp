#include "CallWatch.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace qelhost {

namespace {

// What the signal handler writes, prepared outside it: the handler may only write() and _exit().
// Written by the main thread when a call begins or ends; a crash on another thread in that
// instant may see a mixed message, never an out-of-range one (the buffers end in NUL).
struct CrashText {
    char stderrPrefix[512];  // "qelhost: the module crashed in <call>: "
    char jsonPrefix[512];    // the JSON error line up to the signal's name
    bool json;
    volatile sig_atomic_t inCall;  // 0: the signal is not the module's to report
    int reportFd;                  // where the JSON lines go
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

void prepareCrashText(const std::string& call, bool json) {
    gCrash.inCall = 0;
    if (call.empty()) return;
    std::string what = "the module crashed in " + call + ": ";
    copyText(gCrash.stderrPrefix, sizeof(gCrash.stderrPrefix), "qelhost: " + what);
    // The JSON text without its closing quote, so that the signal's name can follow.
    std::string object =
            nlohmann::ordered_json({{"type", "error"}, {"text", what}})
                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string open = object.substr(0, object.rfind('"'));
    copyText(gCrash.jsonPrefix, sizeof(gCrash.jsonPrefix), open);
    gCrash.json = json;
    gCrash.inCall = 1;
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
    if (!gCrash.inCall) {
        // Not during a call into the client (a sanitizer's report at exit, say): the handler from
        // before takes it; returning lets the signal strike again.
        for (size_t i = 0; i < kCrashSignalCount; ++i) {
            if (kCrashSignals[i] == signal) sigaction(signal, &gPrevious[i], nullptr);
        }
        return;
    }
    const char* name = signalName(signal);
    if (gCrash.json) {
        writeAll(gCrash.reportFd, gCrash.jsonPrefix);
        writeAll(gCrash.reportFd, name);
        writeAll(gCrash.reportFd, "\"}\n{\"type\":\"exit\",\"status\":6}\n");
    }
    writeAll(STDERR_FILENO, gCrash.stderrPrefix);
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
    prepareCrashText("", json);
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

void CallWatch::begin(const std::string& call) {
    prepareCrashText(call, mJson);
    {
        std::lock_guard<std::mutex> guard(mLock);
        mCall = call;
        mDeadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(mTimeout);
    }
    mChanged.notify_all();
}

void CallWatch::end() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mCall.clear();
    }
    prepareCrashText("", mJson);
    mChanged.notify_all();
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
        mPrinter.error("timeout: " + call + " did not return within " + seconds + " s (--timeout)");
        mPrinter.finish(kExitTimeout);
        _exit(kExitTimeout);
    }
}

CallWatch::Scope::Scope(CallWatch& watch, const std::string& call) : mWatch(watch) {
    mWatch.begin(call);
}

CallWatch::Scope::~Scope() {
    mWatch.end();
}

}  // namespace qelhost
