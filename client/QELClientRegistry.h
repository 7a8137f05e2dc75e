#ifndef QEL_CLIENT_QELCLIENTREGISTRY_H
#define QEL_CLIENT_QELCLIENTREGISTRY_H

#include <stdint.h>

#include <atomic>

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
    static QELClientState* find(const QELClient* client) {
        for (const Entry* entry = bucketOf(client).load(std::memory_order_acquire);
             entry != nullptr; entry = entry->next) {
            // The state was stored before the client's release store this acquire load sees.
            if (entry->client.load(std::memory_order_acquire) == client) {
                return entry->state.load(std::memory_order_relaxed);
            }
        }
        return nullptr;
    }
    // The constructor: registers `state` for `client`. False when no entry could be had.
    static bool add(const QELClient* client, QELClientState* state);
    // The destructor: forgets `client` and returns its state (for the caller to destroy), or null.
    static QELClientState* remove(const QELClient* client);

private:
    QELClientRegistry() = delete;

    // A line of its own: the producers read it on every answer.
    struct alignas(64) Entry {
        std::atomic<const QELClient*> client;  // null: free for the next client of the bucket
        std::atomic<QELClientState*> state;
        Entry* next;  // set before the entry is published, never changed
    };

    static constexpr int kBucketBits = 8;
    static std::atomic<Entry*> sBuckets[1 << kBucketBits];

    static std::atomic<Entry*>& bucketOf(const QELClient* client) {
        // Objects are 16-byte aligned; a multiplicative hash spreads the rest.
        const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(client)) >> 4;
        return sBuckets[(key * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits)];
    }
};

}  // namespace android

#endif  // QEL_CLIENT_QELCLIENTREGISTRY_H
