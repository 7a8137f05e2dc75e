#ifndef QEL_TESTS_SHMNAMESPACE_H
#define QEL_TESTS_SHMNAMESPACE_H

#include <string>

namespace qeltest {

// The test process's own /dev/shm and System V IPC, so that its JACK servers and their clients
// meet no other server of the machine: JACK keeps its registry of servers (eight at most a
// machine), its sockets, semaphores and metadata database there, and a server of another suite
// that stops can take a running one down with it.
//
// Entered once, before main, while the process has one thread (a mount namespace cannot be
// entered later): as root through a new mount and IPC namespace, otherwise through an
// unprivileged user namespace that maps the caller's own ids. Every process the test starts
// (jackd, jack_lsp, the tools) inherits it. Where the machine allows neither (no user namespaces,
// a seccomp filter), or QEL_TEST_SHARED_SHM is set, the process keeps the machine's /dev/shm and
// the servers wait for a place among the machine's. Under the emulator, whose threads forbid it,
// the wrapper tests/support/private-shm enters the namespace before the test starts.
class ShmNamespace {
public:
    // True when the process has a /dev/shm of its own.
    static bool isPrivate();
    // Why it has not (empty when it has), for failure messages.
    static const std::string& why();
    // One line for messages: "/dev/shm of its own" or "the machine's /dev/shm (<why>)".
    static std::string describe();
};

}  // namespace qeltest

#endif  // QEL_TESTS_SHMNAMESPACE_H
