// An application of the installed platform build on the package's binder driver: a QELClient
// served as IQELClient under "qel_outside" at the platform's service manager, and driven through
// it. The module (the example tone module) comes from the device root that QEL_DEVICE_ROOT names.
//
//   qel_binder_app local   one process: serves, gets the service back from the service manager
//                          and drives it
//   qel_binder_app serve   serves; says "serving" on its standard output, and every answer of
//                          its client there; ends when its user's process has ended
//   qel_binder_app call    waits for "serving" on its standard input, drives the service of the
//                          other process and waits there for the status answer
// Prints "binder-app: ok" when everything arrived as expected (local, call).
#include <IQELClient.h>
#include <QELClient.h>
#include <QELClientService.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

using namespace android;

namespace {

constexpr char kService[] = "qel_outside";
constexpr char kClientName[] = "outside_7";
constexpr char kStatusAnswer[] = "frames=0 rms=0.000 transport=stopped xruns=0";
constexpr char kServing[] = "serving";

int fail(const char* what) {
    fprintf(stderr, "binder-app: %s\n", what);
    return 1;
}

// Called on the client's callback thread: each answer goes to standard output, and is kept.
class Listener : public QELUserListener {
public:
    void notifyCallback(int, int, int, const char* text) override {
        std::lock_guard<std::mutex> guard(mLock);
        printf("answer: %s\n", text != nullptr ? text : "");
        fflush(stdout);
        if (text != nullptr && strcmp(text, kStatusAnswer) == 0) mStatus = true;
        mCond.notify_all();
    }
    void notifyDataCallback(int, int, unsigned long, const void*) override {}
    bool waitForStatus() {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, std::chrono::seconds(10), [&] { return mStatus; });
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    bool mStatus = false;
};

class UserGone : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override {
        std::lock_guard<std::mutex> guard(mLock);
        mGone = true;
        mCond.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, std::chrono::seconds(60), [&] { return mGone; });
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    bool mGone = false;
};

// The serving class, watching the users that connect.
class Service : public QELClientService {
public:
    explicit Service(const sp<QELClient>& client)
        : QELClientService(client), mUserGone(new UserGone()) {}
    int32_t connect(const sp<IQELUser>& user, const char* name) override {
        if (user != nullptr) IInterface::asBinder(user)->linkToDeath(mUserGone);
        return QELClientService::connect(user, name);
    }
    const sp<UserGone>& userGone() const { return mUserGone; }

private:
    sp<UserGone> mUserGone;
};

class User : public BnQELUser {};

// Drives the service: a command for another client is refused, a user connects, the module
// loads and is asked for its status.
int drive(const sp<IQELClient>& client) {
    if (client == nullptr) return fail("no IQELClient at the service manager");
    if (client->sendCommand("other_1!status") != 1) return fail("another client's command taken");
    sp<User> user = new User();
    if (client->connect(user, "outside") != 0) return fail("connect failed");
    std::string load = std::string(kClientName) + "!init_client:tone:libwave_tone.so";
    if (client->sendCommand(load.c_str()) != 0) return fail("the module did not load");
    std::string status = std::string(kClientName) + "!status";
    if (client->sendCommand(status.c_str()) != 0) return fail("status failed");
    return 0;
}

sp<IBinder> findService() {
    sp<IBinder> service;
    for (int i = 0; i < 500 && service == nullptr; i++) {
        service = defaultServiceManager()->checkService(String16(kService));
        if (service == nullptr) usleep(10 * 1000);
    }
    return service;
}

// Reads standard input until a line equals `want`; false at its end or after ten seconds.
bool readUntil(const std::string& want) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 100) <= 0) continue;
        char c;
        if (read(STDIN_FILENO, &c, 1) != 1) return false;
        if (c != '\n') {
            line += c;
        } else if (line == want) {
            return true;
        } else {
            line.clear();
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "local" && mode != "serve" && mode != "call") {
        fprintf(stderr, "usage: qel_binder_app local|serve|call\n");
        return 2;
    }
    // The reader of the answers may be gone before the server is.
    signal(SIGPIPE, SIG_IGN);
    ProcessState::self()->startThreadPool();

    if (mode == "call") {
        if (!readUntil(kServing)) return fail("the server never said it serves");
        if (int failed = drive(interface_cast<IQELClient>(findService()))) return failed;
        if (!readUntil(std::string("answer: ") + kStatusAnswer)) {
            return fail("no status answer from the server");
        }
        printf("binder-app: ok\n");
        return 0;
    }

    sp<QELClient> client = QELClient::createInstance(kClientName, "", 0);
    if (client == nullptr) return fail("no client");
    sp<Listener> listener = new Listener();
    client->setListener(listener);
    sp<Service> service = new Service(client);
    if (defaultServiceManager()->addService(String16(kService), service) != OK) {
        return fail("the service manager refused the service");
    }
    int result = 0;
    if (mode == "serve") {
        printf("%s\n", kServing);
        fflush(stdout);
        if (!service->userGone()->wait()) result = fail("no user came, or it never ended");
    } else {
        sp<IBinder> found = findService();
        if (found != IInterface::asBinder(service)) {
            result = fail("the service manager gave another binder");
        } else if ((result = drive(interface_cast<IQELClient>(found))) == 0) {
            if (!listener->waitForStatus()) {
                result = fail("no status answer");
            } else {
                printf("binder-app: ok\n");
            }
        }
    }
    QELClient::deleteInstance(client);
    return result;
}
