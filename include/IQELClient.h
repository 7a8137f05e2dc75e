#ifndef QEL_IQELCLIENT_H
#define QEL_IQELCLIENT_H

#include <QELExport.h>
#include <binder/IInterface.h>
#include <binder/IMemory.h>
#include <binder/Parcel.h>
#include <qelproxy/IQELUser.h>
#include <stddef.h>
#include <stdint.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace android {

// The binder interface of a client host, "com.korvash.android.orv.IQELClient". A service in
// another process holds a BpQELClient (from asInterface) and calls the five operations below;
// each is one two-way transaction. In the serving process a class derived from BnQELClient
// supplies them, and they are entered on binder threads, several at once when the process serves
// binder calls on more than one thread.
class QEL_EXPORT IQELClient : public IInterface {
public:
    // descriptor, asInterface (null for a null binder, the object itself for a stub of this
    // process, else a new BpQELClient), getInterfaceDescriptor.
    DECLARE_META_INTERFACE(QELClient)

    // Service thread (proxy) / binder thread (stub). `command` is read during the call only; a
    // null command travels as "". The host's result: 0 success, non-zero failure; the proxy gives
    // 1 when the transaction itself failed.
    virtual int32_t sendCommand(const char* command) = 0;

    // Service thread (proxy) / binder thread (stub). `size` bytes at `data` for stream `id`, read
    // during the call only; the caller keeps `data`. The host's result; 1 for a null `data`
    // (proxy, nothing sent), a failed transaction (proxy) or bytes the request did not hold
    // (stub).
    virtual int32_t sendStream(const void* data, int64_t size, int32_t id) = 0;

    // Service thread (proxy) / binder thread (stub). `arg` is read during the call only. Null, or
    // a NUL-terminated name allocated with new[] that the caller owns and releases with delete[].
    virtual char* getJackClientName(const char* arg) = 0;

    // Service thread (proxy) / binder thread (stub). Hands the host the service-side user object;
    // the stub holds `user` only for the call, so a serving class that keeps it takes its own
    // reference. `name` is read during the call only. The host's result; the proxy gives the
    // negative transaction status when the transaction failed.
    virtual int32_t connect(const sp<IQELUser>& user, const char* name) = 0;

    // Service thread (proxy) / binder thread (stub). Asks for `size` bytes of shared memory (the
    // stub caps `size` at 10,000,000). On success the heap, shared with the caller through its
    // reference, and `outSize` set to the size the host reports; null on failure, with `outSize`
    // left as the caller set it (proxy) or as the serving class left it (stub, which starts it
    // at 0).
    virtual sp<IMemoryHeap> request(const char* name, int64_t param, int64_t size,
                                    size_t& outSize) = 0;
};

// The calling side: turns each operation into one transaction on the remote binder and waits
// for the reply. Keeps nothing but the binder; calls from several threads are independent.
// Failed transactions are logged (tag "ORV", error).
class QEL_EXPORT BpQELClient : public BpInterface<IQELClient> {
public:
    explicit BpQELClient(const sp<IBinder>& impl);

    int32_t sendCommand(const char* command) override;
    int32_t sendStream(const void* data, int64_t size, int32_t id) override;
    char* getJackClientName(const char* arg) override;
    int32_t connect(const sp<IQELUser>& user, const char* name) override;
    sp<IMemoryHeap> request(const char* name, int64_t param, int64_t size,
                            size_t& outSize) override;
};

// The serving side: a serving class derives from it and supplies the five operations.
// onTransact decodes a request, calls the operation on the thread that delivered the
// transaction and encodes the reply; it takes no lock and keeps nothing between transactions.
class QEL_EXPORT BnQELClient : public BnInterface<IQELClient> {
public:
    // Binder thread. Codes other than the five go to BBinder::onTransact. PERMISSION_DENIED for a
    // request without this interface's token, UNKNOWN_ERROR for stream bytes the request does not
    // hold or a request that yields no heap, BAD_VALUE for a null name.
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;
};

}  // namespace android

#endif  // QEL_IQELCLIENT_H
