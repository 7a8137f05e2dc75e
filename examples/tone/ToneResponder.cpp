/*
 * Queues text and binary answers under a mutex and delivers them one by one to the host from a
 * dedicated thread. Posting wakes that thread, which takes the oldest entry and calls the host
 * with the lock released. Answers posted before the thread runs wait in the queue, while those
 * posted after stopping are discarded.
 */
#include "ToneResponder.h"

namespace android {

ToneResponder::ToneResponder() : mHost(nullptr), mThread(), mRunning(false), mStop(false) {}

ToneResponder::~ToneResponder() {
    stop();
}

bool ToneResponder::start(IQELResponseInterfaceV2* host) {
    if (mRunning || host == nullptr) return false;
    mHost = host;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Must be cleared before the thread exists, or a restart after stop() would end the loop
        // at once.
        mStop = false;
    }
    if (pthread_create(&mThread, nullptr, &ToneResponder::run, this) != 0) return false;
    pthread_setname_np(mThread, "tone-answers");
    mRunning = true;
    return true;
}

void ToneResponder::stop() {
    if (!mRunning) return;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStop = true;
        mQueue.clear();
    }
    // The join happens with mLock released, because the loop needs that lock to see mStop and
    // finish.
    mWake.notify_all();
    pthread_join(mThread, nullptr);
    mRunning = false;
}

void ToneResponder::post(int what, const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mStop) return;
        mQueue.push_back(Answer{what, false, text, {}});
    }
    mWake.notify_one();
}

void ToneResponder::postData(int what, const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mStop) return;
        // The bytes are copied into the queue entry, so the caller's buffer may go away on return.
        mQueue.push_back(Answer{what, true, std::string(), {bytes, bytes + size}});
    }
    mWake.notify_one();
}

void* ToneResponder::run(void* self) {
    static_cast<ToneResponder*>(self)->loop();
    return nullptr;
}

void ToneResponder::loop() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        // The condition is tested before sleeping too, so an answer posted while the host was
        // being called is not missed.
        mWake.wait(lock, [this] { return mStop || !mQueue.empty(); });
        if (mStop) break;
        Answer answer = std::move(mQueue.front());
        mQueue.pop_front();
        // The host copies what it is given; it is called without our lock so that a slow host
        // never holds up the threads that post.
        lock.unlock();
        if (answer.isData) {
            mHost->responseToService(answer.what, answer.data.size(), answer.data.data());
        } else {
            mHost->responseToService(answer.what, answer.text.c_str());
        }
        lock.lock();
    }
}

}  // namespace android
