#ifndef QEL_TOOLS_VALIDATE_CHECKRESULT_H
#define QEL_TOOLS_VALIDATE_CHECKRESULT_H

#include <string>
#include <vector>

namespace qelvalidate {

// One call into the module (through the library) and what it cost.
struct CallTime {
    std::string name;
    double cpuSeconds = 0;   // processor time of the whole process, as the host's watcher counts
    double wallSeconds = 0;  // elapsed time
    long result = 0;         // the library's result (for pointers: 1 non-null, 0 null)
};

// The outcome of one check, built by the parent from what the child reported.
struct CheckResult {
    enum Status { Pass, Fail, Skip };

    std::string name;
    Status status = Fail;
    std::string detail;              // one line: why
    std::vector<std::string> notes;  // further facts, one a line
    std::vector<CallTime> calls;
    double wallSeconds = 0;       // of the whole child
    std::string input;            // the whole generated input the check failed in, if any
    std::string sanitizerReport;  // a sanitizer's report from the check's process, whole
    bool crashed = false;         // the check's process died of a signal
    bool clean = false;           // its process gave its verdict and ended by itself, with status 0
    std::vector<std::string> warnings;  // what does not fail the check but its author should know

    // The call with the most processor time, or null when there was none.
    const CallTime* slowest() const {
        const CallTime* best = nullptr;
        for (const CallTime& call : calls) {
            if (best == nullptr || call.cpuSeconds > best->cpuSeconds) best = &call;
        }
        return best;
    }
};

const char* statusText(CheckResult::Status status);

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_CHECKRESULT_H
