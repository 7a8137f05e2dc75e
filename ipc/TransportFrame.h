#ifndef IPC_TRANSPORTFRAME_H
#define IPC_TRANSPORTFRAME_H

#include <stddef.h>
#include <stdint.h>

// The frames SocketTransport writes and reads, one after another on the socket, little-endian.
// This header is the one definition of the layout (the README's frame table follows it); the
// transport, the raw-peer tests and the fuzz target all use it.
namespace android {
namespace frame {

enum Kind : uint32_t {
    kTransaction = 1,  // code, flags, target node, call id, parent call id, data, objects
    kReply = 2,        // code = status, id = the call's id; data and objects only with status 0
    kRelease = 3,      // target = a node of the receiver, id = how many references go back
};

struct Header {
    uint32_t kind;
    uint32_t code;    // transaction: code; reply: status
    uint32_t flags;   // transaction: flags (FLAG_ONEWAY honoured)
    uint32_t target;  // transaction, release: the receiver's node
    uint64_t id;      // transaction, reply: call id (chosen by the caller); release: count
    uint64_t parent;  // transaction: the receiver's call this one is made within, 0 for none
    uint32_t dataSize;
    uint32_t objectCount;
};
static_assert(sizeof(Header) == 40, "frame headers are 40 bytes");

enum ObjectKind : uint32_t {
    kSenderNode = 1,    // an object of the sender: the receiver gets a proxy
    kReceiverNode = 2,  // an object of the receiver, coming home
    kFd = 3,            // the next descriptor of the frame's SCM_RIGHTS
};

// Follows the header, one per object, in order of offset; then the data bytes, with zeros where
// the flat objects (24 bytes each) were.
struct Object {
    uint32_t offset;  // of the flat object in the data
    uint32_t kind;
    uint32_t node;
    uint32_t reserved;  // 0
};
static_assert(sizeof(Object) == 16, "object entries are 16 bytes");

// The peer's root object.
constexpr uint32_t kRootNode = 0;

// What one frame may hold; a frame beyond these is malformed and drops the connection.
constexpr size_t kMaxDataSize = size_t{64} * 1024 * 1024;
constexpr size_t kMaxObjects = 1024;  // and at most dataSize / 24
// Descriptors ride with SCM_RIGHTS on the frame's first bytes, in object order.
constexpr size_t kMaxFds = 64;

}  // namespace frame
}  // namespace android

#endif  // IPC_TRANSPORTFRAME_H
