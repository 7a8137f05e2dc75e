#include "CheckRunner.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "CrashReporter.h"
#include "Symbolizer.h"

namespace qelvalidate {

namespace {

using Clock = std::chrono::steady_clock;

// What a child may write before its output is only counted, not kept.
constexpr size_t kMaxOutput = 4 << 20;
// After the verdict, how long the child's last output may take to arrive.
constexpr int kDrainMs = 500;

std::atomic<pid_t> gRunning{0};

std::string signalText(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? std::string("SIG") + abbrev : "signal";
    return text + " (signal " + std::to_string(sig) + ")";
}

// Where a crash or hang happened: in a call, or while (during) a stretch of the check's own.
std::string where(const std::string& lastCall, const CheckResult& result) {
    if (lastCall.compare(0, 6, "while ") == 0) return " " + lastCall;
    if (lastCall.compare(0, 4, "the ") == 0) return " during " + lastCall;
    if (!lastCall.empty()) return " in " + lastCall;
    if (!result.calls.empty()) return " after " + result.calls.back().name;
    return " before the first call";
}

std::string lineAt(const std::string& text, size_t at) {
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', at);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A sanitizer's report in the child's output: from its first line to its SUMMARY line.
struct SanitizerReport {
    std::string whole;
    std::string summary;  // the SUMMARY line without its word, or the first line
    int signal = 0;       // the signal it caught, when it reported one
};

SanitizerReport findReport(const std::string& output) {
    SanitizerReport report;
    size_t at = std::string::npos;
    for (const char* marker :
         {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
          "ERROR: ThreadSanitizer", ": runtime error: "}) {
        size_t found = output.find(marker);
        if (found < at) at = found;
    }
    if (at == std::string::npos) return report;
    size_t begin = output.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string first = lineAt(output, at);
    size_t summary = output.find("SUMMARY: ", begin);
    size_t end = summary == std::string::npos ? output.size() : output.find('\n', summary);
    report.whole = output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    report.summary = summary == std::string::npos ? first : lineAt(output, summary).substr(9);
    // "ERROR: AddressSanitizer: SEGV on unknown address ...": the signal the handler caught.
    static const struct {
        const char* word;
        int sig;
    } kCaught[] = {{": SEGV on ", SIGSEGV},
                   {": BUS on ", SIGBUS},
                   {": FPE on ", SIGFPE},
                   {": ILL on ", SIGILL},
                   {": ABRT on ", SIGABRT}};
    for (const auto& caught : kCaught) {
        if (first.find(caught.word) != std::string::npos) report.signal = caught.sig;
    }
    return report;
}

}  // namespace

// One check's process as the parent sees it.
struct CheckRunner::Child {
    pid_t pid = -1;
    int results = -1;  // the channel's lines
    int output = -1;   // what the child writes to standard output and error
    Clock::time_point started;
    std::string text;        // of the output, as much as is kept
    bool ended = false;      // the verdict arrived
    bool timedOut = false;   // killed at the time limit
    std::string hungBefore;  // killed at a call an earlier check hung in: that check
    int status = 0;          // of waitpid
};

CheckRunner::CheckRunner(int timeoutSeconds, bool verbose, bool inProcess,
                         const std::string& moduleFile)
    : mTimeoutSeconds(timeoutSeconds),
      mVerbose(verbose),
      mInProcess(inProcess),
      mModuleName(baseName(moduleFile)) {}

bool CheckRunner::sanitizerPresent() {
    return dlsym(RTLD_DEFAULT, "__sanitizer_print_stack_trace") != nullptr;
}

void CheckRunner::killRunning() {
    pid_t pid = gRunning.load();
    if (pid > 0) kill(pid, SIGKILL);
}

CheckResult CheckRunner::runHere(const std::string& name,
                                 const std::function<void(ResultChannel&)>& body) {
    CheckResult result;
    result.name = name;
    auto started = Clock::now();
    ResultChannel channel(&result);
    body(channel);
    result.clean = true;
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
}

CheckResult CheckRunner::run(const std::string& name,
                             const std::function<void(ResultChannel&)>& body) {
    if (mInProcess) return runHere(name, body);
    CheckResult result;
    result.name = name;
    int fds[2];
    int outFds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.detail = std::string("cannot make a pipe: ") + strerror(errno);
        return result;
    }
    if (pipe2(outFds, O_CLOEXEC) != 0) {
        result.detail = std::string("cannot make a pipe: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    fflush(stdout);
    fflush(stderr);
    Child child;
    child.started = Clock::now();
    child.pid = fork();
    if (child.pid < 0) {
        result.detail = std::string("cannot fork: ") + strerror(errno);
        for (int fd : {fds[0], fds[1], outFds[0], outFds[1]}) close(fd);
        return result;
    }
    if (child.pid == 0) {
        // The child: whatever it prints goes to the parent, never into the report.
        close(fds[0]);
        close(outFds[0]);
        dup2(outFds[1], STDOUT_FILENO);
        dup2(outFds[1], STDERR_FILENO);
        close(outFds[1]);
        signal(SIGPIPE, SIG_DFL);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        CrashReporter::install(fds[1]);
        ResultChannel channel(fds[1]);
        body(channel);
        fflush(stdout);
        fflush(stderr);
        // No exit handlers: what the module left behind is judged by the calls, not by exit.
        _exit(0);
    }
    gRunning.store(child.pid);
    close(fds[1]);
    close(outFds[1]);
    child.results = fds[0];
    child.output = outFds[0];
    ResultChannel::Pending under;
    collect(child, &result, &under);
    close(child.results);
    close(child.output);
    if (child.timedOut || !child.hungBefore.empty()) kill(child.pid, SIGKILL);
    while (waitpid(child.pid, &child.status, 0) < 0 && errno == EINTR) {
    }
    gRunning.store(0);
    if (mVerbose) fflush(stderr);
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - child.started).count();
    judgeEnd(child, under, &result);
    result.clean = child.ended && !child.timedOut && child.hungBefore.empty() &&
                   WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
    return result;
}

// Reads the child's lines and output until it ends, runs out of time or reaches a call that
// hung before. True when the verdict arrived.
bool CheckRunner::collect(Child& child, CheckResult* result, ResultChannel::Pending* under) {
    const auto deadline = child.started + std::chrono::seconds(mTimeoutSeconds);
    auto drainUntil = Clock::time_point::max();
    std::string pending;
    bool resultOpen = true;
    bool outputOpen = true;
    char buffer[4096];
    while (resultOpen || outputOpen) {
        auto now = Clock::now();
        if (resultOpen && now >= deadline) {
            child.timedOut = true;
            break;
        }
        if (!resultOpen && now >= drainUntil) break;
        auto until = resultOpen ? deadline : drainUntil;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        pollfd p[2] = {{resultOpen ? child.results : -1, POLLIN, 0},
                       {outputOpen ? child.output : -1, POLLIN, 0}};
        int ready = poll(p, 2, static_cast<int>(left.count()) + 1);
        if (ready <= 0) continue;  // EINTR, or the deadline, checked above
        if (p[1].revents != 0) {
            ssize_t n = read(child.output, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                outputOpen = false;
            } else {
                if (mVerbose) fwrite(buffer, 1, static_cast<size_t>(n), stderr);
                if (child.text.size() < kMaxOutput)
                    child.text.append(buffer, static_cast<size_t>(n));
            }
        }
        if (p[0].revents == 0) continue;
        ssize_t n = read(child.results, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The child closed its end: it ended. Its last output may still be on the way.
            resultOpen = false;
            drainUntil = Clock::now() + std::chrono::milliseconds(kDrainMs);
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            if (ResultChannel::parseLine(pending.substr(0, nl), result, under)) child.ended = true;
            pending.erase(0, nl + 1);
            auto hung = under->call.empty() ? mHangs.end() : mHangs.find(under->call);
            if (hung != mHangs.end() && !child.ended) {
                child.hungBefore = hung->second;
                return false;
            }
        }
    }
    return child.ended;
}

// The module's own frames of a crash, named, innermost first: notes, and the first for the
// detail (empty when none is the module's).
std::string CheckRunner::moduleFrames(const ResultChannel::Pending& under, CheckResult* result) {
    Symbolizer names;
    std::string first;
    bool seen = false;
    for (const ResultChannel::Frame& frame : under.frames) {
        bool inModule = !mModuleName.empty() && baseName(frame.file) == mModuleName;
        if (!inModule && seen) break;
        if (!inModule) continue;
        std::string text = names.describe(frame.file, frame.offset);
        if (!seen) first = text;
        seen = true;
        result->notes.push_back("  at " + text);
    }
    return first.empty() ? std::string() : ", at " + first;
}

void CheckRunner::judgeEnd(const Child& child, const ResultChannel::Pending& under,
                           CheckResult* result) {
    if (!child.hungBefore.empty()) {
        const std::string skipped =
                "skipped: hangs in " + under.call + " (see " + child.hungBefore + ")";
        // A failure the check had found before that call stands.
        if (!under.found.empty() && under.foundStatus == CheckResult::Fail) {
            result->status = CheckResult::Fail;
            result->detail = under.found + "; then " + skipped;
        } else {
            result->status = CheckResult::Skip;
            result->detail = skipped;
        }
        return;
    }
    SanitizerReport report = findReport(child.text);
    result->sanitizerReport = report.whole;
    const std::string sanitizer = report.summary.empty() ? "" : "; " + report.summary;
    const int status = child.status;
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string place = where(under.call, *result);
    const bool threw = under.gone.compare(0, 10, "exception ") == 0;
    if (child.timedOut) {
        result->status = CheckResult::Fail;
        result->detail =
                "timeout: no end within " + std::to_string(mTimeoutSeconds) + " s, hangs" + place;
        if (!under.call.empty()) mHangs[under.call] = result->name;
    } else if (threw) {
        result->status = CheckResult::Fail;
        result->detail = "the module let an exception out: " + under.gone.substr(10) + place +
                         moduleFrames(under, result);
    } else if (under.gone == "exit") {
        // exit() ran the exit handlers: a call of the module's (the child ends with _exit).
        result->status = CheckResult::Fail;
        result->detail =
                "the module called exit(" + std::to_string(exitStatus) + ")" + place + sanitizer;
    } else if (report.signal != 0 && !child.ended) {
        // The sanitizer caught the crash, reported it, and ended the process its own way (with
        // a status, or with SIGABRT under abort_on_error): the crash is the signal it caught.
        result->status = CheckResult::Fail;
        result->crashed = true;
        result->detail = "crashed with " + signalText(report.signal) + place + sanitizer;
    } else if (WIFSIGNALED(status)) {
        result->status = CheckResult::Fail;
        result->crashed = true;
        result->detail = "crashed with " + signalText(WTERMSIG(status)) + place +
                         moduleFrames(under, result) + sanitizer;
    } else if (!child.ended) {
        result->status = CheckResult::Fail;
        result->detail = "the check's process ended with status " + std::to_string(exitStatus) +
                         " before its verdict" + place + sanitizer;
    } else if (exitStatus != 0) {
        result->status = CheckResult::Fail;
        result->detail +=
                "; then the process ended with status " + std::to_string(exitStatus) + sanitizer;
    } else if (!sanitizer.empty()) {
        result->status = CheckResult::Fail;
        result->detail += sanitizer;
    }
    if (result->status == CheckResult::Fail && !child.ended) {
        result->input = under.input;
        // What the check had found still stands; the hang or crash came after it.
        if (!under.found.empty()) result->detail = under.found + "; then " + result->detail;
    }
}

}  // namespace qelvalidate
