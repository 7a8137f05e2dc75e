#ifndef QEL_TOOLS_VALIDATE_CHECK_H
#define QEL_TOOLS_VALIDATE_CHECK_H

#include <stdint.h>

#include <string>
#include <vector>

#include "CheckResult.h"
#include "ResultChannel.h"
#include "ValidateOptions.h"

namespace qelvalidate {

class ModuleDriver;

// A check's verdict: its status and one line saying why.
struct Verdict {
    CheckResult::Status status;
    std::string detail;
};

// What a check needs before its body runs; without it the check is skipped, saying which.
enum CheckNeeds : unsigned {
    kNeedsNothing = 0,
    kNeedsModule = 1u << 0,   // the module loaded through the library
    kNeedsJack = 1u << 1,     // a JACK server that answers; the process callback watched
    kNeedsStarted = 1u << 2,  // start_client set the module's JACK client up (with the above)
    kPerSetting = 1u << 3,    // runs once for each rate and period size (--settings)
    kNeedsPrivate = 1u << 4,  // the validator's own server, which the check may stop
};

// What a check's body gets in its child process.
struct CheckContext {
    const ValidateOptions& options;
    uint64_t seed;  // of the random inputs
    ResultChannel& out;
    ModuleDriver* module;  // with kNeedsModule: loaded (and started with kNeedsStarted)
};

// One named check: its body runs in a child of its own, and is judged by its verdict.
struct CheckDef {
    const char* name;
    const char* summary;
    unsigned needs;
    Verdict (*run)(CheckContext& c);
};

// Every check, in the order a module author reads them: the file and its loading, the
// lifecycle, audio, real time, robustness.
const std::vector<CheckDef>& validateChecks();

// In the check's child: readies what `check` needs, runs it, destroys the module and ends the
// channel with the verdict.
void runCheck(const CheckDef& check, const ValidateOptions& options, uint64_t seed,
              ResultChannel& out);

// The host's limit of processor time for one call into the module, in seconds.
constexpr double kCallLimitSeconds = 5.0;

// The module's entry points, as the host looks them up.
struct EntryPoint {
    const char* symbol;
    const char* whenAbsent;  // what the host assumes; null for the mandatory ones
};
extern const EntryPoint kMandatoryEntryPoints[3];
extern const EntryPoint kOptionalEntryPoints[8];
constexpr size_t kOptionalEntryPointCount =
        sizeof(kOptionalEntryPoints) / sizeof(kOptionalEntryPoints[0]);

std::string joined(const std::vector<std::string>& words);
// Pass with `passed`, or fail with the faults.
Verdict verdictOf(const std::vector<std::string>& faults, const std::string& passed);
// The verdict of a check that needs a started client when start_client failed: it ran nothing
// it names. Skipped, kNotRun + why + kSeeLifecycle (a run at several settings reads it back).
Verdict notStarted(const std::string& why);
constexpr char kNotRun[] = "not run: ";
constexpr char kSeeLifecycle[] = " (see lifecycle)";

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_CHECK_H
