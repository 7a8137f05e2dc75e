#ifndef BINDERDRIVER_RATELIMITEDLOG_H
#define BINDERDRIVER_RATELIMITEDLOG_H

#include <chrono>

namespace android::binderdriver {

// Warnings a client can cause at will: at most `burst` lines in each `interval`, then one line
// saying how many were not written, as the kernel's rate-limited messages do. A flood of bad
// commands then costs the broker no time and its log no room. Not thread-safe (the broker has
// one thread).
class RateLimitedLog {
public:
    RateLimitedLog(const char* tag, unsigned burst, std::chrono::seconds interval)
        : mTag(tag), mBurst(burst), mInterval(interval) {}

    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    const char* mTag;
    unsigned mBurst;
    std::chrono::seconds mInterval;
    std::chrono::steady_clock::time_point mWindowStart;
    unsigned mWritten = 0;
    unsigned mDropped = 0;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_RATELIMITEDLOG_H
