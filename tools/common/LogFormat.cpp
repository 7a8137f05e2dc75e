/*
 * Formats log lines and feeds JACK's own messages through the same format. routeJackMessages
 * installs one pair of callbacks or a silent one in the library behind the handle, and the showing
 * pair prints through logLine.
 */
#include "LogFormat.h"

#include <android/log.h>
#include <dlfcn.h>
#include <stdio.h>

namespace qeltool {

namespace {

char priorityLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        default:
            return '?';
    }
}

// JACK's callback carries text only, so the priority is fixed by which of the two functions is
// installed.
void showJackError(const char* text) {
    fprintf(stderr, "%s\n", logLine("jack", ANDROID_LOG_ERROR, text).c_str());
}

void showJackInfo(const char* text) {
    fprintf(stderr, "%s\n", logLine("jack", ANDROID_LOG_INFO, text).c_str());
}

void dropJackMessage(const char*) {}

}  // namespace

std::string logLine(const char* tag, int priority, const char* text) {
    // Starting from a std::string makes each + append text. A null tag or text counts as empty,
    // leaving the spaces in place.
    return std::string(tag != nullptr ? tag : "") + " " + priorityLetter(priority) + " " +
           (text != nullptr ? text : "");
}

void routeJackMessages(void* jack, bool show) {
    if (jack == nullptr) return;
    using SetFunction = void (*)(void (*)(const char*));
    // Each setter is looked up and tested separately, so a library with only one of them still
    // gets that one routed.
    auto setError = reinterpret_cast<SetFunction>(dlsym(jack, "jack_set_error_function"));
    auto setInfo = reinterpret_cast<SetFunction>(dlsym(jack, "jack_set_info_function"));
    if (setError != nullptr) setError(show ? showJackError : dropJackMessage);
    if (setInfo != nullptr) setInfo(show ? showJackInfo : dropJackMessage);
}

}  // namespace qeltool
