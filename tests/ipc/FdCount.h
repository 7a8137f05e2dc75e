// Counting this process's open descriptors, for the tests that check a connection leaves none
// behind (and for ipc_host, which reports its own).
#ifndef QEL_TESTS_IPC_FDCOUNT_H
#define QEL_TESTS_IPC_FDCOUNT_H

#include <dirent.h>

#include <chrono>
#include <thread>

namespace qeltest {

// The open descriptors of this process; -1 when /proc cannot say.
inline int openFdCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own
}

// Waits (up to five seconds) until `get` yields `want`, and returns its last answer: the
// connection threads close their sockets a moment after the last reference goes.
template <typename F>
int settle(F get, int want) {
    int now = get();
    for (int i = 0; i < 500 && now != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = get();
    }
    return now;
}

// What `get` yields once it has stayed the same for 200 ms (up to five seconds): a count taken
// as a baseline while a thread or a connection of a moment before still goes would be one high.
template <typename F>
int settled(F get) {
    int now = get();
    for (int i = 0, same = 0; i < 500 && same < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int next = get();
        same = next == now ? same + 1 : 0;
        now = next;
    }
    return now;
}

}  // namespace qeltest

#endif  // QEL_TESTS_IPC_FDCOUNT_H
