// Every public path of the client under an allocator that fails one allocation: for each path,
// the k-th allocation made on the calling thread fails, for every k from 1 to the path's total.
// The path must then give its failure result with an error line (or succeed, when what failed was
// not needed), never let an exception out, and leave the client whole: once memory is back, the
// same client loads, answers and ends normally (a lock left held or a thread left waiting hangs
// there, and the watchdog names the path and k).
//
// This program interposes malloc and operator new itself (counting only while armed, on the
// armed thread), maps the two device paths it needs without allocating (its own dlopen), and
// stands in for the fixture recorder, so that what fails is the library's allocation or the
// platform's on its behalf, not the test's. Allocations made by the fixture module's own code are
// not counted: a module's allocation failures are the module's to handle.
#include <QELClient.h>
#include <android/log.h>
#include <binder/IMemory.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "InterposedMalloc.h"
#include "RecordingListener.h"

namespace {

// ---- The failing allocator ----

__thread bool tArmed = false;
__thread long tCount = 0;
__thread long tFailAt = 0;  // 0: count only

bool isModuleCode(void* address) {
    Dl_info info;
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
           strstr(info.dli_fname, "libqelfix_") != nullptr;
}

// While measuring: the bytes allocated less the bytes freed since the start, on every thread, and
// the most of it at any moment.
std::atomic<bool> gMeasuring{false};
std::atomic<long> gLive{0};
std::atomic<long> gPeak{0};

}  // namespace

// Counts the allocation made from `caller`; true when it is the one to fail.
bool qeltest::allocationFails(void* caller) {
    if (!tArmed) return false;
    tArmed = false;  // dladdr below must not count
    bool fail = false;
    if (!isModuleCode(caller)) fail = ++tCount == tFailAt;
    tArmed = true;
    return fail;
}

void qeltest::allocated(void* p) {
    if (gMeasuring.load(std::memory_order_relaxed)) {
        const long now = gLive.fetch_add(static_cast<long>(malloc_usable_size(p))) +
                         static_cast<long>(malloc_usable_size(p));
        long peak = gPeak.load();
        while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
        }
    }
}

void qeltest::releasing(void* p) {
    if (p != nullptr && gMeasuring.load(std::memory_order_relaxed)) {
        gLive.fetch_sub(static_cast<long>(malloc_usable_size(p)));
    }
}

// ---- The device paths and the recorder, without allocating ----

namespace {

const char kJackDevicePath[] = "/system/vendor/lib/libjack.so";
const char kModuleDevicePath[] = "/data/data/p/lib/libx.so";
// The values the fixture module reads (qelfix_value); -1: its default.
int gInterfaceVersion = -1;
int gAnswer = 0;

}  // namespace

extern "C" void* dlopen(const char* file, int flags) {
    using Open = void* (*)(const char*, int);
    static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && strcmp(file, kJackDevicePath) == 0) {
        return real(QEL_FIXTURE_JACK, flags);
    }
    if (file != nullptr && strcmp(file, kModuleDevicePath) == 0) {
        return real(QEL_FIXTURE_PLAIN, flags);
    }
    if (file != nullptr && strncmp(file, "/data/", 6) == 0) return nullptr;
    if (file != nullptr && strncmp(file, "/system/", 8) == 0) return nullptr;
    return real(file, flags);
}

extern "C" __attribute__((visibility("default"))) void qelfix_record(const char*, const char*,
                                                                     const char*) {}
extern "C" __attribute__((visibility("default"))) int qelfix_value(const char*, const char* key,
                                                                   int fallback) {
    if (strcmp(key, "get_qel_interface_version") == 0 && gInterfaceVersion >= 0) {
        return gInterfaceVersion;
    }
    if (strcmp(key, "sendCommand.answer") == 0) return gAnswer;
    return fallback;
}

namespace {

using android::QELClient;
using android::sp;
using qeltest::RecordingListener;

// ---- Log lines, kept without allocating while armed ----

constexpr int kMaxLines = 32;
char gLines[kMaxLines][160];
int gLineCount = 0;
int gErrorCount = 0;

void keepLine(const struct __android_logger_data* data, const char* message) {
    const bool armed = tArmed;
    tArmed = false;
    if (data->priority >= ANDROID_LOG_ERROR) ++gErrorCount;
    if (gLineCount < kMaxLines) {
        snprintf(gLines[gLineCount++], sizeof(gLines[0]), "%d:%s", data->priority,
                 message != nullptr ? message : "");
    }
    tArmed = armed;
}

void clearLines() {
    gLineCount = 0;
    gErrorCount = 0;
}

bool linesSay(const char* text) {
    for (int i = 0; i < gLineCount; ++i) {
        if (strstr(gLines[i], text) != nullptr) return true;
    }
    return false;
}

std::string linesText() {
    std::string text;
    for (int i = 0; i < gLineCount; ++i) text += std::string("  ") + gLines[i] + "\n";
    return text;
}

// ---- The watchdog: a hang names its step ----

char gStep[128];

void onAlarm(int) {
    const char prefix[] = "alloc sweep: hung at ";
    ssize_t ignored = write(2, prefix, sizeof(prefix) - 1);
    ignored = write(2, gStep, strlen(gStep));
    ignored = write(2, "\n", 1);
    (void)ignored;
    _exit(1);
}

// ---- The client under test ----

const char kName[] = "sweep_1";

struct Scene {
    sp<QELClient> client;
    sp<RecordingListener> listener;
    sp<RecordingListener> spare;          // made before the path runs, for the paths that give one
    std::shared_ptr<qeltest::Gate> gate;  // holds the listener in its first delivery until opened
};

// How far a path's scene is built before the path runs.
// Held: created, with the listener held inside its first delivery, so answers gather in the
// queue (and its append allocates now and then).
enum class Stage { None, Created, Held, Loaded, Started };

void build(Scene* scene, Stage stage) {
    if (stage == Stage::None) return;
    scene->client = QELClient::createInstance(kName, "", 0);
    ASSERT_NE(scene->client, nullptr);
    scene->listener = new RecordingListener();
    scene->spare = new RecordingListener();
    if (stage == Stage::Held) {
        std::shared_ptr<qeltest::Gate> gate = std::make_shared<qeltest::Gate>();
        scene->gate = gate;
        scene->listener->hook = [gate](const qeltest::Event& e) {
            if (e.text == "hold") gate->enterAndWait();
        };
    }
    scene->client->setListener(scene->listener);
    if (stage == Stage::Held) {
        scene->client->responseToService("hold");
        ASSERT_TRUE(scene->gate->waitEntered());
    }
    if (stage == Stage::Created || stage == Stage::Held) return;
    ASSERT_EQ(scene->client->sendCommand("sweep_1!init_client:p:libx.so"), 0);
    if (stage == Stage::Loaded) return;
    ASSERT_EQ(scene->client->sendCommand("sweep_1!start_client a b"), 0);
}

// Once memory is back: the scene's client (or a new one, when the path ended it) loads a module
// if it has none, starts it, answers, and ends.
void checkWorks(Scene* scene) {
    if (scene->client == nullptr) {
        scene->client = QELClient::createInstance(kName, "", 0);
        ASSERT_NE(scene->client, nullptr);
    }
    sp<RecordingListener> listener = new RecordingListener();
    scene->client->setListener(listener);
    // A failed load may be followed by another; a loaded module says so and answers 0.
    ASSERT_EQ(scene->client->sendCommand("sweep_1!init_client:p:libx.so"), 0);
    ASSERT_EQ(scene->client->sendCommand("sweep_1!start_client"), 0);
    ASSERT_EQ(scene->client->sendCommand("sweep_1!activate"), 0);
    gAnswer = 1;
    EXPECT_EQ(scene->client->sendCommand("sweep_1!answered"), 0);
    gAnswer = 0;
    ASSERT_TRUE(listener->waitFor(1));
    EXPECT_EQ(listener->events()[0].text, "answered");
    QELClient::deleteInstance(scene->client);
    scene->listener.clear();
    scene->client.clear();
}

// What a path gave: true for success, false for its failure result.
using Path = std::function<bool(Scene*)>;

struct Case {
    const char* name;
    Stage stage;
    Path run;
    // A success may still have lost an answer: then it must have been reported.
    bool answers;
};

std::string longText(char c, size_t n) {
    return std::string(n, c);
}

// Whether the swept answer reached the listener: a marker sent after it is delivered after it.
bool answerArrived(Scene* scene, bool data) {
    scene->client->responseToService(99, "marker");
    for (size_t n = 1;; ++n) {
        if (!scene->listener->waitFor(n)) {
            ADD_FAILURE() << "the marker never arrived";
            return false;
        }
        const std::vector<qeltest::Event> events = scene->listener->events();
        if (events.back().text != "marker") continue;
        for (const qeltest::Event& e : events) {
            if (data ? e.data : e.text == "one") return true;
        }
        return false;
    }
}

const unsigned char kBytes[300] = {1, 2, 3};

std::vector<Case> cases() {
    static const std::string kLongCommand = std::string("sweep_1!") + longText('v', 400);
    return {
            {"createInstance", Stage::None,
             [](Scene* s) {
                 s->client = QELClient::createInstance(kName, "", 0);
                 return s->client != nullptr;
             },
             false},
            {"setListener", Stage::Created,
             [](Scene* s) {
                 s->client->setListener(s->spare);
                 return true;
             },
             false},
            {"init_client", Stage::Created,
             [](Scene* s) { return s->client->sendCommand("sweep_1!init_client:p:libx.so") == 0; },
             false},
            {"start_client", Stage::Loaded,
             [](Scene* s) { return s->client->sendCommand("sweep_1!start_client a b c") == 0; },
             false},
            {"activate", Stage::Started,
             [](Scene* s) { return s->client->handleCommand("activate") == 0; }, false},
            {"midi", Stage::Started,
             [](Scene* s) { return s->client->sendCommand("sweep_1!midi:90 40 7f") == 0; }, false},
            {"pass-through", Stage::Loaded,
             [](Scene* s) { return s->client->sendCommand("sweep_1!vol 3") == 0; }, false},
            {"long pass-through", Stage::Loaded,
             [](Scene* s) { return s->client->sendCommand(kLongCommand.c_str()) == 0; }, false},
            {"tear_down", Stage::Started,
             [](Scene* s) { return s->client->sendCommand("sweep_1!tear_down") == 0; }, false},
            {"sendStream", Stage::Loaded,
             [](Scene* s) { return s->client->sendStream(kBytes, sizeof(kBytes), 2) == 0; }, false},
            {"getJackClientName", Stage::Started,
             [](Scene* s) {
                 char* name = s->client->getJackClientName("x");
                 delete[] name;
                 return name != nullptr;
             },
             false},
            {"request", Stage::Loaded,
             [](Scene* s) {
                 unsigned long size = 0;
                 return s->client->request("heap", 1, 4096, size) != nullptr;
             },
             false},
            {"responseToService text", Stage::Created,
             [](Scene* s) {
                 s->client->responseToService("one");
                 return true;
             },
             true},
            {"responseToService code", Stage::Created,
             [](Scene* s) {
                 s->client->responseToService(7, "one");
                 return true;
             },
             true},
            {"responseToService data", Stage::Created,
             [](Scene* s) {
                 s->client->responseToService(7, sizeof(kBytes), kBytes);
                 return true;
             },
             true},
            {"answers behind a held listener", Stage::Held,
             [](Scene* s) {
                 for (int i = 0; i < 150; ++i) s->client->responseToService(7, "one");
                 return true;
             },
             true},
            {"executeCallback", Stage::Created,
             [](Scene* s) { return s->client->executeCallback(0, 7, 1, "one"); }, true},
            {"executeDataCallback", Stage::Created,
             [](Scene* s) { return s->client->executeDataCallback(7, 1, sizeof(kBytes), kBytes); },
             true},
            {"unloadUserObject", Stage::Started,
             [](Scene* s) {
                 s->client->unloadUserObject();
                 return true;
             },
             false},
            {"deleteInstance and the last reference", Stage::Started,
             [](Scene* s) {
                 QELClient::deleteInstance(s->client);
                 s->client.clear();
                 return true;
             },
             false},
    };
}

TEST(AllocSweep, EveryAllocationOfEveryPathMayFail) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(keepLine);
    signal(SIGALRM, onAlarm);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        gInterfaceVersion = strcmp(c.name, "sendStream") == 0 ? 1 : -1;
        long total = 0;
        for (long k = 0;; ++k) {
            snprintf(gStep, sizeof(gStep), "%s, allocation %ld", c.name, k);
            alarm(60);
            Scene scene;
            build(&scene, c.stage);
            if (HasFatalFailure()) return;
            clearLines();
            tCount = 0;
            tFailAt = k;  // k 0 counts the path's total
            tArmed = true;
            bool succeeded = false;
            bool threw = false;
            try {
                succeeded = c.run(&scene);
            } catch (...) {
                threw = true;
            }
            tArmed = false;
            const long made = tCount;
            if (scene.gate != nullptr) scene.gate->open();
            if (k == 0) {
                ASSERT_TRUE(succeeded) << "the path fails without a failed allocation";
                total = made;
            }
            EXPECT_FALSE(threw) << "allocation " << k << " of " << total;
            if (k > 0) {
                bool reported = gErrorCount > 0;
                if (succeeded && c.answers && !answerArrived(&scene, strstr(c.name, "ata"))) {
                    EXPECT_TRUE(reported) << "an answer went without a line, allocation " << k;
                }
                if (!succeeded) {
                    EXPECT_TRUE(reported)
                            << "a failure without an error line, allocation " << k << "\n"
                            << linesText();
                }
            }
            if (scene.client != nullptr && linesSay("fail to create the callback handler thread")) {
                // The failed allocation was the thread's own (in pthread_create, when no stack
                // of an ended thread is at hand): that client stays without one, its answers
                // queued undelivered (the thread-failure test), so a new client is checked.
                QELClient::deleteInstance(scene.client);
                scene.listener.clear();
                scene.client.clear();
            }
            checkWorks(&scene);
            alarm(0);
            if (HasFailure()) {
                ADD_FAILURE() << "at allocation " << k << " of " << total << ":\n" << linesText();
                return;
            }
            if (k > 0 && made < k) break;  // past the path's last allocation
            if (k >= total) break;
        }
        printf("%-40s %ld allocations, each failed once\n", c.name, total);
    }
    __android_log_set_logger(__android_log_stderr_logger);
}

// A stream for a module that takes streams as commands: while the module has it, the process holds
// the caller's bytes and their text (two digits a byte), and nothing more of that size: at most
// three copies of the stream.
TEST(StreamMemory, AStreamAsTextHoldsItsTextOnce) {
    gInterfaceVersion = 1;
    Scene scene;
    build(&scene, Stage::Loaded);
    const std::vector<unsigned char> stream(32u << 20, 0x5a);
    gLive = 0;
    gPeak = 0;
    gMeasuring = true;
    const int result = scene.client->sendStream(stream.data(), stream.size(), 3);
    gMeasuring = false;
    EXPECT_EQ(result, 0);
    const long text = static_cast<long>(2 * stream.size());
    EXPECT_LT(gPeak.load(), text + (1l << 20)) << "peak " << gPeak.load() << " bytes";
    QELClient::deleteInstance(scene.client);
    gInterfaceVersion = -1;
}

}  // namespace
