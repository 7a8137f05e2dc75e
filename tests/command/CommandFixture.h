#ifndef QEL_TESTS_COMMAND_COMMANDFIXTURE_H
#define QEL_TESTS_COMMAND_COMMANDFIXTURE_H

// A client named "host_1" beside a device tree with the fixture modules installed under their
// own packages (see kModules), the captured log and the steerable clock.
#include <QELClient.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "FixtureRecorder.h"
#include "LogCapture.h"
#include "ModuleSandbox.h"

namespace qeltest {

// Fixture variant -> the "init_client:" text that loads it.
inline std::string initText(const std::string& variant) {
    return "init_client:" + variant + ":lib" + variant + ".so";
}

class CommandFixture : public ::testing::Test {
protected:
    static constexpr const char* kModules[] = {"wave_minimal", "wave_v2", "wave_no_jack_client"};

    void SetUp() override {
        for (const char* variant : kModules) {
            sandbox.installModule(variant, variant, std::string("lib") + variant + ".so");
        }
        log = std::make_unique<LogCapture>();
        newClient();
    }
    void TearDown() override {
        dropClient();
        qelfix::setHook(nullptr);
        qelfix::fakeclock::thaw();
    }

    void newClient(const std::string& name = "host_1") {
        dropClient();
        client = android::QELClient::createInstance(name, "", 0);
        ASSERT_NE(client, nullptr);
        forget();
    }
    void dropClient() {
        if (client == nullptr) return;
        android::QELClient::deleteInstance(client);
        client.clear();
    }

    // Loads `variant` into the client; then forgets the log and the calls so far.
    void load(const std::string& variant) {
        ASSERT_EQ(client->handleCommand(initText(variant).c_str()), 0) << variant;
        module = variant;
        forget();
    }
    // Loads and starts the JACK client.
    void start(const std::string& variant) {
        load(variant);
        ASSERT_EQ(client->handleCommand("start_client"), 0);
        forget();
    }
    void forget() {
        log->clear();
        mark = qelfix::events().size();
    }

    // The loaded module's calls (before a load: every module's) since the last forget(), as "op"
    // or "op:detail".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::vector<qelfix::Event> all = qelfix::events();
        for (size_t i = mark; i < all.size(); ++i) {
            if (!module.empty() && all[i].module != module) continue;
            out.push_back(all[i].detail.empty() ? all[i].op : all[i].op + ":" + all[i].detail);
        }
        return out;
    }
    // The "ORV" lines since the last forget(), as "<priority>:<text>".
    std::vector<std::string> lines() const { return log->orv(); }

    qelfix::ModuleSandbox sandbox;
    android::sp<android::QELClient> client;
    std::unique_ptr<LogCapture> log;
    std::string module;
    size_t mark = 0;
};

}  // namespace qeltest

#endif  // QEL_TESTS_COMMAND_COMMANDFIXTURE_H
