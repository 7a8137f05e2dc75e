/*
 * Drives one client through a whole session: create it, load the module with an init_client line,
 * run the commands and then the trailing tool lines, wait for late answers, end the recording and
 * delete the client. run() sets that order, and every line goes through runLine, which sends plain
 * lines to the client and hands those starting with "@" to runDirective. Failures gather in
 * mStatus: ordinary ones keep the first code, while a failed load or start_client overwrites it
 * and stops the session. A successful start_client fills mJackName, which the recorder and the
 * MIDI player need before they can follow the module's ports.
 */
#include "HostSession.h"

#include <Counted.h>
#include <binder/IMemory.h>
#include <module/QELClientInfo.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "LineReader.h"
#if QELHOST_RECORDING
#include "MidiPlayer.h"
#include "Recorder.h"
#include "RecordingPlot.h"
#else
namespace qelhost {
// The unique_ptr members need complete types where the constructor and destructor are compiled, so
// empty classes stand in here.
class Recorder {};  // built without recording: never made
class MidiPlayer {};
}  // namespace qelhost
#endif

namespace qelhost {

namespace {

constexpr long kMaxStreamBytes = 64L << 20;
// The least quiet time before the end: with the default settleMs of 50 the last wait is 200 ms,
// with 500 it is 500 ms.
constexpr int kLastSettleMs = 200;
// Upper bound of one settle() call, so a module that keeps answering cannot hold the session up.
// It also cuts a longer quiet time down to 3000 ms.
constexpr int kMaxSettleMs = 3000;

// Splits at whitespace and drops empty pieces, so a blank line gives an empty vector. There is no
// quoting: a file name with a space becomes two words, which is why @stream and @midi cut their
// file out of the line itself.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Accepts only a whole decimal number within lo..hi: "12x" fails because strtol stops at the x. On
// failure *out keeps its value, so a caller's preset default survives.
bool number(const std::string& text, long lo, long hi, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < lo || value > hi) return false;
    *out = value;
    return true;
}

// What a line sends through sendCommand, quoted, for the watch's messages.
std::string commandCall(const std::string& line) {
    return "sendCommand(\"" + line + "\")";
}

// "@stream FILE [ID], ...": the tool lines in one line, for messages.
std::string toolLineList() {
    std::string out;
    for (size_t i = 0; i < kToolLineCount; ++i)
        out += (i ? ", " : "") + std::string(kToolLines[i].words);
    return out;
}

}  // namespace

// Options, printer and watch are kept by reference and must outlive the session. The recorder and
// the player are only made here; they join a server in openPeers, once a start_client line has
// settled which one.
HostSession::HostSession(const HostOptions& options, AnswerPrinter& printer, CallWatch& watch,
                         void* jackLibrary)
    : mOptions(options),
      mPrinter(printer),
      mWatch(watch),
      mJackLibrary(jackLibrary),
      mJackServer(options.server),
      mStatus(EXIT_ALL_OK) {
#if QELHOST_RECORDING
    if (!options.recordFile.empty()) {
        mRecorder = std::make_unique<Recorder>(options.recordFile, jackLibrary);
    }
    if (!options.midiFile.empty()) mMidi = std::make_unique<MidiPlayer>(jackLibrary);
#endif
}

HostSession::~HostSession() {
    // Does nothing if run() has already closed the client.
    close();
}

bool HostSession::open() {
    {
        // The inner block ends the watch scope with the call itself, so the error printing below
        // is not counted as time inside the client.
        CallWatch::Scope call(mWatch, "createInstance(\"" + mOptions.clientName + "\")");
        mClient = android::QELClient::createInstance(mOptions.clientName, "", 0);
    }
    if (mClient == nullptr) {
        mPrinter.error("cannot create the client \"" + mOptions.clientName +
                       "\" (the name must end in _<number>, e.g. tone_1)");
        return false;
    }
    // Attached before the first command, so answers to init_client are heard too. settle()
    // dereferences mListener and so relies on open() having succeeded.
    mListener = new PrintingListener(mPrinter);
    mClient->setListener(mListener);
    return true;
}

void HostSession::close() {
    if (mClient == nullptr) return;
    mWatch.setModuleRuns(false);  // from here on only within the client's end
    // This scope has no inner block on purpose: it must last until mClient.clear() has returned,
    // since the module is torn down there.
    CallWatch::Scope call(mWatch,
                          "the client's end (deleteInstance, the module's tearDown and "
                          "unload)");
    android::QELClient::deleteInstance(mClient);
    // The last reference: the client tears the module's JACK client down and unloads it.
    mClient.clear();
}

// Waits until quietMs have passed both since this call and since the last answer. With 50 ms and
// an answer arriving after 30 ms it returns at about 80 ms. The first condition matters when the
// last answer is old: the command just sent still gets its time to answer.
void HostSession::settle(int quietMs) {
    auto start = std::chrono::steady_clock::now();
    auto quiet = std::chrono::milliseconds(quietMs);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now - start >= quiet && now - mListener->lastAnswer() >= quiet) return;
        if (now - start >= std::chrono::milliseconds(kMaxSettleMs)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int HostSession::run() {
    if (!open()) return EXIT_NOT_LOADED;

    std::string load = "init_client:" + mOptions.package + ":" + mOptions.library;
    // The load line stops only when init_client failed. There is no module then, so the commands,
    // the last wait and the recording are all skipped.
    if (runLine(load) == STEP_STOP) {
        close();
        return mStatus;
    }

    bool stopped = false;
    // Standard input is read only when the command line gave no commands.
    if (!mOptions.commands.empty()) {
        for (const std::string& line : mOptions.commands) {
            if (runLine(line) == STEP_STOP) {
                stopped = true;
                break;
            }
        }
    } else {
        readCommands(&stopped);
    }
    // Skipped after any stop, and that includes @quit, not just a failure.
    for (size_t i = 0; !stopped && i < mOptions.trailing.size(); ++i) {
        stopped = runLine(mOptions.trailing[i]) == STEP_STOP;
    }
    settle(kLastSettleMs > mOptions.settleMs ? kLastSettleMs : mOptions.settleMs);
    // Comes before close(), so the module's teardown is not part of the recording, and before the
    // return, because it can still change mStatus.
    finishRecording();
    close();
    return mStatus;
}

// Standard input, one command a line; on a terminal through the line editor.
void HostSession::readCommands(bool* stopped) {
    // With JSON output a terminal is read like a pipe: no line editor, and each command is echoed.
    const bool prompt = isatty(STDIN_FILENO) && !mOptions.json;
    std::unique_ptr<LineReader> editor;
    if (prompt) editor = std::make_unique<LineReader>();
    std::string line;
    for (;;) {
        if (editor != nullptr) {
            if (!editor->read(&line)) break;
        } else if (!std::getline(std::cin, line)) {
            break;
        }
        // getline removes only the newline. A '\r' left from a CRLF file would be sent along and
        // would make "activate" miss the exact comparison in followOutputs.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank and '#' lines are skipped for standard input only; commands from the command line
        // go to runLine as they are. The '#' must be the very first character.
        if (line.empty() || line[0] == '#') continue;
        if (runLine(line, !prompt) == STEP_STOP) {
            *stopped = true;
            return;
        }
    }
}

void HostSession::reportModule() {
    android::QELModuleInfo info;
    if (android::QELClientInfo::loadedModule(*mClient, &info)) {
        mPrinter.module(info);
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as
        // the file name.
        std::string file = info.path.substr(info.path.rfind('/') + 1);
        if (file != mOptions.library) {
            mPrinter.info("note: " + mOptions.library + " did not open; the loader took " +
                          info.path + " instead");
        }
    }
}

// Asked of the library (never read back from its log lines); empty when the probe finds no fault
// (the module's own init failed, say).
std::string HostSession::loadFailure() {
    android::QELModuleInfo info;
    std::string why;
    CallWatch::Scope call(mWatch, "probing the module");
    if (!android::QELClientInfo::probe(mOptions.package, mOptions.library, &info, &why)) return why;
    // A probe can succeed and the module still be refused: then `allowed` is false and the API
    // levels are the reason given.
    if (info.allowed) return "";
    return info.path + ": API level " + std::to_string(info.apiLevel) + " is above the host's " +
           std::to_string(android::QELClient::QELCLIENT_API_LEVEL);
}

// The server a start_client line names (the module's own choice, as the example modules spell
// it); the default one otherwise.
std::string HostSession::serverOf(const std::string& line) const {
    // The first "server=" word wins: "start_client server=studio" gives "studio". Without one the
    // result is the --server option, not the server of an earlier start_client line.
    for (const std::string& word : words(line)) {
        if (word.compare(0, 7, "server=") == 0) return word.substr(7);
    }
    return mOptions.server;
}

// An empty name falls back to JACK_DEFAULT_SERVER, and an unset or empty variable to "default",
// the name JACK itself uses.
std::string HostSession::serverName() const {
    if (!mJackServer.empty()) return mJackServer;
    const char* named = getenv("JACK_DEFAULT_SERVER");
    return named != nullptr && *named != '\0' ? named : "default";
}

#if QELHOST_RECORDING
void HostSession::failPeer(const std::string& what, const std::string& error) {
    mPrinter.error(what + ": " + error);
    // Keeps an earlier failure's code: after a failed command the status stays 1 and does not
    // become 7.
    if (mStatus == EXIT_ALL_OK) mStatus = EXIT_RECORDING_FAILED;
}

// Before the module's client starts: the tool's own clients join the same server first, so they
// see the module's ports register and connect them from its first period on.
void HostSession::openPeers() {
    std::string error;
    // This runs before start_client and again after later lines, so open() is called repeatedly on
    // the same object. A peer that fails is dropped, so its error is reported once and the null
    // checks elsewhere skip it.
    if (mRecorder != nullptr && !mRecorder->open(mJackServer, &error)) {
        failPeer("--record", error);
        mRecorder.reset();
    }
    error.clear();
    if (mMidi != nullptr && !mMidi->open(mJackServer, &error)) {
        failPeer("--midi-file", error);
        mMidi.reset();
    }
}

// Called after each command, failed ones included, because any of them may have changed the
// module's ports. Until a start_client has succeeded mJackName is empty and there is nothing to
// follow.
void HostSession::followOutputs(const std::string& line, int result) {
    if (mRecorder == nullptr && mMidi == nullptr) return;
    if (line.compare(0, 12, "start_client") == 0 && result == 0) {
        char* name = nullptr;
        {
            CallWatch::Scope call(mWatch, "getJackClientName(\"\")");
            name = mClient->getJackClientName("");
        }
        // Modules of JACK client interface 1 do not say: they usually take the client's name.
        mJackName = name != nullptr ? name : mOptions.clientName;
        // The returned array belongs to the caller. It is freed only after mJackName has copied
        // it, and delete[] accepts null.
        delete[] name;
    }
    // The whole line must match, unlike start_client, which is matched by its first 12 characters
    // and may carry arguments.
    if (result == 0 && line == "activate") mActive = true;
    if (result == 0 && line == "deactivate") mActive = false;
    if (mJackName.empty()) return;
    openPeers();  // when the server came up only now
    if (mRecorder != nullptr) {
        mRecorder->follow(mJackName);
        // A failure that surfaces while recording ends the recording at once; finishRecording then
        // finds no recorder and reports no file.
        std::string failure = mRecorder->takeFailure();
        if (!failure.empty()) {
            failPeer("--record", failure);
            mRecorder.reset();
        }
    }
    if (mMidi != nullptr && !mMidiStarted && mMidi->isOpen()) {
        mMidiStarted = true;
        playMidi(mOptions.midiFile, "--midi-file");
    }
    if (mMidi != nullptr) mMidi->follow(mJackName);
    announceMidi();
}

// Once the module is active its ports are known: the file plays, or there is nothing to play
// it into.
void HostSession::announceMidi() {
    // Reached from playMidi, for a module already active, and from followOutputs, for one
    // activated later. Whichever comes first with mActive set does the announcing.
    if (mMidi == nullptr || mMidiFile.empty() || !mActive) return;
    const std::string file = mMidiFile;
    // Cleared before the port check, so the file is announced, or its missing input reported, just
    // once.
    mMidiFile.clear();
    if (mMidi->moduleInputs(mJackName) == 0) {
        failPeer(mMidiWhat, "the module's JACK client \"" + mJackName +
                                    "\" has no MIDI input port: " + file + " is not played");
        return;
    }
    mPrinter.midi(file, static_cast<long>(mMidi->events()));
}

// Needs a non-null mMidi; the callers check that. A failure is already printed and counted in
// mStatus when this returns false.
bool HostSession::playMidi(const std::string& file, const std::string& what) {
    std::string error;
    if (!mMidi->play(file, &error)) {
        failPeer(what, error);
        return false;
    }
    mMidiFile = file;
    mMidiWhat = what;
    announceMidi();
    return true;
}

void HostSession::finishRecording() {
    // The player goes first, even when there is no recorder to finish.
    mMidi.reset();
    if (mRecorder == nullptr) return;
    std::string error;
    bool ok = mRecorder->finish(&error);
    // Lost frames are reported but leave `ok` and the exit status alone: the recording still
    // counts as made.
    if (ok && mRecorder->dropped() > 0) {
        mPrinter.error("--record: " + qeltool::counted(mRecorder->dropped(), "frame") +
                       " lost (the file could not be written fast enough)");
    }
    if (ok && !mOptions.plotFile.empty()) {
        // The picture is drawn from the WAV file, so the recorder must have finished that file
        // first.
        ok = RecordingPlot::draw(mOptions.recordFile, mOptions.plotFile, mOptions.plotStart,
                                 mOptions.plotEnd, &error);
        if (!ok) error = "--plot: " + error;
    } else if (!ok) {
        error = "--record: " + error;
    }
    if (ok) {
        mPrinter.recording(mOptions.recordFile, mRecorder->channels(), mRecorder->rate(),
                           mRecorder->frames(), mOptions.plotFile);
    } else {
        mPrinter.error(error);
        if (mStatus == EXIT_ALL_OK) mStatus = EXIT_RECORDING_FAILED;
    }
    mRecorder.reset();
}
#else
// Empty bodies let run() and runLine() call these without their own #if. failPeer, playMidi and
// announceMidi need none, since nothing calls them in this build.
void HostSession::openPeers() {}
void HostSession::followOutputs(const std::string&, int) {}
void HostSession::finishRecording() {}
#endif

HostSession::Step HostSession::runLine(const std::string& line, bool echo) {
    if (!line.empty() && line[0] == '@') return runDirective(line);

    if (echo) mPrinter.command(line);
    if (line.compare(0, 12, "start_client") == 0) {
        // The server must be known before openPeers, which joins mJackServer. serverName() also
        // names it if the command fails.
        mJackServer = serverOf(line);
        openPeers();
    }
    int result = 0;
    // Answers that come in during the call are held back, so the result line is printed ahead of
    // them.
    mPrinter.holdAnswers();
    {
        CallWatch::Scope call(mWatch, commandCall(line));
        // The client's name goes in front with a "!": for client tone_1 the line "activate" is
        // sent as "tone_1!activate".
        result = mClient->sendCommand((mOptions.clientName + "!" + line).c_str());
    }
    mPrinter.result(line, result);
    mPrinter.releaseAnswers();
    if (result == 0 && line.compare(0, 12, "init_client:") == 0) {
        // From a successful load until close() the watch is told that module code may be running,
        // even between calls.
        mWatch.setModuleRuns(true, commandCall(line));
        reportModule();
    }
    // Waits before following the ports, so that the command has had time to take effect and its
    // answers are printed first.
    settle(mOptions.settleMs);
    followOutputs(line, result);
    if (result == 0) return STEP_GO_ON;

    if (line.compare(0, 12, "init_client:") == 0) {
        std::string why = loadFailure();
        // The root once: the loader's reason names the mapped path already.
        const bool rootSaid =
                !mOptions.root.empty() && why.find(mOptions.root) != std::string::npos;
        const std::string where =
                mOptions.root.empty() || rootSaid ? "" : " under " + mOptions.root;
        // Without --root the machine's own /system and /data are meant: rarely what was wanted.
        const std::string hint = mOptions.root.empty()
                                         ? " (without --root the machine's own /system and /data "
                                           "are searched; a module put in place by --install "
                                           "lies below its --root DIR)"
                                         : " (run with -v for the loader's lines)";
        // substr(12) drops "init_client:" and leaves "package:library".
        mPrinter.error("the module did not load: " + line.substr(12) + where +
                       (why.empty() ? "" : ": " + why) + hint);
        // Set without looking at mStatus: a failed load outranks any earlier failure, and so does
        // a failed start_client below.
        mStatus = EXIT_NOT_LOADED;
        return STEP_STOP;
    }
    if (line.compare(0, 12, "start_client") == 0) {
        mPrinter.error("start_client failed on the JACK server \"" + serverName() +
                       "\": is it running? (see the module's answer above)");
        mStatus = EXIT_JACK_FAILED;
        return STEP_STOP;
    }
    // Any other failed command is only remembered, and the session goes on with the next line.
    if (mStatus == EXIT_ALL_OK) mStatus = EXIT_COMMAND_FAILED;
    return STEP_GO_ON;
}

HostSession::Step HostSession::runMidi(const std::string& file) {
#if QELHOST_RECORDING
    if (mJackName.empty()) {
        mPrinter.error("@midi: the module has no JACK client yet (start_client first)");
    } else {
        if (mMidi == nullptr) mMidi = std::make_unique<MidiPlayer>(mJackLibrary);
        openPeers();
        // Tested again because openPeers drops a player that could not join the server.
        if (mMidi != nullptr) {
            mMidi->follow(mJackName);
            if (playMidi(file, "@midi")) return STEP_GO_ON;
        }
    }
#else
    mPrinter.error("@midi " + file + ": this qelhost was built without libsmf");
#endif
    // Sets 1 only when there was no JACK client or no MIDI support. If joining or playing failed,
    // failPeer has already made the status nonzero and it stays.
    if (mStatus == EXIT_ALL_OK) mStatus = EXIT_COMMAND_FAILED;
    return STEP_GO_ON;
}

// Each verb is matched together with its word count, so "@wait" without a time falls through to
// the message at the end. Apart from @quit, every path returns STEP_GO_ON: a bad tool line does
// not end the session.
HostSession::Step HostSession::runDirective(const std::string& line) {
    std::vector<std::string> w = words(line);
    const std::string verb = w.empty() ? "" : w[0];
    auto fail = [this](const std::string& text) {
        mPrinter.error(text);
        if (mStatus == EXIT_ALL_OK) mStatus = EXIT_COMMAND_FAILED;
        return STEP_GO_ON;
    };

    if (verb == "@quit" && w.size() == 1) return STEP_STOP;
    if (verb == "@help" && w.size() == 1) {
        for (size_t i = 0; i < kToolLineCount; ++i) {
            mPrinter.info(std::string(kToolLines[i].words) + ": " + kToolLines[i].help);
        }
        mPrinter.info("anything else is sent to the client as a command");
        return STEP_GO_ON;
    }
    if (verb == "@wait" && w.size() == 2) {
        long ms = 0;
        if (!number(w[1], 0, 600000, &ms)) return fail("@wait: bad time \"" + w[1] + "\"");
        // Only the module's threads run meanwhile: no time limit, but a crash is named.
        CallWatch::Scope wait(mWatch, line, CallWatch::kUntimed);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return STEP_GO_ON;
    }
    if (verb == "@midi" && w.size() >= 2) {
        // The line starts with '@', so the verb sits at index 0 and its length is where the search
        // begins. Two or more words guarantee that something is found.
        return runMidi(line.substr(line.find_first_not_of(" \t", verb.size())));
    }
    if (verb == "@name" && w.size() <= 2) {
        std::string arg = w.size() == 2 ? w[1] : "";
        char* name = nullptr;
        mPrinter.holdAnswers();
        {
            CallWatch::Scope call(mWatch, "getJackClientName(\"" + arg + "\")");
            name = mClient->getJackClientName(arg.c_str());
        }
        mPrinter.jackName(arg, name);
        mPrinter.releaseAnswers();
        // Noted before the array is freed; a null name counts as a failed command.
        bool ok = name != nullptr;
        delete[] name;
        settle(mOptions.settleMs);
        if (!ok && mStatus == EXIT_ALL_OK) mStatus = EXIT_COMMAND_FAILED;
        return STEP_GO_ON;
    }
    if (verb == "@stream" && w.size() >= 2) {
        // "@stream FILE [ID]": the file name may hold spaces; a last word that is a number is
        // the id.
        std::string file = line.substr(line.find_first_not_of(" \t", verb.size()));
        // Trailing blanks must go first, because the cut below assumes the id is the very end of
        // the string. "@stream my song.bin 7" gives "my song.bin 7", then "my song.bin" with id 7.
        file = file.substr(0, file.find_last_not_of(" \t") + 1);
        long id = 0;
        // Three words are required, so "@stream 7" reads a file named 7. The limits are those of a
        // 32-bit int, which keeps the later cast to int exact.
        if (w.size() >= 3 && number(w.back(), -2147483647L - 1, 2147483647L, &id)) {
            file = file.substr(0, file.size() - w.back().size());
            file = file.substr(0, file.find_last_not_of(" \t") + 1);
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return fail("@stream: cannot read " + file);
        std::vector<char> bytes;
        char buffer[65536];
        // The last, shorter block makes read() fail, yet gcount() still says how many bytes came
        // in; without that test the file's tail would be lost.
        while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
            bytes.insert(bytes.end(), buffer, buffer + in.gcount());
            // Checked inside the loop, so an oversized file is given up soon after the limit and
            // not read to its end. Exactly 64 MiB still passes.
            if (static_cast<long>(bytes.size()) > kMaxStreamBytes) {
                return fail("@stream: " + file + " is larger than 64 MiB");
            }
        }
        int result = 0;
        mPrinter.holdAnswers();
        {
            CallWatch::Scope call(
                    mWatch, "sendStream(" + file + ", " + std::to_string(bytes.size()) + " bytes)");
            result = mClient->sendStream(bytes.data(), static_cast<long>(bytes.size()),
                                         static_cast<int>(id));
        }
        mPrinter.stream(file, static_cast<long>(bytes.size()), static_cast<int>(id), result);
        mPrinter.releaseAnswers();
        settle(mOptions.settleMs);
        if (result != 0 && mStatus == EXIT_ALL_OK) mStatus = EXIT_COMMAND_FAILED;
        return STEP_GO_ON;
    }
    if (verb == "@request" && (w.size() == 3 || w.size() == 4)) {
        long size = 0;
        long param = 0;
        if (!number(w[2], 1, 1L << 30, &size)) return fail("@request: bad size \"" + w[2] + "\"");
        if (w.size() == 4 && !number(w[3], -2147483647L - 1, 2147483647L, &param)) {
            return fail("@request: bad parameter \"" + w[3] + "\"");
        }
        unsigned long reported = 0;
        android::sp<android::IMemoryHeap> heap;
        mPrinter.holdAnswers();
        {
            CallWatch::Scope call(mWatch,
                                  "request(\"" + w[1] + "\", " + std::to_string(size) + " bytes)");
            heap = mClient->request(w[1].c_str(), param, size, reported);
        }
        // No heap means the request failed: it is printed with result 1 and no data.
        if (heap == nullptr) {
            mPrinter.request(w[1], size, 1, 0, 0, nullptr);
            mPrinter.releaseAnswers();
            settle(mOptions.settleMs);
            if (mStatus == EXIT_ALL_OK) mStatus = EXIT_COMMAND_FAILED;
            return STEP_GO_ON;
        }
        // The heap stays mapped while `heap` holds it.
        void* base = heap->getBase();
        unsigned long heapSize = heap->getSize();
        // A heap can exist without a usable mapping. Either bad base value is passed on as null
        // with size 0, so the printer gets no address it could not read.
        bool mapped = base != MAP_FAILED && base != nullptr;
        mPrinter.request(w[1], size, 0, reported, mapped ? heapSize : 0, mapped ? base : nullptr);
        mPrinter.releaseAnswers();
        settle(mOptions.settleMs);
        return STEP_GO_ON;
    }
    // Catches unknown verbs as well as known ones with the wrong number of words, and lists the
    // accepted forms.
    return fail("unknown or malformed tool line \"" + line + "\" (" + toolLineList() + ")");
}

}  // namespace qelhost
