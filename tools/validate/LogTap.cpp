#include "LogTap.h"

#include <android/log.h>
#include <stdio.h>

#include <mutex>

namespace qelvalidate {

namespace {

struct TapState {
    std::mutex lock;  // guards lines
    std::vector<LogTap::Line> lines;
    bool echo = false;  // written before the logger is installed, read-only after
};

// Never destroyed: module threads may still log while the child ends.
TapState& tapState() {
    static TapState* s = new TapState();
    return *s;
}

constexpr size_t kMaxLines = 4000;

void tapLogger(const struct __android_logger_data* data, const char* message) {
    TapState& s = tapState();
    const char* text = message != nullptr ? message : "";
    if (s.echo) fprintf(stderr, "%s %d %s\n", data->tag ? data->tag : "", data->priority, text);
    if (data->priority < ANDROID_LOG_INFO) return;
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.lines.size() < kMaxLines) s.lines.push_back({data->priority, text});
}

}  // namespace

void LogTap::install(bool echo) {
    tapState().echo = echo;
    __android_log_set_logger(tapLogger);
    __android_log_set_minimum_priority(echo ? ANDROID_LOG_VERBOSE : ANDROID_LOG_INFO);
}

std::vector<LogTap::Line> LogTap::lines() {
    TapState& s = tapState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lines;
}

void LogTap::clear() {
    TapState& s = tapState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines.clear();
}

}  // namespace qelvalidate
