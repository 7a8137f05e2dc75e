// What the library tells its tools about a module: the path it was opened from and the versions
// the client applies, for a loaded module and for one that is only probed.
#include <QELClient.h>
#include <gtest/gtest.h>

#include <string>

#include "ModuleSandbox.h"
#include "module/QELClientInfo.h"
#include "module/QELModulePaths.h"

using android::QELClient;
using android::QELClientInfo;
using android::QELModuleInfo;
using android::QELModulePaths;
using android::sp;

namespace {

// Checks what QELClientInfo and QELModulePaths report about a module, once through a client that
// loaded it and otherwise by path or file alone. The fixture gives each test its own sandbox and
// client. Modules are installed into the sandbox under Android paths, so the install has to come
// before the command or probe that is to find it. Only the loaded-module test sends the client a
// command.
class ClientInfo : public ::testing::Test {
protected:
    void SetUp() override {
        client = QELClient::createInstance("info_1", "", 0);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        // The client is stopped while the fixture still holds its reference; clear then drops it
        // before the sandbox member is destroyed.
        QELClient::deleteInstance(client);
        client.clear();
    }

    qelfix::ModuleSandbox sandbox;
    sp<QELClient> client;
};

TEST_F(ClientInfo, SearchPathsAreTheLoadersInOrder) {
    // Only path 0 uses the file name. Paths 1 and 2 are built from the package, so p gives
    // libwave_p.so, and an index past them gives an empty string.
    EXPECT_EQ(QELModulePaths::searchPath(0, "p", "libx.so"), "/data/data/p/lib/libx.so");
    EXPECT_EQ(QELModulePaths::searchPath(1, "p", "libx.so"), "/data/data/p/lib/libwave_p.so");
    EXPECT_EQ(QELModulePaths::searchPath(2, "p", "libx.so"), "/system/lib/libwave_p.so");
    EXPECT_EQ(QELModulePaths::searchPath(3, "p", "libx.so"), "");
}

TEST_F(ClientInfo, LoadedModuleNamesThePathThatOpenedAndTheAppliedVersions) {
    QELModuleInfo info;
    EXPECT_FALSE(QELClientInfo::loadedModule(*client, &info));

    // Found by the second path: the first one is missing.
    sandbox.install("wave_full", "/data/data/p/lib/libwave_p.so");
    ASSERT_EQ(client->sendCommand("info_1!init_client:p:libx.so"), 0);
    ASSERT_TRUE(QELClientInfo::loadedModule(*client, &info));
    EXPECT_EQ(info.path, "/data/data/p/lib/libwave_p.so");
    // path is the Android path that was searched, file the real one inside the sandbox.
    EXPECT_NE(info.file.find(sandbox.root()), std::string::npos) << info.file;
    EXPECT_EQ(info.apiLevel, 3);
    EXPECT_TRUE(info.allowed);
    EXPECT_EQ(info.ndkVersion, 7);
    EXPECT_EQ(info.clientInterfaceVersion, 2);
    EXPECT_EQ(info.jackInterfaceVersion, 2);
    EXPECT_TRUE(info.hasResponseUser);
    EXPECT_EQ(info.responseMajor, 1);
    EXPECT_EQ(info.responseMinor, 2);
    EXPECT_EQ(info.responsePatch, 3);
    EXPECT_FALSE(QELClientInfo::jackClientStarted(*client));
}

TEST_F(ClientInfo, ProbeReadsAModuleTheLoaderRefuses) {
    sandbox.install("wave_api4", "/system/lib/libwave_q.so");
    QELModuleInfo info;
    std::string error;
    ASSERT_TRUE(QELClientInfo::probe("q", "libwave_q.so", &info, &error)) << error;
    EXPECT_EQ(info.path, "/system/lib/libwave_q.so");
    EXPECT_EQ(info.apiLevel, 4);
    EXPECT_FALSE(info.allowed);
    EXPECT_EQ(info.clientInterfaceVersion, 1);
    EXPECT_FALSE(info.hasResponseUser);
    // Never created: probing runs no object of the module.
    EXPECT_EQ(qelfix::count("wave_api4", "qel_create"), 0);
}

TEST_F(ClientInfo, ProbeFailsWithTheReason) {
    QELModuleInfo info;
    std::string error;
    EXPECT_FALSE(QELClientInfo::probe("none", "libwave_none.so", &info, &error));
    // All three paths are missing; the error names the last one.
    EXPECT_NE(error.find("/system/lib/libwave_none.so"), std::string::npos) << error;

    sandbox.install("wave_no_destroy", "/data/data/r/lib/libwave_r.so");
    error.clear();
    EXPECT_FALSE(QELClientInfo::probeFile("/data/data/r/lib/libwave_r.so", &info, &error));
    EXPECT_NE(error.find("qel_destroy"), std::string::npos) << error;
}

}  // namespace
