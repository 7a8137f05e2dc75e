#include "CheckRunner.h"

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

}  // namespace

CheckRunner::CheckRunner(int timeoutSeconds) : mTimeoutSeconds(timeoutSeconds) {}

CheckResult CheckRunner::run(const std::string& name,
                             const std::function<void(ResultChannel&)>& body) {
    CheckResult result;
    result.name = name;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.detail = std::string("cannot make a pipe: ") + strerror(errno);
        return result;
    }
    fflush(stdout);
    fflush(stderr);
    auto started = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        result.detail = std::string("cannot fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        // The child: whatever the module prints must not mix with the report on stdout.
        close(fds[0]);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        signal(SIGPIPE, SIG_DFL);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) defaultAction(sig);
        ResultChannel channel(fds[1]);
        body(channel);
        fflush(stdout);
        fflush(stderr);
        // No exit handlers: what the module left behind is judged by the calls, not by exit.
        _exit(0);
    }
    close(fds[1]);

    auto deadline = started + std::chrono::seconds(mTimeoutSeconds);
    std::string pending;
    std::string lastCall;
    bool ended = false;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;  // the deadline is checked above
        ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end: it ended
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            if (ResultChannel::parseLine(pending.substr(0, nl), &result, &lastCall)) ended = true;
            pending.erase(0, nl + 1);
        }
    }
    close(fds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (timedOut) {
        result.status = CheckResult::Fail;
        result.detail = "timeout: no end within " + std::to_string(mTimeoutSeconds) + " s, hangs" +
                        where(lastCall, result);
    } else if (WIFSIGNALED(status)) {
        result.status = CheckResult::Fail;
        result.detail = "crashed with " + signalText(WTERMSIG(status)) + where(lastCall, result);
    } else if (!ended) {
        result.status = CheckResult::Fail;
        result.detail = "the check's process ended with status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                        " before its verdict" + where(lastCall, result);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.status = CheckResult::Fail;
        result.detail += "; then the process ended with status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return result;
}

}  // namespace qelvalidate
