#ifndef QEL_TOOLS_VALIDATE_VALIDATECHECKS_H
#define QEL_TOOLS_VALIDATE_VALIDATECHECKS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ResultChannel.h"
#include "ValidateOptions.h"

namespace qelvalidate {

class ModuleDriver;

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
    bool needsServer;  // starts the module's JACK client: skipped when no JACK server answers
};

// Every check, in the order they run.
const std::vector<CheckDef>& validateChecks();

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

// --- Shared by the checks' files ---------------------------------------------------------------

// The module file as the host finds it: the first of the loader's paths that exists below the
// root, as a path of this machine; empty when there is none. `devicePath` gets the device path.
std::string localModuleFile(const ValidateOptions& options, std::string* devicePath);
// Creates the client and loads the module. False, with the check ended, when that fails.
bool loadOrSkip(ModuleDriver& d, const CheckContext& c);
// start_client, judged by what the library holds afterwards; the reason in `why` otherwise.
enum class StartResult { kStarted, kNoJackClient, kFailed };
StartResult startClient(ModuleDriver& d, std::string* why);
std::string joined(const std::vector<std::string>& words);

void checkDevice(const CheckContext& c);
void checkAudio(const CheckContext& c);
void checkRealtime(const CheckContext& c);

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_VALIDATECHECKS_H
