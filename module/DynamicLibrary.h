#ifndef QEL_MODULE_DYNAMICLIBRARY_H
#define QEL_MODULE_DYNAMICLIBRARY_H

// The library's one seam to the dynamic loader: every open, lookup and close of the JACK library
// and the wave modules goes through here, each with the loader's pending error cleared first, so
// the error text read afterwards belongs to that call. The loader's error state is per thread;
// these functions keep nothing of their own and may run on any thread.
#include <dlfcn.h>

namespace android {
namespace dylib {

// The loader's text for the last failed call on this thread; never null (empty when there is
// none), so it can go to "%s". Valid until the next loader call.
inline const char* lastError() {
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

// dlopen with a clean error state; `*error` (when given) receives lastError().
inline void* open(const char* path, int flags, const char** error = nullptr) {
    dlerror();
    void* handle = dlopen(path, flags);
    const char* text = lastError();
    if (error != nullptr) *error = text;
    return handle;
}

// dlsym of `name` as a `Function`, with a clean error state; `*error` as for open.
template <typename Function>
Function symbol(void* handle, const char* name, const char** error = nullptr) {
    dlerror();
    void* found = dlsym(handle, name);
    const char* text = lastError();
    if (error != nullptr) *error = text;
    return reinterpret_cast<Function>(found);
}

// The file the loader mapped for the library that holds `address`; null when none does.
inline const char* fileOf(const void* address) {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fname;
}

// `handle` exactly as open returned it.
inline void close(void* handle) {
    dlclose(handle);
}

}  // namespace dylib
}  // namespace android

#endif  // QEL_MODULE_DYNAMICLIBRARY_H
