#include <binder/FlatBinderObject.h>
#include <binder/Parcel.h>
#include <ipc/RemoteBinder.h>
#include <pthread.h>
#include <string.h>

#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace android {

namespace {

// The two processes of a link: the one holding the RemoteBinder, and the one it stands for.
enum Side { kNear = 0, kFar = 1 };

// The target's handle; 0 is left unused, as the platform keeps it for the service manager.
constexpr int32_t kRootHandle = 1;

inline int otherSide(int side) {
    return 1 - side;
}

// Carries transactions between the two sides of one RemoteBinder. Handles name objects of
// either side; a handle's proxy lives on the other side.
class LoopbackTransport : public BinderTransport {
public:
    explicit LoopbackTransport(const sp<IBinder>& target);

    void adoptRoot(BpBinder* root);
    void markDead();

    status_t transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags) override;
    void releaseHandle(int32_t handle) override;

protected:
    ~LoopbackTransport() override;

private:
    struct Node {
        sp<IBinder> object;
        int side;
        int proxyRefs;
        wp<BpBinder> proxy;  // the cached proxy on the other side, so identity is kept
    };

    // One transaction as the far thread runs it.
    struct Call {
        sp<IBinder> target;
        uint32_t code;
        uint32_t flags;
        Parcel request;
        Parcel reply;
        status_t status;
    };

    static void* runCall(void* arg);
    static void* runOneway(void* arg);

    // Copies `from` (written on `fromSide`) into the empty `to` for the other side.
    status_t translate(const Parcel& from, Parcel* to, int fromSide);
    // `b` as seen from the side opposite `fromSide`.
    sp<IBinder> mapBinder(const sp<IBinder>& b, int fromSide);

    // Guards everything below. Never held while a reference to a binder object may drop:
    // destructors of binders come back through releaseHandle.
    std::mutex mLock;
    bool mDead = false;
    int32_t mNextHandle;
    std::map<int32_t, Node> mNodes;
    std::map<IBinder*, int32_t> mHandles;
    std::deque<Call*> mOneway;
    bool mOnewayRunning = false;
};

LoopbackTransport::LoopbackTransport(const sp<IBinder>& target) : mNextHandle(kRootHandle + 1) {
    mNodes[kRootHandle] = Node{target, kFar, 1, wp<BpBinder>()};
    if (target != nullptr) mHandles[target.get()] = kRootHandle;
}

LoopbackTransport::~LoopbackTransport() {}

void LoopbackTransport::adoptRoot(BpBinder* root) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mNodes.find(kRootHandle);
    if (it != mNodes.end()) it->second.proxy = root;
}

void LoopbackTransport::markDead() {
    std::map<int32_t, Node> nodes;
    std::deque<Call*> oneway;
    std::vector<sp<BpBinder>> obituaries;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) return;
        mDead = true;
        nodes.swap(mNodes);
        mHandles.clear();
        oneway.swap(mOneway);
        for (auto& entry : nodes) {
            // Proxies on the near side outlive the far process and are told; those on the
            // far side died with it.
            if (entry.second.side != kFar) continue;
            sp<BpBinder> proxy = entry.second.proxy.promote();
            if (proxy != nullptr) obituaries.push_back(proxy);
        }
    }
    for (Call* call : oneway) delete call;
    for (const sp<BpBinder>& proxy : obituaries) proxy->sendObituary();
}

void LoopbackTransport::releaseHandle(int32_t handle) {
    sp<IBinder> object;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mNodes.find(handle);
    if (it == mNodes.end() || --it->second.proxyRefs > 0) return;
    object = std::move(it->second.object);
    mNodes.erase(it);
    auto h = mHandles.find(object.get());
    if (h != mHandles.end() && h->second == handle) mHandles.erase(h);
}

sp<IBinder> LoopbackTransport::mapBinder(const sp<IBinder>& b, int fromSide) {
    if (b == nullptr) return nullptr;
    const int toSide = otherSide(fromSide);
    BpBinder* bp = b->remoteBinder();
    if (bp != nullptr && bp->transport().get() == this) {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mNodes.find(bp->handle());
        if (it == mNodes.end()) return nullptr;
        // Back home the object is itself again; otherwise the proxy already fits.
        if (it->second.side == toSide) return it->second.object;
        return b;
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (mDead) return nullptr;
    int32_t handle;
    auto h = mHandles.find(b.get());
    if (h != mHandles.end() && mNodes.count(h->second) != 0 && mNodes[h->second].side == fromSide) {
        handle = h->second;
    } else {
        handle = mNextHandle++;
        mNodes[handle] = Node{b, fromSide, 0, wp<BpBinder>()};
        mHandles[b.get()] = handle;
    }
    Node& node = mNodes[handle];
    sp<BpBinder> proxy = node.proxy.promote();
    if (proxy == nullptr) {
        ++node.proxyRefs;
        proxy = new BpBinder(sp<BinderTransport>(this), handle);
        node.proxy = proxy;
    }
    return proxy;
}

status_t LoopbackTransport::translate(const Parcel& from, Parcel* to, int fromSide) {
    const size_t savedPos = from.dataPosition();
    status_t err = to->setData(from.data(), from.dataSize());
    for (size_t i = 0; err == NO_ERROR && i < from.objectsCount(); ++i) {
        const size_t off = from.objects()[i];
        flat_binder_object flat;
        memcpy(&flat, from.data() + off, sizeof(flat));
        from.setDataPosition(off);
        to->setDataPosition(off);
        if (flat.type == BINDER_TYPE_FD) {
            err = to->writeDupFileDescriptor(from.readFileDescriptor());
        } else {
            err = to->writeStrongBinder(mapBinder(from.readStrongBinder(), fromSide));
        }
    }
    from.setDataPosition(savedPos);
    to->setDataPosition(0);
    if (err != NO_ERROR) to->freeData();
    return err;
}

void* LoopbackTransport::runCall(void* arg) {
    pthread_setname_np(pthread_self(), "binder:loop");
    Call* call = static_cast<Call*>(arg);
    call->status = call->target->transact(call->code, call->request, &call->reply, call->flags);
    return nullptr;
}

void* LoopbackTransport::runOneway(void* arg) {
    pthread_setname_np(pthread_self(), "binder:oneway");
    // Holds the link until the queue is drained.
    sp<LoopbackTransport> self = static_cast<LoopbackTransport*>(arg);
    self->decStrong(arg);
    for (;;) {
        Call* call;
        {
            std::lock_guard<std::mutex> lock(self->mLock);
            if (self->mOneway.empty()) {
                self->mOnewayRunning = false;
                return nullptr;
            }
            call = self->mOneway.front();
            self->mOneway.pop_front();
        }
        call->target->transact(call->code, call->request, &call->reply, call->flags);
        delete call;
    }
}

status_t LoopbackTransport::transact(int32_t handle, uint32_t code, const Parcel& data,
                                     Parcel* reply, uint32_t flags) {
    Call* call = new Call;
    call->code = code;
    call->flags = flags;
    call->status = NO_ERROR;
    int targetSide;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mNodes.find(handle);
        if (mDead || it == mNodes.end() || it->second.object == nullptr) {
            delete call;
            return DEAD_OBJECT;
        }
        call->target = it->second.object;
        targetSide = it->second.side;
    }
    if (reply != nullptr) reply->freeData();
    status_t err = translate(data, &call->request, otherSide(targetSide));
    if (err != NO_ERROR) {
        delete call;
        return err;
    }

    if (flags & IBinder::FLAG_ONEWAY) {
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mDead) {
                err = DEAD_OBJECT;
            } else {
                mOneway.push_back(call);
                call = nullptr;
                start = !mOnewayRunning;
                mOnewayRunning = true;
            }
        }
        delete call;  // dropped outside the lock
        if (!start) return err;
        incStrong(this);  // handed to the worker
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        int rc = pthread_create(&thread, &attr, runOneway, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            // Run the queue here rather than lose it.
            runOneway(this);
        }
        return NO_ERROR;
    }

    pthread_t thread;
    if (pthread_create(&thread, nullptr, runCall, call) != 0) {
        delete call;
        return FAILED_TRANSACTION;
    }
    pthread_join(thread, nullptr);
    err = call->status;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mDead) err = DEAD_OBJECT;
    }
    // On failure the caller gets the status alone, as across processes.
    if (err == NO_ERROR && reply != nullptr) {
        err = translate(call->reply, reply, targetSide);
    }
    delete call;
    return err;
}

LoopbackTransport* loopbackOf(const BpBinder* binder) {
    return static_cast<LoopbackTransport*>(binder->transport().get());
}

}  // namespace

RemoteBinder::RemoteBinder(const sp<IBinder>& target)
    : BpBinder(new LoopbackTransport(target), kRootHandle) {
    loopbackOf(this)->adoptRoot(this);
}

RemoteBinder::~RemoteBinder() {}

void RemoteBinder::markDead() {
    loopbackOf(this)->markDead();
    sendObituary();
}

}  // namespace android
