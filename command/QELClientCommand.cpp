// The command entry (client-name gate) and the command vocabulary (QELClient's command
// operations).
// Owns: mJackClient and mJackClientStarted (set by "start_client", cleared by "tear_down" and by
// the module's unload).
// Only reads: mClientName, mWaveClient and mJackInterfaceVersion; the load itself is module/'s.
#include <QELClient.h>
#include <QELWaveModule.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "client/ExecutionWatcher.h"
#include "client/GuardedNew.h"
#include "client/QELLog.h"

namespace android {

namespace {

const int64_t kWatchLimitSeconds = ExecutionWatcher::kModuleCallLimitSeconds;
// Entries of the setUp argument vector, the client name included.
const int kMaxSetUpArgs = 1000;

// The command vocabulary: one row per keyword, tried in this order; the first match decides and
// any other text passes through to the module's own sendCommand.
enum class Match {
    Whole,   // the entire text equals the keyword
    Prefix,  // the text begins with the keyword; the rest is the command's argument
};
// What a row needs before its call, and what the command gives without it.
enum class Needs {
    Nothing,
    JackClient,         // else error "jack client wasn't started\n", result 1
    JackClientOrSkip,   // else info "the jack client is null.", result 0
    StartedJackClient,  // mJackClient set and started, else result 1 with no line
};
enum class Call {
    SendMidi,
    ByPass,
    TearDown,
    Activate,
    Deactivate,
    Transport,
    InitClient,
    StartClient
};

struct CommandRow {
    const char* keyword;
    Match match;
    Needs needs;
    const char* watcher;  // the watched call's fixed name; null when nothing is watched here
    Call call;
    int argument;  // the bypass or transport state
};

const CommandRow kCommands[] = {
        {"midi:", Match::Prefix, Needs::JackClient, "your wave's sendMidi()", Call::SendMidi, 0},
        {"setbypassenabledfalse", Match::Whole, Needs::JackClientOrSkip,
         "your wave's setByPassEnabled(false)", Call::ByPass, 0},
        {"setbypassenabledtrue", Match::Whole, Needs::JackClientOrSkip,
         "your wave's setByPassEnabled(true)", Call::ByPass, 1},
        {"tear_down", Match::Whole, Needs::StartedJackClient, "your wave's tearDown()",
         Call::TearDown, 0},
        {"activate", Match::Whole, Needs::JackClient, "your wave's activate()", Call::Activate, 0},
        {"deactivate", Match::Whole, Needs::JackClient, "your wave's deactivate()",
         Call::Deactivate, 0},
        {"enable_sync", Match::Whole, Needs::JackClient, "your wave's transport(TRANSPORT_ON)",
         Call::Transport, TRANSPORT_ON},
        {"disable_sync", Match::Whole, Needs::JackClient, "your wave's transport(TRANSPORT_OFF)",
         Call::Transport, TRANSPORT_OFF},
        // The module's init is watched by the loader itself.
        {"init_client:", Match::Prefix, Needs::Nothing, nullptr, Call::InitClient, 0},
        // Watched only from setUp on: the JACK client fetch before it is not.
        {"start_client", Match::Prefix, Needs::Nothing, "your wave's setUp()", Call::StartClient,
         0},
};

// The first row that matches `command`, or null. The first character is compared inline: most
// texts (any pass-through) then never reach a string compare.
const CommandRow* findCommand(const char* command) {
    for (const CommandRow& row : kCommands) {
        if (command[0] != row.keyword[0]) continue;
        const bool matches = row.match == Match::Whole
                                     ? strcmp(command, row.keyword) == 0
                                     : strncmp(command, row.keyword, strlen(row.keyword)) == 0;
        if (matches) return &row;
    }
    return nullptr;
}

const char kPassThroughWatcher[] = "your wave's sendCommand(";
// Command texts shorter than this are copied by sendCommand into a buffer on its stack.
const size_t kShortCommandSize = 256;
// A copy of a command text could not be had: the call fails cleanly rather than let an
// allocation failure escape.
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

// "init_client:<package>:<library file>", while no module is loaded.
int initClient(QELClient* client, const WaveClient* waveClient, const char* names) {
    if (waveClient != nullptr) {
        QEL_LOGI("already init_client done\n");
        return 0;
    }
    // Without a ":" both are the whole rest. Not trimmed: the loader checks the names before
    // they become paths.
    const size_t length = strlen(names);
    const char* colon = strchr(names, ':');
    const size_t packageLength = colon == nullptr ? length : static_cast<size_t>(colon - names);
    const char* library = colon == nullptr ? names : colon + 1;
    std::string packageName;
    std::string libraryFileName;
    if (!guarded::assign(&packageName, names, packageLength) ||
        !guarded::assign(&libraryFileName, library, length - (library - names))) {
        QEL_LOGE("%s", kNoMemoryForCommand);
        return 1;
    }
    if (client->loadUserObject(packageName, libraryFileName) != 0) {
        QEL_LOGE("QELClient: fail to load user module");
        return 1;
    }
    QEL_LOGD("success to load your wave module");
    return 0;
}

// "start_client" and its words: the JACK client is fetched afresh (unwatched) and set up once.
// Writes the client's mJackClient and mJackClientStarted through `jackClient` and `started`.
int startClient(WaveClient* waveClient, JackClient** jackClient, int* started,
                std::string* clientName, const char* command, const char* watcherName) {
    if (waveClient != nullptr) {
        *jackClient = waveClient->getJackClient();
    } else {
        *jackClient = nullptr;
        QEL_LOGI("You don't have a jack client module");
    }
    if (*jackClient == nullptr || *started != 0) {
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
    argv[argc++] = &(*clientName)[0];
    appendWords(words.get(), argv, &argc);

    // Spans setUp and the line that reports it.
    ExecutionWatcher watcher(watcherName, kWatchLimitSeconds);
    if ((*jackClient)->setUp(argc, argv) != 0) {
        QEL_LOGE("fail to setUp");
        return 1;
    }
    *started = 1;
    QEL_LOGD("success to your jack client");
    return 0;
}

// Any text outside the vocabulary goes to the module unchanged, watched under a name that holds
// the whole text.
int passThrough(WaveClient* waveClient, const char* command) {
    if (waveClient == nullptr) return 1;
    // The command outlives the call, so the watcher keeps it rather than a copy of it.
    ExecutionWatcher watcher(kPassThroughWatcher, command, kWatchLimitSeconds);
    return waveClient->sendCommand(command);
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
    // A command of the usual size is copied to the stack, a longer one to the heap.
    const size_t length = strlen(command);
    char shortCopy[kShortCommandSize];
    std::unique_ptr<char[]> longCopy;
    char* text = shortCopy;
    if (length < kShortCommandSize) {
        memcpy(shortCopy, command, length + 1);
    } else {
        longCopy = copyText(command, length);
        if (longCopy == nullptr) {
            QEL_LOGE("%s", kNoMemoryForCommand);
            return 1;
        }
        text = longCopy.get();
    }
    const char* bang = static_cast<const char*>(memchr(text, '!', length));
    const size_t nameLength = bang == nullptr ? length : static_cast<size_t>(bang - text);
    const char* commandPart = bang == nullptr ? text : bang + 1;
    if (nameLength != mClientName.size() || memcmp(text, mClientName.data(), nameLength) != 0) {
        QEL_LOGE("fail to send a command. You are not allowed.");
        return 1;
    }
    return handleCommand(commandPart);
}

// Command thread. No lock: reads and writes the module fields of the one command thread.
int QELClient::handleCommand(const char* command) {
    if (command == nullptr) return 1;

    const CommandRow* row = findCommand(command);
    if (row == nullptr) return passThrough(mWaveClient, command);
    const char* argument = command + strlen(row->keyword);

    switch (row->needs) {
        case Needs::Nothing:
            break;
        case Needs::JackClient:
            if (mJackClient == nullptr) {
                QEL_LOGE("jack client wasn't started\n");
                return 1;
            }
            break;
        case Needs::JackClientOrSkip:
            if (mJackClient == nullptr) {
                QEL_LOGI("the jack client is null.");
                return 0;
            }
            break;
        case Needs::StartedJackClient:
            if (mJackClient == nullptr || mJackClientStarted != 1) return 1;
            break;
    }

    if (row->call == Call::InitClient) return initClient(this, mWaveClient, argument);
    if (row->call == Call::StartClient) {
        return startClient(mWaveClient, &mJackClient, &mJackClientStarted, &mClientName, command,
                           row->watcher);
    }

    // A JACK client call. For the bypass rows the watcher spans the version test as well.
    ExecutionWatcher watcher(row->watcher, kWatchLimitSeconds);
    switch (row->call) {
        case Call::SendMidi:
            return mJackClient->sendMidi(argument);
        case Call::ByPass:
            if (mJackInterfaceVersion < 2) {
                if (row->argument != 0) {
                    QEL_LOGI("your wave is not support setByPassEnabled(true)");
                } else {
                    QEL_LOGI("your wave is not support setByPassEnabled(false)");
                }
            } else {
                mJackClient->setByPassEnabled(row->argument != 0);
            }
            return 0;
        case Call::TearDown:
            mJackClient->tearDown();
            mJackClientStarted = 0;
            return 0;
        case Call::Activate:
            return mJackClient->activate();
        case Call::Deactivate:
            return mJackClient->deactivate();
        case Call::Transport:
            return mJackClient->transport(row->argument);
        case Call::InitClient:
        case Call::StartClient:
            break;
    }
    return 1;
}

}  // namespace android
