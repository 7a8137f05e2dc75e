#ifndef QEL_TESTS_STREAMTEXTREFERENCE_H
#define QEL_TESTS_STREAMTEXTREFERENCE_H

#include <stdio.h>

#include <string>

namespace qeltest {

// The plain form of a stream text, "stream:<id>:" and two hex digits a byte, with one formatting
// call per byte: what the library's encoder must match. The command benchmark times the encoder
// against it, so it stays this simple.
inline std::string referenceStreamText(int id, const unsigned char* bytes, long size) {
    char piece[32];
    snprintf(piece, sizeof(piece), "stream:%d:", id);
    std::string text = piece;
    for (long i = 0; i < size; ++i) {
        snprintf(piece, sizeof(piece), "%02x", bytes[i]);
        text += piece;
    }
    return text;
}

}  // namespace qeltest

#endif  // QEL_TESTS_STREAMTEXTREFERENCE_H
