#ifndef QEL_TOOLS_VALIDATE_MODULEDRIVER_H
#define QEL_TOOLS_VALIDATE_MODULEDRIVER_H

#include <QELClient.h>
#include <utils/StrongPointer.h>

#include <string>
#include <vector>

#include "AnswerListener.h"
#include "RealtimeMonitor.h"
#include "ResultChannel.h"
#include "ValidateOptions.h"
#include "module/QELClientInfo.h"

namespace qelvalidate {

// Drives one wave module through the library, as an application of this host would, inside a
// check's child: one QELClient, a listener, every call timed and reported to the parent (with
// an "at" line first, so a crash or a hang is placed). Check's thread only.
class ModuleDriver {
public:
    // "validate_<pid>": a module names its JACK client after it, and JACK client names clash
    // between servers, so validators running side by side (on servers of their own) must differ.
    static const std::string& clientName();

    // `instance`: 0 for the one client of a check; 1, 2, ... for several in one process, named
    // clientName() + "_<instance>".
    ModuleDriver(const ValidateOptions& options, ResultChannel& out, int instance = 0);
    ~ModuleDriver();  // destroys the client if the check did not

    // Opens the JACK library for the process's life (as qelhost does) and creates the client
    // with its listener. False when the client cannot be created.
    bool create();
    // "init_client:<package>:<library>"; on success asks the library what it loaded.
    int load();
    // start_client with the --start-args words, judged by what the library holds afterwards;
    // the reason in `why` otherwise.
    enum class Start { kStarted, kNoJackClient, kFailed };
    Start start(std::string* why);
    // Sends `text` with the client-name prefix; the result is the library's.
    int command(const std::string& text);
    // The same, reported under `name` instead of the text.
    int command(const std::string& text, const std::string& name);
    // The same for a generated input: the whole text goes to the parent first, so that a crash
    // or a hang shows the input that caused it.
    int input(const std::string& text, const std::string& name);
    int stream(const void* data, long size, int id);
    // The JACK client's name for `arg`: true with the text when the module gave one.
    bool jackName(const char* arg, std::string* name);
    // Shared memory of `size` bytes; true when the module accepted it, with the size it reported
    // and the heap's own size.
    bool request(const char* name, long size, unsigned long* reported, size_t* heapSize);
    // deleteInstance and the last reference: the library tears the module down and unloads it.
    void destroy();

    bool loaded() const { return mLoaded; }
    // What the library loaded (valid once load() succeeded).
    const android::QELModuleInfo& module() const { return mModule; }
    int ndkVersion() const { return mModule.ndkVersion; }
    int clientInterface() const { return mModule.clientInterfaceVersion; }
    int jackInterface() const { return mModule.jackInterfaceVersion; }
    std::string responseVersion() const;
    // Whether start_client fetched a JACK client and set it up.
    bool jackClientStarted() const;
    AnswerListener& listener() { return *mListener; }
    // Every call so far, in order.
    const std::vector<CallTime>& calls() const { return mCalls; }
    ResultChannel& out() { return mOut; }
    // The host client's name of this driver.
    const std::string& name() const { return mName; }

    // A short form of a call's text for reports.
    static std::string label(const std::string& text);

private:
    template <typename Call>
    long timed(const std::string& name, Call call);
    std::string startFailure(const RealtimeMonitor::JackCalls& before) const;

    const ValidateOptions& mOptions;
    ResultChannel& mOut;
    std::string mName;
    android::sp<android::QELClient> mClient;
    android::sp<AnswerListener> mListener;
    bool mLoaded;
    android::QELModuleInfo mModule;
    std::vector<CallTime> mCalls;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_MODULEDRIVER_H
