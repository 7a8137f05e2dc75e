#include "command/StreamText.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace android {

namespace {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The two digits of every byte value, as one 16-bit value whose bytes in memory are the high
// digit, then the low digit: one table read per byte instead of a formatting call.
struct HexPairs {
    uint16_t pairs[256];
    constexpr HexPairs() : pairs() {
        const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            const uint16_t high = static_cast<uint8_t>(digits[i >> 4]);
            const uint16_t low = static_cast<uint8_t>(digits[i & 15]);
            pairs[i] = kLittleEndian ? static_cast<uint16_t>(high | low << 8)
                                     : static_cast<uint16_t>(high << 8 | low);
        }
    }
};

constexpr HexPairs kHexPairs;

// The digits of four bytes as one 8-byte word in memory order, so they leave in one store.
inline uint64_t fourPairs(const uint8_t* bytes) {
    const uint64_t p0 = kHexPairs.pairs[bytes[0]];
    const uint64_t p1 = kHexPairs.pairs[bytes[1]];
    const uint64_t p2 = kHexPairs.pairs[bytes[2]];
    const uint64_t p3 = kHexPairs.pairs[bytes[3]];
    return kLittleEndian ? p0 | p1 << 16 | p2 << 32 | p3 << 48
                         : p0 << 48 | p1 << 32 | p2 << 16 | p3;
}

}  // namespace

StreamText::StreamText() : mText(nullptr), mLength(0) {}

StreamText::~StreamText() {
    release();
}

void StreamText::release() {
    free(mText);
    mText = nullptr;
    mLength = 0;
}

bool StreamText::encode(int id, const void* data, long size) {
    release();
    if (size > kMaxBytes) return false;
    const size_t count = size > 0 ? static_cast<size_t>(size) : 0;

    // The header never exceeds kMaxHeaderLength, so this buffer never cuts it short.
    char header[30];
    const int written = snprintf(header, sizeof(header), "stream:%d:", id);
    const size_t headerLength = written > 0 ? static_cast<size_t>(written) : 0;

    const size_t length = headerLength + 2 * count;
    char* text = static_cast<char*>(malloc(length + 1));
    if (text == nullptr) return false;
    memcpy(text, header, headerLength);

    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    char* out = text + headerLength;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint64_t first = fourPairs(bytes + i);
        const uint64_t second = fourPairs(bytes + i + 4);
        memcpy(out + 2 * i, &first, 8);
        memcpy(out + 2 * i + 8, &second, 8);
    }
    for (; i < count; ++i) memcpy(out + 2 * i, &kHexPairs.pairs[bytes[i]], 2);
    text[length] = '\0';

    mText = text;
    mLength = length;
    return true;
}

}  // namespace android
