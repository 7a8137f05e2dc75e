#ifndef QEL_TESTS_TONEHARNESS_H
#define QEL_TESTS_TONEHARNESS_H

#include <QELWaveModule.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

// Stands in for the host's response interface: keeps every answer with the thread it came from.
class FakeHost : public IQELResponseInterfaceV2 {
public:
    struct Answer {
        int what;
        std::string text;
        std::vector<unsigned char> data;
        bool isData;
        std::thread::id thread;
    };

    void responseToService(const char* text) override { responseToService(0, text); }
    void responseToService(int what, unsigned long size, const void* data) override;
    void responseToService(int what, const char* text) override;
    int getTargetAPILevel() override { return 3; }

    std::vector<Answer> answers();
    void clear();
    // The first text answer, from the ones not yet taken, that contains `part`; waits up to 3 s.
    bool waitText(const std::string& part, Answer* out = nullptr, int timeoutMs = 3000);
    bool waitData(Answer* out, int timeoutMs = 3000);

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Answer> mAnswers;
};

// libwave_tone.so opened and bound the way the host does it, without the host.
class ToneModule {
public:
    ~ToneModule();
    // dlopen, qel_create, mHostClient, init, qel_user_create. False with a reason in error.
    bool load(FakeHost* host);
    void unload();
    int setUp(const std::vector<std::string>& words);  // words[0] is the client name

    android::WaveClient* wave = nullptr;
    android::JackClient* jack = nullptr;
    void* user = nullptr;
    void* handle = nullptr;
    std::string error;

    template <typename T>
    T entry(const char* name) {
        return reinterpret_cast<T>(dlsymOf(name));
    }

private:
    void* dlsymOf(const char* name);
};

}  // namespace qeltest

#endif  // QEL_TESTS_TONEHARNESS_H
