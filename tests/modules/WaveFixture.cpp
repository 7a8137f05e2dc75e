// A wave module for tests, built against the contract header. One source, many variants: each
// variant (see CMakeLists.txt) carries one fault or feature through the FIX_* definitions below.
// Every call it receives goes to the shared recorder under the variant's name, and every result it
// gives can be chosen by the test (qelfix::setValue with the op's name).
//
//   FIX_NAME              recorder name of the variant (required)
//   FIX_API_LEVEL         what qel_get_api_level returns (3)
//   FIX_NO_API_LEVEL, FIX_NO_CREATE, FIX_NO_DESTROY     leave out a mandatory entry point
//   FIX_CREATE_NULL       qel_create returns null
//   FIX_INIT_RESULT       what init returns (0)
//   FIX_NO_JACK_CLIENT    getJackClient returns null
//   FIX_NDK_VERSION, FIX_CLIENT_IFACE, FIX_JACK_IFACE  export that version function with the value
//   FIX_USER_CREATE, FIX_USER_DESTROY                   export that half of the response user pair
//   FIX_USER_CREATE_NULL  qel_user_create returns null
//   FIX_USER_MAJOR, FIX_USER_MINOR, FIX_USER_PATCH      export that user version function
//   FIX_NEEDS_JACK        init calls into the JACK stand-in, which the module does not link
//   FIX_CRASH_IN          op name: the module crashes (null write) when it receives that op
//   FIX_CRASH_SECOND      op name: the module crashes on the second call of that op
//   FIX_OVERFLOW_IN       op name: the module writes past a heap block when it receives that op
//   FIX_MANGLED_CREATE    qel_create is exported with its C++ name only
//   FIX_CRASH_LONG        sendCommand crashes on a command text (not a stream text) longer than
//   that FIX_HANG_IN           op name: the module never returns from that op FIX_UNDEFINED init
//   calls a function that nothing defines (the library cannot open) FIX_INIT_BURN_MS      init
//   burns that many milliseconds of processor time
//
// request records "request" (its arguments) and then "requestMemory" (the base and whether the
// memory came zeroed); "request.fill" fills the memory with that byte before the name is written
// at its start, and "request.outSize" replaces the size reported back.
#include <QELWaveModule.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#ifdef FIX_ANSWER_THREAD
#include <atomic>
#include <chrono>
#include <thread>
#endif

#include "FixtureRecorder.h"

#ifndef FIX_NAME
#error FIX_NAME names the variant
#endif
#ifndef FIX_API_LEVEL
#define FIX_API_LEVEL 3
#endif
#ifndef FIX_INIT_RESULT
#define FIX_INIT_RESULT 0
#endif
#ifdef FIX_CREATE_NULL
#define FIX_CREATE_NULL_DEFAULT 1
#else
#define FIX_CREATE_NULL_DEFAULT 0
#endif
#ifdef FIX_NO_JACK_CLIENT
#define FIX_NO_JACK_CLIENT_DEFAULT 1
#else
#define FIX_NO_JACK_CLIENT_DEFAULT 0
#endif
#ifdef FIX_USER_CREATE_NULL
#define FIX_USER_CREATE_NULL_DEFAULT 1
#else
#define FIX_USER_CREATE_NULL_DEFAULT 0
#endif

#ifdef FIX_UNDEFINED
// Defined nowhere: with RTLD_NOW the module does not open.
extern "C" int qelfix_missing_symbol();
#endif

#ifdef FIX_NEEDS_JACK
// Defined by the JACK stand-in; resolved only because the host opened it globally first.
extern "C" int qelfix_jack_id();
#endif

namespace {

const char kName[] = FIX_NAME;

// A real null write, out of reach of the undefined-behaviour sanitizer, so that a sanitized build
// crashes the same way as any other. Both the pointer and the target are volatile: with a null
// the optimiser can see, or a target it may drop writes to, GCC removed the write, or the whole
// path that leads here (it did in the optimised thread-sanitizer build).
[[maybe_unused]] __attribute__((noinline, no_sanitize("undefined"))) void crash(int code) {
    volatile int* volatile nowhere = nullptr;
    *nowhere = code;
}

#define FIX_TEXT(op) FIX_TEXT2(op)
#define FIX_TEXT2(op) #op

// The faults a variant carries into a named op.
void fault(const char* op) {
    (void)op;
#ifdef FIX_CRASH_IN
    if (strcmp(op, FIX_TEXT(FIX_CRASH_IN)) == 0) {
        crash(1);
    }
#endif
#ifdef FIX_CRASH_SECOND
    static int calls = 0;
    if (strcmp(op, FIX_TEXT(FIX_CRASH_SECOND)) == 0 && ++calls == 2) {
        crash(2);
    }
#endif
#ifdef FIX_OVERFLOW_IN
    if (strcmp(op, FIX_TEXT(FIX_OVERFLOW_IN)) == 0) {
        // Both volatile, or the optimiser drops the store to a block that is freed next.
        volatile char* volatile block = static_cast<volatile char*>(malloc(8));
        block[8] = 1;  // one past the end: AddressSanitizer's heap-buffer-overflow
        free(const_cast<char*>(block));
    }
#endif
#ifdef FIX_HANG_IN
    if (strcmp(op, FIX_TEXT(FIX_HANG_IN)) == 0) {
        for (;;) pause();
    }
#endif
}

void record(const char* op, const std::string& detail = std::string()) {
    qelfix_record(kName, op, detail.empty() ? nullptr : detail.c_str());
    fault(op);
}

[[maybe_unused]] void burnProcessorTime(long ms) {
    timespec start{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (volatile unsigned long spin = 0;; ++spin) {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        long used = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (used >= ms) return;
    }
}

int value(const char* key, int fallback) {
    return qelfix_value(kName, key, fallback);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

std::string hex(const void* data, long size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (long i = 0; bytes != nullptr && i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

class FixtureJack : public android::JackClient {
public:
    int setUp(int argc, char** argv) override {
        std::string words = std::to_string(argc);
        for (int i = 0; i < argc; ++i) words += (i == 0 ? ":" : "|") + std::string(argv[i]);
        record("setUp", words);
        return value("setUp", 0);
    }
    int tearDown() override {
        record("tearDown");
        return value("tearDown", 0);
    }
    int activate() override {
        record("activate");
        return value("activate", 0);
    }
    int deactivate() override {
        record("deactivate");
        return value("deactivate", 0);
    }
    int transport(int state) override {
        record("transport", std::to_string(state));
        return value("transport", 0);
    }
    int sendMidi(const char* midi) override {
        record("sendMidi", midi);
        return value("sendMidi", 0);
    }
    char* getJackClientName(const char* arg) override {
        record("getJackClientName", arg != nullptr ? arg : "(null)");
        if (value("getJackClientName.null", 0) != 0) return nullptr;
        std::string name = std::string(kName) + ":" + (arg != nullptr ? arg : "");
        char* out = new char[name.size() + 1];
        memcpy(out, name.c_str(), name.size() + 1);
        return out;
    }
    void setByPassEnabled(bool enabled) override {
        record("setByPassEnabled", enabled ? "true" : "false");
    }
};

FixtureJack gJack;

#ifdef FIX_ANSWER_THREAD
// Answers from a thread of the module's own, as modules do: one text and one data answer for
// the load and for each command the thread is told about.
class Answerer {
public:
    void start(IQELResponseInterfaceV2* host) {
        mHost = host;
        mPending.store(1);  // answers the load itself
        mThread = std::thread([this] { run(); });
#ifdef FIX_THREAD_LEFT
        mThread.detach();
#endif
    }
    void stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }
    void post() {
        mPending.fetch_add(1);
    }

private:
    void run() {
        static const unsigned char kData[4] = {1, 2, 3, 4};
        while (!mStop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
#ifdef FIX_THREAD_LEFT
            mPending.fetch_add(1);
#endif
            for (; mPending.load() > 0; mPending.fetch_sub(1)) {
                mHost->responseToService(0, "answer");
                mHost->responseToService(1, sizeof(kData), kData);
            }
        }
    }

    IQELResponseInterfaceV2* mHost = nullptr;
    std::atomic<bool> mStop{false};
    std::atomic<int> mPending{0};
    std::thread mThread;
};
#endif

class FixtureWave : public android::WaveClient {
public:
#ifdef FIX_ANSWER_THREAD
    ~FixtureWave() override {
#ifndef FIX_THREAD_LEFT
        mAnswerer.stop();
#endif
    }
#endif
    int init() override {
        std::string detail = format("host=%p api=%d", static_cast<void*>(mHostClient),
                                    mHostClient != nullptr ? mHostClient->getTargetAPILevel() : -1);
#ifdef FIX_NEEDS_JACK
        detail += format(" jack=%d", qelfix_jack_id());
#endif
#ifdef FIX_UNDEFINED
        detail += format(" missing=%d", qelfix_missing_symbol());
#endif
#ifdef FIX_INIT_BURN_MS
        burnProcessorTime(FIX_INIT_BURN_MS);
#endif
#ifdef FIX_ANSWER_THREAD
        if (mHostClient != nullptr) mAnswerer.start(mHostClient);
#endif
        record("init", detail);
        return value("init", FIX_INIT_RESULT);
    }
    int sendCommand(const char* command) override {
        record("sendCommand", command);
#ifdef FIX_CRASH_LONG
        if (strncmp(command, "stream:", 7) != 0 && strlen(command) > FIX_CRASH_LONG) {
            crash(3);
        }
#endif
#ifdef FIX_ANSWER_THREAD
        mAnswerer.post();
#endif
        return value("sendCommand", 0);
    }
    android::JackClient* getJackClient() override {
        record("getJackClient");
        return value("getJackClient.null", FIX_NO_JACK_CLIENT_DEFAULT) != 0 ? nullptr : &gJack;
    }
    int request(const char* name, long param, long size, unsigned long* ioSize,
                void* base) override {
        unsigned long in = ioSize != nullptr ? *ioSize : 0;
        record("request", format("name=%s param=%ld size=%ld in=%lu", name ? name : "(null)", param,
                                 size, in));
        // Where the memory is and whether it came zeroed, so a test can follow it after the call.
        bool zero = true;
        for (unsigned long i = 0; base != nullptr && i < in && zero; ++i) {
            zero = static_cast<const unsigned char*>(base)[i] == 0;
        }
        record("requestMemory", format("base=%p zero=%d", base, zero ? 1 : 0));
        // Fills all of it with the byte the test chose, which touches every page.
        int fill = value("request.fill", -1);
        if (base != nullptr && fill >= 0) memset(base, fill, in);
        // Leaves a mark the caller can read back through the heap.
        if (base != nullptr && in > 0) {
            size_t n = strlen(kName) + 1 < in ? strlen(kName) + 1 : in;
            memcpy(base, kName, n);
        }
        if (ioSize != nullptr) *ioSize = static_cast<unsigned long>(value("request.outSize", in));
        return value("request", 0);
    }
    int sendStream(const void* data, long size, int id) override {
        record("sendStream", format("id=%d size=%ld data=", id, size) + hex(data, size));
        return value("sendStream", 0);
    }

#ifdef FIX_ANSWER_THREAD
private:
    Answerer mAnswerer;
#endif
};

[[maybe_unused]] FixtureWave* gLastWave = nullptr;
[[maybe_unused]] void* gLastUser = nullptr;

__attribute__((constructor)) void onLoad() {
    record("loaded");
}
__attribute__((destructor)) void onUnload() {
    record("unloaded");
}

}  // namespace

#ifndef FIX_NO_API_LEVEL
QEL_WAVE_ENTRY int qel_get_api_level() {
    record("qel_get_api_level");
    return value("qel_get_api_level", FIX_API_LEVEL);
}
#endif

#if defined(FIX_MANGLED_CREATE)
// Without extern "C": exported as _Z10qel_createv, which the host never finds.
__attribute__((visibility("default"))) android::WaveClient* qel_create() {
    record("qel_create");
    gLastWave = new FixtureWave();
    return gLastWave;
}
#elif !defined(FIX_NO_CREATE)
QEL_WAVE_ENTRY android::WaveClient* qel_create() {
    record("qel_create");
    if (value("qel_create.null", FIX_CREATE_NULL_DEFAULT) != 0) return nullptr;
    gLastWave = new FixtureWave();
    return gLastWave;
}
#endif

#ifndef FIX_NO_DESTROY
QEL_WAVE_ENTRY void qel_destroy(android::WaveClient* wave) {
    // "own" when the host gives back the very object it was handed.
    record("qel_destroy", wave != nullptr && wave == gLastWave ? "own" : "foreign");
    if (wave != nullptr && wave == gLastWave) {
        gLastWave = nullptr;
        delete wave;
    }
}
#endif

#ifdef FIX_NDK_VERSION
QEL_WAVE_ENTRY int qel_get_ndk_version() {
    record("qel_get_ndk_version");
    return FIX_NDK_VERSION;
}
#endif

#ifdef FIX_CLIENT_IFACE
QEL_WAVE_ENTRY int get_qel_interface_version() {
    record("get_qel_interface_version");
    return value("get_qel_interface_version", FIX_CLIENT_IFACE);
}
#endif

#ifdef FIX_JACK_IFACE
QEL_WAVE_ENTRY int get_jack_client_interface_version() {
    record("get_jack_client_interface_version");
    return value("get_jack_client_interface_version", FIX_JACK_IFACE);
}
#endif

#ifdef FIX_USER_CREATE
QEL_WAVE_ENTRY void* qel_user_create(IQELResponseInterfaceV2* response) {
    record("qel_user_create", format("host=%p", static_cast<void*>(response)));
    if (value("qel_user_create.null", FIX_USER_CREATE_NULL_DEFAULT) != 0) return nullptr;
    gLastUser = malloc(16);
    return gLastUser;
}
#endif

#ifdef FIX_USER_DESTROY
QEL_WAVE_ENTRY void qel_user_destroy(void* user) {
    record("qel_user_destroy", user != nullptr && user == gLastUser ? "own" : "foreign");
    if (user != nullptr && user == gLastUser) {
        gLastUser = nullptr;
        free(user);
    }
}
#endif

#ifdef FIX_USER_MAJOR
QEL_WAVE_ENTRY int qel_user_get_major_version_number() {
    record("qel_user_get_major_version_number");
    return FIX_USER_MAJOR;
}
#endif

#ifdef FIX_USER_MINOR
QEL_WAVE_ENTRY int qel_user_get_minor_version_number() {
    record("qel_user_get_minor_version_number");
    return FIX_USER_MINOR;
}
#endif

#ifdef FIX_USER_PATCH
QEL_WAVE_ENTRY int qel_user_get_patch_version_number() {
    record("qel_user_get_patch_version_number");
    return FIX_USER_PATCH;
}
#endif
