#include "command/StreamText.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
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
// Each returns how many bytes it encoded; the pair table does the rest.
#if defined(__SSE2__)
// With AVX2 (most x86-64 processors since 2013): 32 bytes a step, each nibble looking its digit
// up with a byte shuffle. The shuffles and the interleave work within 16-byte lanes, so the two
// lanes' digits are put back in order before they are stored.
__attribute__((target("avx2"))) size_t encodeBlocksWide(const uint8_t* bytes, size_t count,
                                                        char* out) {
    const __m256i digits = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>("0123456789abcdef")));
    const __m256i mask = _mm256_set1_epi8(0x0f);
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        const __m256i high =
                _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(v, 4), mask));
        const __m256i low = _mm256_shuffle_epi8(digits, _mm256_and_si256(v, mask));
        const __m256i first = _mm256_unpacklo_epi8(high, low);   // bytes 0-7 and 16-23
        const __m256i second = _mm256_unpackhi_epi8(high, low);  // bytes 8-15 and 24-31
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i),
                            _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32),
                            _mm256_permute2x128_si256(first, second, 0x31));
    }
    return i;
}

// SSE2 alone: a digit is the nibble plus '0', plus the gap to 'a' where the nibble is above 9.
size_t encodeBlocksCompare(const uint8_t* bytes, size_t count, char* out) {
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
    size_t i = 0;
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
    return i;
}
#endif

inline size_t encodeBlocks(const uint8_t* bytes, size_t count, char* out) {
#if defined(__SSE2__)
    // The processor is asked once; the wide steps take about a third of the compare's time.
    static const bool wide = __builtin_cpu_supports("avx2");
    const size_t done = wide ? encodeBlocksWide(bytes, count, out) : 0;
    return done + encodeBlocksCompare(bytes + done, count - done, out + 2 * done);
#elif defined(__ARM_NEON)
    const uint8x16_t digits = vld1q_u8(reinterpret_cast<const uint8_t*>("0123456789abcdef"));
    const uint8x16_t mask = vdupq_n_u8(0x0f);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const uint8x16_t v = vld1q_u8(bytes + i);
        uint8x16x2_t pairs;
        pairs.val[0] = vqtbl1q_u8(digits, vshrq_n_u8(v, 4));
        pairs.val[1] = vqtbl1q_u8(digits, vandq_u8(v, mask));
        vst2q_u8(reinterpret_cast<uint8_t*>(out + 2 * i), pairs);
    }
    return i;
#else
    (void)bytes;
    (void)count;
    (void)out;
    return 0;
#endif
}

// "stream:<id>:" written into `out` (room for kMaxHeaderLength characters, no terminator); its
// length. By hand: a formatting call costs about what encoding 1 KiB does.
size_t writeHeader(int id, char* out) {
    static const char kPrefix[] = "stream:";
    memcpy(out, kPrefix, sizeof(kPrefix) - 1);
    size_t length = sizeof(kPrefix) - 1;
    // In unsigned arithmetic, so the most negative id has its magnitude too.
    unsigned int magnitude = static_cast<unsigned int>(id);
    if (id < 0) {
        out[length++] = '-';
        magnitude = 0u - magnitude;
    }
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) out[length++] = digits[--count];
    out[length++] = ':';
    return length;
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

    char header[kMaxHeaderLength];
    const size_t headerLength = writeHeader(id, header);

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
