#ifndef QEL_TOOLS_PATHMAP_H
#define QEL_TOOLS_PATHMAP_H

#include <string>
#include <vector>

// Loader path map for executables that host the library off a device: the executable defines
// dlopen and dlclose, so the library's own calls land here. Paths under "/system/" and "/data/"
// are opened below a root directory instead, chosen paths can be made to look absent, and every
// call is recorded. Everything else goes to the real loader unchanged.
// All operations are thread-safe; the loader functions may be called from any thread.
namespace qelpathmap {

// Root prepended to "/system/..." and "/data/..." paths; empty (the default) maps nothing.
void setRoot(const std::string& root);

// While set, dlopen of exactly `androidPath` fails as if the file were absent, with the loader's
// own error text for dlerror.
void setMissing(const std::string& androidPath, bool missing);

// From now on, `androidPath` is opened with RTLD_NODELETE as well: its library stays in the
// process after its last dlclose (the records keep the flags as asked).
void setKeptLoaded(const std::string& androidPath);

struct LoaderCall {
    enum Kind { Open, Close } kind;
    std::string path;  // Open: the path as asked (not mapped); Close: the path the handle came from
    int flags;         // Open: the dlopen flags; Close: 0
    void* handle;      // Open: the result (null on failure); Close: the handle given
};

// Every dlopen and dlclose since the start or the last clearCalls, in the order they returned
// (while recording is on: the default; the device root turns it off, so that a long-running
// application does not keep a record of every open).
std::vector<LoaderCall> calls();
void clearCalls();
void setRecording(bool recording);

}  // namespace qelpathmap

#endif  // QEL_TOOLS_PATHMAP_H
