// The socket transport under an allocator that fails now and then: this program replaces
// operator new so that, while a test arms it, every k-th allocation fails (the throwing forms
// throw std::bad_alloc, the nothrow forms return null). A call must then succeed or fail with
// its status, and a connection may be dropped, but the process must go on: an exception that
// escaped the transport would end this program.
#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <ipc/ConnectionPolicy.h>
#include <ipc/ObjectTable.h>
#include <ipc/SocketTransport.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include "FdCount.h"
#include "ReplacedAllocator.h"
#include "TransportPair.h"

namespace {

std::atomic<bool> gArmed{false};
std::atomic<unsigned> gEvery{0};
std::atomic<unsigned> gCount{0};
std::atomic<unsigned> gFailed{0};

}  // namespace

void* qeltest::replacedAllocate(size_t n) {
    if (gArmed.load() && gCount.fetch_add(1) % gEvery.load() == 0) {
        gFailed.fetch_add(1);
        return nullptr;
    }
    return malloc(n != 0 ? n : 1);
}

using namespace android;

namespace {

enum : uint32_t { kAddOne = 1 };

// Answers n + 1.
class Echo : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != kAddOne) return BBinder::onTransact(code, data, reply, flags);
        return reply->writeInt32(data.readInt32() + 1);
    }
};

// A transport of nothing, for proxies made by a table on its own.
class NoTransport : public BinderTransport {
public:
    status_t transact(int32_t, uint32_t, const Parcel&, Parcel*, uint32_t) override {
        return DEAD_OBJECT;
    }
    void releaseHandle(int32_t) override {}
};

TEST(TransportAllocation, AFailedAllocationFailsACallOrAConnectionNeverTheProcess) {
    const int baseline = qeltest::openFdCount();
    sp<Echo> root = new Echo();
    int answered = 0;
    int failed = 0;
    for (unsigned every : {2u, 3u, 5u, 7u, 11u, 17u, 31u}) {
        SCOPED_TRACE(every);
        qeltest::TransportPair pair = qeltest::connectPair(root);
        ASSERT_NE(pair.server, nullptr);
        ASSERT_NE(pair.client, nullptr);
        ASSERT_NE(pair.proxy, nullptr);
        gCount = 0;
        gEvery = every;
        gArmed = true;
        for (int32_t i = 0; i < 300; ++i) {
            // Plain data only: the stand-in Parcel keeps its object offsets in a std::vector,
            // whose throwing growth is its own; the table's guards are tried below.
            Parcel data, reply;
            data.writeInt32(i);
            const status_t status = pair.proxy->transact(kAddOne, data, &reply);
            if (status == NO_ERROR) {
                ++answered;
                EXPECT_EQ(reply.readInt32(), i + 1);
            } else {
                ++failed;
                if (status == DEAD_OBJECT) break;
            }
        }
        gArmed = false;
        pair.proxy.clear();
        pair.client->shutdown();
        pair.server->shutdown();
    }
    EXPECT_GT(gFailed.load(), 0u);
    EXPECT_GT(answered, 0);
    EXPECT_GT(failed, 0);
    // Afterwards a new connection serves as ever, and nothing is left open.
    {
        qeltest::TransportPair pair = qeltest::connectPair(root);
        ASSERT_NE(pair.client, nullptr);
        ASSERT_NE(pair.proxy, nullptr);
        Parcel data, reply;
        data.writeInt32(41);
        ASSERT_EQ(pair.proxy->transact(kAddOne, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), 42);
        pair.client->shutdown();
        pair.server->shutdown();
    }
    EXPECT_EQ(qeltest::settle(qeltest::openFdCount, baseline), baseline);
}

TEST(TransportAllocation, TheObjectTableTurnsFailedAllocationsIntoResults) {
    sp<BinderTransport> transport = new NoTransport();
    ConnectionPolicy policy{TransportLimits()};
    sp<BBinder> object = new BBinder();
    ObjectTable table;
    uint32_t node = 0;
    // Every allocation fails: the map's nodes and the proxy's reference counts.
    gEvery = 1;
    gArmed = true;
    sp<IBinder> proxy = table.importNode(5, transport);
    const status_t exported = table.exportObject(object, &policy, &node);
    gArmed = false;
    EXPECT_EQ(proxy, nullptr);
    EXPECT_EQ(exported, NO_MEMORY);
    EXPECT_TRUE(table.holdsNothing());
    // And with memory again, both work.
    proxy = table.importNode(5, transport);
    EXPECT_NE(proxy, nullptr);
    EXPECT_EQ(table.exportObject(object, &policy, &node), NO_ERROR);
    EXPECT_FALSE(table.holdsNothing());
    ObjectTable::Closed closed;
    table.close(&policy, &closed);
    proxy.clear();
    closed.finish();
}

}  // namespace
