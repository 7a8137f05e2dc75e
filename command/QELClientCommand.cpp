// The command entry (client-name gate) and the command vocabulary.
#include <QELClient.h>
#include <QELWaveModule.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "client/ExecutionWatcher.h"
#include "client/QELLog.h"

namespace android {

namespace {

// Seconds of processor time a call into the module may use before it is reported.
const int64_t kWatchLimitSeconds = 5;
// Entries of the setUp argument vector, the client name included.
const int kMaxSetUpArgs = 1000;

const char kMidi[] = "midi:";
const char kInitClient[] = "init_client:";
const char kStartClient[] = "start_client";
const size_t kMidiLength = sizeof(kMidi) - 1;
const size_t kInitClientLength = sizeof(kInitClient) - 1;
const size_t kStartClientLength = sizeof(kStartClient) - 1;

const char kPassThroughWatcher[] = "your wave's sendCommand(";
// A copy of a command text, or its watcher name, could not be had: the call fails cleanly rather
// than let an allocation failure escape.
const char kNoMemoryForCommand[] = "fail to send a command. The command is too large";

// A private copy of the `length` characters at `text` with its terminator, allocated without
// throwing; null when there is no memory for it.
std::unique_ptr<char[]> copyText(const char* text, size_t length) {
    if (length == SIZE_MAX) return nullptr;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (copy == nullptr) return nullptr;
    memcpy(copy.get(), text, length);
    copy[length] = '\0';
    return copy;
}

bool startsWith(const char* text, const char* keyword, size_t length) {
    return strncmp(text, keyword, length) == 0;
}

// Splits `text` in place at spaces (runs count as one, tabs are no separators), dropping the
// first word, and appends the rest to argv while argc is below kMaxSetUpArgs. The position lives
// in locals only: other threads may be splitting text at the same time.
void appendWords(char* text, char** argv, int* argc) {
    char* p = text;
    bool first = true;
    while (*p != '\0' && *argc < kMaxSetUpArgs) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        char* word = p;
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == ' ') *p++ = '\0';
        if (first) {
            first = false;
        } else {
            argv[(*argc)++] = word;
        }
    }
}

}  // namespace

// Application thread. No lock; commands for one client come from one thread at a time.
int QELClient::sendCommand(const char* command) {
    if (command == nullptr) {
        QEL_LOGE("fail to send a command. You are not allowed.");
        return 1;
    }
    // The private copy: the name part is compared in place, the command part after the first
    // "!" is handed on from it. Without a "!", both parts are the whole text.
    const size_t length = strlen(command);
    const std::unique_ptr<char[]> text = copyText(command, length);
    if (text == nullptr) {
        QEL_LOGE("%s", kNoMemoryForCommand);
        return 1;
    }
    const char* bang = static_cast<const char*>(memchr(text.get(), '!', length));
    const size_t nameLength = bang == nullptr ? length : static_cast<size_t>(bang - text.get());
    const char* commandPart = bang == nullptr ? text.get() : bang + 1;
    if (nameLength != mClientName.size() ||
        memcmp(text.get(), mClientName.data(), nameLength) != 0) {
        QEL_LOGE("fail to send a command. You are not allowed.");
        return 1;
    }
    return handleCommand(commandPart);
}

// Command thread. No lock: reads and writes the module fields of the one command thread. The
// keywords are tried in a fixed order; the first match decides.
int QELClient::handleCommand(const char* command) {
    if (command == nullptr) return 1;

    if (startsWith(command, kMidi, kMidiLength)) {
        if (mJackClient == nullptr) {
            QEL_LOGE("jack client wasn't started\n");
            return 1;
        }
        ExecutionWatcher watcher("your wave's sendMidi()", kWatchLimitSeconds);
        return mJackClient->sendMidi(command + kMidiLength);
    }

    if (strcmp(command, "setbypassenabledfalse") == 0) {
        if (mJackClient == nullptr) {
            QEL_LOGI("the jack client is null.");
            return 0;
        }
        ExecutionWatcher watcher("your wave's setByPassEnabled(false)", kWatchLimitSeconds);
        if (mJackInterfaceVersion < 2) {
            QEL_LOGI("your wave is not support setByPassEnabled(false)");
        } else {
            mJackClient->setByPassEnabled(false);
        }
        return 0;
    }

    if (strcmp(command, "setbypassenabledtrue") == 0) {
        if (mJackClient == nullptr) {
            QEL_LOGI("the jack client is null.");
            return 0;
        }
        ExecutionWatcher watcher("your wave's setByPassEnabled(true)", kWatchLimitSeconds);
        if (mJackInterfaceVersion < 2) {
            QEL_LOGI("your wave is not support setByPassEnabled(true)");
        } else {
            mJackClient->setByPassEnabled(true);
        }
        return 0;
    }

    if (strcmp(command, "tear_down") == 0) {
        if (mJackClient == nullptr || mJackClientStarted != 1) return 1;
        {
            ExecutionWatcher watcher("your wave's tearDown()", kWatchLimitSeconds);
            mJackClient->tearDown();
        }
        mJackClientStarted = 0;
        return 0;
    }

    if (strcmp(command, "activate") == 0) {
        if (mJackClient == nullptr) {
            QEL_LOGE("jack client wasn't started\n");
            return 1;
        }
        ExecutionWatcher watcher("your wave's activate()", kWatchLimitSeconds);
        return mJackClient->activate();
    }

    if (strcmp(command, "deactivate") == 0) {
        if (mJackClient == nullptr) {
            QEL_LOGE("jack client wasn't started\n");
            return 1;
        }
        ExecutionWatcher watcher("your wave's deactivate()", kWatchLimitSeconds);
        return mJackClient->deactivate();
    }

    if (strcmp(command, "enable_sync") == 0) {
        if (mJackClient == nullptr) {
            QEL_LOGE("jack client wasn't started\n");
            return 1;
        }
        ExecutionWatcher watcher("your wave's transport(TRANSPORT_ON)", kWatchLimitSeconds);
        return mJackClient->transport(TRANSPORT_ON);
    }

    if (strcmp(command, "disable_sync") == 0) {
        if (mJackClient == nullptr) {
            QEL_LOGE("jack client wasn't started\n");
            return 1;
        }
        ExecutionWatcher watcher("your wave's transport(TRANSPORT_OFF)", kWatchLimitSeconds);
        return mJackClient->transport(TRANSPORT_OFF);
    }

    if (startsWith(command, kInitClient, kInitClientLength)) {
        if (mWaveClient != nullptr) {
            QEL_LOGI("already init_client done\n");
            return 0;
        }
        // "<package>:<library file>"; without a ":" both are the whole rest. Not trimmed: the
        // loader checks the names before they become paths.
        const std::string rest(command + kInitClientLength);
        const std::string::size_type colon = rest.find(':');
        const std::string packageName = colon == std::string::npos ? rest : rest.substr(0, colon);
        const std::string libraryFileName =
                colon == std::string::npos ? rest : rest.substr(colon + 1);
        if (loadUserObject(packageName, libraryFileName) != 0) {
            QEL_LOGE("QELClient: fail to load user module");
            return 1;
        }
        QEL_LOGD("success to load your wave module");
        return 0;
    }

    if (startsWith(command, kStartClient, kStartClientLength)) {
        // Fetched afresh on every start, unwatched.
        if (mWaveClient != nullptr) {
            mJackClient = mWaveClient->getJackClient();
        } else {
            mJackClient = nullptr;
            QEL_LOGI("You don't have a jack client module");
        }
        if (mJackClient == nullptr || mJackClientStarted != 0) {
            QEL_LOGI("QELClient: already started. or JackClient is empty.");
            return 0;
        }
        // The entries point into this working copy and into mClientName; both outlive setUp.
        const std::unique_ptr<char[]> words = copyText(command, strlen(command));
        if (words == nullptr) {
            QEL_LOGE("%s", kNoMemoryForCommand);
            return 1;
        }
        char* argv[kMaxSetUpArgs];
        int argc = 0;
        argv[argc++] = &mClientName[0];
        appendWords(words.get(), argv, &argc);

        ExecutionWatcher watcher("your wave's setUp()", kWatchLimitSeconds);
        if (mJackClient->setUp(argc, argv) != 0) {
            QEL_LOGE("fail to setUp");
            return 1;
        }
        mJackClientStarted = 1;
        QEL_LOGD("success to your jack client");
        return 0;
    }

    if (mWaveClient == nullptr) return 1;
    // The name is built once, inside the watcher: a stream text is the bulk of it.
    ExecutionWatcher watcher(kPassThroughWatcher, command, strlen(command), kWatchLimitSeconds);
    if (!watcher.hasName()) {
        QEL_LOGE("%s", kNoMemoryForCommand);
        return 1;
    }
    return mWaveClient->sendCommand(command);
}

}  // namespace android
