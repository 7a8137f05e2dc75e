/*
 * Collects log lines in memory so that tests can assert on them. The constructor creates one
 * shared list and points liblog at captureLogger, a plain function with no object to reach, which
 * is why the list and its lock are static. Logging threads append through record(); the query
 * methods work on the copy that lines() takes under the lock.
 */
#include "LogCapture.h"

#include <android/log.h>

namespace qeltest {

std::mutex LogCapture::sLock;
std::vector<LogLine>* LogCapture::sLines = nullptr;

namespace {
void captureLogger(const struct __android_logger_data* data, const char* message) {
    LogCapture::record(data->priority, data->tag ? data->tag : "", message ? message : "");
}
}  // namespace

LogCapture::LogCapture() {
    {
        // The list has to exist before the logger is installed, because record() drops lines while
        // sLines is null.
        std::lock_guard<std::mutex> guard(sLock);
        sLines = new std::vector<LogLine>();
    }
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(captureLogger);
}

LogCapture::~LogCapture() {
    // Unhooks before deleting; a line still on its way finds sLines null and is dropped.
    __android_log_set_logger(__android_log_stderr_logger);
    std::lock_guard<std::mutex> guard(sLock);
    delete sLines;
    sLines = nullptr;
}

void LogCapture::record(int priority, const char* tag, const char* text) {
    std::lock_guard<std::mutex> guard(sLock);
    if (sLines) sLines->push_back({priority, tag, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(sLock);
    return *sLines;
}

std::vector<std::string> LogCapture::orv() const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
        if (line.tag == "ORV") out.push_back(std::to_string(line.priority) + ":" + line.text);
    }
    return out;
}

int LogCapture::count(const std::string& text) const {
    int n = 0;
    for (const LogLine& line : lines()) n += (line.tag == "ORV" && line.text == text);
    return n;
}

bool LogCapture::contains(int priority, const std::string& text) const {
    for (const LogLine& line : lines()) {
        if (line.tag == "ORV" && line.priority == priority && line.text == text) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(sLock);
    sLines->clear();
}

}  // namespace qeltest
