#ifndef QEL_BENCH_BENCHREPORT_H
#define QEL_BENCH_BENCHREPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qelbench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A goal of the benchmark: `ratio` must be at most (or at least) `goal`.
struct Target {
    std::string what;
    double ratio;
    bool atMost;
    double goal;
};

// The goals, gathered while the benchmark runs (on its main thread).
inline std::vector<Target>& targets() {
    static std::vector<Target> all;
    return all;
}

inline void target(const std::string& what, double ratio, bool atMost, double goal) {
    targets().push_back({what, ratio, atMost, goal});
}

// Target lines of sections run in child processes, printed with this process's own.
inline std::vector<std::string>& childTargetLines() {
    static std::vector<std::string> lines;
    return lines;
}

// The "target: ..." lines that end each benchmark's output, one a goal, met or missed.
inline void printTargets() {
    for (const Target& t : targets()) {
        bool met = t.atMost ? t.ratio <= t.goal : t.ratio >= t.goal;
        printf("target: %s = %.2f (goal %s %.1f) %s\n", t.what.c_str(), t.ratio,
               t.atMost ? "<=" : ">=", t.goal, met ? "met" : "missed");
    }
    for (const std::string& line : childTargetLines()) printf("%s", line.c_str());
}

// Runs this program again with `args`, with `preload` (e.g. another allocator) in LD_PRELOAD
// when not null; its lines are passed on as they come, its target lines kept for the end.
// False when the child could not run or failed.
inline bool runSelf(const std::vector<std::string>& args, const char* preload) {
    int out[2];
    if (pipe(out) != 0) return false;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (preload != nullptr) setenv("LD_PRELOAD", preload, 1);
        std::vector<char*> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(self, argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[1024];
    while (in != nullptr && fgets(line, sizeof(line), in) != nullptr) {
        if (strncmp(line, "target: ", 8) == 0) {
            childTargetLines().push_back(line);
        } else {
            fputs(line, stdout);
            fflush(stdout);
        }
    }
    if (in != nullptr) fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qelbench

#endif  // QEL_BENCH_BENCHREPORT_H
