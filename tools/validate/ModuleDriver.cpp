/*
 * Takes one QELClient through a module's life and turns its calls into timed records. create()
 * must come first, since the other calls use the client and listener it makes; load() and start()
 * then send commands, and destroy() drops the client. Commands, streams, name queries, requests
 * and the teardown go through timed(), which announces the call on the result channel, runs it,
 * then reports and keeps its times. stream() and request() also put guarded memory around their
 * call, so that late use of the bytes shows.
 */
#include "ModuleDriver.h"

#include <IQELResponseInterface.h>
#include <binder/IMemory.h>
#include <dlfcn.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "GuardedMemory.h"
#include "LogTap.h"
#include "module/QELModulePaths.h"

namespace qelvalidate {

namespace {

// CPU time of the whole process, all threads together, so a call during which module threads are
// busy can show more CPU than wall time. 2 s and 500000000 ns give 2.5.
double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

const std::string& ModuleDriver::clientName() {
    // Taken in the check's own process: every check's child has a name of its own.
    static const std::string name = "validate_" + std::to_string(getpid());
    return name;
}

// Options and channel are kept by reference and must outlive the driver. In process 1234 instance
// 0 is "validate_1234" and instance 2 is "validate_1234_2".
ModuleDriver::ModuleDriver(const ValidateOptions& options, ResultChannel& out, int instance)
    : mOptions(options),
      mOut(out),
      mName(instance == 0 ? clientName() : clientName() + "_" + std::to_string(instance)),
      mLoaded(false) {}

ModuleDriver::~ModuleDriver() {
    if (mClient != nullptr) destroy();
}

std::string ModuleDriver::label(const std::string& text) {
    constexpr size_t kMax = 48;
    if (text.size() <= kMax) return text;
    // A text of 60 characters becomes its first 48 followed by "...(60 chars)".
    return text.substr(0, kMax) + "...(" + std::to_string(text.size()) + " chars)";
}

template <typename Call>
long ModuleDriver::timed(const std::string& name, Call call) {
    mOut.at(name);
    // The clocks are read right around the call, so the reports to the channel do not count in its
    // time.
    double cpu = processSeconds();
    auto wall = std::chrono::steady_clock::now();
    long result = call();
    CallTime time;
    time.name = name;
    time.cpuSeconds = processSeconds() - cpu;
    time.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    time.result = result;
    mOut.call(time);
    mCalls.push_back(time);
    return result;
}

bool ModuleDriver::create() {
    // The library opens and closes the JACK library with the module; this reference keeps it
    // loaded in between, since a JACK library leaves static objects behind when unloaded.
    dlopen(android::QELModulePaths::kJackLibrary, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    mListener = new AnswerListener();
    mClient = android::QELClient::createInstance(mName, "", 0);
    if (mClient == nullptr) return false;
    mClient->setListener(mListener);
    return true;
}

int ModuleDriver::load() {
    // Lines kept from here on belong to this load or to later calls, not to an earlier one.
    LogTap::clear();
    int result = command("init_client:" + mOptions.package + ":" + mOptions.library);
    // The library is asked only after a zero result, and both must succeed: load() can return 0
    // while loaded() is false and mModule is not valid.
    mLoaded = result == 0 && android::QELClientInfo::loadedModule(*mClient, &mModule);
    return result;
}

std::string ModuleDriver::responseVersion() const {
    return std::to_string(mModule.responseMajor) + "." + std::to_string(mModule.responseMinor) +
           "." + std::to_string(mModule.responsePatch);
}

bool ModuleDriver::jackClientStarted() const {
    return mClient != nullptr && android::QELClientInfo::jackClientStarted(*mClient);
}

ModuleDriver::Start ModuleDriver::start(std::string* why) {
    // Taken before the command: when a JACK client was already started, a further start_client
    // that returns 0 counts as started.
    bool before = jackClientStarted();
    std::string text = "start_client";
    if (!mOptions.startArgs.empty()) text += " " + mOptions.startArgs;
    // Counts before the command, so that startFailure() can tell this call's JACK opens from
    // earlier ones.
    const RealtimeMonitor::JackCalls opened = RealtimeMonitor::jackCalls();
    int result = command(text);
    if (result == 0 && !before && !jackClientStarted()) {
        *why = "getJackClient returned null: the module has no JACK client";
        return Start::kNoJackClient;
    }
    if (result != 0) {
        *why = "start_client failed: setUp returned non-zero" + startFailure(opened);
        return Start::kFailed;
    }
    return Start::kStarted;
}

// Why setUp failed, as far as its JACK calls tell: no server, a setting it refuses, or words.
std::string ModuleDriver::startFailure(const RealtimeMonitor::JackCalls& before) const {
    const RealtimeMonitor::JackCalls after = RealtimeMonitor::jackCalls();
    const std::string words = mOptions.startArgs.empty()
                                      ? std::string()
                                      : " with the words \"" + mOptions.startArgs + "\"";
    // A grown failure count is looked at before a grown open count. A status of 17 prints as 0x11.
    if (after.openFailures > before.openFailures) {
        char status[32];
        snprintf(status, sizeof(status), "0x%x", after.lastOpenStatus);
        return words + ": its jack_client_open found no server (status " + status + ")";
    }
    if (after.opens > before.opens) {
        const std::string setting =
                mOptions.setting.rate != 0 ? " at " + mOptions.setting.text() : std::string();
        return words + " after its JACK client opened" + setting +
               (mOptions.startArgs.empty() ? ": a rate or period size it refuses? (or words it "
                                             "needs: give them with --start-args)"
                                           : ": a rate or period size it refuses?");
    }
    return mOptions.startArgs.empty() ? " (give its words with --start-args)" : words;
}

int ModuleDriver::command(const std::string& text) {
    return command(text, label(text));
}

int ModuleDriver::command(const std::string& text, const std::string& name) {
    // In process 1234 "start_client" goes out as "validate_1234!start_client"; the reported name
    // does not get this prefix.
    std::string full = mName + "!" + text;
    return static_cast<int>(timed(name, [&] { return mClient->sendCommand(full.c_str()); }));
}

int ModuleDriver::input(const std::string& text, const std::string& name) {
    mOut.input(text);
    return command(text, name);
}

int ModuleDriver::stream(const void* data, long size, int id) {
    std::string name = "sendStream(" + std::to_string(size) + " bytes, id " + std::to_string(id) +
                       (clientInterface() >= 2 ? ")" : ", as stream text)");
    // The module gets the bytes read-only, ending at a guard page, and poisoned after the call.
    GuardedMemory::Block block = GuardedMemory::readOnlyCopy(data, size);
    // Without a guarded copy the module gets the caller's own bytes, so the call is still made.
    const void* bytes = block.data != nullptr ? block.data : data;
    // The bytes are poisoned as the call returns: a crash from then on is placed after it.
    if (size > 0) {
        mOut.stretch("while the module runs after " + name +
                     " returned (its bytes kept past the call?)");
    }
    int result =
            static_cast<int>(timed(name, [&] { return mClient->sendStream(bytes, size, id); }));
    // Only after the call has returned, since the module may read the block during it.
    GuardedMemory::poison(block);
    return result;
}

// `arg` must not be null, since label() makes a string of it. `name` stays untouched on false.
bool ModuleDriver::jackName(const char* arg, std::string* name) {
    char* text = nullptr;
    timed("getJackClientName(\"" + label(arg) + "\")", [&] {
        text = mClient->getJackClientName(arg);
        return text != nullptr ? 1L : 0L;
    });
    if (text == nullptr) return false;
    *name = text;
    // The module allocated it with new[]; the caller releases it so.
    delete[] text;
    return true;
}

bool ModuleDriver::request(const char* name, long size, unsigned long* reported, size_t* heapSize) {
    android::sp<android::IMemoryHeap> heap;
    unsigned long out = 0;
    mOut.stretch("");
    timed("request(\"" + label(name) + "\", " + std::to_string(size) + " bytes)", [&] {
        // The heap ends at a guard page and is poisoned once released.
        GuardedMemory::HeapScope guarded;
        heap = mClient->request(name, 0, size, out);
        return heap != nullptr ? 0L : 1L;
    });
    if (heap == nullptr) return false;
    *reported = out;
    *heapSize = heap->getSize();
    // Said before the release, so that a crash in or after it is placed here. The heap's size had
    // to be read while the heap was still held.
    mOut.stretch("while the module runs after the heap of request(\"" + label(name) +
                 "\") was released (its base kept past the call?)");
    heap.clear();
    return true;
}

void ModuleDriver::destroy() {
    if (mClient == nullptr) return;
    // Both steps run in one timed call, so the teardown is counted whichever of them drops the
    // last reference.
    timed("destroy (deleteInstance, last reference)", [&] {
        android::QELClient::deleteInstance(mClient);
        mClient.clear();
        return 0L;
    });
}

}  // namespace qelvalidate
