#ifndef QEL_TESTS_TOOLPROCESS_H
#define QEL_TESTS_TOOLPROCESS_H

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

// A program run by a test with pipes on its standard streams. A thread of its own drains
// stdout and stderr so that the program never blocks on a full pipe.
class ToolProcess {
public:
    ToolProcess() = default;
    ~ToolProcess();  // kills the program if it still runs

    // `directory`: the program's working directory (empty: the test's).
    bool start(const std::vector<std::string>& argv, const std::string& directory = "");
    void write(const std::string& text);
    void closeInput();
    // The exit status, or -1 if the program was still running after `timeoutMs` (then killed).
    int wait(int timeoutMs = 60000);
    // Waits until stdout holds `text`; false after `timeoutMs`.
    bool waitOutput(const std::string& text, int timeoutMs = 10000);

    std::string out();
    std::string err();

    // Runs to the end with `input` on stdin.
    static int run(const std::vector<std::string>& argv, std::string* out, std::string* err,
                   const std::string& input = "", const std::string& directory = "");

private:
    void drain();

    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    int mErr = -1;
    std::thread mReader;
    std::mutex mLock;
    std::string mOutText;
    std::string mErrText;
};

}  // namespace qeltest

#endif  // QEL_TESTS_TOOLPROCESS_H
