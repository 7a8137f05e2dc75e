#ifndef QEL_TOOLS_VALIDATE_RESULTCHANNEL_H
#define QEL_TOOLS_VALIDATE_RESULTCHANNEL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "CheckResult.h"

namespace qelvalidate {

// The child's side of a check: writes what it learns to the parent at once, one line a fact,
// so that whatever was said before a crash or a hang survives it. Used on the child's main
// thread only. The parent reads it with parseLine.
//   input <text>                       the whole generated input of the next call
//   at <call>                          a call into the module begins
//   call <cpu> <wall> <result> <name>  it returned
//   note <text>
//   warn <text>                        a warning: it does not fail the check
//   found <pass|fail|skip> <detail>    the check's verdict, known before its last calls
//   end <pass|fail|skip> <detail>
// and, written by CrashReporter as the process ends without its verdict:
//   frame <hex offset> <file>          one frame of a crash, innermost first
//   gone exit | gone exception <what>  the module called exit(), or an exception left it
class ResultChannel {
public:
    // What the parent keeps between lines: the call under way and its input.
    struct Frame {
        std::string file;
        uint64_t offset;
    };
    struct Pending {
        std::string call;
        std::string input;
        std::string found;
        CheckResult::Status foundStatus = CheckResult::Pass;
        std::vector<Frame> frames;
        std::string gone;  // "exit", or "exception <what>"
    };

    explicit ResultChannel(int fd);
    // In the validator's own process (--in-process): the lines go straight into `result`.
    explicit ResultChannel(CheckResult* result);

    void input(const std::string& text);
    void at(const std::string& call);
    // A stretch of the check's own ("while ..."), named as `at` is, and named again with every
    // call's return until the next stretch (empty: none), in the same write as the return: a
    // crash between two calls is placed in it.
    void stretch(const std::string& text);
    void call(const CallTime& time);
    void note(const std::string& text);
    void warn(const std::string& text);
    // What the check found before it ends the module's life: kept should those last calls
    // hang or crash.
    void found(CheckResult::Status status, const std::string& detail);
    void end(CheckResult::Status status, const std::string& detail);

    // Parent: folds one line into `result`; `pending` follows the call under way. True for
    // "end".
    static bool parseLine(const std::string& line, CheckResult* result, Pending* pending);

private:
    // One write: `then` (a line, or empty) follows `line` with nothing between.
    void send(const std::string& line, const std::string& then = std::string());

    int mFd;
    CheckResult* mDirect;
    std::string mStretch;
    Pending mPending;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_RESULTCHANNEL_H
