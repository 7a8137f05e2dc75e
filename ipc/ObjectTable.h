#ifndef IPC_OBJECTTABLE_H
#define IPC_OBJECTTABLE_H

#include <binder/BinderTransport.h>
#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <stdint.h>

#include <map>
#include <mutex>

namespace android {

class ConnectionPolicy;

// The objects of one connection: this process's objects the peer holds (exports, by node) and
// the peer's objects this process holds (imports: one BpBinder per node, a new handle per
// proxy, never reused). Both sides count: each time a node goes out or comes in; the peer gives
// its count back when its proxy goes, and the node is let go when the counts meet.
//
// Thread-safe, with a lock of its own that is a leaf: nothing is called out while it is held,
// and no reference that may drop is let go under it. Allocation failures (the maps' nodes, a
// proxy's reference counts) are results, never exceptions. Once closed it refuses everything.
class ObjectTable {
private:
    struct Export {
        sp<IBinder> object;
        uint64_t sent;  // how many times it went out; the peer gives these back on release
        bool heap;      // charged to the policy's heaps
    };
    struct Import {
        uint32_t node;      // the peer's name for the object
        uint64_t received;  // how many times it came in, given back on release
        wp<BpBinder> proxy;
    };

public:
    ObjectTable() = default;
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;

    // `root` as node 0, which stays while the table is open. NO_MEMORY when it cannot be kept.
    status_t setRoot(const sp<IBinder>& root);

    // A proxy, through `transport`, for the peer's `node`, counted as come in. Null once closed
    // or without memory.
    sp<IBinder> importNode(uint32_t node, const sp<BinderTransport>& transport);
    // This process's `object` going out: its node, counted as sent. A heap the peer does not
    // hold yet is charged to `policy` (FAILED_TRANSACTION beyond its heaps); NO_MEMORY,
    // DEAD_OBJECT once closed.
    status_t exportObject(const sp<IBinder>& object, ConnectionPolicy* policy, uint32_t* node);
    // The exported object of `node`; null when there is none.
    sp<IBinder> exportedObject(uint32_t node) const;
    // The peer's node that proxy `handle` stands for.
    bool nodeOfHandle(int32_t handle, uint32_t* node) const;

    // The peer gives back `count` of the references to `node` it received. BAD_VALUE for more
    // than were sent, or a node never sent; the object in `*last` when this was the last.
    status_t release(uint32_t node, uint64_t count, ConnectionPolicy* policy, sp<IBinder>* last);
    // Proxy `handle` is going: its node and the count to give back; false when unknown.
    bool forgetHandle(int32_t handle, uint32_t* node, uint64_t* count);

    // Neither side holds anything of the other (the root aside).
    bool holdsNothing() const;

    // What a closed table held; the objects and the proxies' obituaries are let go by finish(),
    // with no lock held.
    class Closed {
    public:
        Closed() = default;
        Closed(const Closed&) = delete;
        Closed& operator=(const Closed&) = delete;
        void finish();

    private:
        friend class ObjectTable;
        std::map<uint32_t, Export> mExports;
        std::map<int32_t, Import> mImports;
    };
    // Closes the table: later imports and exports fail. Hands what it held to `closed`.
    void close(ConnectionPolicy* policy, Closed* closed);

private:
    mutable std::mutex mLock;  // guards everything below
    bool mClosed = false;
    bool mHasRoot = false;
    uint32_t mNextNode = 1;  // 0 is the root
    std::map<uint32_t, Export> mExports;
    std::map<IBinder*, uint32_t> mExportIds;
    int32_t mNextHandle = 1;
    std::map<int32_t, Import> mImports;
    std::map<uint32_t, int32_t> mImportByNode;
};

}  // namespace android

#endif  // IPC_OBJECTTABLE_H
