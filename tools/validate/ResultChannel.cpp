/*
 * Turns what a check learns into keyword-led text lines and folds such lines back into a
 * CheckResult. The reporting methods build a line and hand it to send, which writes it to the
 * descriptor or, when the channel was built on a result, passes it straight to parseLine, so both
 * modes share one parser. Notes, warnings, returned calls and the final verdict go into the
 * result, while everything provisional stays in Pending.
 */
#include "ResultChannel.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace qelvalidate {

namespace {

// Keeps one fact on one line.
std::string flatten(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

std::string statusWord(CheckResult::Status status) {
    return statusText(status);
}

// Any word other than "pass" or "skip", an empty or cut-off one included, counts as a failure, so
// a damaged line cannot pass a check.
CheckResult::Status statusOf(const std::string& word) {
    return word == "pass"   ? CheckResult::Pass
           : word == "skip" ? CheckResult::Skip
                            : CheckResult::Fail;
}

}  // namespace

const char* statusText(CheckResult::Status status) {
    switch (status) {
        case CheckResult::Pass:
            return "pass";
        case CheckResult::Skip:
            return "skip";
        case CheckResult::Fail:
        default:
            return "fail";
    }
}

ResultChannel::ResultChannel(int fd) : mFd(fd), mDirect(nullptr) {}

ResultChannel::ResultChannel(CheckResult* result) : mFd(-1), mDirect(result) {}

void ResultChannel::send(const std::string& line, const std::string& then) {
    if (mDirect != nullptr) {
        parseLine(flatten(line), mDirect, &mPending);
        if (!then.empty()) parseLine(flatten(then), mDirect, &mPending);
        return;
    }
    // Each part is flattened before its newline is added, so the only line breaks written are the
    // ones that separate facts.
    std::string text = flatten(line) + "\n" + (then.empty() ? "" : flatten(then) + "\n");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(mFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the parent is gone; nothing left to tell
        // A write may take only part of the text; the loop goes on from the first byte not yet
        // written.
        done += static_cast<size_t>(n);
    }
}

void ResultChannel::input(const std::string& text) {
    send("input " + text);
}

void ResultChannel::at(const std::string& call) {
    send("at " + call);
}

void ResultChannel::stretch(const std::string& text) {
    mStretch = text;
    if (!text.empty()) at(text);
}

void ResultChannel::call(const CallTime& time) {
    char numbers[96];
    snprintf(numbers, sizeof(numbers), "call %.6f %.6f %ld ", time.cpuSeconds, time.wallSeconds,
             time.result);
    // The order matters: parsing "call" clears the pending call, and the "at" line after it then
    // names the stretch again.
    send(numbers + time.name, mStretch.empty() ? std::string() : "at " + mStretch);
}

void ResultChannel::note(const std::string& text) {
    send("note " + text);
}

void ResultChannel::warn(const std::string& text) {
    send("warn " + text);
}

void ResultChannel::found(CheckResult::Status status, const std::string& detail) {
    send("found " + statusWord(status) + " " + detail);
}

void ResultChannel::end(CheckResult::Status status, const std::string& detail) {
    send("end " + statusWord(status) + " " + detail);
}

bool ResultChannel::parseLine(const std::string& line, CheckResult* result, Pending* pending) {
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "input") {
        pending->input = rest;
    } else if (word == "at") {
        pending->call = rest;
    } else if (word == "call") {
        CallTime time;
        char* end = nullptr;
        const char* p = rest.c_str();
        time.cpuSeconds = strtod(p, &end);
        time.wallSeconds = strtod(end, &end);
        time.result = strtol(end, &end, 10);
        // Skips just the one separating space, so the name may hold spaces itself: "0.001000
        // 0.002000 0 a b" gives result 0 and name "a b".
        if (*end == ' ') ++end;
        time.name = end;
        result->calls.push_back(time);
        pending->call.clear();
        pending->input.clear();
    } else if (word == "note") {
        result->notes.push_back(rest);
    } else if (word == "warn") {
        result->warnings.push_back(rest);
    } else if (word == "found") {
        size_t gap = rest.find(' ');
        // Held in Pending only; the result's own status changes at "end".
        pending->foundStatus = statusOf(rest.substr(0, gap));
        pending->found = gap == std::string::npos ? std::string() : rest.substr(gap + 1);
    } else if (word == "frame") {
        char* end = nullptr;
        uint64_t offset = strtoull(rest.c_str(), &end, 16);
        // "1a2b /lib/x.so" gives offset 0x1a2b and that file; without a space after the number the
        // frame is dropped.
        if (*end == ' ') pending->frames.push_back({end + 1, offset});
    } else if (word == "gone") {
        pending->gone = rest;
    } else if (word == "end") {
        size_t gap = rest.find(' ');
        std::string status = rest.substr(0, gap);
        result->status = statusOf(status);
        result->detail = gap == std::string::npos ? std::string() : rest.substr(gap + 1);
        return true;
    }
    // Unknown keywords also end here and change nothing.
    return false;
}

}  // namespace qelvalidate
