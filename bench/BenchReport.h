#ifndef QEL_BENCH_BENCHREPORT_H
#define QEL_BENCH_BENCHREPORT_H

#include <stdio.h>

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

// The "target: ..." lines that end each benchmark's output, one a goal, met or missed.
inline void printTargets() {
    for (const Target& t : targets()) {
        bool met = t.atMost ? t.ratio <= t.goal : t.ratio >= t.goal;
        printf("target: %s = %.2f (goal %s %.1f) %s\n", t.what.c_str(), t.ratio,
               t.atMost ? "<=" : ">=", t.goal, met ? "met" : "missed");
    }
}

}  // namespace qelbench

#endif  // QEL_BENCH_BENCHREPORT_H
