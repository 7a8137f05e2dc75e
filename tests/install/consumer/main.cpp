// Creates a client, answers through its response interface as a module would, and checks what
// the listener receives. With a package and a library name, it then hosts that module (the example
// tone module) from the device root that QEL_DEVICE_ROOT names, and checks its status answer.
// Prints "consumer: ok" when everything arrived as expected.
#include <QELClient.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using android::QELClient;
using android::sp;

namespace {

// Turns each callback into one comma-separated line that ends with the name of the delivering
// thread, so main can check the arguments and the thread in one comparison.
class Listener : public android::QELUserListener {
public:
    void notifyCallback(int a1, int a2, int a3, const char* text) override {
        std::lock_guard<std::mutex> guard(mLock);
        mLines.push_back(std::to_string(a1) + "," + std::to_string(a2) + "," + std::to_string(a3) +
                         "," + text + "," + threadName());
        mCond.notify_all();
    }
    void notifyDataCallback(int a1, int a2, unsigned long size, const void* data) override {
        std::lock_guard<std::mutex> guard(mLock);
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        std::string line =
                std::to_string(a1) + "," + std::to_string(a2) + "," + std::to_string(size);
        for (unsigned long i = 0; i < size; ++i) line += "," + std::to_string(bytes[i]);
        mLines.push_back(line + "," + threadName());
        mCond.notify_all();
    }
    // Waits for a total, not for new lines: nothing is removed, so the caller asks for 2 and later
    // for 3. After ten seconds it returns what there is, so the caller must check the size.
    std::vector<std::string> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mLock);
        mCond.wait_for(lock, std::chrono::seconds(10), [&] { return mLines.size() >= n; });
        return mLines;
    }

private:
    static std::string threadName() {
        // Zero-filled, so a failed lookup yields an empty name.
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return name;
    }
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<std::string> mLines;
};

// Returns 1 so that main can report the problem and exit with a failure status in one statement.
int fail(const char* what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A name without an underscore and number must be refused; "outside_7" below is accepted and
    // makes the client number 7.
    if (QELClient::createInstance("nounderscore", "", 0) != nullptr) return fail("bad name taken");
    sp<QELClient> client = QELClient::createInstance("outside_7", "", 0);
    if (client == nullptr) return fail("no client");
    // Taking the address makes the program refer to the library's symbol instead of a constant
    // folded in from the header.
    const int* level = &QELClient::QELCLIENT_API_LEVEL;  // exported as data
    if (*level != 3 || client->getTargetAPILevel() != 3) return fail("api level");

    sp<Listener> listener = new Listener();
    client->setListener(listener);
    // The client itself implements the response interface, so these calls take the path of a
    // module's answers.
    IQELResponseInterface* module = client.get();
    module->responseToService(5, "from outside");
    unsigned char bytes[3] = {1, 2, 3};
    module->responseToService(6, sizeof(bytes), bytes);

    std::vector<std::string> lines = listener->waitFor(2);
    if (lines.size() != 2) return fail("callbacks missing");
    // Text lines read 0, kind, client, text; data lines read kind, client, size, then each byte.
    if (lines[0] != "0,5,7,from outside,callbackh") return fail(lines[0].c_str());
    if (lines[1] != "6,7,3,1,2,3,callbackh") return fail(lines[1].c_str());

    if (argc == 3) {
        std::string load = std::string("outside_7!init_client:") + argv[1] + ":" + argv[2];
        if (client->sendCommand(load.c_str()) != 0) return fail("the module did not load");
        if (client->sendCommand("outside_7!status") != 0) return fail("status failed");
        // Three in total: the two lines from above and the status answer. An additional answer
        // from loading would fail the check.
        lines = listener->waitFor(3);
        if (lines.size() != 3) return fail("no status answer");
        // No JACK client was started, so the counters are still zero.
        if (lines[2] != "0,0,7,frames=0 rms=0.000 transport=stopped xruns=0,callbackh") {
            return fail(lines[2].c_str());
        }
    }
    QELClient::deleteInstance(client);
    client.clear();
    printf("consumer: ok\n");
    return 0;
}
