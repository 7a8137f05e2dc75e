#include "PrivateJackServer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qelvalidate {

namespace {

// How long a server gets to end cleanly (and give its place in JACK's registry of servers back).
constexpr int kGraceMs = 10000;

// Waits up to `ms` for the child to end.
bool reaped(pid_t pid, int ms) {
    for (int waited = 0; waited <= ms; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
    return false;
}

}  // namespace

PrivateJackServer::PrivateJackServer() : mPid(-1) {}

PrivateJackServer::~PrivateJackServer() {
    stop();
}

std::string PrivateJackServer::commandLine(const JackSetting& setting) {
    return "jackd --no-realtime -d dummy -r " + std::to_string(setting.rate) + " -p " +
           std::to_string(setting.frames);
}

bool PrivateJackServer::start(const JackSetting& setting, std::string* error) {
    static int started = 0;
    // JACK names clash between servers and between the clients of different servers: the
    // validator's process and a count make it unique.
    mName = "qelvalidate_" + std::to_string(getpid()) + "_" + std::to_string(started++);
    char log[] = "/tmp/qelvalidate-jackd-XXXXXX";
    int out = mkstemp(log);
    if (out < 0) {
        *error = std::string("cannot make a file for jackd's output: ") + strerror(errno);
        return false;
    }
    mLog = log;
    const std::string name = mName;
    const std::string rate = std::to_string(setting.rate);
    const std::string frames = std::to_string(setting.frames);
    const char* argv[] = {"jackd", "--no-realtime", "-n", name.c_str(), "-t", "5000",
                          "-d",    "dummy",         "-r", rate.c_str(), "-p", frames.c_str(),
                          nullptr};
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        close(out);
        return false;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The server ends with the validator, also
        // when the validator is killed outright.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // Out of the terminal's process group: a ^C reaches the validator, which stops the server
        // in order (a server stopped while it removes a killed check's client never ends).
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execvp(argv[0], const_cast<char* const*>(argv));
        int failure = errno;
        ssize_t ignored = write(ready[1], &failure, sizeof(failure));
        (void)ignored;
        _exit(127);
    }
    close(ready[1]);
    close(out);
    if (pid < 0) {
        close(ready[0]);
        *error = std::string("cannot fork: ") + strerror(errno);
        return false;
    }
    // The pipe closes at exec; it carries errno when exec failed.
    int failure = 0;
    ssize_t n;
    do {
        n = read(ready[0], &failure, sizeof(failure));
    } while (n < 0 && errno == EINTR);
    close(ready[0]);
    if (n == sizeof(failure)) {
        waitpid(pid, nullptr, 0);
        *error = std::string("cannot run jackd: ") + strerror(failure) +
                 (failure == ENOENT ? " (install Debian's jackd2, or name a server with --server)"
                                    : "");
        unlink(mLog.c_str());
        return false;
    }
    mPid = pid;
    return true;
}

std::string PrivateJackServer::lastWords() const {
    std::ifstream in(mLog);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

bool PrivateJackServer::running(std::string* why) {
    if (mPid <= 0) return false;
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) != mPid) return true;
    mPid = -1;
    std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status));
    std::string words = lastWords();
    *why = "jackd ended with " + how + (words.empty() ? "" : ": " + words);
    unlink(mLog.c_str());
    return false;
}

void PrivateJackServer::stop() {
    if (mPid <= 0) return;
    kill(mPid, SIGTERM);
    if (!reaped(mPid, kGraceMs)) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    mPid = -1;
    unlink(mLog.c_str());
}

}  // namespace qelvalidate
