#ifndef TONE_RESPONDER_H
#define TONE_RESPONDER_H

#include <IQELResponseInterface.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace android {

// What the tone module puts in the integer of its answers.
enum ToneAnswer {
    TONE_ANSWER_OK = 0,     // text: confirmation or status line
    TONE_ANSWER_ERROR = 1,  // text: what went wrong
    TONE_ANSWER_BLOCK = 2,  // data: the latest output block, float32 samples
};

// The module's answer thread. Any thread may post; only this thread calls the host's
// responseToService, so no answer is ever sent from the JACK process callback or while a host
// call into the module is still on the stack. Answers leave in the order they were posted.
class ToneResponder {
public:
    ToneResponder();
    ~ToneResponder();

    // Loading thread (WaveClient::init). Starts the thread; false when it cannot be created.
    bool start(IQELResponseInterfaceV2* host);
    // Unloading thread. Answers still queued are dropped; returns when the thread has ended.
    void stop();

    // Any thread except the JACK process callback (they allocate and lock).
    void post(int what, const std::string& text);
    void postData(int what, const void* data, size_t size);

private:
    struct Answer {
        int what;
        bool isData;
        std::string text;
        std::vector<unsigned char> data;
    };

    static void* run(void* self);
    void loop();

    IQELResponseInterfaceV2* mHost;
    pthread_t mThread;
    bool mRunning;  // written by start/stop on the load/unload thread only

    // mLock guards everything below.
    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<Answer> mQueue;
    bool mStop;
};

}  // namespace android

#endif  // TONE_RESPONDER_H
