#include "LogTap.h"

#include <LogFormat.h>
#include <android/log.h>
#include <stdio.h>

#include <atomic>
#include <mutex>

namespace qelvalidate {

namespace {

struct TapState {
    std::mutex lock;  // guards lines
    std::vector<LogTap::Line> lines;
    // Set by each check before it installs the logger; with --in-process the checks share one
    // process, and a thread of the previous check may still be logging.
    std::atomic<bool> echo{false};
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
    if (s.echo.load(std::memory_order_relaxed))
        fprintf(stderr, "%s\n", qeltool::logLine(data->tag, data->priority, text).c_str());
    if (data->priority < ANDROID_LOG_INFO) return;
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.lines.size() < kMaxLines) s.lines.push_back({data->priority, text});
}

}  // namespace

void LogTap::install(bool echo) {
    tapState().echo.store(echo, std::memory_order_relaxed);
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
