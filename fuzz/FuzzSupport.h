// Shared by the fuzz targets: a check that stops the run on a broken promise, and silence for
// the library's log lines (they would cost more than the code under test).
#pragma once

#include <android/log.h>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

// FUZZ_LOG=1 keeps the lines, for reading a crash input.
inline void fuzzQuietLogs() {
    if (getenv("FUZZ_LOG") != nullptr) return;
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
}
