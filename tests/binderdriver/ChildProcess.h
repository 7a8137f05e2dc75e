// Child processes of the driver's tests: forked, each running a body whose result is its exit
// status.
#ifndef QEL_TESTS_BINDERDRIVER_CHILDPROCESS_H
#define QEL_TESTS_BINDERDRIVER_CHILDPROCESS_H

#include <sys/wait.h>
#include <unistd.h>

namespace qeltest {

template <typename F>
pid_t spawnChild(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// The child's exit status, 128 + the signal that ended it, or -1.
inline int waitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qeltest

#endif  // QEL_TESTS_BINDERDRIVER_CHILDPROCESS_H
