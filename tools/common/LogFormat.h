#ifndef QEL_TOOLS_COMMON_LOGFORMAT_H
#define QEL_TOOLS_COMMON_LOGFORMAT_H

#include <string>

namespace qeltool {

// The one form of a log line on the tools' standard error, for the library's lines and JACK's
// own messages alike: "<tag> <priority letter> <text>", e.g. "ORV D success to load ...".
// `priority` is liblog's (ANDROID_LOG_DEBUG ...). Any thread.
std::string logLine(const char* tag, int priority, const char* text);

// Routes libjack's error and information messages (`jack`, a dlopen handle of the JACK library
// the modules use) to standard error as log lines when `show`, else nowhere. Without it libjack
// prints its own lines ("Cannot connect to server socket") whatever the tool was asked.
// Main thread, before any JACK client opens.
void routeJackMessages(void* jack, bool show);

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_LOGFORMAT_H
