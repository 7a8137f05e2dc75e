#ifndef QELHOST_HOSTSESSION_H
#define QELHOST_HOSTSESSION_H

#include <QELClient.h>

#include <string>

#include "AnswerPrinter.h"
#include "HostOptions.h"
#include "PrintingListener.h"

namespace qelhost {

enum ExitStatus {
    EXIT_ALL_OK = 0,
    EXIT_COMMAND_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_NOT_LOADED = 3,
    EXIT_JACK_FAILED = 4,
};

// One client from creation to deleteInstance, driven from the main thread: the module load, the
// commands (from the command line or standard input) and the tool's own "@" lines.
class HostSession {
public:
    HostSession(const HostOptions& options, AnswerPrinter& printer);
    ~HostSession();

    // Runs everything and returns the exit status.
    int run();

private:
    enum Step { STEP_GO_ON, STEP_STOP };

    bool open();
    void close();
    // One line: a host or module command, or a tool directive. Sets mStatus on failures.
    // `echo`: print the command first (not for lines just typed at the prompt).
    Step runLine(const std::string& line, bool echo = true);
    Step runDirective(const std::string& line);
    void settle(int quietMs);

    const HostOptions& mOptions;
    AnswerPrinter& mPrinter;
    android::sp<PrintingListener> mListener;
    android::sp<android::QELClient> mClient;
    int mStatus;
};

}  // namespace qelhost

#endif  // QELHOST_HOSTSESSION_H
