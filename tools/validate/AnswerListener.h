#ifndef QEL_TOOLS_VALIDATE_ANSWERLISTENER_H
#define QEL_TOOLS_VALIDATE_ANSWERLISTENER_H

#include <QELUserListener.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace qelvalidate {

// Counts the module's answers as the library delivers them (on the client's callback thread)
// and notes on which thread they came. The check's thread reads the counts.
class AnswerListener : public android::QELUserListener {
public:
    AnswerListener();

    void notifyCallback(int arg1, int arg2, int arg3, const char* text) override;
    void notifyDataCallback(int arg1, int arg2, unsigned long size, const void* data) override;

    long textAnswers() const { return mText.load(); }
    long dataAnswers() const { return mData.load(); }
    long total() const { return mText.load() + mData.load(); }
    // Answers that came on a thread other than the library's "callbackh".
    long strayAnswers() const { return mStray.load(); }
    std::string firstText() const;

    // Waits until no answer came for `quietMs`, at most `maxMs` in all.
    void waitQuiet(int quietMs, int maxMs) const;

private:
    void noteAnswer();

    std::atomic<long> mText;
    std::atomic<long> mData;
    std::atomic<long> mStray;
    std::atomic<std::chrono::steady_clock::rep> mLast;  // ticks of steady_clock
    mutable std::mutex mTextLock;                       // guards mFirstText
    std::string mFirstText;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_ANSWERLISTENER_H
