// Lanes: two-way calls without objects that go straight from the caller's thread to the looper
// that served it before, and back. What comes back is what was sent, from whom the broker says;
// a server waiting on its lane still serves its process's other callers; and a client that
// misbehaves on its own lane holds no thread of the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BrokerFixture.h"
#include "BrokerMessages.h"
#include "ChildProcess.h"
#include "RawBinder.h"

namespace {

using android::binderdriver::kLaneCall;
using android::binderdriver::kLaneKick;
using android::binderdriver::kLaneMaxData;
using android::binderdriver::LaneHeader;
using qeltest::BinderReturn;
using qeltest::BrokerFixture;
using qeltest::RawBinder;
using qeltest::spawnChild;
using qeltest::waitChild;

// What the echoing manager puts before the call's bytes in its reply.
struct Seen {
    int32_t senderPid;
    uint32_t senderEuid;
    uint64_t ptr;
    uint64_t cookie;
};

// The echoing node of the manager's process (the manager itself gets no lanes: its calls are
// lookups).
constexpr uint64_t kNodePtr = 0x1000;
constexpr uint64_t kNodeCookie = 0x2000;
constexpr uint32_t kGetNode = 2;
// A second echoing node (kGetOtherNode).
constexpr uint64_t kOtherNodePtr = 0x3000;
constexpr uint32_t kGetOtherNode = 3;

// The context manager, of one looper thread: a call of kGetNode to it is answered with its
// echoing node, a call to that node with what the call came with (Seen), then the call's bytes.
// Writes a byte to `ready` once it serves; never returns.
[[noreturn]] void serveEcho(int ready) {
    // A mapping that takes the largest calls.
    RawBinder server("/dev/binder", 4u << 20);
    if (!server.ok() || server.becomeManager() != 0) _exit(1);
    if (write(ready, "r", 1) != 1) _exit(1);
    const flat_binder_object node = qeltest::binderObject(kNodePtr, kNodeCookie);
    const flat_binder_object other = qeltest::binderObject(kOtherNodePtr, kNodeCookie);
    const binder_size_t offset = 0;
    std::vector<uint8_t> reply;
    for (;;) {
        BinderReturn call;
        if (!server.waitFor(BR_TRANSACTION, &call)) _exit(2);
        if (call.tr.target.ptr == 0 && call.tr.code == kGetNode) {
            server.transaction(BC_REPLY, 0, 0, &node, sizeof(node), &offset, 1);
        } else if (call.tr.target.ptr == 0 && call.tr.code == kGetOtherNode) {
            server.transaction(BC_REPLY, 0, 0, &other, sizeof(other), &offset, 1);
        } else {
            Seen seen{call.tr.sender_pid, call.tr.sender_euid, call.tr.target.ptr, call.tr.cookie};
            reply.assign(reinterpret_cast<const uint8_t*>(&seen),
                         reinterpret_cast<const uint8_t*>(&seen) + sizeof(seen));
            const uint8_t* data = reinterpret_cast<const uint8_t*>(call.tr.data.ptr.buffer);
            reply.insert(reply.end(), data, data + call.tr.data_size);
            server.transaction(BC_REPLY, 0, 0, reply.data(), reply.size());
        }
        server.freeBuffer(call);
        if (server.writeRead() != 0 || !server.waitFor(BR_TRANSACTION_COMPLETE)) _exit(3);
        server.seen().clear();
    }
}

// The manager's echoing node (or the other one), held strongly by `client`: its handle (0 on
// failure).
uint32_t nodeHandle(RawBinder& client, uint32_t which = kGetNode) {
    client.transaction(BC_TRANSACTION, 0, which, nullptr, 0);
    BinderReturn reply;
    if (client.writeRead() != 0 || !client.waitFor(BR_REPLY, &reply)) return 0;
    return client.takeHandle(reply);
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
}

// One call to the echoing node and its reply; the reply's bytes (empty on failure).
std::string call(RawBinder& client, uint32_t handle, const std::vector<uint8_t>& data) {
    client.transaction(BC_TRANSACTION, handle, 1, data.data(), data.size());
    BinderReturn reply;
    if (client.writeRead() != 0 || !client.waitFor(BR_REPLY, &reply)) return {};
    std::string bytes = reply.data();
    client.freeBuffer(reply);
    client.seen().clear();
    return bytes;
}

class LaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mBroker.alive());
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        mManager = spawnChild([&] {
            close(ready[0]);
            serveEcho(ready[1]);
            return 0;
        });
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
    }
    void TearDown() override {
        EXPECT_TRUE(mBroker.alive());
        kill(mManager, SIGKILL);
        waitChild(mManager);
    }
    // Whether a caller in a process of its own has its call answered within five seconds.
    bool anotherCallerServed() {
        pid_t caller = spawnChild([] {
            alarm(5);
            RawBinder other;
            std::vector<uint8_t> data = pattern(100, 9);
            std::string reply = call(other, nodeHandle(other), data);
            return reply.size() == sizeof(Seen) + data.size() ? 0 : 1;
        });
        return waitChild(caller) == 0;
    }

    BrokerFixture mBroker;
    pid_t mManager = -1;
};

TEST_F(LaneTest, CallsOfEverySizeComeBackWholeFromTheSenderTheBrokerNames) {
    RawBinder client;
    ASSERT_TRUE(client.ok());
    uint32_t handle = nodeHandle(client);
    ASSERT_NE(handle, 0u);
    // Inline and streamed sizes, the largest a lane carries (its reply, with what the manager
    // puts first, then goes through the broker) and one above it.
    const size_t sizes[] = {
            0, 1, 100, 4095, 4096, 4097, 65536, kLaneMaxData - sizeof(Seen), kLaneMaxData + 1};
    for (size_t size : sizes) {
        for (uint8_t round = 0; round < 3; round++) {
            std::vector<uint8_t> data = pattern(size, round);
            std::string reply = call(client, handle, data);
            ASSERT_EQ(reply.size(), sizeof(Seen) + size) << size << " round " << int(round);
            Seen seen;
            memcpy(&seen, reply.data(), sizeof(seen));
            EXPECT_EQ(seen.senderPid, getpid()) << size;
            EXPECT_EQ(seen.senderEuid, geteuid()) << size;
            EXPECT_EQ(seen.ptr, kNodePtr) << size;
            EXPECT_EQ(seen.cookie, kNodeCookie) << size;
            EXPECT_EQ(reply.substr(sizeof(seen)), std::string(data.begin(), data.end()))
                    << size << " round " << int(round);
        }
        // The calls a lane takes went on one: the broker holds its copies of its two ends.
        if (size <= kLaneMaxData - sizeof(Seen)) {
            EXPECT_EQ(mBroker.laneCopies(), 2) << size;
            EXPECT_EQ(BrokerFixture::streamFds().size(), 1u) << size;
        }
    }
}

TEST_F(LaneTest, AServerWaitingOnItsLaneServesItsProcessesOtherCallers) {
    RawBinder client;
    ASSERT_TRUE(client.ok());
    uint32_t handle = nodeHandle(client);
    for (int i = 0; i < 3; i++) ASSERT_FALSE(call(client, handle, pattern(64, 1)).empty());
    ASSERT_EQ(mBroker.laneCopies(), 2);
    // The manager's one thread waits on the lane: a call that comes the broker's way reaches it.
    for (int i = 0; i < 3; i++) EXPECT_TRUE(anotherCallerServed()) << i;
    EXPECT_FALSE(call(client, handle, pattern(64, 2)).empty());
}

TEST_F(LaneTest, AHandleLetGoOfAndGivenAgainReachesItsNewNodeNotTheLanesOld) {
    RawBinder client;
    ASSERT_TRUE(client.ok());
    uint32_t handle = nodeHandle(client);
    for (int i = 0; i < 3; i++) ASSERT_FALSE(call(client, handle, pattern(8, 5)).empty());
    ASSERT_EQ(mBroker.laneCopies(), 2);
    // The handle goes; the next one taken gets its number again, for another node.
    client.command(BC_RELEASE, handle);
    client.command(BC_DECREFS, handle);
    ASSERT_EQ(client.writeRead(false), 0);
    uint32_t again = nodeHandle(client, kGetOtherNode);
    ASSERT_EQ(again, handle);
    for (int i = 0; i < 3; i++) {
        std::string reply = call(client, again, pattern(8, 6));
        ASSERT_EQ(reply.size(), sizeof(Seen) + 8) << i;
        Seen seen;
        memcpy(&seen, reply.data(), sizeof(seen));
        EXPECT_EQ(seen.ptr, kOtherNodePtr) << i;
    }
}

// What a client writes on its own lane end to hold the server's thread.
enum class Misbehaviour { kHalfAMessage, kTrickle, kAnswersNeverRead, kGarbage, kForgedKick };

class LaneHostileTest : public LaneTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(LaneHostileTest, AClientThatMisbehavesOnItsLaneHoldsNoThreadOfTheServer) {
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    Misbehaviour how = GetParam();
    pid_t hostile = spawnChild([&] {
        close(done[0]);
        RawBinder client;
        uint32_t handle = nodeHandle(client);
        for (int i = 0; i < 2; i++) {
            if (call(client, handle, pattern(64, 3)).empty()) return 1;
        }
        std::vector<int> lanes = BrokerFixture::streamFds();
        if (lanes.size() != 1) return 2;
        int lane = lanes[0];
        LaneHeader header;
        header.kind = kLaneCall;
        header.seq = 1000;
        header.dataSize = 60000;
        std::vector<uint8_t> data = pattern(header.dataSize, 4);
        switch (how) {
            case Misbehaviour::kHalfAMessage:
                send(lane, &header, sizeof(header), MSG_NOSIGNAL);
                send(lane, data.data(), 100, MSG_NOSIGNAL);
                break;
            case Misbehaviour::kTrickle:
                // A byte of the message every 200 ms, for as long as the lane takes them.
                send(lane, &header, sizeof(header), MSG_NOSIGNAL);
                if (write(done[1], "d", 1) != 1) return 3;
                for (size_t i = 0; i < data.size(); i++) {
                    usleep(200 * 1000);
                    if (send(lane, &data[i], 1, MSG_NOSIGNAL) != 1) break;
                }
                pause();
                return 0;
            case Misbehaviour::kAnswersNeverRead:
                // Calls whose answers (60 KB each) it never takes, until the lane goes.
                for (int i = 0; i < 64; i++, header.seq++) {
                    if (send(lane, &header, sizeof(header), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0 ||
                        send(lane, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) {
                        break;
                    }
                }
                break;
            case Misbehaviour::kGarbage:
                send(lane, data.data(), 4096, MSG_NOSIGNAL);
                break;
            case Misbehaviour::kForgedKick:
                header.kind = kLaneKick;
                header.dataSize = 0;
                send(lane, &header, sizeof(header), MSG_NOSIGNAL);
                break;
        }
        if (write(done[1], "d", 1) != 1) return 3;
        pause();  // its lane stays open, its process alive
        return 0;
    });
    close(done[1]);
    char c;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    close(done[0]);
    EXPECT_TRUE(anotherCallerServed());
    EXPECT_TRUE(anotherCallerServed());
    kill(hostile, SIGKILL);
    waitChild(hostile);
    EXPECT_TRUE(anotherCallerServed());
}

std::string misbehaviourName(const ::testing::TestParamInfo<Misbehaviour>& info) {
    static const char* const kNames[] = {"HalfAMessage", "Trickle", "AnswersNeverRead", "Garbage",
                                         "ForgedKick"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Misbehaviours, LaneHostileTest,
                         ::testing::Values(Misbehaviour::kHalfAMessage, Misbehaviour::kTrickle,
                                           Misbehaviour::kAnswersNeverRead, Misbehaviour::kGarbage,
                                           Misbehaviour::kForgedKick),
                         misbehaviourName);

}  // namespace
