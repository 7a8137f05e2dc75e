#ifndef QEL_TOOLS_VALIDATE_RESULTCHANNEL_H
#define QEL_TOOLS_VALIDATE_RESULTCHANNEL_H

#include <string>

#include "CheckResult.h"

namespace qelvalidate {

// The child's side of a check: writes what it learns to the parent at once, one line a fact,
// so that whatever was said before a crash or a hang survives it. Used on the child's main
// thread only. The parent reads it with parseLine.
//   at <call>                          a call into the module begins
//   call <cpu> <wall> <result> <name>  it returned
//   note <text>
//   end <pass|fail|skip> <detail>
class ResultChannel {
public:
    explicit ResultChannel(int fd);

    void at(const std::string& call);
    void call(const CallTime& time);
    void note(const std::string& text);
    void end(CheckResult::Status status, const std::string& detail);

    // Parent: folds one line into `result`; `lastCall` gets the latest "at". True for "end".
    static bool parseLine(const std::string& line, CheckResult* result, std::string* lastCall);

private:
    void send(const std::string& line);

    int mFd;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_RESULTCHANNEL_H
