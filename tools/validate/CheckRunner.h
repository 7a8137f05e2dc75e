#ifndef QEL_TOOLS_VALIDATE_CHECKRUNNER_H
#define QEL_TOOLS_VALIDATE_CHECKRUNNER_H

#include <functional>
#include <string>

#include "CheckResult.h"
#include "ResultChannel.h"

namespace qelvalidate {

// Runs one check in a child process (fork) with a time limit: a check that crashes fails with
// its signal, one that runs out of time is killed and fails with the timeout, and the call the
// child was in names the place. What the child writes (the module's output, libjack's messages,
// a sanitizer's report) is kept out of the report: echoed on standard error when verbose, and a
// sanitizer's report goes into the check's detail. With `inProcess` the body runs in this very
// process instead, without a time limit (for a debugger). Called from the single-threaded
// parent only.
class CheckRunner {
public:
    CheckRunner(int timeoutSeconds, bool verbose, bool inProcess);

    // `body` runs in the child and reports through the channel; it must end with
    // ResultChannel::end.
    CheckResult run(const std::string& name, const std::function<void(ResultChannel&)>& body);

    // Whether a sanitizer's runtime is in this process.
    static bool sanitizerPresent();

private:
    CheckResult runHere(const std::string& name, const std::function<void(ResultChannel&)>& body);

    int mTimeoutSeconds;
    bool mVerbose;
    bool mInProcess;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_CHECKRUNNER_H
