// An application that hosts a wave module through libqel_client: it creates a client, prints
// every answer its listener receives, loads <package>'s <library> and sends each command given.
//
//   qel_example_app [-v] <package> <library> [command ...]
//
// The library logs through liblog (tag "ORV"): every command at priority DEBUG, its failures at
// ERROR. Without a logger of its own, an application gets all of that on standard error. liblog's
// minimum priority is the filter: this one shows warnings and errors, and everything with -v.
// (On a device the lines go to logcat, where `adb logcat ORV:W *:S` filters them the same way.)
//
// Run it on a device root laid out by qelhost --install (see the README):
//   QEL_DEVICE_ROOT=/tmp/dev qel_example_app tone libwave_tone.so status

#include <QELClient.h>
#include <android/log.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// Called on the client's callback thread.
class PrintingListener : public android::QELUserListener {
public:
    void notifyCallback(int, int what, int, const char* text) override {
        printf("answer(%d): %s\n", what, text != nullptr ? text : "");
        fflush(stdout);
    }
    void notifyDataCallback(int what, int, unsigned long size, const void*) override {
        printf("data(%d): %lu bytes\n", what, size);
        fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool verbose = argc > 1 && strcmp(argv[1], "-v") == 0;
    if (verbose) ++first;
    if (argc - first < 2) {
        fprintf(stderr, "usage: qel_example_app [-v] <package> <library> [command ...]\n");
        return 2;
    }
    // The library's log lines below WARN (one a command) are dropped, unless -v.
    __android_log_set_minimum_priority(verbose ? ANDROID_LOG_VERBOSE : ANDROID_LOG_WARN);

    const std::string name = "example_1";
    android::sp<android::QELClient> client = android::QELClient::createInstance(name, "", 0);
    if (client == nullptr) return 1;
    // The client keeps a weak reference: the listener lives as long as this strong one.
    android::sp<PrintingListener> listener = new PrintingListener();
    client->setListener(listener);

    int status = 0;
    std::string load = name + "!init_client:" + argv[first] + ":" + argv[first + 1];
    if (client->sendCommand(load.c_str()) != 0) {
        fprintf(stderr, "qel_example_app: %s of %s did not load\n", argv[first + 1], argv[first]);
        status = 1;
    }
    for (int i = first + 2; status == 0 && i < argc; ++i) {
        const int result = client->sendCommand((name + "!" + argv[i]).c_str());
        printf("%s: %d\n", argv[i], result);
        if (result != 0) status = 1;
    }
    usleep(100 * 1000);  // the answers arrive on the callback thread
    android::QELClient::deleteInstance(client);
    client.clear();
    return status;
}
