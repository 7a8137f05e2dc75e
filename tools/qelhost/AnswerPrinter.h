#ifndef QELHOST_ANSWERPRINTER_H
#define QELHOST_ANSWERPRINTER_H

#include <stdio.h>

#include <mutex>
#include <string>

namespace qelhost {

// Writes the tool's output, as text lines or as one JSON object a line. Called by the command
// thread and by the client's callback thread; mLock keeps each line whole.
class AnswerPrinter {
public:
    AnswerPrinter(bool json, bool quiet, FILE* out);

    void command(const std::string& text);
    void result(const std::string& command, int result);
    void answer(int arg1, int what, int client, const char* text);
    void data(int what, int client, unsigned long size, const void* bytes);
    void stream(const std::string& file, long size, int id, int result);
    // `heap` is null when the request was refused.
    void request(const std::string& name, long size, int result, unsigned long reported,
                 unsigned long heapSize, const void* heap);
    void jackName(const std::string& arg, const char* name);
    void info(const std::string& text);
    void error(const std::string& text);
    void finish(int status);

    // "00 01 ... ff" of the first bytes, with " ..." when there are more.
    static std::string hexPreview(const void* bytes, unsigned long size, unsigned long max = 16);

private:
    void line(const std::string& text, bool always = false);

    const bool mJson;
    const bool mQuiet;
    FILE* const mOut;
    std::mutex mLock;
};

}  // namespace qelhost

#endif  // QELHOST_ANSWERPRINTER_H
