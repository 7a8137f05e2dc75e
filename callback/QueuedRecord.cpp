// Built with exceptions (callback/CMakeLists.txt): RefBase's constructor allocates with a throwing
// new, caught here in place.
#include "callback/QueuedRecord.h"

#include <pthread.h>
#include <stdlib.h>

#include <new>

namespace android {

constexpr size_t QueuedRecord::kInlineBytes;
constexpr size_t QueuedRecord::kMaxKeptBytes;
constexpr int QueuedRecord::kMaxPooled;

namespace {

// The process's pool: records chained through their links. Any thread pushes; a producer takes
// the whole chain at once (an exchange), so no record is ever taken twice.
std::atomic<QueueLink*> gPool{nullptr};
// About how many records the pool holds (pushes add, a take resets it): bounds it.
std::atomic<int> gPooled{0};

// A producing thread's own records, taken from the pool in one go; its thread alone uses them.
__thread QueueLink* tOwn __attribute__((tls_model("initial-exec"))) = nullptr;
// The thread's records are destroyed when it ends (a key's destructor: a thread_local one would
// end the process when its registration finds no memory).
__thread bool tOwnRegistered __attribute__((tls_model("initial-exec"))) = false;
pthread_key_t gOwnKey;
pthread_once_t gOwnKeyOnce = PTHREAD_ONCE_INIT;
bool gOwnKeyMade = false;

void destroyOwn(void*) {
    tOwnRegistered = false;
    QueueLink* link = tOwn;
    tOwn = nullptr;
    while (link != nullptr) {
        QueueLink* next = link->next.load(std::memory_order_relaxed);
        QueuedRecord::destroy(static_cast<QueuedRecord*>(link));
        link = next;
    }
}

void makeOwnKey() {
    gOwnKeyMade = pthread_key_create(&gOwnKey, destroyOwn) == 0;
}

// True when this thread may keep records (they go when it ends).
bool ownRegistered() {
    if (tOwnRegistered) return true;
    pthread_once(&gOwnKeyOnce, makeOwnKey);
    if (!gOwnKeyMade) return false;
    static char marker;
    if (pthread_setspecific(gOwnKey, &marker) != 0) return false;
    tOwnRegistered = true;
    return true;
}

QueuedRecord* asRecord(QueueLink* link) {
    return static_cast<QueuedRecord*>(link);
}

void push(QueueLink* first, QueueLink* last, int count) {
    QueueLink* head = gPool.load(std::memory_order_relaxed);
    do {
        last->next.store(head, std::memory_order_relaxed);
    } while (!gPool.compare_exchange_weak(head, first, std::memory_order_release,
                                          std::memory_order_relaxed));
    gPooled.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace

QueuedRecord::QueuedRecord()
    : CallbackHandler(wp<QELUserListener>()), mCharge(0), mKept(nullptr), mKeptBytes(0) {}

QueuedRecord::~QueuedRecord() {
    empty();
    free(mKept);
}

void* QueuedRecord::keepCopy(size_t bytes) {
    if (bytes > kMaxKeptBytes) return nullptr;
    void* kept = malloc(kMaxKeptBytes);
    if (kept == nullptr) return nullptr;
    free(mKept);
    mKept = kept;
    mKeptBytes = kMaxKeptBytes;
    return kept;
}

void QueuedRecord::empty() {
    // A copy inside the block or the kept block stays with the record; one allocated apart goes
    // as the record's owner would release it.
    if (mText != nullptr && mText != mInline && mText != mKept) delete[] mText;
    mText = nullptr;
    if (mData != nullptr && mData != mInline && mData != mKept) free(mData);
    mData = nullptr;
    mDataSize = 0;
    mArg1 = 0;
    mArg2 = 0;
    mArg3 = 0;
    mRun = nullptr;
    mListener.clear();
    mCharge = 0;
}

QueuedRecord* QueuedRecord::obtain(const wp<QELUserListener>& listener) {
    QueueLink* own = tOwn;
    if (own == nullptr && gPool.load(std::memory_order_relaxed) != nullptr && ownRegistered()) {
        own = gPool.exchange(nullptr, std::memory_order_acquire);
        if (own != nullptr) gPooled.store(0, std::memory_order_relaxed);
    }
    QueuedRecord* record;
    if (own != nullptr) {
        QueueLink* next = own->next.load(std::memory_order_relaxed);
        tOwn = next;
        record = asRecord(own);
        // The next answer's record, last written on the callback thread, is fetched meanwhile.
        if (next != nullptr) __builtin_prefetch(next, 1);
    } else {
        try {
            record = new QueuedRecord();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        record->mOwner = record;
    }
    record->next.store(nullptr, std::memory_order_relaxed);
    record->mListener = listener;
    return record;
}

void QueuedRecord::recycle(QueuedRecord* record) {
    record->empty();
    if (!ownRegistered()) {
        destroy(record);
        return;
    }
    // Kept by this thread, which takes from its own first.
    record->next.store(tOwn, std::memory_order_relaxed);
    tOwn = record;
}

void QueuedRecord::recycleChain(QueuedRecord* first, QueuedRecord* last, int count) {
    // An empty pool takes them whatever the count says: a take that came between a push and its
    // count leaves the count high with nothing pooled, and no take would ever reset it then.
    if (gPooled.load(std::memory_order_relaxed) >= kMaxPooled &&
        gPool.load(std::memory_order_relaxed) != nullptr) {
        // Enough wait in the pool: these go.
        for (QueueLink* link = first; link != nullptr;) {
            QueueLink* next = link == last ? nullptr : link->next.load(std::memory_order_relaxed);
            QueuedRecord* record = asRecord(link);
            QueuedRecord::destroy(record);
            link = next;
        }
        return;
    }
    for (QueueLink* link = first;; link = link->next.load(std::memory_order_relaxed)) {
        asRecord(link)->empty();
        if (link == last) break;
    }
    push(first, last, count);
}

}  // namespace android
