// Built with exceptions (client/CMakeLists.txt): the one place the library catches std::bad_alloc.
#include "client/GuardedNew.h"

#include <binder/IInterface.h>
#include <binder/MemoryHeapBase.h>
#include <qelproxy/IQELUser.h>

#include <new>

#include "client/QELClientState.h"
#include "module/QELClientFuncs.h"

namespace android {
namespace guarded {

QELClient* newClient() {
    try {
        // If the constructor throws, the language frees the object's storage before the handler
        // runs, so a null result leaves nothing to release.
        return new QELClient();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

QELClientState* newState() {
    try {
        return new QELClientState();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

QELClientFuncs* newFuncs(const std::string& packageName, const std::string& libraryFileName) {
    try {
        return new QELClientFuncs(packageName, libraryFileName);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

MemoryHeapBase* newHeap(size_t size) {
    try {
        // Null covers only the object itself: when the mapping fails, libbinder still yields an
        // object, so a non-null heap may hold no usable memory.
        return new MemoryHeapBase(size, 0, nullptr);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool asUser(const sp<IBinder>& binder, sp<IQELUser>* user) {
    try {
        *user = interface_cast<IQELUser>(binder);
        return true;
    } catch (const std::bad_alloc&) {
        user->clear();
        return false;
    }
}

bool assign(std::string* to, const char* from, size_t length) {
    try {
        // The length decides, not a terminator, so `from` may point into a longer text.
        to->assign(from, length);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace guarded
}  // namespace android
