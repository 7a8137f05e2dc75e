/*
 * Reads a status line back into typed fields: sscanf matches the fixed layout, then separate
 * checks on the decimals and the transport word reject lines that merely look similar.
 */
#ifndef QEL_TESTS_TONESTATUS_H
#define QEL_TESTS_TONESTATUS_H

#include <stdio.h>

#include <string>

namespace qeltest {

// The tone module's "frames=<n> rms=<x.xxx> transport=<rolling|stopped> xruns=<n>", read strictly.
struct ToneStatus {
    unsigned long long frames = 0;
    double rms = 0.0;
    std::string transport;
    unsigned xruns = 0;

    bool parse(const std::string& text) {
        char transportWord[16] = {0};
        char rmsText[16] = {0};
        // %n is not counted in sscanf's result and stores the characters consumed, so comparing it
        // with the text's length rejects trailing text; -1 remains when matching stops early.
        int used = -1;
        if (sscanf(text.c_str(), "frames=%llu rms=%15[0-9.] transport=%15[a-z] xruns=%u%n", &frames,
                   rmsText, transportWord, &xruns, &used) != 4 ||
            used != static_cast<int>(text.size())) {
            return false;
        }
        std::string r = rmsText;
        // Three decimals, always.
        if (r.size() < 5 || r[r.size() - 4] != '.') return false;
        rms = std::stod(r);
        transport = transportWord;
        return transport == "rolling" || transport == "stopped";
    }
};

}  // namespace qeltest

#endif  // QEL_TESTS_TONESTATUS_H
