/*
 * Runs a program on three pipes and collects what it prints while the test goes on. start() spawns
 * it, through the emulator if there is one, and starts a thread that runs drain(), which appends
 * to two strings under mLock; out() and err() return copies under the same lock. wait() reaps the
 * program and joins that thread, so the text is complete once it returns, and run() reads it after
 * that. A program that reads to the end of its input needs closeInput() before wait(). mPid is
 * positive while there is a program to reap.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "TestEmulator.h"

extern char** environ;

namespace qeltest {

ToolProcess::~ToolProcess() {
    // wait() sets mPid to -1 once the program is reaped, so the signal cannot hit another process
    // that got the same number.
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        wait(5000);
    }
    closeInput();
    if (mReader.joinable()) mReader.join();
}

bool ToolProcess::start(const std::vector<std::string>& args, const std::string& directory) {
    int in[2], out[2], err[2];
    // Without O_CLOEXEC the program would inherit the writing end of its own standard input and
    // wait for an end that never comes. The copies that dup2 makes on 0, 1 and 2 do not carry the
    // flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // In the arm64 build the tool runs under the emulator, which the PATH finds.
    std::vector<std::string> words = emulatorArgv();
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : words) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the program's ends closed in this process, drain() meets the end of each pipe once the
    // program, and whatever inherited its streams, has closed them.
    mIn = in[1];
    mOut = out[0];
    mErr = err[0];
    if (rc != 0) {
        mPid = -1;
        return false;
    }
    // Writing to a program that has ended then fails with EPIPE, which write() answers by closing
    // the input. With the default action the signal would end the test program. The setting holds
    // for the whole process.
    signal(SIGPIPE, SIG_IGN);
    mReader = std::thread([this] { drain(); });
    return true;
}

void ToolProcess::drain() {
    pollfd fds[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        // An interrupted poll() is simply tried again.
        if (poll(fds, 2, -1) < 0) continue;
        for (pollfd& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            ssize_t n = read(fd.fd, buffer, sizeof(buffer));
            if (n <= 0) {
                ::close(fd.fd);
                // poll() skips negative descriptors, so the other stream is still read after this
                // one ends.
                fd.fd = -1;
                --open;
                continue;
            }
            std::lock_guard<std::mutex> guard(mLock);
            (fd.fd == mOut ? mOutText : mErrText).append(buffer, n);
        }
    }
}

void ToolProcess::write(const std::string& text) {
    if (mIn >= 0 && ::write(mIn, text.data(), text.size()) < 0) closeInput();
}

void ToolProcess::closeInput() {
    if (mIn >= 0) ::close(mIn);
    mIn = -1;
}

int ToolProcess::wait(int timeoutMs) {
    if (mPid <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        // Polling every 5 ms instead of blocking is what lets the timeout work.
        if (waitpid(mPid, &status, WNOHANG) == mPid) break;
        if (std::chrono::steady_clock::now() >= end) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
            mPid = -1;
            if (mReader.joinable()) mReader.join();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mPid = -1;
    // The program may have ended with output still in the pipes; joining waits until drain() has
    // read it.
    if (mReader.joinable()) mReader.join();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention for death by a signal: SIGSEGV, 11, gives 139.
    return 128 + WTERMSIG(status);
}

bool ToolProcess::waitOutput(const std::string& text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string ToolProcess::out() {
    std::lock_guard<std::mutex> guard(mLock);
    return mOutText;
}

std::string ToolProcess::err() {
    std::lock_guard<std::mutex> guard(mLock);
    return mErrText;
}

int ToolProcess::run(const std::vector<std::string>& argv, std::string* out, std::string* err,
                     const std::string& input, const std::string& directory) {
    ToolProcess process;
    if (!process.start(argv, directory)) return -1;
    process.write(input);
    process.closeInput();
    int status = process.wait();
    if (out) *out = process.out();
    if (err) *err = process.err();
    return status;
}

}  // namespace qeltest
