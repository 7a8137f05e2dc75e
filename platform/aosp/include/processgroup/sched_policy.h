// libprocessgroup's scheduling policy header, which Debian does not package (Debian's
// <cutils/sched_policy.h> only forwards to it). The platform's libbinder includes it and uses
// none of it.
#pragma once
