/*
 * Loads the tone module as a shared library, drives it through its exported entry points, and
 * collects what it sends back to its host. Answers may arrive on any thread; they are queued under
 * a mutex, and each arrival wakes the waiting test. The fake host is handed to the module during
 * loading and has to outlive it.
 */
#include "ToneHarness.h"

#include <dlfcn.h>

namespace qeltest {

void FakeHost::responseToService(int what, unsigned long size, const void* data) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::lock_guard<std::mutex> guard(mLock);
    mAnswers.push_back(
            {what, std::string(), {bytes, bytes + size}, true, std::this_thread::get_id()});
    mChanged.notify_all();
}

void FakeHost::responseToService(int what, const char* text) {
    std::lock_guard<std::mutex> guard(mLock);
    // Null text is stored as an empty string. The thread id is that of the caller, which lets a
    // test check where an answer came from.
    mAnswers.push_back({what, text ? text : "", {}, false, std::this_thread::get_id()});
    mChanged.notify_all();
}

std::vector<FakeHost::Answer> FakeHost::answers() {
    std::lock_guard<std::mutex> guard(mLock);
    return mAnswers;
}

void FakeHost::clear() {
    std::lock_guard<std::mutex> guard(mLock);
    mAnswers.clear();
}

bool FakeHost::waitText(const std::string& part, Answer* out, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mLock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (auto it = mAnswers.begin(); it != mAnswers.end(); ++it) {
            if (!it->isData && it->text.find(part) != std::string::npos) {
                if (out) *out = *it;
                // Taking a match also discards everything queued before it, data answers included.
                // With text A, data, text B queued, waiting for B empties the queue, so waits must
                // follow the order of arrival.
                mAnswers.erase(mAnswers.begin(), it + 1);
                return true;
            }
        }
        // Waiting releases the lock so that answers can be added, and each wake-up scans the queue
        // again. The deadline is fixed beforehand, so unrelated answers do not extend it.
        if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
}

bool FakeHost::waitData(Answer* out, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mLock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (auto it = mAnswers.begin(); it != mAnswers.end(); ++it) {
            if (it->isData) {
                *out = *it;
                mAnswers.erase(mAnswers.begin(), it + 1);
                return true;
            }
        }
        if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
}

ToneModule::~ToneModule() {
    unload();
}

void* ToneModule::dlsymOf(const char* name) {
    return handle ? dlsym(handle, name) : nullptr;
}

// A failure after dlopen leaves the handle and any created object in place; unload() then releases
// just what exists.
bool ToneModule::load(FakeHost* host) {
    handle = dlopen(TONE_MODULE_PATH, RTLD_NOW);
    if (handle == nullptr) {
        error = dlerror();
        return false;
    }
    auto create = entry<qel_create_t>("qel_create");
    auto userCreate = entry<qel_user_create_t>("qel_user_create");
    if (create == nullptr || userCreate == nullptr) {
        error = "entry points missing";
        return false;
    }
    wave = create();
    if (wave == nullptr) {
        error = "qel_create returned null";
        return false;
    }
    wave->mHostClient = host;
    if (wave->init() != 0) {
        error = "init failed";
        return false;
    }
    jack = wave->getJackClient();
    user = userCreate(host);
    return true;
}

void ToneModule::unload() {
    if (handle == nullptr) return;
    // Teardown runs from the dependent objects back to the library: the JACK client was obtained
    // from wave, and the destroy functions live in the library, so dlclose comes last.
    if (jack) jack->tearDown();
    if (user) entry<qel_user_destroy_t>("qel_user_destroy")(user);
    if (wave) entry<qel_destroy_t>("qel_destroy")(wave);
    dlclose(handle);
    wave = nullptr;
    jack = nullptr;
    user = nullptr;
    handle = nullptr;
}

int ToneModule::setUp(const std::vector<std::string>& words) {
    // The callee takes mutable char pointers, so it gets copies that live until the call returns.
    // A successful load() must come first, because jack is dereferenced here.
    std::vector<std::string> copies = words;
    std::vector<char*> argv;
    for (std::string& w : copies) argv.push_back(&w[0]);
    return jack->setUp(static_cast<int>(argv.size()), argv.data());
}

}  // namespace qeltest
