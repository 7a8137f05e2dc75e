// A class derived from QELClient that overrides only the two-argument responseToService: the
// module's one-argument answers reach it too, since that form forwards through the virtual table.
// Built without RTTI, as every class derived from QELClient must be (the library carries none).
#include <QELClient.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ModuleSandbox.h"
#include "RecordingListener.h"

using android::QELClient;
using android::sp;

namespace {

class AnswerCountingClient : public QELClient {
public:
    using QELClient::responseToService;
    void responseToService(int what, const char* text) override {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mSeen.push_back(std::to_string(what) + ":" + (text != nullptr ? text : "(null)"));
        }
        QELClient::responseToService(what, text);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(mLock);
        return mSeen;
    }

private:
    std::mutex mLock;
    std::vector<std::string> mSeen;
};

TEST(DerivedClient, OverrideOfTheTwoArgumentFormReceivesTheOneArgumentAnswers) {
    qelfix::ModuleSandbox sandbox;
    sandbox.installModule("plain", "p", "libx.so");
    sp<AnswerCountingClient> client = new AnswerCountingClient();
    client->init("host_4", "", 0);
    sp<qeltest::RecordingListener> listener = new qeltest::RecordingListener();
    client->setListener(listener);

    // The module's answers (text, data, text with an integer) and one straight through the base.
    ASSERT_EQ(client->loadUserObject("p", "libx.so"), 0);
    qelfix::setValue("sendCommand.answerEach", 1);
    EXPECT_EQ(client->handleCommand("answer"), 0);
    static_cast<IQELResponseInterface*>(client.get())->responseToService("three");

    EXPECT_EQ(client->seen(), (std::vector<std::string>{"0:one", "7:two", "0:three"}));
    ASSERT_TRUE(listener->waitFor(4));
    std::vector<std::string> delivered;
    for (const qeltest::Event& e : listener->events()) {
        delivered.push_back(e.data ? "data " + std::to_string(e.a1)
                                   : std::to_string(e.a2) + ":" + e.text);
    }
    EXPECT_EQ(delivered, (std::vector<std::string>{"0:one", "data 9", "7:two", "0:three"}));

    QELClient::deleteInstance(client);
    client.clear();
}

}  // namespace
