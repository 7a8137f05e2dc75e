// Included ahead of the platform's own binder test programs (tests/platformsuite/). They take for
// granted what bionic's headers pulled in by themselves, and one behaviour of bionic's pthreads.
#pragma once

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/user.h>  // PAGE_SIZE

#ifdef __cplusplus
#include <chrono>
#endif

// Bionic applies a scheduling policy set on a thread's attributes; glibc applies it only when the
// attributes also say PTHREAD_EXPLICIT_SCHED, and otherwise creates the thread with its creator's.
static inline int qelBionicSetSchedPolicy(pthread_attr_t* attr, int policy) {
    int result = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
    return result != 0 ? result : pthread_attr_setschedpolicy(attr, policy);
}
#define pthread_attr_setschedpolicy qelBionicSetSchedPolicy
