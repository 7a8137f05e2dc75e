#ifndef QEL_CLIENTSERVICE_H
#define QEL_CLIENTSERVICE_H

#include <IQELClient.h>
#include <QELClient.h>
#include <QELExport.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>

namespace android {

// Serves IQELClient for one QELClient of this process. The object is its own binder
// (IInterface::asBinder): hand that to the service that drives the client. It keeps the client
// alive for as long as it lives, so the client's module may be unloaded on whichever thread drops
// the last reference to this object.
//
// Binder threads may deliver several transactions at once, while the client takes its commands,
// streams, names and requests from one thread at a time: those four are serialised here.
class QEL_EXPORT QELClientService : public BnQELClient {
public:
    // Any thread. A null `client` serves failures: 1, or null.
    explicit QELClientService(const sp<QELClient>& client);

    // The client served; never changes.
    const sp<QELClient>& client() const;

    // Binder thread, serialised. QELClient::sendCommand: the client-name gate, then the command.
    // `command` is the request's and valid during the call only.
    int32_t sendCommand(const char* command) override;
    // Binder thread, serialised. QELClient::sendStream with the stub's buffer of `size` bytes,
    // which the stub releases after the call.
    int32_t sendStream(const void* data, int64_t size, int32_t id) override;
    // Binder thread, serialised. QELClient::getJackClientName: null, or the module's new[] text,
    // which the stub writes into the reply and releases.
    char* getJackClientName(const char* arg) override;
    // Binder thread. QELClient::connect, which keeps nothing of `user`.
    int32_t connect(const sp<IQELUser>& user, const char* name) override;
    // Binder thread, serialised. QELClient::request: the new heap (its reference goes into the
    // reply) and the size to report in `outSize`, or null.
    sp<IMemoryHeap> request(const char* name, int64_t param, int64_t size,
                            size_t& outSize) override;

protected:
    ~QELClientService() override;

private:
    QELClientService(const QELClientService&) = delete;
    QELClientService& operator=(const QELClientService&) = delete;

    const sp<QELClient> mClient;
    // Held across each call into mClient but connect; nothing else is taken under it.
    std::mutex mCallLock;
};

}  // namespace android

#endif  // QEL_CLIENTSERVICE_H
