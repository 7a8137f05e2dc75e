#ifndef QEL_TOOLS_VALIDATE_REALTIMEHOOKS_H
#define QEL_TOOLS_VALIDATE_REALTIMEHOOKS_H

/* The seam between the interposed C library functions (RealtimeInterpose.c) and the monitor
 * (RealtimeMonitor.cpp): a thread that runs the module's JACK process callback has
 * qel_rt_in_callback set, and each interposed call made there is noted once (qel_rt_depth keeps
 * the monitor's own calls, and calls nested in an interposed one, out). */

#ifdef __cplusplus
extern "C" {
#endif

enum QelRtKind {
    QEL_RT_ALLOCATION, /* malloc, calloc, realloc, operator new */
    QEL_RT_RELEASE,    /* free, operator delete */
    QEL_RT_LOCK,       /* pthread_mutex_lock, pthread_rwlock_*lock */
    QEL_RT_WAIT,       /* pthread_cond_*wait, sem_*wait, futex */
    QEL_RT_SLEEP,      /* sleep, usleep, nanosleep, clock_nanosleep */
    QEL_RT_FILE_IO,    /* read, write, open, close, stdio */
    QEL_RT_SOCKET_IO,  /* socket, connect, send*, recv*, poll */
    QEL_RT_MAP,        /* mmap, munmap */
    QEL_RT_RESPONSE,   /* responseToService (which allocates and locks) */
    QEL_RT_KIND_COUNT
};

extern __thread int qel_rt_in_callback __attribute__((tls_model("initial-exec")));
extern __thread int qel_rt_depth __attribute__((tls_model("initial-exec")));

/* Set on a thread while the shared memory it maps is a heap handed to the module: the mapping gets
 * a guard page after it, and its release poisons it (PROT_NONE, kept reserved) instead of freeing
 * the addresses, so a module that writes past a heap, or keeps its base, crashes at once. */
extern __thread int qel_guard_heaps __attribute__((tls_model("initial-exec")));

/* Notes one call of `function`, made inside the module's process callback. */
void qel_rt_note(enum QelRtKind kind, const char* function);

#define QEL_RT_WATCH(kind, function)                   \
    do {                                               \
        if (qel_rt_in_callback && qel_rt_depth == 0) { \
            qel_rt_note(kind, function);               \
        }                                              \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* QEL_TOOLS_VALIDATE_REALTIMEHOOKS_H */
