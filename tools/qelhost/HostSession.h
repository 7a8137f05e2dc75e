#ifndef QELHOST_HOSTSESSION_H
#define QELHOST_HOSTSESSION_H

#include <QELClient.h>

#include <memory>
#include <string>

#include "AnswerPrinter.h"
#include "CallWatch.h"
#include "HostOptions.h"
#include "PrintingListener.h"

namespace qelhost {

class MidiPlayer;
class Recorder;

enum ExitStatus {
    EXIT_ALL_OK = 0,
    EXIT_COMMAND_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_NOT_LOADED = 3,
    EXIT_JACK_FAILED = 4,
    EXIT_TIMEOUT = CallWatch::kExitTimeout,  // 5
    EXIT_CRASHED = CallWatch::kExitCrashed,  // 6
    EXIT_RECORDING_FAILED = 7,
};

// One client from creation to deleteInstance, driven from the main thread: the module load, the
// commands (from the command line, standard input or the prompt) and the tool's own "@" lines.
// Every call into the client runs in a CallWatch scope named after it; with --record a Recorder,
// with --midi-file or @midi a MidiPlayer joins the module's server and follows its ports.
class HostSession {
public:
    // `jackLibrary`: the handle of the JACK library the host opened for the module (the
    // recorder's client joins through it); may be null without --record.
    HostSession(const HostOptions& options, AnswerPrinter& printer, CallWatch& watch,
                void* jackLibrary);
    ~HostSession();

    // Runs everything and returns the exit status.
    int run();

private:
    enum Step { STEP_GO_ON, STEP_STOP };

    bool open();
    void close();
    void readCommands(bool* stopped);
    // After init_client: which file the client opened; after a failed one, why none would load.
    void reportModule();
    std::string loadFailure();
    // Before start_client and after each line: the recorder and the MIDI player join the
    // module's server and follow its JACK client's ports.
    void openPeers();
    void followOutputs(const std::string& line, int result);
    void failPeer(const std::string& what, const std::string& error);
    bool playMidi(const std::string& file, const std::string& what);
    void announceMidi();
    void finishRecording();
    std::string serverOf(const std::string& startLine) const;
    std::string serverName() const;  // for messages: the server tried
    // One line: a host or module command, or a tool directive. Sets mStatus on failures.
    // `echo`: print the command first (not for lines just typed at the prompt).
    Step runLine(const std::string& line, bool echo = true);
    Step runDirective(const std::string& line);
    Step runMidi(const std::string& file);
    void settle(int quietMs);

    const HostOptions& mOptions;
    AnswerPrinter& mPrinter;
    CallWatch& mWatch;
    void* const mJackLibrary;
    std::unique_ptr<Recorder> mRecorder;
    std::unique_ptr<MidiPlayer> mMidi;
    bool mMidiStarted = false;  // --midi-file has begun
    bool mActive = false;       // the module's JACK client is active
    std::string mMidiFile;      // a file loaded, to be announced once the module is active
    std::string mMidiWhat;      // and who asked for it: --midi-file or @midi
    std::string mJackName;      // the module's JACK client, once started
    std::string mJackServer;    // the server it joined: --server, or the "server=" word
    android::sp<PrintingListener> mListener;
    android::sp<android::QELClient> mClient;
    int mStatus;
};

}  // namespace qelhost

#endif  // QELHOST_HOSTSESSION_H
