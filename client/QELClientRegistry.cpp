/*
 * Maps a client's address to its state through buckets of linked entries, changed only by atomic
 * operations. Adding reuses a free entry or pushes a new one at the head; removing empties an
 * entry but leaves it linked, so a concurrent lookup can walk on. The client pointer publishes the
 * entry: the state is written before it.
 */
#include "client/QELClientRegistry.h"

#include <stdint.h>

#include <atomic>
#include <new>

namespace android {

namespace {

// Marks an entry that a client is taking over: an address that is no client's.
const char kClaimingMark = 0;
const QELClient* const kClaiming = reinterpret_cast<const QELClient*>(&kClaimingMark);

}  // namespace

std::atomic<QELClientRegistry::Entry*> QELClientRegistry::sBuckets[1 << kBucketBits];
constexpr int QELClientRegistry::kBucketBits;

bool QELClientRegistry::add(const QELClient* client, QELClientState* state) {
    std::atomic<Entry*>& bucket = bucketOf(client);
    // A free entry of the bucket first.
    for (Entry* entry = bucket.load(std::memory_order_acquire); entry != nullptr;
         entry = entry->next) {
        const QELClient* expected = nullptr;
        // Only one thread can win a free entry, and the mark matches no lookup while the state is
        // being written. The acquire pairs with the release in remove, so the earlier owner's null
        // state cannot land after the new one.
        if (entry->client.compare_exchange_strong(expected, kClaiming, std::memory_order_acquire)) {
            entry->state.store(state, std::memory_order_relaxed);
            entry->client.store(client, std::memory_order_release);
            return true;
        }
    }
    Entry* entry = new (std::nothrow) Entry;
    if (entry == nullptr) return false;
    entry->client.store(client, std::memory_order_relaxed);
    entry->state.store(state, std::memory_order_relaxed);
    Entry* head = bucket.load(std::memory_order_relaxed);
    do {
        // Repeated on each pass because a failed exchange reloads `head` with the bucket's current
        // first entry.
        entry->next = head;
    } while (!bucket.compare_exchange_weak(head, entry, std::memory_order_release,
                                           std::memory_order_relaxed));
    return true;
}

QELClientState* QELClientRegistry::remove(const QELClient* client) {
    for (Entry* entry = bucketOf(client).load(std::memory_order_acquire); entry != nullptr;
         entry = entry->next) {
        if (entry->client.load(std::memory_order_relaxed) != client) continue;
        QELClientState* state = entry->state.load(std::memory_order_relaxed);
        // Cleared while the entry is still owned; after the client becomes null, another add may
        // claim it and this store could erase the new state.
        entry->state.store(nullptr, std::memory_order_relaxed);
        entry->client.store(nullptr, std::memory_order_release);
        return state;
    }
    return nullptr;
}

}  // namespace android
