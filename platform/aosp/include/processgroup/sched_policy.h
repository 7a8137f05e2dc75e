// libprocessgroup's scheduling policy header, which Debian does not package; <cutils/sched_policy.h>
// only forwards to it. The platform's libbinder includes it and uses none of it.
#pragma once
