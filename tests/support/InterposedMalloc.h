// malloc, calloc, realloc, free, memalign, aligned_alloc, posix_memalign and every form of
// operator new and delete, replaced for the one test program whose file includes this header
// (include it from one file only), on glibc's own allocator. Unlike ReplacedAllocator.h, this
// reaches the C allocations too (the platform's libbinder grows its tables with realloc).
//
// The program defines the three hooks:
// - allocationFails(caller): asked before each allocation, with the address it was called
//   from; true makes it fail (null with ENOMEM; the throwing operator new throws std::bad_alloc);
// - allocated(p): each block made (realloc's new block included);
// - releasing(p): each block about to be freed or reallocated (null included).
// None of them may allocate. Not for the sanitizers' builds, which own the allocator themselves.
#ifndef QEL_TESTS_SUPPORT_INTERPOSEDMALLOC_H
#define QEL_TESTS_SUPPORT_INTERPOSEDMALLOC_H

#include <errno.h>
#include <stdlib.h>

#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace qeltest {

bool allocationFails(void* caller);
void allocated(void* p);
void releasing(void* p);

namespace interposed {

inline void* made(void* p) {
    if (p != nullptr) allocated(p);
    return p;
}

inline void* newBlock(size_t size) {
    return made(__libc_malloc(size != 0 ? size : 1));
}

inline void release(void* p) {
    releasing(p);
    __libc_free(p);
}

// For the C functions: true (errno ENOMEM) when the allocation called from `caller` fails.
inline bool refused(void* caller) {
    if (!allocationFails(caller)) return false;
    errno = ENOMEM;
    return true;
}

// For operator new: null when the allocation called from `caller` fails.
inline void* newOrNull(size_t size, void* caller) {
    return allocationFails(caller) ? nullptr : newBlock(size);
}

inline void* newOrThrow(size_t size, void* caller) {
    void* p = newOrNull(size, caller);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace interposed
}  // namespace qeltest

extern "C" void* malloc(size_t size) {
    if (qeltest::interposed::refused(__builtin_return_address(0))) return nullptr;
    return qeltest::interposed::made(__libc_malloc(size));
}
extern "C" void* calloc(size_t count, size_t size) {
    if (qeltest::interposed::refused(__builtin_return_address(0))) return nullptr;
    return qeltest::interposed::made(__libc_calloc(count, size));
}
extern "C" void* realloc(void* p, size_t size) {
    if (qeltest::interposed::refused(__builtin_return_address(0))) return nullptr;
    qeltest::releasing(p);
    return qeltest::interposed::made(__libc_realloc(p, size));
}
extern "C" void free(void* p) {
    qeltest::interposed::release(p);
}
extern "C" void* memalign(size_t alignment, size_t size) {
    if (qeltest::interposed::refused(__builtin_return_address(0))) return nullptr;
    return qeltest::interposed::made(__libc_memalign(alignment, size));
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) {
    if (qeltest::interposed::refused(__builtin_return_address(0))) return nullptr;
    return qeltest::interposed::made(__libc_memalign(alignment, size));
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    if (qeltest::allocationFails(__builtin_return_address(0))) return ENOMEM;
    void* p = qeltest::interposed::made(__libc_memalign(alignment, size));
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* operator new(size_t size) {
    return qeltest::interposed::newOrThrow(size, __builtin_return_address(0));
}
void* operator new[](size_t size) {
    return qeltest::interposed::newOrThrow(size, __builtin_return_address(0));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return qeltest::interposed::newOrNull(size, __builtin_return_address(0));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return qeltest::interposed::newOrNull(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept {
    qeltest::interposed::release(p);
}
void operator delete[](void* p) noexcept {
    qeltest::interposed::release(p);
}
void operator delete(void* p, size_t) noexcept {
    qeltest::interposed::release(p);
}
void operator delete[](void* p, size_t) noexcept {
    qeltest::interposed::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    qeltest::interposed::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    qeltest::interposed::release(p);
}

#endif  // QEL_TESTS_SUPPORT_INTERPOSEDMALLOC_H
