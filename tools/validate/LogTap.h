#ifndef QEL_TOOLS_VALIDATE_LOGTAP_H
#define QEL_TOOLS_VALIDATE_LOGTAP_H

#include <string>
#include <vector>

namespace qelvalidate {

// The library's log lines inside a check's child: kept, so a check can show what the library
// said (its errors), and echoed on standard error when asked.
// Thread-safe: the library logs from the module's threads too.
class LogTap {
public:
    struct Line {
        int priority;
        std::string text;
    };

    // Installs the tap as liblog's logger. Info and above are kept; with `echo` every line
    // also goes to standard error.
    static void install(bool echo);

    static std::vector<Line> lines();
    static void clear();
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_LOGTAP_H
