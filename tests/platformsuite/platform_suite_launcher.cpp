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
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "BrokerFixture.h"
#include "RawBinder.h"
#include "TestEmulator.h"

namespace {

constexpr int kLauncherFailed = 125;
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
        pid_t program = fork();
        if (program == 0) {
            setpgid(0, 0);
            qeltest::setChildEnv("LD_PRELOAD", QEL_BINDERDRIVER_PRELOAD);
            qeltest::execvChild(argv[first], argv + first);
            fprintf(stderr, "%s: %s\n", argv[first], strerror(errno));
            _exit(127);
        }
        setpgid(program, program);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadline);
        int status = 0;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < end) {
            ended = waitpid(program, &status, WNOHANG) == program;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            fprintf(stderr, "%s: %s did not end by itself within %d s\n", argv[0], argv[first],
                    deadline);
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
            fprintf(stderr, "%s: %s left processes behind\n", argv[0], argv[first]);
            kill(-program, SIGKILL);
            while (waitpid(-program, nullptr, 0) > 0) {
            }
            result = kLauncherFailed;
        }
    }
    for (pid_t manager : managers) {
        kill(manager, SIGKILL);
        waitpid(manager, nullptr, 0);
    }
    return result;
}
