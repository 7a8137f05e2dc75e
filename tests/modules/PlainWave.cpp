// A wave module written the way an author with only the entry tables in hand would: no header of
// the host, its own classes declared from the virtual table order alone (a virtual destructor
// first, then the operations). Every operation records the name it believes it is, so a call that
// lands in the wrong entry shows up in the record. Built by the host's compiler and, when the
// machine has it, by a second one.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef PLAIN_NAME
#define PLAIN_NAME "plain"
#endif

#define EXPORTED extern "C" __attribute__((visibility("default")))

// The recorder's C entry points.
extern "C" void qelfix_record(const char* module, const char* op, const char* detail);
extern "C" int qelfix_value(const char* module, const char* key, int fallback);

// The host's answer interface as this author sees it. Outside the unnamed namespace: its
// implementation lives in the host, and the compiler must not assume it has none.
class HostAnswers {
public:
    virtual ~HostAnswers() {}
    virtual void answerText(const char* text) = 0;
    virtual void answerData(int what, unsigned long size, const void* data) = 0;
    virtual void answerCode(int what, const char* text) = 0;
    virtual int hostApiLevel() = 0;
};

namespace {

const char kName[] = PLAIN_NAME;

void record(const char* op, const char* detail) {
    qelfix_record(kName, op, detail);
}

int value(const char* key, int fallback) {
    return qelfix_value(kName, key, fallback);
}

class PlainJack {
public:
    virtual ~PlainJack() {}
    virtual int setUp(int argc, char** argv) {
        char detail[256];
        snprintf(detail, sizeof(detail), "%d:%s", argc, argc > 0 ? argv[0] : "");
        record("setUp", detail);
        return value("setUp", 0);
    }
    virtual int tearDown() {
        record("tearDown", nullptr);
        return value("tearDown", 0);
    }
    virtual int activate() {
        record("activate", nullptr);
        return value("activate", 0);
    }
    virtual int deactivate() {
        record("deactivate", nullptr);
        return value("deactivate", 0);
    }
    virtual int transport(int state) {
        record("transport", state == 1 ? "1" : state == 0 ? "0" : "other");
        return value("transport", 0);
    }
    virtual int sendMidi(const char* midi) {
        record("sendMidi", midi);
        return value("sendMidi", 0);
    }
    virtual char* getJackClientName(const char* arg) {
        record("getJackClientName", arg);
        const char* name = "plain-jack";
        char* out = new char[strlen(name) + 1];
        memcpy(out, name, strlen(name) + 1);
        return out;
    }
    virtual void setByPassEnabled(bool enabled) {
        record("setByPassEnabled", enabled ? "true" : "false");
    }
};

PlainJack gJack;

class PlainWave {
public:
    PlainWave() : mHost(nullptr) {}
    virtual ~PlainWave() {}
    virtual int init() {
        // The host's address must sit right after the table pointer, and answer as the host.
        char detail[128];
        snprintf(detail, sizeof(detail), "host=%p api=%d", static_cast<void*>(mHost),
                 mHost != nullptr ? mHost->hostApiLevel() : -1);
        record("init", detail);
        return value("init", 0);
    }
    virtual int sendCommand(const char* command) {
        record("sendCommand", command);
        if (mHost != nullptr && value("sendCommand.answer", 0) != 0) mHost->answerCode(7, command);
        // One answer of each form, in the table's slot order: text, data, text with an integer.
        if (mHost != nullptr && value("sendCommand.answerEach", 0) != 0) {
            static const unsigned char kBytes[] = {1, 2, 3, 250};
            mHost->answerText("one");
            mHost->answerData(9, sizeof(kBytes), kBytes);
            mHost->answerCode(7, "two");
        }
        return value("sendCommand", 0);
    }
    virtual PlainJack* getJackClient() {
        record("getJackClient", nullptr);
        return &gJack;
    }
    virtual int request(const char* name, long param, long size, unsigned long* ioSize,
                        void* base) {
        char detail[256];
        snprintf(detail, sizeof(detail), "name=%s param=%ld size=%ld in=%lu base=%s",
                 name ? name : "(null)", param, size, ioSize ? *ioSize : 0,
                 base != nullptr ? "set" : "null");
        record("request", detail);
        return value("request", 0);
    }
    virtual int sendStream(const void* data, long size, int id) {
        char detail[128];
        snprintf(detail, sizeof(detail), "id=%d size=%ld first=%d", id, size,
                 data != nullptr && size > 0 ? static_cast<const unsigned char*>(data)[0] : -1);
        record("sendStream", detail);
        return value("sendStream", 0);
    }

    HostAnswers* mHost;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(PlainWave, mHost) == sizeof(void*), "host pointer after the table pointer");
#pragma GCC diagnostic pop

PlainWave* gWave = nullptr;
void* gUser = nullptr;

}  // namespace

EXPORTED int qel_get_api_level() {
    record("qel_get_api_level", nullptr);
    return 3;
}
EXPORTED void* qel_create() {
    record("qel_create", nullptr);
    gWave = new PlainWave();
    return gWave;
}
EXPORTED void qel_destroy(void* wave) {
    record("qel_destroy", wave != nullptr && wave == gWave ? "own" : "foreign");
    if (wave != nullptr && wave == gWave) {
        delete gWave;
        gWave = nullptr;
    }
}
EXPORTED int qel_get_ndk_version() {
    record("qel_get_ndk_version", nullptr);
    return 5;
}
EXPORTED int get_qel_interface_version() {
    record("get_qel_interface_version", nullptr);
    return value("get_qel_interface_version", 2);
}
EXPORTED int get_jack_client_interface_version() {
    record("get_jack_client_interface_version", nullptr);
    return value("get_jack_client_interface_version", 2);
}
EXPORTED void* qel_user_create(void* host) {
    char detail[64];
    snprintf(detail, sizeof(detail), "host=%p", host);
    record("qel_user_create", detail);
    gUser = malloc(8);
    return gUser;
}
EXPORTED void qel_user_destroy(void* user) {
    record("qel_user_destroy", user != nullptr && user == gUser ? "own" : "foreign");
    if (user != nullptr && user == gUser) {
        free(gUser);
        gUser = nullptr;
    }
}
EXPORTED int qel_user_get_major_version_number() {
    record("qel_user_get_major_version_number", nullptr);
    return 4;
}
EXPORTED int qel_user_get_minor_version_number() {
    record("qel_user_get_minor_version_number", nullptr);
    return 5;
}
EXPORTED int qel_user_get_patch_version_number() {
    record("qel_user_get_patch_version_number", nullptr);
    return 6;
}
