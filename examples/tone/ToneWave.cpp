/*
 * Turns the host's text commands, memory requests and sample streams into calls on the JACK
 * client, and reports each outcome twice: as a 0 or 1 return value and as an answer queued on the
 * responder. Input is checked here before it reaches the client, except for the frequency and gain
 * limits, which the client's setters judge. init() has to succeed before queued answers can reach
 * the host.
 */
#include "ToneWave.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

namespace android {

namespace {

constexpr long kMaxTableSamples = 65536;

// The command's first word and the rest, without surrounding blanks.
void splitCommand(const char* command, std::string* verb, std::string* rest) {
    // A null command counts as empty. Blank input leaves both outputs untouched, so sendCommand()
    // ends at its unknown-command answer.
    std::string text = command ? command : "";
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return;
    size_t end = text.find_first_of(" \t", begin);
    *verb = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (end == std::string::npos) return;
    size_t restBegin = text.find_first_not_of(" \t", end);
    // For "  gain  0.5 " the verb spans 2 to 5, restBegin is 8 and restEnd is 10, giving "0.5".
    // With only blanks after the verb, rest stays empty, so "status " still matches.
    size_t restEnd = text.find_last_not_of(" \t");
    if (restBegin != std::string::npos) *rest = text.substr(restBegin, restEnd - restBegin + 1);
}

bool parseFloat(const std::string& text, float* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    // The whole text must be a number: "440Hz" stops at the H and is refused. strtod also accepts
    // "inf" and "nan", which the finite test rejects.
    if (*end != '\0' || !std::isfinite(value)) return false;
    *out = static_cast<float>(value);
    return true;
}

}  // namespace

ToneWave::ToneWave() : mResponder(), mJack(mResponder) {}

ToneWave::~ToneWave() {
    // The JACK client first (no more callbacks), then the answer thread.
    mJack.tearDown();
    mResponder.stop();
}

int ToneWave::init() {
    if (mHostClient == nullptr) return 1;
    return mResponder.start(mHostClient) ? 0 : 1;
}

int ToneWave::sendCommand(const char* command) {
    std::string verb;
    std::string rest;
    splitCommand(command, &verb, &rest);
    float value = 0.0f;
    char text[96];
    if (verb == "freq") {
        // The setter runs only after a successful parse, so malformed text never reaches the JACK
        // client.
        if (!parseFloat(rest, &value) || !mJack.setFrequency(value)) {
            mResponder.post(TONE_ANSWER_ERROR,
                            "freq: needs a frequency in Hz below half the sample rate");
            return 1;
        }
        snprintf(text, sizeof(text), "freq=%.2f", value);
        mResponder.post(TONE_ANSWER_OK, text);
        return 0;
    }
    if (verb == "gain") {
        if (!parseFloat(rest, &value) || !mJack.setGain(value)) {
            mResponder.post(TONE_ANSWER_ERROR, "gain: needs a value from 0 to 1");
            return 1;
        }
        snprintf(text, sizeof(text), "gain=%.3f", value);
        mResponder.post(TONE_ANSWER_OK, text);
        return 0;
    }
    if (verb == "status" && rest.empty()) {
        mResponder.post(TONE_ANSWER_OK, mJack.status());
        return 0;
    }
    if (verb == "block" && rest.empty()) {
        std::vector<float> block(ToneJack::kMaxBlockFrames);
        uint32_t frames = mJack.latestBlock(block.data(), ToneJack::kMaxBlockFrames);
        if (frames == 0) {
            mResponder.post(TONE_ANSWER_ERROR, "block: nothing played yet (activate first)");
            return 1;
        }
        // The size is in bytes: 256 frames give 1024. postData() copies them before the local
        // vector is destroyed.
        mResponder.postData(TONE_ANSWER_BLOCK, block.data(), frames * sizeof(float));
        return 0;
    }
    // "status" or "block" followed by an argument also ends here, since both require an empty
    // rest.
    mResponder.post(TONE_ANSWER_ERROR, std::string("unknown command \"") +
                                               (command ? command : "") +
                                               "\" (freq <hz>, gain <0..1>, status, block)");
    return 1;
}

JackClient* ToneWave::getJackClient() {
    // The client is a member of this object, so the pointer is valid only while the object lives.
    return &mJack;
}

int ToneWave::request(const char* name, long param, long size, unsigned long* ioSize, void* base) {
    (void)param;
    if (name == nullptr || strcmp(name, "output") != 0) {
        mResponder.post(TONE_ANSWER_ERROR, std::string("request: unknown name \"") +
                                                   (name ? name : "") + "\" (output)");
        return 1;
    }
    // Refusing sizes of zero or below first makes the conversion of size to unsigned below
    // harmless.
    if (ioSize == nullptr || base == nullptr || *ioSize == 0 || size <= 0) {
        mResponder.post(TONE_ANSWER_ERROR, "request: no memory to write into");
        return 1;
    }
    // Stay inside both what was asked for and what is mapped.
    unsigned long capacity = *ioSize < static_cast<unsigned long>(size) ? *ioSize : size;
    // With 1000 bytes mapped and 4096 asked for, capacity is 1000 and 250 samples fit. Fewer than
    // 4 bytes give 0. The cap that follows also keeps the value within uint32_t.
    unsigned long maxFrames = capacity / sizeof(float);
    if (maxFrames > ToneJack::kMaxBlockFrames) maxFrames = ToneJack::kMaxBlockFrames;
    uint32_t frames =
            mJack.latestBlock(static_cast<float*>(base), static_cast<uint32_t>(maxFrames));
    // *ioSize is rewritten only after a successful copy, so failures leave the caller's value as
    // it was.
    if (frames == 0) {
        mResponder.post(TONE_ANSWER_ERROR, "request: nothing played yet, or no room for a sample");
        return 1;
    }
    *ioSize = frames * sizeof(float);
    char text[96];
    snprintf(text, sizeof(text), "request output: %u samples, %lu bytes", frames, *ioSize);
    mResponder.post(TONE_ANSWER_OK, text);
    return 0;
}

int ToneWave::sendStream(const void* data, long size, int id) {
    (void)id;
    if (size <= 0) {
        mJack.setWavetable({});
        mResponder.post(TONE_ANSWER_OK, "wavetable: sine");
        return 0;
    }
    long samples = size / static_cast<long>(sizeof(float));
    // The division drops a remainder, so the modulo test is needed: 10 bytes would pass as 2
    // samples with 2 bytes left over.
    if (data == nullptr || size % sizeof(float) != 0 || samples < 2 || samples > kMaxTableSamples) {
        mResponder.post(TONE_ANSWER_ERROR,
                        "stream: needs 2 to 65536 float32 samples (a multiple of 4 bytes)");
        return 1;
    }
    std::vector<float> table(samples);
    memcpy(table.data(), data, size);
    for (float sample : table) {
        // NaN compares false with 1.0f, so the range test alone would let it through. Nothing is
        // handed over until every sample passes, which keeps the current waveform on a bad stream.
        if (!std::isfinite(sample) || std::fabs(sample) > 1.0f) {
            mResponder.post(TONE_ANSWER_ERROR, "stream: samples must lie in -1..1");
            return 1;
        }
    }
    // The table is moved away here, so the answer below uses the saved count instead of
    // table.size().
    mJack.setWavetable(std::move(table));
    mResponder.post(TONE_ANSWER_OK, "wavetable: " + std::to_string(samples) + " samples");
    return 0;
}

}  // namespace android
