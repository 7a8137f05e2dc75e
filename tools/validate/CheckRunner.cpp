#include "CheckRunner.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qelvalidate {

namespace {

// What a child may write before its output is only counted, not kept.
constexpr size_t kMaxOutput = 4 << 20;
// After the verdict, how long the child's last output may take to arrive.
constexpr int kDrainMs = 500;

std::string signalText(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? std::string("SIG") + abbrev : "signal";
    return text + " (signal " + std::to_string(sig) + ")";
}

// A crash must end the child with its signal, also in a build whose sanitizer keeps its own
// handlers (it ignores signal() and sigaction() for these): so straight to the kernel. An all-zero
// kernel sigaction is SIG_DFL with no flags and an empty mask on every Linux architecture.
void defaultAction(int sig) {
    unsigned long action[4] = {0, 0, 0, 0};
    syscall(SYS_rt_sigaction, sig, action, nullptr, sizeof(unsigned long));
}

std::string where(const std::string& lastCall, const CheckResult& result) {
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

CheckRunner::CheckRunner(int timeoutSeconds, bool verbose, bool inProcess)
    : mTimeoutSeconds(timeoutSeconds), mVerbose(verbose), mInProcess(inProcess) {}

bool CheckRunner::sanitizerPresent() {
    return dlsym(RTLD_DEFAULT, "__sanitizer_print_stack_trace") != nullptr;
}

CheckResult CheckRunner::runHere(const std::string& name,
                                 const std::function<void(ResultChannel&)>& body) {
    CheckResult result;
    result.name = name;
    auto started = std::chrono::steady_clock::now();
    ResultChannel channel(&result);
    body(channel);
    result.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        result.detail = std::string("cannot fork: ") + strerror(errno);
        for (int fd : {fds[0], fds[1], outFds[0], outFds[1]}) close(fd);
        return result;
    }
    if (pid == 0) {
        // The child: whatever it prints goes to the parent, never into the report.
        close(fds[0]);
        close(outFds[0]);
        dup2(outFds[1], STDOUT_FILENO);
        dup2(outFds[1], STDERR_FILENO);
        close(outFds[1]);
        signal(SIGPIPE, SIG_DFL);
        // A sanitizer's handlers print its report on a crash: they stay where there is one.
        if (!sanitizerPresent()) {
            for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) defaultAction(sig);
        }
        ResultChannel channel(fds[1]);
        body(channel);
        fflush(stdout);
        fflush(stderr);
        // No exit handlers: what the module left behind is judged by the calls, not by exit.
        _exit(0);
    }
    close(fds[1]);
    close(outFds[1]);

    auto deadline = started + std::chrono::seconds(mTimeoutSeconds);
    std::string pending;
    std::string output;
    ResultChannel::Pending under;
    bool ended = false;
    bool timedOut = false;
    bool resultOpen = true;
    bool outputOpen = true;
    auto drainUntil = std::chrono::steady_clock::time_point::max();
    char buffer[4096];
    while (resultOpen || outputOpen) {
        auto now = std::chrono::steady_clock::now();
        if (resultOpen && now >= deadline) {
            timedOut = true;
            break;
        }
        if (!resultOpen && now >= drainUntil) break;
        auto until = resultOpen ? deadline : drainUntil;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        pollfd p[2] = {{resultOpen ? fds[0] : -1, POLLIN, 0},
                       {outputOpen ? outFds[0] : -1, POLLIN, 0}};
        int ready = poll(p, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // the deadline is checked above
        if (p[1].revents != 0) {
            ssize_t n = read(outFds[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                outputOpen = false;
            } else {
                if (mVerbose) fwrite(buffer, 1, static_cast<size_t>(n), stderr);
                if (output.size() < kMaxOutput) output.append(buffer, static_cast<size_t>(n));
            }
        }
        if (p[0].revents != 0) {
            ssize_t n = read(fds[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The child closed its end: it ended. Its last output may still be on the way.
                resultOpen = false;
                drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                if (ResultChannel::parseLine(pending.substr(0, nl), &result, &under)) ended = true;
                pending.erase(0, nl + 1);
            }
        }
    }
    close(fds[0]);
    close(outFds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (mVerbose) fflush(stderr);
    result.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    SanitizerReport report = findReport(output);
    result.sanitizerReport = report.whole;
    std::string sanitizer = report.summary.empty() ? "" : "; " + report.summary;
    int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (timedOut) {
        result.status = CheckResult::Fail;
        result.detail = "timeout: no end within " + std::to_string(mTimeoutSeconds) + " s, hangs" +
                        where(under.call, result);
    } else if (report.signal != 0 && !ended) {
        // The sanitizer caught the crash, reported it, and ended the process its own way (with
        // a status, or with SIGABRT under abort_on_error): the crash is the signal it caught.
        result.status = CheckResult::Fail;
        result.detail =
                "crashed with " + signalText(report.signal) + where(under.call, result) + sanitizer;
    } else if (WIFSIGNALED(status)) {
        result.status = CheckResult::Fail;
        result.detail = "crashed with " + signalText(WTERMSIG(status)) + where(under.call, result) +
                        sanitizer;
    } else if (!ended) {
        result.status = CheckResult::Fail;
        result.detail = "the check's process ended with status " + std::to_string(exitStatus) +
                        " before its verdict" + where(under.call, result) + sanitizer;
    } else if (exitStatus != 0) {
        result.status = CheckResult::Fail;
        result.detail +=
                "; then the process ended with status " + std::to_string(exitStatus) + sanitizer;
    } else if (!sanitizer.empty()) {
        result.status = CheckResult::Fail;
        result.detail += sanitizer;
    }
    if (result.status == CheckResult::Fail && !ended) {
        result.input = under.input;
        // What the check had found still stands; the hang or crash came after it.
        if (!under.found.empty()) result.detail = under.found + "; then " + result.detail;
    }
    return result;
}

}  // namespace qelvalidate
