/*
 * Tallies answers as they arrive and stamps the time of the latest, so that another thread can
 * wait for the module to fall silent. Both callbacks raise their own count first and then share
 * the thread check and the time stamp.
 */
#include "AnswerListener.h"

#include <pthread.h>
#include <string.h>

#include <thread>

namespace qelvalidate {

AnswerListener::AnswerListener()
    : mText(0),
      mData(0),
      mStray(0),
      mLast(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void AnswerListener::noteAnswer() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    // A name that cannot be read stays empty and so counts as stray too.
    if (strcmp(name, "callbackh") != 0) mStray.fetch_add(1);
    mLast.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void AnswerListener::notifyCallback(int, int, int, const char* text) {
    {
        std::lock_guard<std::mutex> guard(mTextLock);
        // The count rises only after the text is stored, so a reader that sees a text answer also
        // finds its text.
        if (mText.load() == 0) mFirstText = text != nullptr ? text : "";
    }
    mText.fetch_add(1);
    noteAnswer();
}

void AnswerListener::notifyDataCallback(int, int, unsigned long, const void*) {
    mData.fetch_add(1);
    noteAnswer();
}

std::string AnswerListener::firstText() const {
    std::lock_guard<std::mutex> guard(mTextLock);
    return mFirstText;
}

void AnswerListener::waitQuiet(int quietMs, int maxMs) const {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    for (;;) {
        auto now = Clock::now();
        auto last = Clock::time_point(Clock::duration(mLast.load()));
        // Silence before the call counts too, from construction if nothing came yet.
        if (now - last >= std::chrono::milliseconds(quietMs)) return;
        if (now - start >= std::chrono::milliseconds(maxMs)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qelvalidate
