#include "GuardedMemory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "RealtimeHooks.h"

namespace qelvalidate {

GuardedMemory::HeapScope::HeapScope() : mSaved(qel_guard_heaps) {
    qel_guard_heaps = 1;
}

GuardedMemory::HeapScope::~HeapScope() {
    qel_guard_heaps = mSaved;
}

GuardedMemory::Block GuardedMemory::readOnlyCopy(const void* data, long size) {
    Block block;
    if (data == nullptr || size <= 0) return block;
    const size_t page = static_cast<size_t>(getpagesize());
    const size_t bytes = static_cast<size_t>(size);
    const size_t whole = (bytes + page - 1) & ~(page - 1);
    void* area = mmap(nullptr, whole + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return block;
    if (mprotect(area, whole, PROT_READ | PROT_WRITE) != 0) {
        munmap(area, whole + page);
        return block;
    }
    // The last byte right before the guard page.
    char* at = static_cast<char*>(area) + whole - bytes;
    memcpy(at, data, bytes);
    mprotect(area, whole, PROT_READ);
    block.data = at;
    block.area = area;
    block.length = whole;
    return block;
}

void GuardedMemory::poison(Block& block) {
    if (block.area == nullptr) return;
    // Fresh pages without access in place of the copy: its memory is given back, its addresses
    // are not.
    mmap(block.area, block.length, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    block = Block();
}

}  // namespace qelvalidate
