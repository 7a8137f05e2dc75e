#ifndef QELHOST_CALLWATCH_H
#define QELHOST_CALLWATCH_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "AnswerPrinter.h"

namespace qelhost {

// Watches the calls the tool makes into the client (and through it into the module):
// - a call that has not returned within the wall-clock limit ends the tool, naming the call
//   (a blocked call uses no processor time, so the library's own watcher never sees it);
// - a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) during a call ends the tool, naming the
//   signal and the call; so does a crash of another thread (the module's JACK thread) during a
//   call or, while the module runs (setModuleRuns), after one, naming the call it followed;
//   otherwise the signal goes to whoever handled it before (a sanitizer's runtime, or the
//   default).
// One instance, made and destroyed on the main thread, which is the only thread that opens
// scopes. The watchdog thread only reads the current call under mLock; the signal handler reads
// the messages prepared when the scope began.
class CallWatch {
public:
    static constexpr int kExitTimeout = 5;
    static constexpr int kExitCrashed = 6;

    // `timeoutSeconds` 0: no time limit (crashes are still reported).
    CallWatch(double timeoutSeconds, bool json, AnswerPrinter& printer);
    ~CallWatch();

    // kUntimed: a wait of the tool's own (@wait), during which only the module's threads run.
    enum Timing { kTimed, kUntimed };

    // The call named `call` runs while a Scope lives.
    class Scope {
    public:
        Scope(CallWatch& watch, const std::string& call, Timing timing = kTimed);
        ~Scope();

    private:
        CallWatch& mWatch;
        const std::string mCall;
        const bool mTimed;
    };

    // Between the module's load and its end its threads run between the calls too: a crash of
    // another thread then is the module's, reported after the call that returned last (first:
    // `after`).
    void setModuleRuns(bool runs, const std::string& after = "");

private:
    void begin(const std::string& call, bool timed);
    void end(const std::string& call, bool timed);
    void watch();
    static void installCrashHandlers();

    const std::chrono::duration<double> mTimeout;
    const bool mJson;
    AnswerPrinter& mPrinter;
    bool mModuleRuns = false;  // main thread only, like mLastCall
    std::string mLastCall;

    std::mutex mLock;  // guards everything below
    std::condition_variable mChanged;
    std::string mCall;  // empty: no call running
    std::chrono::steady_clock::time_point mDeadline;
    bool mStopping = false;
    std::thread mWatchdog;  // runs only with a time limit
};

}  // namespace qelhost

#endif  // QELHOST_CALLWATCH_H
