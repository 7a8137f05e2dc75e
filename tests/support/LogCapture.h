#ifndef QEL_TESTS_LOGCAPTURE_H
#define QEL_TESTS_LOGCAPTURE_H

#include <mutex>
#include <string>
#include <vector>

namespace qeltest {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
    bool operator==(const LogLine& o) const {
        return priority == o.priority && tag == o.tag && text == o.text;
    }
};

// Captures every line that reaches liblog (all priorities) while it lives. One at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<LogLine> lines() const;
    // Lines with tag "ORV" only, as "<priority>:<text>" for compact assertions.
    std::vector<std::string> orv() const;
    // How many "ORV" lines have exactly this text (any priority).
    int count(const std::string& text) const;
    bool contains(int priority, const std::string& text) const;
    void clear();

    static void record(int priority, const char* tag, const char* text);

private:
    static std::mutex sLock;
    static std::vector<LogLine>* sLines;
};

}  // namespace qeltest

#endif  // QEL_TESTS_LOGCAPTURE_H
