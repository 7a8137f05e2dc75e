// Built with exceptions, unlike the rest of the library: std::map and libutils' RefBase
// allocate with a throwing new, and this file is where those failures are caught and turned
// into results. No exception leaves it.
#include <binder/IMemory.h>
#include <ipc/ConnectionPolicy.h>
#include <ipc/ObjectTable.h>
#include <ipc/TransportFrame.h>

#include <new>
#include <utility>

namespace android {

status_t ObjectTable::setRoot(const sp<IBinder>& root) {
    std::lock_guard<std::mutex> lock(mLock);
    try {
        mExports[frame::kRootNode] = Export{root, 0, false};
        mExportIds[root.get()] = frame::kRootNode;
    } catch (const std::bad_alloc&) {
        mExports.erase(frame::kRootNode);
        return NO_MEMORY;
    }
    mHasRoot = true;
    return NO_ERROR;
}

sp<IBinder> ObjectTable::importNode(uint32_t node, const sp<BinderTransport>& transport) {
    std::unique_lock<std::mutex> lock(mLock);
    if (mClosed) return nullptr;
    auto known = mImportByNode.find(node);
    if (known != mImportByNode.end()) {
        Import& import = mImports[known->second];
        sp<BpBinder> proxy = import.proxy.promote();
        if (proxy != nullptr) {
            ++import.received;
            return proxy;
        }
        // That proxy is on its way out; its release will give back its own count.
    }
    // A handle per proxy, never reused, so a late release names only its own proxy.
    const int32_t handle = mNextHandle++;
    sp<BpBinder> proxy;
    try {
        proxy = new BpBinder(transport, handle);
        mImports[handle] = Import{node, 1, proxy};
        mImportByNode[node] = handle;
    } catch (const std::bad_alloc&) {
        mImports.erase(handle);
        auto byNode = mImportByNode.find(node);
        if (byNode != mImportByNode.end() && byNode->second == handle) mImportByNode.erase(byNode);
        // A proxy made without its entry goes after the lock: its release finds no entry and
        // sends nothing.
        lock.unlock();
        proxy.clear();
        return nullptr;
    }
    return proxy;
}

status_t ObjectTable::exportObject(const sp<IBinder>& object, ConnectionPolicy* policy,
                                   uint32_t* node) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mClosed) return DEAD_OBJECT;
    auto known = mExportIds.find(object.get());
    if (known != mExportIds.end()) {
        ++mExports[known->second].sent;
        *node = known->second;
        return NO_ERROR;
    }
    // A heap holds a descriptor and a mapping here for as long as the peer holds it.
    const bool heap = object->queryLocalInterface(IMemoryHeap::descriptor) != nullptr;
    if (heap && !policy->takeHeap()) return FAILED_TRANSACTION;
    const uint32_t next = mNextNode;
    try {
        mExports[next] = Export{object, 1, heap};
        mExportIds[object.get()] = next;
    } catch (const std::bad_alloc&) {
        mExports.erase(next);
        if (heap) policy->giveHeap();
        return NO_MEMORY;
    }
    ++mNextNode;
    *node = next;
    return NO_ERROR;
}

sp<IBinder> ObjectTable::exportedObject(uint32_t node) const {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mExports.find(node);
    return it != mExports.end() ? it->second.object : nullptr;
}

bool ObjectTable::nodeOfHandle(int32_t handle, uint32_t* node) const {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mImports.find(handle);
    if (it == mImports.end()) return false;
    *node = it->second.node;
    return true;
}

status_t ObjectTable::release(uint32_t node, uint64_t count, ConnectionPolicy* policy,
                              sp<IBinder>* last) {
    std::lock_guard<std::mutex> lock(mLock);
    if (node == frame::kRootNode && mHasRoot) return NO_ERROR;  // the root stays
    auto it = mExports.find(node);
    if (it == mExports.end() || count > it->second.sent) return BAD_VALUE;
    it->second.sent -= count;
    if (it->second.sent > 0) return NO_ERROR;
    if (it->second.heap) policy->giveHeap();
    *last = std::move(it->second.object);
    mExportIds.erase(last->get());
    mExports.erase(it);
    return NO_ERROR;
}

bool ObjectTable::forgetHandle(int32_t handle, uint32_t* node, uint64_t* count) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mImports.find(handle);
    if (it == mImports.end()) return false;
    *node = it->second.node;
    *count = it->second.received;
    mImports.erase(it);
    auto byNode = mImportByNode.find(*node);
    if (byNode != mImportByNode.end() && byNode->second == handle) mImportByNode.erase(byNode);
    return true;
}

bool ObjectTable::holdsNothing() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mImports.empty() && mExports.size() == (mHasRoot ? 1u : 0u);
}

void ObjectTable::close(ConnectionPolicy* policy, Closed* closed) {
    std::lock_guard<std::mutex> lock(mLock);
    mClosed = true;
    for (auto& entry : mExports) {
        if (entry.second.heap) policy->giveHeap();
    }
    closed->mExports.swap(mExports);
    closed->mImports.swap(mImports);
    mExportIds.clear();
    mImportByNode.clear();
}

void ObjectTable::Closed::finish() {
    // The exports go first; then each proxy still alive learns that its object is gone.
    mExports.clear();
    for (auto& entry : mImports) {
        sp<BpBinder> proxy = entry.second.proxy.promote();
        if (proxy != nullptr) proxy->sendObituary();
    }
    mImports.clear();
}

}  // namespace android
