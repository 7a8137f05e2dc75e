#include "command/StreamText.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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

// Sixteen bytes at a time where the machine has vectors: 32 digits per pair of stores.
// Returns how many bytes were encoded; the pair table does the rest.
inline size_t encodeBlocks(const uint8_t* bytes, size_t count, char* out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
    for (; i + 16 <= count; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
        __m128i low = _mm_and_si128(v, mask);
        high = _mm_add_epi8(_mm_add_epi8(high, zero),
                            _mm_and_si128(_mm_cmpgt_epi8(high, nine), gap));
        low = _mm_add_epi8(_mm_add_epi8(low, zero), _mm_and_si128(_mm_cmpgt_epi8(low, nine), gap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16),
                         _mm_unpackhi_epi8(high, low));
    }
#elif defined(__ARM_NEON)
    const uint8x16_t digits = vld1q_u8(reinterpret_cast<const uint8_t*>("0123456789abcdef"));
    const uint8x16_t mask = vdupq_n_u8(0x0f);
    for (; i + 16 <= count; i += 16) {
        const uint8x16_t v = vld1q_u8(bytes + i);
        uint8x16x2_t pairs;
        pairs.val[0] = vqtbl1q_u8(digits, vshrq_n_u8(v, 4));
        pairs.val[1] = vqtbl1q_u8(digits, vandq_u8(v, mask));
        vst2q_u8(reinterpret_cast<uint8_t*>(out + 2 * i), pairs);
    }
#else
    (void)bytes;
    (void)count;
    (void)out;
#endif
    return i;
}

}  // namespace

StreamText::StreamText() : mText(nullptr), mLength(0) {}

StreamText::~StreamText() {
    release();
}

void StreamText::release() {
    delete[] mText;
    mText = nullptr;
    mLength = 0;
}

bool StreamText::encode(int id, const void* data, long size) {
    release();
    if (size > kMaxBytes) return false;
    const size_t count = size > 0 ? static_cast<size_t>(size) : 0;

    // The header never exceeds kMaxHeaderLength, so this buffer never cuts it short.
    char header[kMaxHeaderLength + 1];
    const int written = snprintf(header, sizeof(header), "stream:%d:", id);
    const size_t headerLength = written > 0 ? static_cast<size_t>(written) : 0;

    const size_t length = headerLength + 2 * count;
    char* text = new (std::nothrow) char[length + 1];
    if (text == nullptr) return false;
    memcpy(text, header, headerLength);

    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    char* out = text + headerLength;
    size_t i = encodeBlocks(bytes, count, out);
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
