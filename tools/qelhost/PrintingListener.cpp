/*
 * Hands the client's callbacks to the printer and then records them in two atomics for another
 * thread to poll. Printing comes first, so an answer that is counted has already been printed.
 */
#include "PrintingListener.h"

namespace qelhost {

// The time starts at construction, so a quiet period can be measured before the first answer.
PrintingListener::PrintingListener(AnswerPrinter& printer)
    : mPrinter(printer),
      mAnswers(0),
      mLastAnswer(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void PrintingListener::notifyCallback(int arg1, int arg2, int arg3, const char* text) {
    mPrinter.answer(arg1, arg2, arg3, text);
    noteAnswer();
}

void PrintingListener::notifyDataCallback(int arg1, int arg2, unsigned long size,
                                          const void* data) {
    mPrinter.data(arg1, arg2, size, data);
    noteAnswer();
}

void PrintingListener::noteAnswer() {
    // The time is stored before the count, so whoever sees the new count also sees a time at least
    // as late.
    mLastAnswer.store(std::chrono::steady_clock::now().time_since_epoch().count());
    mAnswers.fetch_add(1);
}

std::chrono::steady_clock::time_point PrintingListener::lastAnswer() const {
    return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(mLastAnswer.load()));
}

}  // namespace qelhost
