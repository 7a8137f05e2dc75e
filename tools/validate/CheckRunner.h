#ifndef QEL_TOOLS_VALIDATE_CHECKRUNNER_H
#define QEL_TOOLS_VALIDATE_CHECKRUNNER_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "CheckResult.h"
#include "ResultChannel.h"

namespace qelvalidate {

// Runs one check in a child process (fork) with a time limit: a check that crashes fails with
// its signal and the module's frames, one that runs out of time is killed and fails with the
// timeout, one whose module calls exit() or lets an exception out fails saying so; the call the
// child was in names the place. A later check that comes to a call an earlier one hung in is
// stopped there and skipped, naming that check: a hang costs one timeout. What the child writes
// (the module's output, libjack's messages, a sanitizer's report) is kept out of the report:
// echoed on standard error when verbose, and a sanitizer's report goes into the check's detail.
// With `inProcess` the body runs in this very process instead, without a time limit (for a
// debugger). Called from the single-threaded parent only.
class CheckRunner {
public:
    // `moduleFile`: the module's file as this machine has it; its frames are the ones reported.
    CheckRunner(int timeoutSeconds, bool verbose, bool inProcess, const std::string& moduleFile);

    // `body` runs in the child and reports through the channel; it must end with
    // ResultChannel::end.
    CheckResult run(const std::string& name, const std::function<void(ResultChannel&)>& body);

    // Kills the check's process under way, if any: async-signal-safe, for the parent's
    // handlers of SIGINT and SIGTERM.
    static void killRunning();
    // Whether a sanitizer's runtime is in this process.
    static bool sanitizerPresent();

private:
    struct Child;
    CheckResult runHere(const std::string& name, const std::function<void(ResultChannel&)>& body);
    bool collect(Child& child, CheckResult* result, ResultChannel::Pending* under);
    void judgeEnd(const Child& child, const ResultChannel::Pending& under, CheckResult* result);
    std::string moduleFrames(const ResultChannel::Pending& under, CheckResult* result);

    int mTimeoutSeconds;
    bool mVerbose;
    bool mInProcess;
    std::string mModuleName;                    // the file name of the module, without its folder
    std::map<std::string, std::string> mHangs;  // call -> the check that hung in it
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_CHECKRUNNER_H
