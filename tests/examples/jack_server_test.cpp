// The suite's own JACK servers: out of reach of the machine's, and a failure that says why.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "JackServer.h"
#include "ShmNamespace.h"
#include "TestEmulator.h"

namespace qeltest {
namespace {

// The names in `dir` that begin with `prefix`.
std::vector<std::string> entries(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    closedir(d);
    return names;
}

// Whether this machine lets a process have a mount namespace of its own (asked in a child, which
// has a single thread).
bool machineAllowsMountNamespaces() {
    pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWNS | (geteuid() == 0 ? 0 : CLONE_NEWUSER)) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The server's sockets are in the test's /dev/shm and not in the one of the process that ran the
// test (ctest, a shell): no server of the machine can meet it, nor take its place.
TEST(JackServerTest, TheSuitesServerLivesInADevShmOfItsOwn) {
    if (!JackServer::available()) GTEST_SKIP() << "jackd not installed";
    if (!ShmNamespace::isPrivate() && !emulatorArgv().empty()) {
        // The emulator runs threads of its own before the test's first instruction.
        GTEST_SKIP() << "under the emulator: " << ShmNamespace::why();
    }
    if (!ShmNamespace::isPrivate()) {
        ASSERT_FALSE(getenv("QEL_TEST_SHARED_SHM") == nullptr && machineAllowsMountNamespaces())
                << "the machine allows a mount namespace, yet the test has none: "
                << ShmNamespace::why();
        GTEST_SKIP() << "this machine allows no /dev/shm of the test's own: "
                     << ShmNamespace::why();
    }
    const std::string outside = "/proc/" + std::to_string(getppid()) + "/root/dev/shm";
    struct stat info;
    if (stat(outside.c_str(), &info) != 0) GTEST_SKIP() << "cannot look into " << outside;

    JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string prefix = "jack_" + server.name() + "_";
    EXPECT_FALSE(entries("/dev/shm", prefix).empty());
    EXPECT_TRUE(entries(outside, prefix).empty()) << outside;
    // JACK's registry of servers is the suite's own too.
    EXPECT_FALSE(entries("/dev/shm", "jack-shm-registry").empty());
    std::ofstream(std::string("/dev/shm/") + server.name() + ".mark") << "x";
    EXPECT_TRUE(entries(outside, server.name() + ".mark").empty());
    unlink((std::string("/dev/shm/") + server.name() + ".mark").c_str());
}

// A jackd that ends at once without a word: the failure says so, how often it was tried, and in
// which /dev/shm.
TEST(JackServerTest, AServerThatDoesNotStartSaysWhy) {
    char pattern[] = "/tmp/qeljackd.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    const std::string fake = dir + "/jackd";
    std::ofstream(fake) << "#!/bin/sh\nexit 1\n";
    ASSERT_EQ(0, chmod(fake.c_str(), 0755));
    setenv("QEL_TEST_JACKD", fake.c_str(), 1);
    JackServer server;
    const bool started = server.start();
    unsetenv("QEL_TEST_JACKD");
    unlink(fake.c_str());
    rmdir(dir.c_str());
    ASSERT_FALSE(started);
    const std::string& error = server.error();
    EXPECT_NE(std::string::npos, error.find("the JACK server did not start after 4 tries"))
            << error;
    EXPECT_NE(std::string::npos, error.find("jackd exited early (status 1): it wrote nothing"))
            << error;
    EXPECT_NE(std::string::npos, error.find("the suite has " + ShmNamespace::describe())) << error;
}

}  // namespace
}  // namespace qeltest
