#include "PathMap.h"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

namespace qelpathmap {

namespace {

struct State {
    std::mutex lock;  // guards everything below
    std::string root;
    std::set<std::string> missing;
    std::set<std::string> keptLoaded;
    bool recording = true;
    std::vector<LoaderCall> calls;
    std::map<void*, std::string> openedFrom;  // handle -> android path, for Close records
};

// Never destroyed: the loader may be called during static destruction.
State& state() {
    static State* s = new State();
    return *s;
}

using OpenFunction = void* (*)(const char*, int);
using CloseFunction = int (*)(void*);

OpenFunction realOpen() {
    static OpenFunction f = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "dlopen"));
    return f;
}

CloseFunction realClose() {
    static CloseFunction f = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "dlclose"));
    return f;
}

bool isMapped(const std::string& path) {
    return path.compare(0, 8, "/system/") == 0 || path.compare(0, 6, "/data/") == 0;
}

}  // namespace

void setRoot(const std::string& root) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.root = root;
}

void setMissing(const std::string& androidPath, bool missing) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (missing) {
        s.missing.insert(androidPath);
    } else {
        s.missing.erase(androidPath);
    }
}

std::vector<LoaderCall> calls() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.calls;
}

void setKeptLoaded(const std::string& androidPath) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.keptLoaded.insert(androidPath);
}

void setRecording(bool recording) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.recording = recording;
    if (!recording) s.calls.clear();
}

void clearCalls() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.clear();
}

}  // namespace qelpathmap

using qelpathmap::LoaderCall;

// The real loader runs without the lock held: constructors of the library being opened may call
// the loader again.
extern "C" void* dlopen(const char* file, int flags) {
    qelpathmap::OpenFunction open = qelpathmap::realOpen();
    qelpathmap::State& s = qelpathmap::state();
    std::string asked = file != nullptr ? file : "";
    std::string target = asked;
    bool missing = false;
    int openFlags = flags;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        missing = file != nullptr && s.missing.count(asked) != 0;
        if (file != nullptr && s.keptLoaded.count(asked) != 0) openFlags |= RTLD_NODELETE;
        if (file != nullptr && !s.root.empty() && qelpathmap::isMapped(asked)) {
            target = s.root + asked;
        }
    }

    void* handle = nullptr;
    if (missing) {
        // Let the loader fail on a path that cannot exist, so dlerror() has its own text; the
        // android path itself when nothing is there, which is what a device reports.
        std::string absent = asked;
        if (access(asked.c_str(), F_OK) == 0) absent = "/proc/self/qel-absent" + asked;
        handle = open(absent.c_str(), flags);
        if (handle != nullptr) {
            // Appeared meanwhile: give it back and fail where nothing can be.
            qelpathmap::realClose()(handle);
            handle = open(("/proc/self/qel-absent" + asked).c_str(), flags);
        }
    } else {
        handle = open(file != nullptr ? target.c_str() : nullptr, openFlags);
    }

    std::lock_guard<std::mutex> guard(s.lock);
    if (s.recording) s.calls.push_back({LoaderCall::Open, asked, flags, handle});
    if (handle != nullptr) s.openedFrom[handle] = asked;
    return handle;
}

extern "C" int dlclose(void* handle) {
    qelpathmap::CloseFunction close = qelpathmap::realClose();
    qelpathmap::State& s = qelpathmap::state();
    std::string from;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.openedFrom.find(handle);
        if (it != s.openedFrom.end()) from = it->second;
    }
    int result = close(handle);
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.recording) s.calls.push_back({LoaderCall::Close, from, 0, handle});
    return result;
}
