/*
 * Turns the events of a session into output, building a JSON object when mJson is set and a
 * readable text line otherwise. Both forms pass through line(), which drops what quiet mode hides,
 * queues module answers during a hold and writes the rest under mLock; only the text of error()
 * goes around it, to stderr under the same lock. Answers held between holdAnswers() and
 * releaseAnswers() gather in mHeld in order of arrival, so a hold needs a release before they
 * appear.
 */
#include "AnswerPrinter.h"

#include <Counted.h>
#include <module/QELClientInfo.h>

namespace qelhost {

// The stream is borrowed: nothing here closes it, so it must stay open as long as the printer is
// used.
AnswerPrinter::AnswerPrinter(bool json, bool quiet, FILE* out)
    : mJson(json), mQuiet(quiet), mOut(out) {}

// Shows at most `max` bytes: for 20 bytes and the default of 16, sixteen pairs and then " ...". A
// size of 0 gives an empty string without reading `bytes`.
std::string AnswerPrinter::hexPreview(const void* bytes, unsigned long size, unsigned long max) {
    // Read as unsigned, 0xff prints as "ff"; a negative signed char would widen to int and print
    // as more than two digits.
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    unsigned long n = size < max ? size : max;
    for (unsigned long i = 0; i < n; ++i) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%02x", p[i]);
        if (i) out += ' ';
        out += hex;
    }
    if (size > n) out += " ...";
    return out;
}

std::string AnswerPrinter::escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up (UTF-8 sequences) pass unchanged; as signed values they
    // would fall below 0x20 and be escaped.
    for (unsigned char c : text) {
        // The backslash is escaped too, so that the output stays unambiguous: a newline becomes
        // \x0a, while the four typed characters \x0a become \x5cx0a.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void AnswerPrinter::line(const std::string& text, bool always, bool answer) {
    if (mQuiet && !always) return;
    std::lock_guard<std::mutex> guard(mLock);
    // Only answers queue up; a result line written during the hold goes straight out and so
    // overtakes them.
    if (answer && mHolding) {
        mHeld.push_back(text);
        return;
    }
    fprintf(mOut, "%s\n", text.c_str());
    // Flushed line by line because the watchdog and the crash handler end the process with
    // _exit(), which discards what stdio still buffers.
    fflush(mOut);
}

// Module texts need not be UTF-8: bytes that are not are replaced, never a reason to fail.
void AnswerPrinter::json(const Json& object, bool always, bool answer) {
    // An indent of -1 keeps the object on one line, and JSON escapes newlines inside strings, so
    // the JSON forms pass their texts without escaped().
    line(object.dump(-1, ' ', false, Json::error_handler_t::replace), always, answer);
}

// A flag, not a counter: holds do not nest, and the first release ends them.
void AnswerPrinter::holdAnswers() {
    std::lock_guard<std::mutex> guard(mLock);
    mHolding = true;
}

// The flag falls and the backlog is written under one lock, so an answer arriving meanwhile comes
// after the older ones. It writes to mOut itself because line() would lock the non-recursive mLock
// again.
void AnswerPrinter::releaseAnswers() {
    std::lock_guard<std::mutex> guard(mLock);
    mHolding = false;
    for (const std::string& text : mHeld) fprintf(mOut, "%s\n", text.c_str());
    if (!mHeld.empty()) fflush(mOut);
    mHeld.clear();
}

void AnswerPrinter::command(const std::string& text) {
    if (mJson) return json({{"type", "command"}, {"text", text}});
    line("> " + escaped(text));
}

void AnswerPrinter::result(const std::string& command, int result) {
    if (mJson) return json({{"type", "result"}, {"command", command}, {"result", result}});
    line("result: " + std::to_string(result));
}

void AnswerPrinter::answer(int arg1, int what, int client, const char* text) {
    // Building a std::string from a null pointer is undefined, so null becomes an empty text.
    std::string t = text ? text : "";
    if (mJson) {
        return json({{"type", "answer"},
                     {"arg1", arg1},
                     {"what", what},
                     {"client", client},
                     {"text", t}},
                    true, true);
    }
    // The first true gets the answer past quiet mode, the second lets it wait during a hold. arg1
    // and client appear only in the JSON form.
    line("answer(" + std::to_string(what) + "): " + escaped(t), true, true);
}

void AnswerPrinter::data(int what, int client, unsigned long size, const void* bytes) {
    std::string preview = hexPreview(bytes, size);
    if (mJson) {
        return json({{"type", "data"},
                     {"what", what},
                     {"client", client},
                     {"size", size},
                     {"preview", preview}},
                    true, true);
    }
    line("data(" + std::to_string(what) + "): " + qeltool::counted(size, "byte") + ": " + preview,
         true, true);
}

void AnswerPrinter::stream(const std::string& file, long size, int id, int result) {
    if (mJson) {
        return json({{"type", "stream"},
                     {"file", file},
                     {"size", size},
                     {"id", id},
                     {"result", result}});
    }
    line("stream " + file + " (" + qeltool::counted(size, "byte") + ", id " + std::to_string(id) +
         "): result " + std::to_string(result));
}

void AnswerPrinter::request(const std::string& name, long size, int result, unsigned long reported,
                            unsigned long heapSize, const void* heap) {
    // The smaller size bounds the read: with 64 bytes reported and a heap of 8, the preview stops
    // after 8.
    std::string preview = heap ? hexPreview(heap, reported < heapSize ? reported : heapSize) : "";
    if (mJson) {
        Json object = {{"type", "request"}, {"name", name}, {"size", size}, {"result", result}};
        if (heap) {
            object["reported"] = reported;
            object["heap"] = heapSize;
            object["preview"] = preview;
        }
        return json(object);
    }
    if (heap) {
        line("request " + name + " " + std::to_string(size) + ": reported " +
             qeltool::counted(reported, "byte") + " of a " + std::to_string(heapSize) +
             "-byte heap: " + preview);
    } else {
        line("request " + name + " " + std::to_string(size) + ": refused");
    }
}

void AnswerPrinter::jackName(const std::string& arg, const char* name) {
    if (mJson) {
        // Both branches must be Json for the conditional to compile; a missing name becomes JSON
        // null, distinct from an empty string.
        return json({{"type", "name"}, {"arg", arg}, {"name", name ? Json(name) : Json(nullptr)}});
    }
    line(std::string("jack client name: ") + (name ? escaped(name) : "(none)"));
}

void AnswerPrinter::module(const android::QELModuleInfo& info) {
    // The device path the loader opened; the mapped file should the library not say which.
    const std::string& path = info.path.empty() ? info.file : info.path;
    if (mJson) {
        return json({{"type", "module"},
                     {"path", path},
                     {"file", info.file},
                     {"api_level", info.apiLevel},
                     {"client_interface", info.clientInterfaceVersion},
                     {"jack_interface", info.jackInterfaceVersion}});
    }
    line("module: " + path + " (API level " + std::to_string(info.apiLevel) +
         ", client interface " + std::to_string(info.clientInterfaceVersion) + ", JACK interface " +
         std::to_string(info.jackInterfaceVersion) + ")");
}

void AnswerPrinter::listed(const android::QELModuleInfo& info, const std::string& package,
                           const std::string& error) {
    // An empty string stands for "no response interface" from here on: null in JSON, "none" in
    // text.
    std::string response = info.hasResponseUser ? std::to_string(info.responseMajor) + "." +
                                                          std::to_string(info.responseMinor) + "." +
                                                          std::to_string(info.responsePatch)
                                                : "";
    if (mJson) {
        Json object = {{"type", "module"}, {"path", info.path}, {"package", package}};
        if (!error.empty()) {
            object["error"] = error;
        } else {
            object["api_level"] = info.apiLevel;
            object["allowed"] = info.allowed;
            object["ndk_version"] = info.ndkVersion;
            object["client_interface"] = info.clientInterfaceVersion;
            object["jack_interface"] = info.jackInterfaceVersion;
            object["response_interface"] = response.empty() ? Json(nullptr) : Json(response);
        }
        return json(object, true);
    }
    // The entry spans two lines but goes out in one line() call, so no other thread's output can
    // come between them.
    std::string text = info.path + "\n    package " + package + ", ";
    if (!error.empty()) {
        text += "not a usable module: " + escaped(error);
    } else {
        text += "API level " + std::to_string(info.apiLevel) +
                (info.allowed ? " (allowed)" : " (refused: above the host's level)") +
                ", client interface " + std::to_string(info.clientInterfaceVersion) +
                ", JACK interface " + std::to_string(info.jackInterfaceVersion) + ", NDK " +
                std::to_string(info.ndkVersion) + ", response interface " +
                (response.empty() ? std::string("none") : response);
    }
    line(text, true);
}

void AnswerPrinter::recording(const std::string& file, int channels, int rate, long frames,
                              const std::string& plot) {
    if (mJson) {
        Json object = {{"type", "recording"},
                       {"file", file},
                       {"channels", channels},
                       {"rate", rate},
                       {"frames", frames}};
        if (!plot.empty()) object["plot"] = plot;
        return json(object);
    }
    line("recorded " + file + ": " + qeltool::counted(frames, "frame") + ", " +
         qeltool::counted(channels, "channel") + " at " + std::to_string(rate) + " Hz" +
         (plot.empty() ? "" : "; plot " + plot));
}

void AnswerPrinter::midi(const std::string& file, long events) {
    if (mJson) return json({{"type", "midi"}, {"file", file}, {"events", events}});
    line("midi " + file + ": " + qeltool::counted(events, "event") +
         ", playing into the module's MIDI inputs");
}

void AnswerPrinter::info(const std::string& text) {
    if (mJson) return json({{"type", "info"}, {"text", text}});
    line(escaped(text));
}

void AnswerPrinter::error(const std::string& text) {
    // In JSON mode an error appears twice, as an object in the report and as text on stderr. This
    // call must stay ahead of the guard below, since json() takes mLock itself and would deadlock
    // under it.
    if (mJson) json({{"type", "error"}, {"text", text}}, true);
    std::lock_guard<std::mutex> guard(mLock);
    fprintf(stderr, "qelhost: %s\n", escaped(text).c_str());
    fflush(stderr);
}

void AnswerPrinter::finish(int status) {
    // Text mode prints nothing here; the object gets past quiet mode, so a JSON reader sees the
    // status either way.
    if (mJson) json({{"type", "exit"}, {"status", status}}, true);
}

}  // namespace qelhost
