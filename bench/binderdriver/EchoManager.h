// The benchmarks' context manager: it echoes every call's bytes in its reply, as a libbinder
// server thread would read, reply and read again. A call of kEchoNodeCode to the manager itself
// is answered with a node of its own that echoes too (echoHandle()): a service found at the
// manager, as a platform client calls one. Runs in a child of its own until killed.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "RawBinder.h"

namespace qelbench {

constexpr uint32_t kEchoNodeCode = 2;

// Becomes `device`'s context manager, writes one byte to `ready`, then serves; never returns.
[[noreturn]] inline void serveEcho(const char* device, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    qeltest::RawBinder server(device);
    if (!server.ok() || server.becomeManager() != 0) _exit(1);
    if (write(ready, "r", 1) != 1) _exit(1);
    const flat_binder_object node = qeltest::binderObject(0x1000, 0x2000);
    const binder_size_t offset = 0;
    for (;;) {
        qeltest::BinderReturn call;
        if (!server.waitFor(BR_TRANSACTION, &call)) _exit(2);
        if (call.tr.target.ptr == 0 && call.tr.code == kEchoNodeCode) {
            server.transaction(BC_REPLY, 0, 0, &node, sizeof(node), &offset, 1);
        } else {
            server.transaction(BC_REPLY, 0, 0,
                               reinterpret_cast<const void*>(call.tr.data.ptr.buffer),
                               call.tr.data_size);
        }
        server.freeBuffer(call);
        if (server.writeRead() != 0 || !server.waitFor(BR_TRANSACTION_COMPLETE)) _exit(3);
        server.seen().clear();  // the node's counts: it lives as long as the manager
    }
}

// The handle of the manager's echoing node, held strongly by `client`; 0 on failure.
inline uint32_t echoHandle(qeltest::RawBinder& client) {
    client.transaction(BC_TRANSACTION, 0, kEchoNodeCode, nullptr, 0);
    qeltest::BinderReturn reply;
    if (client.writeRead() != 0 || !client.waitFor(BR_REPLY, &reply)) return 0;
    return client.takeHandle(reply);
}

}  // namespace qelbench
