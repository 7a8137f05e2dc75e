#include "command/StreamText.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace android {

namespace {

// The two digits of every byte value, side by side: one table read and one two-byte store per
// byte, instead of a formatting call per byte.
struct HexPairs {
    char pairs[256 * 2];
    constexpr HexPairs() : pairs() {
        const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            pairs[2 * i] = digits[i >> 4];
            pairs[2 * i + 1] = digits[i & 15];
        }
    }
};

constexpr HexPairs kHexPairs;

}  // namespace

bool StreamText::encode(int id, const void* data, long size, std::string* out) {
    if (size > kMaxBytes) return false;
    const size_t count = size > 0 ? static_cast<size_t>(size) : 0;

    // The header never exceeds kMaxHeaderLength, so this buffer never cuts it short.
    char header[30];
    const int written = snprintf(header, sizeof(header), "stream:%d:", id);
    const size_t headerLength = written > 0 ? static_cast<size_t>(written) : 0;

    out->resize(headerLength + 2 * count);
    char* text = &(*out)[0];
    memcpy(text, header, headerLength);
    char* digits = text + headerLength;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < count; ++i) {
        memcpy(digits + 2 * i, &kHexPairs.pairs[2 * bytes[i]], 2);
    }
    return true;
}

}  // namespace android
