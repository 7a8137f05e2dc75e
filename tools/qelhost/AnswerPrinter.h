#ifndef QELHOST_ANSWERPRINTER_H
#define QELHOST_ANSWERPRINTER_H

#include <stdio.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace android {
struct QELModuleInfo;
}

namespace qelhost {

// Writes the tool's output, as text lines or as one JSON object a line. Called by the command
// thread, the client's callback thread and the timeout watchdog; mLock keeps each line whole.
// Text lines carry the module's texts with their control bytes escaped (\xNN), so that an answer
// cannot move the cursor or change the terminal.
class AnswerPrinter {
public:
    AnswerPrinter(bool json, bool quiet, FILE* out);

    // The descriptor of the report, for a crash handler's raw writes.
    int fd() const { return fileno(mOut); }

    void command(const std::string& text);
    void result(const std::string& command, int result);
    void answer(int arg1, int what, int client, const char* text);
    void data(int what, int client, unsigned long size, const void* bytes);
    void stream(const std::string& file, long size, int id, int result);
    // `heap` is null when the request was refused.
    void request(const std::string& name, long size, int result, unsigned long reported,
                 unsigned long heapSize, const void* heap);
    void jackName(const std::string& arg, const char* name);
    // The module the client loaded: the path it was opened from and the facts it declares.
    void module(const android::QELModuleInfo& info);
    // One module file found by `qelhost list`; `error` says why it is not usable (then `info`
    // holds only its path).
    void listed(const android::QELModuleInfo& info, const std::string& package,
                const std::string& error);
    // A recording written (and drawn, when `plot` is not empty).
    void recording(const std::string& file, int channels, int rate, long frames,
                   const std::string& plot);
    // A MIDI file that starts playing into the module's MIDI inputs.
    void midi(const std::string& file, long events);
    void info(const std::string& text);
    void error(const std::string& text);
    void finish(int status);

    // While a call runs, the module's answers (and data) wait, so that they follow the call's
    // result line: a script reads "result" first, then what the module answered meanwhile.
    // Answers that come between calls are printed as they arrive.
    void holdAnswers();
    void releaseAnswers();

    // "00 01 ... ff" of the first bytes, with " ..." when there are more.
    static std::string hexPreview(const void* bytes, unsigned long size, unsigned long max = 16);
    // `text` with its control bytes (below 0x20, and 0x7f) and backslashes written as \xNN.
    static std::string escaped(const std::string& text);

private:
    using Json = nlohmann::ordered_json;
    // `answer`: a line of the module's, held while holdAnswers() is in force.
    void line(const std::string& text, bool always = false, bool answer = false);
    void json(const Json& object, bool always = false, bool answer = false);

    const bool mJson;
    const bool mQuiet;
    FILE* const mOut;
    std::mutex mLock;  // guards the output and the two below
    bool mHolding = false;
    std::vector<std::string> mHeld;
};

}  // namespace qelhost

#endif  // QELHOST_ANSWERPRINTER_H
