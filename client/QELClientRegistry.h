#ifndef QEL_CLIENT_QELCLIENTREGISTRY_H
#define QEL_CLIENT_QELCLIENTREGISTRY_H

namespace android {

class QELClient;
struct QELClientState;

// Finds a client's QELClientState by the client's address, without a lock: the producers look it
// up on every answer. Entries are kept in a fixed table of chained buckets; an entry is never
// freed, only given to the next client that hashes to its bucket, so a lookup may walk the chain
// while other clients come and go. The entries kept are bounded by the most clients alive at once.
class QELClientRegistry {
public:
    // The client's state, or null for a client that has none (it could not be made).
    // Any thread, while the client lives.
    static QELClientState* find(const QELClient* client);
    // The constructor: registers `state` for `client`. False when no entry could be had.
    static bool add(const QELClient* client, QELClientState* state);
    // The destructor: forgets `client` and returns its state (for the caller to destroy), or null.
    static QELClientState* remove(const QELClient* client);

private:
    QELClientRegistry() = delete;
};

}  // namespace android

#endif  // QEL_CLIENT_QELCLIENTREGISTRY_H
