#ifndef QEL_TOOLS_VALIDATE_CHECKFAMILIES_H
#define QEL_TOOLS_VALIDATE_CHECKFAMILIES_H

#include "Check.h"

namespace qelvalidate {

// Each check's body, by the file of its family. What each needs is said in the table of
// CheckList.cpp.

// DeviceCheck.cpp and LoadingChecks.cpp: the file, and the module as the library loads it.
Verdict checkDevice(CheckContext& c);
Verdict checkLibrary(CheckContext& c);
Verdict checkEntryPoints(CheckContext& c);
Verdict checkUserPair(CheckContext& c);
Verdict checkApiLevel(CheckContext& c);
Verdict checkLoad(CheckContext& c);
Verdict checkVersions(CheckContext& c);

// LifecycleChecks.cpp: the module's life through the library.
Verdict checkLifecycle(CheckContext& c);
Verdict checkCommands(CheckContext& c);
Verdict checkOrderActivateFirst(CheckContext& c);
Verdict checkOrderStartTwice(CheckContext& c);
Verdict checkOrderTearDownTwice(CheckContext& c);
Verdict checkOrderDestroyStarted(CheckContext& c);
Verdict checkJackName(CheckContext& c);
Verdict checkStreams(CheckContext& c);
Verdict checkRequests(CheckContext& c);
Verdict checkAnswers(CheckContext& c);
Verdict checkCalls(CheckContext& c);

// LeakChecks.cpp: growth over repeated cycles and commands.
Verdict checkLeaks(CheckContext& c);

// HostingChecks.cpp: two clients in one process; the server stopping under the module.
Verdict checkTwoInstances(CheckContext& c);
Verdict checkServerStop(CheckContext& c);

// AudioChecks.cpp: the module's output recorded while it runs, also across a restart.
Verdict checkAudio(CheckContext& c);
Verdict checkOrderRestart(CheckContext& c);

// RealtimeChecks.cpp: what the module's process callback calls.
Verdict checkRealtime(CheckContext& c);

// RobustnessChecks.cpp: seeded random inputs.
Verdict checkRobustness(CheckContext& c);

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_CHECKFAMILIES_H
