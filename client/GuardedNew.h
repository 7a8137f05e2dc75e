#ifndef QEL_CLIENT_GUARDEDNEW_H
#define QEL_CLIENT_GUARDEDNEW_H

#include <QELClient.h>
#include <stddef.h>

#include <string>

namespace android {

class IBinder;
class IQELUser;
class MemoryHeapBase;
struct QELClientState;

// The library is built without exceptions, but what it constructs may still allocate with a
// throwing new: libutils' RefBase constructor (every reference-counted object), the standard
// library's strings and containers. These functions, built with exceptions, are the boundary:
// each makes one such object and turns a std::bad_alloc into a null or false result. Any thread;
// nothing is shared.
namespace guarded {

// new QELClient(); null when there is no memory.
QELClient* newClient();
// new QELClientState(); null when there is no memory.
QELClientState* newState();
// new QELClientFuncs(packageName, libraryFileName); null when there is no memory.
QELClientFuncs* newFuncs(const std::string& packageName, const std::string& libraryFileName);
// new MemoryHeapBase(size, 0, nullptr); null when there is no memory.
MemoryHeapBase* newHeap(size_t size);
// `*user` = interface_cast<IQELUser>(binder) (a new proxy for another process's binder); false,
// `*user` null, when there is no memory for it.
bool asUser(const sp<IBinder>& binder, sp<IQELUser>* user);
// `*to` = the `length` characters at `from`; false, `*to` unchanged, when there is no memory.
bool assign(std::string* to, const char* from, size_t length);

}  // namespace guarded
}  // namespace android

#endif  // QEL_CLIENT_GUARDEDNEW_H
