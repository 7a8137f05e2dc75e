#ifndef QEL_TOOLS_VALIDATE_CHECKRUNNER_H
#define QEL_TOOLS_VALIDATE_CHECKRUNNER_H

#include <functional>
#include <string>

#include "CheckResult.h"
#include "ResultChannel.h"

namespace qelvalidate {

// Runs one check in a child process (fork) with a time limit: a check that crashes fails with
// its signal, one that runs out of time is killed and fails with the timeout, and the call the
// child was in names the place. Called from the single-threaded parent only.
class CheckRunner {
public:
    explicit CheckRunner(int timeoutSeconds);

    // `body` runs in the child and reports through the channel; it must end with
    // ResultChannel::end.
    CheckResult run(const std::string& name, const std::function<void(ResultChannel&)>& body);

private:
    int mTimeoutSeconds;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_CHECKRUNNER_H
