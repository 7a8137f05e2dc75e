#include "AnswerPrinter.h"

#include <JsonText.h>

namespace qelhost {

using qeltool::jsonString;

AnswerPrinter::AnswerPrinter(bool json, bool quiet, FILE* out)
    : mJson(json), mQuiet(quiet), mOut(out) {}

std::string AnswerPrinter::hexPreview(const void* bytes, unsigned long size, unsigned long max) {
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

void AnswerPrinter::line(const std::string& text, bool always) {
    if (mQuiet && !always) return;
    std::lock_guard<std::mutex> guard(mLock);
    fprintf(mOut, "%s\n", text.c_str());
    fflush(mOut);
}

void AnswerPrinter::command(const std::string& text) {
    line(mJson ? "{\"type\":\"command\",\"text\":" + jsonString(text) + "}" : "> " + text);
}

void AnswerPrinter::result(const std::string& command, int result) {
    line(mJson ? "{\"type\":\"result\",\"command\":" + jsonString(command) +
                         ",\"result\":" + std::to_string(result) + "}"
               : "result: " + std::to_string(result));
}

void AnswerPrinter::answer(int arg1, int what, int client, const char* text) {
    std::string t = text ? text : "";
    if (mJson) {
        line("{\"type\":\"answer\",\"arg1\":" + std::to_string(arg1) +
                     ",\"what\":" + std::to_string(what) + ",\"client\":" + std::to_string(client) +
                     ",\"text\":" + jsonString(t) + "}",
             true);
    } else {
        line("answer(" + std::to_string(what) + "): " + t, true);
    }
}

void AnswerPrinter::data(int what, int client, unsigned long size, const void* bytes) {
    std::string preview = hexPreview(bytes, size);
    if (mJson) {
        line("{\"type\":\"data\",\"what\":" + std::to_string(what) +
                     ",\"client\":" + std::to_string(client) + ",\"size\":" + std::to_string(size) +
                     ",\"preview\":" + jsonString(preview) + "}",
             true);
    } else {
        line("data(" + std::to_string(what) + "): " + std::to_string(size) + " bytes: " + preview,
             true);
    }
}

void AnswerPrinter::stream(const std::string& file, long size, int id, int result) {
    if (mJson) {
        line("{\"type\":\"stream\",\"file\":" + jsonString(file) +
             ",\"size\":" + std::to_string(size) + ",\"id\":" + std::to_string(id) +
             ",\"result\":" + std::to_string(result) + "}");
    } else {
        line("stream " + file + " (" + std::to_string(size) + " bytes, id " + std::to_string(id) +
             "): result " + std::to_string(result));
    }
}

void AnswerPrinter::request(const std::string& name, long size, int result, unsigned long reported,
                            unsigned long heapSize, const void* heap) {
    std::string preview = heap ? hexPreview(heap, reported < heapSize ? reported : heapSize) : "";
    if (mJson) {
        std::string text = "{\"type\":\"request\",\"name\":" + jsonString(name) +
                           ",\"size\":" + std::to_string(size) +
                           ",\"result\":" + std::to_string(result);
        if (heap) {
            text += ",\"reported\":" + std::to_string(reported) +
                    ",\"heap\":" + std::to_string(heapSize) + ",\"preview\":" + jsonString(preview);
        }
        line(text + "}");
    } else if (heap) {
        line("request " + name + " " + std::to_string(size) + ": reported " +
             std::to_string(reported) + " bytes of a " + std::to_string(heapSize) +
             "-byte heap: " + preview);
    } else {
        line("request " + name + " " + std::to_string(size) + ": refused");
    }
}

void AnswerPrinter::jackName(const std::string& arg, const char* name) {
    if (mJson) {
        line("{\"type\":\"name\",\"arg\":" + jsonString(arg) +
             ",\"name\":" + (name ? jsonString(name) : std::string("null")) + "}");
    } else {
        line(std::string("jack client name: ") + (name ? name : "(none)"));
    }
}

void AnswerPrinter::info(const std::string& text) {
    line(mJson ? "{\"type\":\"info\",\"text\":" + jsonString(text) + "}" : text);
}

void AnswerPrinter::error(const std::string& text) {
    if (mJson) {
        line("{\"type\":\"error\",\"text\":" + jsonString(text) + "}", true);
    }
    std::lock_guard<std::mutex> guard(mLock);
    fprintf(stderr, "qelhost: %s\n", text.c_str());
    fflush(stderr);
}

void AnswerPrinter::finish(int status) {
    if (mJson) line("{\"type\":\"exit\",\"status\":" + std::to_string(status) + "}", true);
}

}  // namespace qelhost
