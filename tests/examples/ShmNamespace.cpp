#include "ShmNamespace.h"

#include <stdlib.h>

#include "PrivateDevShm.h"

namespace qeltest {

namespace {

struct State {
    bool entered = false;
    std::string why = "not tried";
};

State& state() {
    static State s;
    return s;
}

// Before main and before any thread: unshare refuses a process with more than one.
__attribute__((constructor)) void enterAtLoad() {
    State& s = state();
    if (getenv("QEL_TEST_SHARED_SHM") != nullptr) {
        s.why = "QEL_TEST_SHARED_SHM is set";
        return;
    }
    // Under the emulator, tests/support/private-shm made it before the test began.
    if (getenv("QEL_TEST_SHM_WRAPPED") != nullptr) {
        s.entered = true;
        s.why.clear();
        return;
    }
    std::string why;
    s.entered = qeltool::PrivateDevShm::enter(&why);
    s.why = why;
}

}  // namespace

bool ShmNamespace::isPrivate() {
    return state().entered;
}

const std::string& ShmNamespace::why() {
    return state().why;
}

std::string ShmNamespace::describe() {
    return isPrivate() ? "a /dev/shm of its own" : "the machine's /dev/shm (" + why() + ")";
}

}  // namespace qeltest
