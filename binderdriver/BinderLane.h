#ifndef BINDERDRIVER_BINDERLANE_H
#define BINDERDRIVER_BINDERLANE_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>

namespace android::binderdriver {

class BinderNode;
class BinderThread;

// A lane (BrokerMessages.h) as the broker knows it: its two threads and the node it is bound
// to, which it holds (as a local strong hold) so that the server's process keeps the object
// while a call may still come that way. Lives until the server lets go of it or goes; the client
// may go first.
struct BinderLane {
    uint64_t mId = 0;
    BinderThread* mClient = nullptr;  // null once the client let go or went
    BinderThread* mServer = nullptr;
    std::shared_ptr<BinderNode> mNode;
    uint32_t mHandle = 0;  // the client's handle of mNode
    // The broker's copies of the two ends (the client's end reaches the server, the server's
    // the client), to wake either (kLaneKick); counted as connections of the client's uid.
    int mToServer = -1;
    int mToClient = -1;
    uid_t mUid = 0;
    bool mRevoked = false;  // the client's handle went: the server is told to let go
    uint64_t mLastSeq = 0;  // the last lane call made the broker's (kLaneMaterialize)
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BINDERLANE_H
