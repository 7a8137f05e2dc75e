// The device root: the loader path map with its root taken from QEL_DEVICE_ROOT when the program
// starts. Preloaded (LD_PRELOAD=libqel_devroot.so) or linked into an application
// (qel_client::devroot), it lets an unchanged program host modules installed below that root.

#include <limits.h>
#include <module/QELModulePaths.h>
#include <stdlib.h>

#include "PathMap.h"

namespace {

// Runs before main (and, preloaded, before the program's own constructors), on the loading thread.
__attribute__((constructor)) void rootFromEnvironment() {
    qelpathmap::setRecording(false);
    // The machine's JACK library leaves its static objects behind when it is unloaded (leak
    // reports, and state a second load trips over): once opened, it stays, as on a device, where
    // the system keeps it loaded anyway.
    qelpathmap::setKeptLoaded(android::QELModulePaths::kJackLibrary);
    const char* root = getenv("QEL_DEVICE_ROOT");
    if (root == nullptr || *root == '\0') return;
    // A relative root would be resolved against whatever the working directory is at each open.
    char absolute[PATH_MAX];
    qelpathmap::setRoot(realpath(root, absolute) != nullptr ? absolute : root);
}

}  // namespace
