// The check of the module against inputs no author plans for: seeded random command texts, MIDI
// texts and stream bytes, replayable with --seed.
#include <random>
#include <string>

#include "CheckFamilies.h"
#include "ModuleDriver.h"

namespace qelvalidate {

namespace {

// Printable text of up to `max` characters, shorter ones more often.
std::string randomText(std::mt19937_64& random, size_t max) {
    size_t length = static_cast<size_t>(random() % (max + 1));
    if (random() % 2 == 0) length /= 8;
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>(' ' + random() % 95);
    return text;
}

std::string hexText(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

}  // namespace

Verdict checkRobustness(CheckContext& c) {
    ModuleDriver& d = *c.module;
    std::mt19937_64 random(c.seed);
    // Said first, so that it stands beside a crash too.
    c.out.note("inputs of seed " + std::to_string(c.seed) + " (replay with --seed " +
               std::to_string(c.seed) + ")");
    d.command("activate");
    constexpr int kCommands = 200;
    constexpr int kMidi = 100;
    constexpr int kStreams = 20;
    for (int i = 0; i < kCommands; ++i) {
        std::string text = randomText(random, 300);
        d.input(text, "random command " + std::to_string(i) + ": " + ModuleDriver::label(text));
    }
    for (int i = 0; i < kMidi; ++i) {
        std::string text = "midi:" + randomText(random, 64);
        d.input(text, "random MIDI text " + std::to_string(i) + ": " + ModuleDriver::label(text));
    }
    for (int i = 0; i < kStreams; ++i) {
        std::vector<unsigned char> bytes(static_cast<size_t>(random() % 4097));
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        c.out.input("stream bytes (hex): " + hexText(bytes));
        d.stream(bytes.empty() ? nullptr : bytes.data(), static_cast<long>(bytes.size()),
                 static_cast<int>(random()));
    }
    d.command("deactivate");
    d.command("tear_down");
    return {CheckResult::Pass, "seed " + std::to_string(c.seed) + ": " + std::to_string(kCommands) +
                                       " command texts, " + std::to_string(kMidi) +
                                       " MIDI texts, " + std::to_string(kStreams) + " streams"};
}

}  // namespace qelvalidate
