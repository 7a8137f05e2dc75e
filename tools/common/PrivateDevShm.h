#ifndef QEL_TOOLS_COMMON_PRIVATEDEVSHM_H
#define QEL_TOOLS_COMMON_PRIVATEDEVSHM_H

#include <string>

namespace qeltool {

// A /dev/shm of the process's own: JACK keeps its servers' registry, sockets and shared memory
// there, so inside it the process's servers meet no other server of the machine (nor JACK's limit
// of servers per machine), and no module it hosts can reach the machine's JACK state. A mount
// namespace of the process (inherited by every process it starts) with a tmpfs on /dev/shm, and
// an IPC namespace of its own for System V IPC: as root directly, otherwise through an
// unprivileged user namespace that maps the caller's own ids. Entered on the main thread, while
// the process has no other thread (unshare refuses a process with more than one).
class PrivateDevShm {
public:
    // Enters the namespace and mounts a fresh tmpfs on /dev/shm. False, with why, where the
    // machine allows neither way; the run then shares the machine's /dev/shm.
    static bool enter(std::string* why);
    // Whether enter() succeeded.
    static bool active();
    // A fresh, empty tmpfs in place of the last one (whatever a check left there is gone). Only
    // while no server runs.
    static bool renew(std::string* why);

private:
    PrivateDevShm() = delete;
};

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_PRIVATEDEVSHM_H
