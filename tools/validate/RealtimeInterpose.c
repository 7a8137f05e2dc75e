/* The C library calls that a real-time thread must never make, interposed: the executable
 * exports them (see interpose.list), so the module's calls, and those of the libraries it calls,
 * come here first. Each passes straight on to the next definition (the C library's, or a
 * sanitizer's), and is noted when the thread runs the module's JACK process callback. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "RealtimeHooks.h"

/* Puts a static pointer to the next definition of the function inside the wrapper that uses it,
   and fills it on the wrapper's first call. RTLD_NEXT starts the search after the executable, so
   the lookup doesn't find the wrapper itself, which would then call itself without end. The macro
   expands to a declaration and a statement, so it has to stand at block level, and `name` must be
   spelled exactly as the symbol is. */
#define REAL(type, name)                 \
    static __typeof__(type) real_##name; \
    if (real_##name == NULL) real_##name = (type)dlsym(RTLD_NEXT, #name)

/* JACK runs the process callback on a thread with asynchronous cancellation, and deactivating a
 * client cancels it wherever it is. Cancelled inside the note (the unwinder and dladdr hold the
 * loader's lock) or inside a call holding a lock of the C library's (the allocator's, a stream's),
 * the thread would leave that lock held, and the check's own end would hang on it. So the note,
 * and such calls, run with cancellation off; a cancellation asked for meanwhile acts when it is
 * turned back on, where this thread holds nothing. Waits, sleeps and descriptor I/O stay
 * cancellable, so that a callback blocked in one can still be stopped. */
#define WATCHED_AS(kind, name, expr, holdsLock)                       \
    ({                                                                \
        __typeof__(expr) result_;                                     \
        if (qel_rt_in_callback && qel_rt_depth == 0) {                \
            int cancel_;                                              \
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_); \
            qel_rt_note(kind, name);                                  \
            if (!(holdsLock)) pthread_setcancelstate(cancel_, NULL);  \
            ++qel_rt_depth;                                           \
            result_ = (expr);                                         \
            --qel_rt_depth;                                           \
            if (holdsLock) pthread_setcancelstate(cancel_, NULL);     \
        } else {                                                      \
            result_ = (expr);                                         \
        }                                                             \
        result_;                                                      \
    })

/* The call `expr`, noted first when watched; calls it makes are not noted again. */
#define WATCHED(kind, name, expr) WATCHED_AS(kind, name, expr, 0)
/* The same for a call that holds a lock of the C library's while it runs. */
#define WATCHED_HELD(kind, name, expr) WATCHED_AS(kind, name, expr, 1)

/* --- Allocation ---------------------------------------------------------------------------
 * dlsym may allocate while the allocator is being looked up: those few blocks come from a
 * static arena that is never given back. */

typedef void* (*MallocFn)(size_t);
typedef void* (*CallocFn)(size_t, size_t);
typedef void* (*ReallocFn)(void*, size_t);
typedef void (*FreeFn)(void*);

/* Filled together by resolveAllocator(), which sets gFree last and takes a gFree that is set as
   the sign that all four are ready. */
static MallocFn gMalloc;
static CallocFn gCalloc;
static ReallocFn gRealloc;
static FreeFn gFree;
/* Set while this thread is inside the lookup, so that an allocation made by dlsym is answered from
   the arena instead of starting the lookup again. The initial-exec model keeps an access to it
   from allocating thread storage, which would come back into malloc. */
static __thread int tResolving __attribute__((tls_model("initial-exec")));

/* Aligned to 16, as blocks from malloc are on 64-bit platforms: blocks start at multiples of 16
   and their headers take 16 bytes, so each pointer handed out keeps that alignment. */
static _Alignas(16) unsigned char gArena[65536];
static size_t gArenaUsed; /* under the loader's own serialisation; only at start-up */

/* Takes the next piece of the arena by moving gArenaUsed forward, and keeps the requested size in
   a 16-byte header in front of the block. For size 20 the sum is 51, rounded down to 48: the first
   such block has its header at 0 and its data from 16, and the next piece starts at 48. */
static void* arenaAlloc(size_t size) {
    size_t need = (size + 16 + 15) & ~(size_t)15;
    size_t at = __atomic_fetch_add(&gArenaUsed, need, __ATOMIC_RELAXED);
    /* A piece ending exactly at the end of the arena still fits. The advance of gArenaUsed is not
       undone on failure. */
    if (at + need > sizeof(gArena)) return NULL;
    /* realloc() reads this size back to know how many bytes it may copy. */
    memcpy(gArena + at, &size, sizeof(size));
    return gArena + at + 16;
}

/* Tells arena blocks from the C library's by address alone. free() and realloc() ask this first,
   because the real allocator knows nothing of these blocks and must not be given one. */
static int inArena(const void* p) {
    const unsigned char* c = (const unsigned char*)p;
    return c >= gArena && c < gArena + sizeof(gArena);
}

/* Returns 1 once the real allocator can be called and 0 while this thread is still looking it up;
   on 0 the callers make do with the arena or do nothing. */
static int resolveAllocator(void) {
    if (gFree != NULL) return 1;
    if (tResolving) return 0;
    tResolving = 1;
    gMalloc = (MallocFn)dlsym(RTLD_NEXT, "malloc");
    gCalloc = (CallocFn)dlsym(RTLD_NEXT, "calloc");
    gRealloc = (ReallocFn)dlsym(RTLD_NEXT, "realloc");
    /* Stored after the other three: were gFree set first, another thread could pass the check at
       the top and call through a gMalloc that is still null. */
    __atomic_store_n(&gFree, (FreeFn)dlsym(RTLD_NEXT, "free"), __ATOMIC_RELEASE);
    tResolving = 0;
    return gFree != NULL;
}

/* The lookup comes before the watch, so gMalloc is set by the time the watched expression runs. */
void* malloc(size_t size) {
    if (!resolveAllocator()) return arenaAlloc(size);
    return WATCHED_HELD(QEL_RT_ALLOCATION, "malloc", gMalloc(size));
}

void* calloc(size_t count, size_t size) {
    if (!resolveAllocator()) {
        /* Without this check the product could wrap round to a small size. With a 64-bit size_t
           and size 8 the limit is 2^61 - 1, so a count of 2^61, whose product would wrap to 0, is
           refused. A size of 0 skips the division. */
        if (size != 0 && count > SIZE_MAX / size) return NULL;
        return arenaAlloc(count * size); /* static memory: zero already */
    }
    return WATCHED_HELD(QEL_RT_ALLOCATION, "calloc", gCalloc(count, size));
}

void* realloc(void* block, size_t size) {
    /* An arena block can't go to the real realloc, so its contents move to a new block from
       malloc(), which also does the noting. The old piece stays unused in the arena. */
    if (block != NULL && inArena(block)) {
        size_t old;
        memcpy(&old, (unsigned char*)block - 16, sizeof(old));
        void* moved = malloc(size);
        /* Copies the smaller of the two sizes: growing 100 bytes to 300 copies 100, shrinking them
           to 40 copies 40. If malloc() failed, the old block is left as it was. */
        if (moved != NULL) memcpy(moved, block, old < size ? old : size);
        return moved;
    }
    if (!resolveAllocator()) return arenaAlloc(size);
    return WATCHED_HELD(QEL_RT_ALLOCATION, "realloc", gRealloc(block, size));
}

/* The real free returns nothing, while WATCHED_AS keeps a result in a variable, so the call is
   written as a comma expression with the value 0. */
void free(void* block) {
    /* Returns before the watch, so freeing null or an arena block is not counted as a release. */
    if (block == NULL || inArena(block)) return;
    if (!resolveAllocator()) return;
    (void)WATCHED_HELD(QEL_RT_RELEASE, "free", (gFree(block), 0));
}

/* --- Locks and waits ------------------------------------------------------------------------ */

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    /* Noted before the real call and whether or not the mutex is free, so a lock that never had to
       wait counts too. */
    REAL(int (*)(pthread_mutex_t*), pthread_mutex_lock);
    return WATCHED(QEL_RT_LOCK, "pthread_mutex_lock", real_pthread_mutex_lock(mutex));
}

/* Read and write locks count as the same kind; the name passed on tells them apart in the report. */
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    REAL(int (*)(pthread_rwlock_t*), pthread_rwlock_rdlock);
    return WATCHED(QEL_RT_LOCK, "pthread_rwlock_rdlock", real_pthread_rwlock_rdlock(lock));
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    REAL(int (*)(pthread_rwlock_t*), pthread_rwlock_wrlock);
    return WATCHED(QEL_RT_LOCK, "pthread_rwlock_wrlock", real_pthread_rwlock_wrlock(lock));
}

/* Counts as one wait: qel_rt_depth is raised while it runs, so a lock call that comes through here
   from inside it adds nothing. */
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    REAL(int (*)(pthread_cond_t*, pthread_mutex_t*), pthread_cond_wait);
    return WATCHED(QEL_RT_WAIT, "pthread_cond_wait", real_pthread_cond_wait(cond, mutex));
}

/* `until` is a point in time, not a length, and is handed on unchanged, as is the ETIMEDOUT
   result. */
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* until) {
    REAL(int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*),
         pthread_cond_timedwait);
    return WATCHED(QEL_RT_WAIT, "pthread_cond_timedwait",
                   real_pthread_cond_timedwait(cond, mutex, until));
}

/* Counted as a wait even when the semaphore is above zero and the call returns at once. */
int sem_wait(sem_t* sem) {
    REAL(int (*)(sem_t*), sem_wait);
    return WATCHED(QEL_RT_WAIT, "sem_wait", real_sem_wait(sem));
}

int sem_timedwait(sem_t* sem, const struct timespec* until) {
    REAL(int (*)(sem_t*, const struct timespec*), sem_timedwait);
    return WATCHED(QEL_RT_WAIT, "sem_timedwait", real_sem_timedwait(sem, until));
}

/* Catches futex waits made without the pthread functions. Other system calls made this way pass
   through without a note, whatever they do. */
long syscall(long number, ...) {
    REAL(long (*)(long, ...), syscall);
    va_list args;
    va_start(args, number);
    long a[6];
    /* A Linux system call takes at most six arguments, so six are read and passed on for every
       number; the kernel uses those that the number calls for. */
    for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
    va_end(args);
    if (number != SYS_futex) return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    /* The futex operation in a[1] is not looked at, so a wake counts under this kind as well. */
    return WATCHED(QEL_RT_WAIT, "futex", real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]));
}

/* --- Sleeps --------------------------------------------------------------------------------- */

unsigned int sleep(unsigned int seconds) {
    /* The real call's result, the seconds left when a signal ends the sleep early, goes back to
       the caller. */
    REAL(unsigned int (*)(unsigned int), sleep);
    return WATCHED(QEL_RT_SLEEP, "sleep", real_sleep(seconds));
}

int usleep(useconds_t micros) {
    REAL(int (*)(useconds_t), usleep);
    return WATCHED(QEL_RT_SLEEP, "usleep", real_usleep(micros));
}

int nanosleep(const struct timespec* length, struct timespec* left) {
    REAL(int (*)(const struct timespec*, struct timespec*), nanosleep);
    return WATCHED(QEL_RT_SLEEP, "nanosleep", real_nanosleep(length, left));
}

/* Reports failure by returning the error number instead of setting errno, so the result has to go
   back as it is. */
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* length,
                    struct timespec* left) {
    REAL(int (*)(clockid_t, int, const struct timespec*, struct timespec*), clock_nanosleep);
    return WATCHED(QEL_RT_SLEEP, "clock_nanosleep",
                   real_clock_nanosleep(clock, flags, length, left));
}

/* --- File I/O ------------------------------------------------------------------------------- */

ssize_t read(int fd, void* buffer, size_t size) {
    /* The kind follows from the function called, not from the descriptor: a read from a pipe or a
       socket counts as file I/O too. */
    REAL(ssize_t(*)(int, void*, size_t), read);
    return WATCHED(QEL_RT_FILE_IO, "read", real_read(fd, buffer, size));
}

ssize_t write(int fd, const void* buffer, size_t size) {
    REAL(ssize_t(*)(int, const void*, size_t), write);
    return WATCHED(QEL_RT_FILE_IO, "write", real_write(fd, buffer, size));
}

int open(const char* path, int flags, ...) {
    REAL(int (*)(const char*, int, ...), open);
    /* Stays 0 when the caller gave no mode. It is passed on either way, and the real open uses it
       only when it creates a file. */
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return WATCHED(QEL_RT_FILE_IO, "open", real_open(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
    REAL(int (*)(int, const char*, int, ...), openat);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return WATCHED(QEL_RT_FILE_IO, "openat", real_openat(dir, path, flags, mode));
}

int close(int fd) {
    REAL(int (*)(int), close);
    return WATCHED(QEL_RT_FILE_IO, "close", real_close(fd));
}

/* Opening a stream allocates and opens a descriptor; with qel_rt_depth raised, such inner calls
   are not noted beside the fopen. */
FILE* fopen(const char* path, const char* mode) {
    REAL(FILE * (*)(const char*, const char*), fopen);
    return WATCHED_HELD(QEL_RT_FILE_IO, "fopen", real_fopen(path, mode));
}

/* Noted for each call, even when the bytes only reach the stream's buffer and no write to the
   descriptor follows. */
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* file) {
    REAL(size_t(*)(const void*, size_t, size_t, FILE*), fwrite);
    return WATCHED_HELD(QEL_RT_FILE_IO, "fwrite", real_fwrite(buffer, size, count, file));
}

size_t fread(void* buffer, size_t size, size_t count, FILE* file) {
    REAL(size_t(*)(void*, size_t, size_t, FILE*), fread);
    return WATCHED_HELD(QEL_RT_FILE_IO, "fread", real_fread(buffer, size, count, file));
}

int fputs(const char* text, FILE* file) {
    REAL(int (*)(const char*, FILE*), fputs);
    return WATCHED_HELD(QEL_RT_FILE_IO, "fputs", real_fputs(text, file));
}

int puts(const char* text) {
    REAL(int (*)(const char*), puts);
    return WATCHED_HELD(QEL_RT_FILE_IO, "puts", real_puts(text));
}

/* A null `file`, which stands for all open output streams, is passed on like any other. */
int fflush(FILE* file) {
    REAL(int (*)(FILE*), fflush);
    return WATCHED_HELD(QEL_RT_FILE_IO, "fflush", real_fflush(file));
}

/* Arguments held in a va_list can't be handed to another variadic function, so this goes to
   vfprintf on stdout instead of looking up the next printf. The note still carries the name the
   module called. */
int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = WATCHED_HELD(QEL_RT_FILE_IO, "printf", vfprintf(stdout, format, args));
    va_end(args);
    return n;
}

int fprintf(FILE* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = WATCHED_HELD(QEL_RT_FILE_IO, "fprintf", vfprintf(file, format, args));
    va_end(args);
    return n;
}

/* The glibc function behind the checked printf family, declared here because the two wrappers
   below call it by name. */
int __vfprintf_chk(FILE* file, int flag, const char* format, va_list args);

/* Code built with _FORTIFY_SOURCE calls this in place of printf, so without this wrapper its
   output would go unnoted. It is reported as "printf", so that both builds of a module read the
   same, and `flag` goes on unchanged. */
int __printf_chk(int flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = WATCHED_HELD(QEL_RT_FILE_IO, "printf", __vfprintf_chk(stdout, flag, format, args));
    va_end(args);
    return n;
}

int __fprintf_chk(FILE* file, int flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = WATCHED_HELD(QEL_RT_FILE_IO, "fprintf", __vfprintf_chk(file, flag, format, args));
    va_end(args);
    return n;
}

/* --- Sockets -------------------------------------------------------------------------------- */

int socket(int domain, int type, int protocol) {
    REAL(int (*)(int, int, int), socket);
    return WATCHED(QEL_RT_SOCKET_IO, "socket", real_socket(domain, type, protocol));
}

/* Runs with the thread's own cancellation state restored, so a callback stuck in a slow connection
   can still be cancelled. */
int connect(int fd, const struct sockaddr* address, socklen_t length) {
    REAL(int (*)(int, const struct sockaddr*, socklen_t), connect);
    return WATCHED(QEL_RT_SOCKET_IO, "connect", real_connect(fd, address, length));
}

ssize_t send(int fd, const void* buffer, size_t size, int flags) {
    REAL(ssize_t(*)(int, const void*, size_t, int), send);
    return WATCHED(QEL_RT_SOCKET_IO, "send", real_send(fd, buffer, size, flags));
}

ssize_t sendto(int fd, const void* buffer, size_t size, int flags, const struct sockaddr* to,
               socklen_t length) {
    REAL(ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t), sendto);
    return WATCHED(QEL_RT_SOCKET_IO, "sendto", real_sendto(fd, buffer, size, flags, to, length));
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    REAL(ssize_t(*)(int, const struct msghdr*, int), sendmsg);
    return WATCHED(QEL_RT_SOCKET_IO, "sendmsg", real_sendmsg(fd, message, flags));
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    REAL(ssize_t(*)(int, void*, size_t, int), recv);
    return WATCHED(QEL_RT_SOCKET_IO, "recv", real_recv(fd, buffer, size, flags));
}

/* `length` is both input and output, the room in `from` and then the size of the address, so the
   pointer itself is passed on. */
ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* from,
                 socklen_t* length) {
    REAL(ssize_t(*)(int, void*, size_t, int, struct sockaddr*, socklen_t*), recvfrom);
    return WATCHED(QEL_RT_SOCKET_IO, "recvfrom",
                   real_recvfrom(fd, buffer, size, flags, from, length));
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    REAL(ssize_t(*)(int, struct msghdr*, int), recvmsg);
    return WATCHED(QEL_RT_SOCKET_IO, "recvmsg", real_recvmsg(fd, message, flags));
}

/* Counted as socket I/O whatever the descriptors are, and also with a timeout of 0, when it
   doesn't block. */
int poll(struct pollfd* fds, nfds_t count, int timeout) {
    REAL(int (*)(struct pollfd*, nfds_t, int), poll);
    return WATCHED(QEL_RT_SOCKET_IO, "poll", real_poll(fds, count, timeout));
}

/* --- Memory mappings ------------------------------------------------------------------------ */

__thread int qel_guard_heaps __attribute__((tls_model("initial-exec")));

/* The guarded heaps of the process: the start of each and its length in whole pages (without the
 * guard page). Slots are taken and given back with atomics; a heap beyond the table is mapped
 * plainly. */
#define GUARDED_SLOTS 256
static void* gGuardedBase[GUARDED_SLOTS];
static size_t gGuardedLength[GUARDED_SLOTS];

typedef void* (*MmapFn)(void*, size_t, int, int, int, off_t);
typedef int (*MunmapFn)(void*, size_t);

static MmapFn realMmap(void) {
    static MmapFn real;
    if (real == NULL) real = (MmapFn)dlsym(RTLD_NEXT, "mmap");
    return real;
}

static MunmapFn realMunmap(void) {
    static MunmapFn real;
    if (real == NULL) real = (MunmapFn)dlsym(RTLD_NEXT, "munmap");
    return real;
}

/* Looked up once at start: a first lookup later could come from inside a sanitizer's own report
 * (its symbolizer unmaps what it read), where dlsym's error handling must not run. */
__attribute__((constructor)) static void resolveMappings(void) {
    realMmap();
    realMunmap();
}

static void* guardedMap(size_t length, int prot, int flags, int fd, off_t offset) {
    const size_t page = (size_t)getpagesize();
    const size_t whole = (length + page - 1) & ~(page - 1);
    void* area = realMmap()(NULL, whole + page, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return realMmap()(NULL, length, prot, flags, fd, offset);
    void* heap = realMmap()(area, length, prot, flags | MAP_FIXED, fd, offset);
    if (heap == MAP_FAILED) {
        realMunmap()(area, whole + page);
        return MAP_FAILED;
    }
    for (int i = 0; i < GUARDED_SLOTS; ++i) {
        void* none = NULL;
        if (__atomic_compare_exchange_n(&gGuardedBase[i], &none, heap, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            __atomic_store_n(&gGuardedLength[i], whole, __ATOMIC_RELEASE);
            return heap;
        }
    }
    /* No slot left: the guard page stays, the release unmaps it with the heap. */
    return heap;
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    if (qel_guard_heaps && address == NULL && fd >= 0 && (flags & MAP_SHARED) && length > 0) {
        return guardedMap(length, prot, flags, fd, offset);
    }
    return WATCHED(QEL_RT_MAP, "mmap", realMmap()(address, length, prot, flags, fd, offset));
}

int munmap(void* address, size_t length) {
    for (int i = 0; address != NULL && i < GUARDED_SLOTS; ++i) {
        if (__atomic_load_n(&gGuardedBase[i], __ATOMIC_ACQUIRE) != address) continue;
        size_t whole = __atomic_load_n(&gGuardedLength[i], __ATOMIC_ACQUIRE);
        /* Poisoned: the addresses stay taken, so no later mapping hides a use of them. */
        void* poisoned = realMmap()(address, whole, PROT_NONE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        return poisoned == MAP_FAILED ? -1 : 0;
    }
    return WATCHED(QEL_RT_MAP, "munmap", realMunmap()(address, length));
}
