// The global operator new and delete, replaced for the one test program whose file includes this
// header (include it from one file only). Every allocation asks the program's
// qeltest::replacedAllocate: a null result is a failed allocation (the throwing forms then throw
// std::bad_alloc, the nothrow forms return null). Every release frees.
#ifndef QEL_TESTS_SUPPORT_REPLACEDALLOCATOR_H
#define QEL_TESTS_SUPPORT_REPLACEDALLOCATOR_H

#include <stdlib.h>

#include <new>

namespace qeltest {

// Defined by the program: `n` bytes from malloc, or null to make this allocation fail.
void* replacedAllocate(size_t n);

namespace replaced {

// Out of line: inlined into a caller of operator delete, GCC takes free() for a mismatch with
// the operator new it sees there.
__attribute__((noinline)) inline void release(void* p) {
    free(p);
}

inline void* allocateOrThrow(size_t n) {
    void* p = replacedAllocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace replaced
}  // namespace qeltest

void* operator new(size_t n) {
    return qeltest::replaced::allocateOrThrow(n);
}
void* operator new[](size_t n) {
    return qeltest::replaced::allocateOrThrow(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return qeltest::replacedAllocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return qeltest::replacedAllocate(n);
}
void operator delete(void* p) noexcept {
    qeltest::replaced::release(p);
}
void operator delete(void* p, size_t) noexcept {
    qeltest::replaced::release(p);
}
void operator delete[](void* p) noexcept {
    qeltest::replaced::release(p);
}
void operator delete[](void* p, size_t) noexcept {
    qeltest::replaced::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    qeltest::replaced::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    qeltest::replaced::release(p);
}

#endif  // QEL_TESTS_SUPPORT_REPLACEDALLOCATOR_H
