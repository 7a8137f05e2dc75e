// Runs one of the platform's own binder test programs on a driver of its own: a private broker,
// the platform's service manager on /dev/binder and on /dev/vndbinder, and the program with the
// interposer preloaded (its children inherit it; under the emulator, its forks do, and what it
// execs would need a binfmt handler). The program must end by itself, and leave no
// process of its own behind, within the deadline.
//
//   platform_suite_launcher [--deadline SECONDS] PROGRAM [ARGS...]
//
// Exits with the program's status (128 + its signal), or 125 when the driver did not come up,
// the program did not end in time or left processes behind.
//
// A listing (--gtest_list_tests) that ends by a signal is run again, a few times at most, and
// only the output of the last one is passed on: the platform's libbinder of this version races
// at exit when main returns right after startThreadPool() (binderLibTest): the static
// sp<ProcessState> is destroyed while the pool thread is still starting, which then takes the
// freed ProcessState and crashes in its thread-exit handler. A listing runs no case, so running
// it again hides nothing; any other run's crash is passed on as it is.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "RawBinder.h"
#include "TestEmulator.h"

namespace {

constexpr int kLauncherFailed = 125;
constexpr int kListingAttempts = 10;
constexpr const char kListingOption[] = "--gtest_list_tests";
constexpr const char* kManagerDevices[] = {"/dev/binder", "/dev/vndbinder"};

pid_t startManager(const char* device) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        qeltest::setChildEnv("LD_PRELOAD", QEL_BINDERDRIVER_PRELOAD);
        const char* argv[] = {QEL_SERVICEMANAGER, device, nullptr};
        qeltest::execvChild(QEL_SERVICEMANAGER, const_cast<char**>(argv));
        _exit(127);
    }
    return pid;
}

int statusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `program` (argv[0] of `args`; its output into `output` when not null) and waits until it
// and what it started have ended, at most `deadline` seconds: its status, or kLauncherFailed.
int runProgram(const char* self, char** args, int deadline, FILE* output) {
    const char* name = args[0];
    pid_t program = fork();
    if (program == 0) {
        setpgid(0, 0);
        if (output != nullptr) dup2(fileno(output), STDOUT_FILENO);
        qeltest::setChildEnv("LD_PRELOAD", QEL_BINDERDRIVER_PRELOAD);
        qeltest::execvChild(name, args);
        fprintf(stderr, "%s: %s\n", name, strerror(errno));
        _exit(127);
    }
    setpgid(program, program);
    int result = kLauncherFailed;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadline);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
        ended = waitpid(program, &status, WNOHANG) == program;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        fprintf(stderr, "%s: %s did not end by itself within %d s\n", self, name, deadline);
        kill(-program, SIGKILL);
        waitpid(program, nullptr, 0);
    } else {
        result = statusOf(status);
    }
    // What it started must be gone by now too (a little later at most).
    bool leftovers = true;
    for (int i = 0; i < 500 && leftovers; i++) {
        while (waitpid(-program, nullptr, WNOHANG) > 0) {
        }
        leftovers = kill(-program, 0) == 0;
        if (leftovers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (leftovers) {
        fprintf(stderr, "%s: %s left processes behind\n", self, name);
        kill(-program, SIGKILL);
        while (waitpid(-program, nullptr, 0) > 0) {
        }
        result = kLauncherFailed;
    }
    return result;
}

// What a run wrote into `output`, onto the launcher's own output.
void passOn(FILE* output) {
    fflush(output);
    rewind(output);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), output)) > 0;) fwrite(chunk, 1, n, stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    int deadline = 100;
    if (argc > 2 && strcmp(argv[1], "--deadline") == 0) {
        deadline = atoi(argv[2]);
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: %s [--deadline SECONDS] PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    // The program's orphans come back here, to be seen and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    qeltest::BrokerFixture broker;
    std::vector<pid_t> managers;
    bool ready = broker.alive();
    for (const char* device : kManagerDevices) {
        if (!ready) break;
        managers.push_back(startManager(device));
        ready = qeltest::RawBinder(device).managerAnswers();
    }
    int result = kLauncherFailed;
    if (!ready) {
        fprintf(stderr, "%s: the driver did not come up\n", argv[0]);
    } else {
        bool listing = false;
        for (int i = first + 1; i < argc; i++)
            listing = listing || strcmp(argv[i], kListingOption) == 0;
        for (int attempt = 1;; attempt++) {
            FILE* output = listing ? tmpfile() : nullptr;
            result = runProgram(argv[0], argv + first, deadline, output);
            bool again = listing && output != nullptr && result > 128 &&
                         result != kLauncherFailed && attempt < kListingAttempts;
            if (again) {
                fprintf(stderr, "%s: listing of %s ended by signal %d; listing again\n", argv[0],
                        argv[first], result - 128);
                // The race is lost under load mostly: a moment for it to pass.
                std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
            } else if (output != nullptr) {
                passOn(output);
            }
            if (output != nullptr) fclose(output);
            if (!again) break;
        }
    }
    for (pid_t manager : managers) {
        kill(manager, SIGKILL);
        waitpid(manager, nullptr, 0);
    }
    return result;
}
