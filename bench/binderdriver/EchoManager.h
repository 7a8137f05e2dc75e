// The benchmarks' context manager: it echoes every call's bytes in its reply, as a libbinder
// server thread would read, reply and read again. Runs in a child of its own until killed.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "RawBinder.h"

namespace qelbench {

// Becomes `device`'s context manager, writes one byte to `ready`, then serves; never returns.
[[noreturn]] inline void serveEcho(const char* device, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    qeltest::RawBinder server(device);
    if (!server.ok() || server.becomeManager() != 0) _exit(1);
    if (write(ready, "r", 1) != 1) _exit(1);
    for (;;) {
        qeltest::BinderReturn call;
        if (!server.waitFor(BR_TRANSACTION, &call)) _exit(2);
        server.transaction(BC_REPLY, 0, 0, reinterpret_cast<const void*>(call.tr.data.ptr.buffer),
                           call.tr.data_size);
        server.freeBuffer(call);
        if (server.writeRead() != 0 || !server.waitFor(BR_TRANSACTION_COMPLETE)) _exit(3);
    }
}

}  // namespace qelbench
