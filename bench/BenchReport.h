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

// A goal of the benchmark: `ratio` must be at most (or at least) `goal`; `goalText` says so in
// words (the cases it covers, the worst of them).
struct Target {
    std::string what;
    double ratio;
    bool atMost;
    double goal;
    std::string goalText;
    bool met;
};

// The goals, gathered while the benchmark runs (on its main thread).
inline std::vector<Target>& targets() {
    static std::vector<Target> all;
    return all;
}

// Adds `t`, or, when a target of its name is there already (the same goal measured in another
// case or another process), keeps the worse of the two: one line per name, its worst case.
inline void mergeTarget(const Target& t) {
    for (Target& have : targets()) {
        if (have.what != t.what) continue;
        const bool worse = t.atMost ? t.ratio > have.ratio : t.ratio < have.ratio;
        const bool met = have.met && t.met;
        if (worse) have = t;
        have.met = met;
        return;
    }
    targets().push_back(t);
}

inline void target(const std::string& what, double ratio, bool atMost, double goal,
                   const std::string& goalText) {
    const bool met = atMost ? ratio <= goal : ratio >= goal;
    mergeTarget({what, ratio, atMost, goal, goalText, met});
}

// A goal with a second condition of its own (`alsoMet`), said in `goalText`.
inline void target(const std::string& what, double ratio, bool atMost, double goal,
                   const std::string& goalText, bool alsoMet) {
    const bool met = (atMost ? ratio <= goal : ratio >= goal) && alsoMet;
    mergeTarget({what, ratio, atMost, goal, goalText, met});
}

// Set in the environment of the sections this program runs in child processes: they hand their
// targets to the parent instead of printing them.
constexpr const char* kChildVariable = "QELBENCH_CHILD";
constexpr const char* kChildPrefix = "target-data\t";

// The "target: <name> = <ratio> (goal ...) met|missed" lines that end each benchmark's output.
inline void printTargets() {
    const bool child = getenv(kChildVariable) != nullptr;
    for (const Target& t : targets()) {
        if (child) {
            printf("%s%s\t%.17g\t%d\t%.17g\t%d\t%s\n", kChildPrefix, t.what.c_str(), t.ratio,
                   t.atMost ? 1 : 0, t.goal, t.met ? 1 : 0, t.goalText.c_str());
        } else {
            printf("target: %s = %.2f (goal %s) %s\n", t.what.c_str(), t.ratio, t.goalText.c_str(),
                   t.met ? "met" : "missed");
        }
    }
    fflush(stdout);
}

// One target handed over by a child process, or false when `line` is not one.
inline bool parseChildTarget(const char* line, Target* t) {
    const size_t prefix = strlen(kChildPrefix);
    if (strncmp(line, kChildPrefix, prefix) != 0) return false;
    std::vector<std::string> fields;
    std::string field;
    for (const char* c = line + prefix; *c != '\0' && *c != '\n'; ++c) {
        if (*c == '\t' && fields.size() < 5) {
            fields.push_back(field);
            field.clear();
        } else {
            field += *c;
        }
    }
    fields.push_back(field);
    if (fields.size() != 6) return false;
    *t = {fields[0], atof(fields[1].c_str()), fields[2] == "1", atof(fields[3].c_str()),
          fields[5], fields[4] == "1"};
    return true;
}

// Runs this program again with `args`, with `preload` (e.g. another allocator) in LD_PRELOAD
// when not null; its lines are passed on as they come, its targets merged into this process's
// own. False when the child could not run or failed.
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
        setenv(kChildVariable, "1", 1);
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
        Target t;
        if (parseChildTarget(line, &t)) {
            mergeTarget(t);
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
