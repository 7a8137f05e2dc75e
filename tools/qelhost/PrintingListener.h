#ifndef QELHOST_PRINTINGLISTENER_H
#define QELHOST_PRINTINGLISTENER_H

#include <QELUserListener.h>

#include <atomic>
#include <chrono>

#include "AnswerPrinter.h"

namespace qelhost {

// Prints every answer of the module as it arrives, on the client's callback thread, and notes
// when the last one came so that the command thread can wait for a quiet moment.
class PrintingListener : public android::QELUserListener {
public:
    explicit PrintingListener(AnswerPrinter& printer);

    void notifyCallback(int arg1, int arg2, int arg3, const char* text) override;
    void notifyDataCallback(int arg1, int arg2, unsigned long size, const void* data) override;

    // Command thread: the number of answers so far and the time of the latest.
    long answers() const { return mAnswers.load(); }
    std::chrono::steady_clock::time_point lastAnswer() const;

private:
    void noteAnswer();

    AnswerPrinter& mPrinter;
    std::atomic<long> mAnswers;
    std::atomic<std::chrono::steady_clock::rep> mLastAnswer;  // ticks of steady_clock
};

}  // namespace qelhost

#endif  // QELHOST_PRINTINGLISTENER_H
