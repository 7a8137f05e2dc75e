/*
 * Counts what connections hold in atomic counters, and turns configured timeouts into deadlines on
 * the monotonic clock. Descriptors, heaps, threads and a call's bytes are charged to the
 * connection first and then to the process, so a refusal by the process undoes the connection's
 * share. The number of calls is limited per connection alone, and reply data for the process
 * alone.
 */
#include <ipc/ConnectionPolicy.h>
#include <ipc/SocketTransport.h>
#include <time.h>

namespace android {

namespace {

// The process's holdings, across every connection.
std::atomic<size_t> sProcessBytes{0};
std::atomic<size_t> sProcessFds{0};
std::atomic<size_t> sProcessHeaps{0};
std::atomic<size_t> sProcessThreads{0};

// Adds `n` to `counter` unless that passes `max`.
bool take(std::atomic<size_t>* counter, size_t n, size_t max) {
    size_t now = counter->load(std::memory_order_relaxed);
    do {
        // Comparing with max - n, once n > max is ruled out, avoids a sum that could wrap. With
        // max 10 and 7 held, 3 more pass (7 > 7 is false) and 4 are refused (7 > 6). A failed
        // exchange reloads `now`, so the limit is tested again on the fresh value.
        if (n > max || now > max - n) return false;
    } while (!counter->compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

void give(std::atomic<size_t>* counter, size_t n) {
    // Giving back more than is held would wrap the unsigned counter to a huge value, and later
    // takes could be refused.
    counter->fetch_sub(n, std::memory_order_relaxed);
}

// Takes `n` of both counters, or neither.
bool takeBoth(std::atomic<size_t>* mine, size_t myMax, std::atomic<size_t>* process,
              size_t processMax, size_t n) {
    if (!take(mine, n, myMax)) return false;
    if (take(process, n, processMax)) return true;
    // Until this runs, another thread can be refused over a charge that does not last.
    give(mine, n);
    return false;
}

int64_t msToNs(int ms) {
    // Widened before multiplying: in a 32-bit int, 2148 ms or more would overflow.
    return int64_t{ms} * 1000 * 1000;
}

}  // namespace

ConnectionPolicy::ConnectionPolicy(const TransportLimits& limits) : mLimits(limits) {}

bool ConnectionPolicy::takeCall(size_t bytes) {
    if (!take(&mCalls, 1, mLimits.maxCallsInFlight)) return false;
    if (takeBoth(&mBytes, mLimits.maxBytesInFlight, &sProcessBytes, mLimits.maxProcessBytes,
                 bytes)) {
        return true;
    }
    give(&mCalls, 1);
    return false;
}

void ConnectionPolicy::giveCall(size_t bytes) {
    give(&mCalls, 1);
    give(&mBytes, bytes);
    give(&sProcessBytes, bytes);
}

bool ConnectionPolicy::takeReplyBytes(size_t bytes) {
    return take(&sProcessBytes, bytes, mLimits.maxProcessBytes);
}

void ConnectionPolicy::giveReplyBytes(size_t bytes) {
    give(&sProcessBytes, bytes);
}

bool ConnectionPolicy::takeFds(size_t count) {
    return takeBoth(&mFds, mLimits.maxFdsHeld, &sProcessFds, mLimits.maxProcessFds, count);
}

void ConnectionPolicy::giveFds(size_t count) {
    give(&mFds, count);
    give(&sProcessFds, count);
}

bool ConnectionPolicy::takeHeap() {
    return takeBoth(&mHeaps, mLimits.maxHeapsExported, &sProcessHeaps, mLimits.maxProcessHeaps, 1);
}

void ConnectionPolicy::giveHeap() {
    give(&mHeaps, 1);
    give(&sProcessHeaps, 1);
}

bool ConnectionPolicy::takeThread() {
    // The serving threads and the one that watches while they all run.
    return takeBoth(&mThreads, SocketTransport::kMaxThreads + 1, &sProcessThreads,
                    mLimits.maxProcessThreads, 1);
}

void ConnectionPolicy::giveThread() {
    give(&mThreads, 1);
    give(&sProcessThreads, 1);
}

int64_t ConnectionPolicy::firstFrameDeadline(int64_t createdNs) const {
    return createdNs + msToNs(mLimits.firstFrameTimeoutMs);
}

int64_t ConnectionPolicy::frameDeadline(int64_t begunNs) const {
    return begunNs + msToNs(mLimits.frameTimeoutMs);
}

int64_t ConnectionPolicy::writeDeadline(int64_t startNs) const {
    return startNs + msToNs(mLimits.writeTimeoutMs);
}

int ConnectionPolicy::pickToDrop(const Activity* all, size_t count) {
    // Lower goes first: silent, incomplete, idle.
    auto rank = [](const Activity& a) { return !a.spoke ? 0 : a.framePending ? 1 : 2; };
    int chosen = -1;
    for (size_t i = 0; i < count; ++i) {
        const Activity& a = all[i];
        if (a.busy) continue;
        if (chosen < 0) {
            chosen = static_cast<int>(i);
            continue;
        }
        const Activity& best = all[chosen];
        // Among idle connections, one since 50 replaces one since 100, but a silent one since 900
        // replaces either. On a full tie the lower index stays.
        if (rank(a) < rank(best) || (rank(a) == rank(best) && a.sinceNs < best.sinceNs)) {
            chosen = static_cast<int>(i);
        }
    }
    return chosen;
}

ConnectionPolicy::ProcessUsage ConnectionPolicy::processUsage() {
    // Four separate loads, so the figures may not belong to one instant while other threads take
    // and give.
    return ProcessUsage{sProcessBytes.load(), sProcessFds.load(), sProcessHeaps.load(),
                        sProcessThreads.load()};
}

int64_t ConnectionPolicy::nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace android
