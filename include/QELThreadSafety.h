#ifndef QEL_THREAD_SAFETY_H
#define QEL_THREAD_SAFETY_H

// Lock annotations for clang's -Wthread-safety (the tidy preset builds with it): which lock
// guards a field, which lock an operation takes or needs. Other compilers see nothing.
#include <pthread.h>

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

#define QEL_CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
#define QEL_GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
#define QEL_REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QEL_EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QEL_ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QEL_TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace android {

// A plain pthread mutex (same type, same layout) that the analysis knows as a lock.
typedef pthread_mutex_t QEL_CAPABILITY("mutex") QELMutex;

// pthread_mutex_lock/trylock/unlock as the analysis sees them.
inline void qelLock(QELMutex* mutex) QEL_ACQUIRE(*mutex) QEL_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_lock(mutex);
}
inline bool qelTryLock(QELMutex* mutex)
        QEL_TRY_ACQUIRE(true, *mutex) QEL_NO_THREAD_SAFETY_ANALYSIS {
    return pthread_mutex_trylock(mutex) == 0;
}
inline void qelUnlock(QELMutex* mutex) QEL_RELEASE(*mutex) QEL_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_unlock(mutex);
}

}  // namespace android

#endif  // QEL_THREAD_SAFETY_H
