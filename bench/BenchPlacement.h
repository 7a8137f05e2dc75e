#ifndef QEL_BENCH_BENCHPLACEMENT_H
#define QEL_BENCH_BENCHPLACEMENT_H

// Where the benchmarks' threads run (pinning by thread id, so threads that the library starts
// can be placed too), processor time per process, and the allocator a benchmark runs on.
#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace qelbench {

// The processors this process may run on, as it started.
inline const std::vector<int>& allowedCpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> v;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) v.push_back(c);
        }
        return v;
    }();
    return cpus;
}

inline pid_t selfTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// `cpus` empty: every processor the process started with.
inline bool pinThread(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus.empty() ? allowedCpus() : cpus) CPU_SET(c, &set);
    return sched_setaffinity(tid, sizeof(set), &set) == 0;
}

inline std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(atoi(e->d_name)));
        closedir(d);
    }
    return tids;
}

// Every thread of `pid`; threads it starts later inherit from their creator.
inline bool pinProcess(pid_t pid, const std::vector<int>& cpus) {
    bool ok = true;
    for (pid_t tid : threadsOf(pid)) ok = pinThread(tid, cpus) && ok;
    return ok;
}

inline std::string threadName(pid_t pid, pid_t tid) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm";
    char name[32] = {0};
    if (FILE* f = fopen(path.c_str(), "r")) {
        if (fgets(name, sizeof(name), f) == nullptr) name[0] = '\0';
        fclose(f);
    }
    name[strcspn(name, "\n")] = '\0';
    return name;
}

// This process's threads named `name` (e.g. "callbackh").
inline std::set<pid_t> threadsNamed(const char* name) {
    std::set<pid_t> found;
    for (pid_t tid : threadsOf(getpid()))
        if (threadName(getpid(), tid) == name) found.insert(tid);
    return found;
}

// Processor time of a whole process (all its threads), ours or a child's.
inline double processCpuNs(pid_t pid) {
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0) return 0;
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// "jemalloc" when the process runs on it (LD_PRELOAD), else "glibc".
inline const char* allocatorName() {
    return dlsym(RTLD_DEFAULT, "mallctl") != nullptr ? "jemalloc" : "glibc";
}

// The placements of two communicating threads or processes.
struct Placement {
    const char* name;
    std::vector<int> first;   // empty: unpinned
    std::vector<int> second;  // empty: unpinned
};

// Same processor, two processors, unpinned (the first two processors of the allowed set).
inline std::vector<Placement> placements() {
    const std::vector<int>& cpus = allowedCpus();
    std::vector<Placement> all;
    if (!cpus.empty()) all.push_back({"pinned, one CPU", {cpus[0]}, {cpus[0]}});
    if (cpus.size() > 1) all.push_back({"pinned, two CPUs", {cpus[0]}, {cpus[1]}});
    all.push_back({"unpinned", {}, {}});
    return all;
}

}  // namespace qelbench

#endif  // QEL_BENCH_BENCHPLACEMENT_H
