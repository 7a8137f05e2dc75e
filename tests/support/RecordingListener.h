#ifndef QEL_TESTS_RECORDING_LISTENER_H
#define QEL_TESTS_RECORDING_LISTENER_H

#include <QELUserListener.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qeltest {

// One delivered callback as the listener saw it, copied on the spot.
struct Event {
    bool data = false;
    int a1 = 0, a2 = 0, a3 = 0;
    bool pointerNull = false;
    std::string text;
    unsigned long size = 0;
    std::vector<uint8_t> bytes;
    std::string thread;
};

inline std::string currentThreadName() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Records every callback; a test may hook each delivery (to block it, or to answer again).
class RecordingListener : public android::QELUserListener {
public:
    explicit RecordingListener(std::atomic<bool>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~RecordingListener() override {
        if (mDestroyed) mDestroyed->store(true);
    }

    void notifyCallback(int a1, int a2, int a3, const char* text) override {
        Event e;
        e.a1 = a1;
        e.a2 = a2;
        e.a3 = a3;
        e.pointerNull = text == nullptr;
        if (text) e.text = text;
        e.thread = currentThreadName();
        add(e);
    }
    void notifyDataCallback(int a1, int a2, unsigned long size, const void* data) override {
        Event e;
        e.data = true;
        e.a1 = a1;
        e.a2 = a2;
        e.size = size;
        e.pointerNull = data == nullptr;
        if (data) {
            const uint8_t* p = static_cast<const uint8_t*>(data);
            e.bytes.assign(p, p + size);
        }
        e.thread = currentThreadName();
        add(e);
    }

    // Waits until at least n callbacks arrived; false after the timeout.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, timeout, [&] { return mEvents.size() >= n; });
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents.size();
    }

    // Called on the callback thread after the event is recorded. Set before any delivery.
    std::function<void(const Event&)> hook;

private:
    void add(const Event& e) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mEvents.push_back(e);
        }
        mCond.notify_all();
        if (hook) hook(e);
    }

    std::atomic<bool>* mDestroyed;
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Event> mEvents;
};

// A one-shot gate: the callback thread announces it is inside and waits until opened.
class Gate {
public:
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mLock);
        mEntered = true;
        mCond.notify_all();
        mCond.wait(lock, [&] { return mOpen; });
    }
    bool waitEntered(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, timeout, [&] { return mEntered; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mCond.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    bool mEntered = false;
    bool mOpen = false;
};

}  // namespace qeltest

#endif  // QEL_TESTS_RECORDING_LISTENER_H
