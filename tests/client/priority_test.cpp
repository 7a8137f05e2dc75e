// The priority datagram as the JACK service receives it on its abstract socket.
#include <QELClient.h>
#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "LogCapture.h"

using android::QELClient;
using android::sp;
using qeltest::LogCapture;

namespace {

const char kSendError[] = "QELClient: fail to send a priority message to service";

// The service's address: a zero byte, the name, zeros to the end of the 108-byte path.
sockaddr_un serviceAddress() {
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, "dev/socket/jack/set.priority", 28);
    return address;
}

// Binds the service name, retrying while another test program on the machine holds it.
int bindService() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address = serviceAddress();
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

int openDescriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

std::string receive(int fd) {
    timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, n);
}

TEST(Priority, DatagramBytesReachTheAbstractServiceName) {
    LogCapture log;
    int service = bindService();
    ASSERT_GE(service, 0);
    // The state of the client does not matter: a bare one and a running one send the same.
    sp<QELClient> bare = new QELClient();
    sp<QELClient> running = QELClient::createInstance("prio_1", "", 0);

    struct Case {
        int a, b, c;
        std::string bytes;
    } cases[] = {
            {1, 2, 3, std::string("*41,2,3,\0", 9)},
            {-1, 0, 42, std::string("*4-1,0,42,\0", 11)},
            {INT_MIN, INT_MIN, INT_MIN,
             std::string("*4-2147483648,-2147483648,-2147483648,\0", 39)},
            {INT_MAX, 7, -7, std::string("*42147483647,7,-7,\0", 19)},
    };
    int before = openDescriptors();
    for (const Case& c : cases) {
        bare->setPriority(c.a, c.b, c.c);
        EXPECT_EQ(receive(service), c.bytes);
        running->setPriority(c.a, c.b, c.c);
        EXPECT_EQ(receive(service), c.bytes);
    }
    EXPECT_EQ(openDescriptors(), before);  // one socket per call, closed again
    EXPECT_EQ(log.count(kSendError), 0);
    close(service);
    QELClient::deleteInstance(running);
}

TEST(Priority, NoServiceBoundWritesTheErrorAndReturns) {
    // Make sure the name is free right now (another program may be using it briefly).
    int probe = bindService();
    ASSERT_GE(probe, 0);
    close(probe);

    LogCapture log;
    sp<QELClient> client = new QELClient();
    int before = openDescriptors();
    client->setPriority(1, 2, 3);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(log.orv(), (std::vector<std::string>{std::string("6:") + kSendError}));
}

}  // namespace
