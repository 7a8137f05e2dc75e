// The client object: its name and number, its lifecycle lines, and its constant answers.
#include <QELClient.h>
#include <android/log.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qelproxy/IQELUser.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "RecordingListener.h"

using android::QELClient;
using android::sp;
using qeltest::LogCapture;
using qeltest::RecordingListener;

namespace {

// The client number shows in every answer's third integer.
int numberOf(const std::string& name) {
    sp<QELClient> client = QELClient::createInstance(name, "reserved", 42);
    // -9999 appears in no row of the table below, so a refused name or an answer that never comes
    // shows up as a mismatch and not as a crash.
    if (client == nullptr) return -9999;
    // The client holds its listener through a weak reference (mListener), so this local reference
    // has to last until the answer is in.
    sp<RecordingListener> listener = new RecordingListener();
    client->setListener(listener);
    client->responseToService("n");
    // waitFor comes first because the answer is delivered by another thread; events()[0] is read
    // only once one event is known to exist.
    int number = listener->waitFor(1) ? listener->events()[0].a3 : -9999;
    QELClient::deleteInstance(client);
    return number;
}

// The rows fix how the digits are read: only the last underscore counts ("a_b_12" gives 12), a
// leading space or sign is accepted ("p_ 7" gives 7), reading stops at the first non-digit
// ("p_12abc" gives 12), and no digits at all gives 0.
TEST(ClientName, NumberIsTheDecimalAfterTheLastUnderscore) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {
            {"player_3", 3},   {"a_b_12", 12},
            {"player_", 0},    {"player_x", 0},
            {"player_-4", -4}, {"p_ 7", 7},
            {"p_12abc", 12},   {"_5", 5},
            {"p_+9", 9},       {"p_2147483647", 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(numberOf(c.name), c.number) << c.name;
}

TEST(ClientName, NameWithoutUnderscoreIsRefusedAndTheProcessGoesOn) {
    for (const char* name : {"player7", ""}) {
        // A new capture for each name, so the expected list holds just the one line of that name's
        // refusal.
        LogCapture log;
        sp<QELClient> client = QELClient::createInstance(name, "", 0);
        EXPECT_EQ(client, nullptr) << name;
        EXPECT_EQ(log.orv(), (std::vector<std::string>{"6:invalid client name"})) << name;
    }

    // init on its own refuses the same way, once, and starts no thread.
    LogCapture log;
    sp<QELClient> client = new QELClient();
    client->init("nounderscore", "", 0);
    EXPECT_EQ(log.orv(), (std::vector<std::string>{"6:invalid client name"}));
    QELClient::deleteInstance(client);  // no thread: returns at once
}

// The lines of the client's own life, without the callback thread's.
std::vector<std::string> lifeLines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.orv()) {
        // Dropping these lines lets the tests compare the rest as an exact list.
        if (line.find("Callback Handler") == std::string::npos) out.push_back(line);
    }
    return out;
}

TEST(ClientLifecycle, ThreadLinesAndDestructorLinesInOrder) {
    LogCapture log;
    sp<QELClient> client = QELClient::createInstance("life_1", "", 0);
    EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "Callback Handler is starting..."));
    QELClient::deleteInstance(client);
    // deleteInstance ends the thread but not the object: `client` still holds a reference, so no
    // destructor line may appear yet.
    EXPECT_TRUE(lifeLines(log).empty());

    // This drops the last reference, so the destructor runs inside the call and its lines are
    // complete before the comparison.
    client.clear();
    EXPECT_EQ(lifeLines(log), (std::vector<std::string>{
                                      "3:QELClient::destructor: entering",
                                      "4:QELClient::destructor: teardown NOT called, mJackClient "
                                      "is null",
                                      "3:QELClient::unloadUserObject: entering",
                                      "3:QELClient::unloadUserObject: done",
                                      "3:QELClient::destructor: done",
                              }));
}

TEST(ClientLifecycle, RunningThreadKeepsTheClientAliveUntilDeleteInstance) {
    LogCapture log;
    sp<QELClient> client = QELClient::createInstance("kept_1", "", 0);
    android::wp<QELClient> weak = client;
    client.clear();
    // The callback thread's reference is the only one left.
    sp<QELClient> again = weak.promote();
    // Stops the test here if the object is gone, since the calls below need a live client.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(log.count("QELClient::destructor: entering"), 0);
    QELClient::deleteInstance(again);
    again.clear();
    // With the thread's reference given up in deleteInstance and `again` cleared, no strong
    // reference remains and promotion must fail.
    EXPECT_EQ(weak.promote(), nullptr);
    EXPECT_EQ(log.count("QELClient::destructor: done"), 1);
}

class FakeUser : public android::BnQELUser {};

TEST(ClientConstants, ApiLevelAndConnectInEveryState) {
    // Exported as data under its C++ name, for modules and tools that read it.
    void* symbol = dlsym(RTLD_DEFAULT, "_ZN7android9QELClient19QELCLIENT_API_LEVELE");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(*static_cast<const int*>(symbol), 3);
    // Equal addresses show that the linked constant and the symbol found by name are one object,
    // not two copies with the same value.
    EXPECT_EQ(&QELClient::QELCLIENT_API_LEVEL, symbol);

    sp<FakeUser> user = new FakeUser();
    sp<QELClient> bare = new QELClient();  // never initialised
    sp<QELClient> client = QELClient::createInstance("const_1", "", 0);
    for (const sp<QELClient>& c : {bare, client}) {
        EXPECT_EQ(c->getTargetAPILevel(), 3);
        EXPECT_EQ(c->connect(user, "name"), 0);
        EXPECT_EQ(c->connect(nullptr, nullptr), 0);
    }
    QELClient::deleteInstance(client);
    // `client` still owns the object after deleteInstance, so calling it is valid with its thread
    // gone.
    EXPECT_EQ(client->getTargetAPILevel(), 3);
    EXPECT_EQ(client->connect(user, "name"), 0);
    // The one reference counted is `user` itself; the temporaries made to pass it to connect ended
    // with each call.
    EXPECT_EQ(user->getStrongCount(), 1);  // nothing of the user is kept
}

}  // namespace
