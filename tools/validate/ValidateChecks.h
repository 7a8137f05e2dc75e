#ifndef QEL_TOOLS_VALIDATE_VALIDATECHECKS_H
#define QEL_TOOLS_VALIDATE_VALIDATECHECKS_H

#include <stdint.h>

#include <vector>

#include "ResultChannel.h"
#include "ValidateOptions.h"

namespace qelvalidate {

// What a check's body gets in its child process.
struct CheckContext {
    const ValidateOptions& options;
    uint64_t seed;  // of the random inputs
    ResultChannel& out;
};

// One named check. `run` executes in a child of its own and ends with ResultChannel::end.
struct CheckDef {
    const char* name;
    const char* summary;
    void (*run)(const CheckContext& context);
};

// Every check, in the order they run.
const std::vector<CheckDef>& validateChecks();

// The host's limit of processor time for one call into the module, in seconds.
constexpr double kCallLimitSeconds = 5.0;

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_VALIDATECHECKS_H
