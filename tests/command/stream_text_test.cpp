// The stream text encoder on its own: every byte value, the extreme ids, the size limit.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "command/StreamText.h"

using android::StreamText;

namespace {

// The plain form the encoder must match: one formatting call per byte.
std::string reference(int id, const unsigned char* bytes, long size) {
    char piece[32];
    snprintf(piece, sizeof(piece), "stream:%d:", id);
    std::string text = piece;
    for (long i = 0; i < size; ++i) {
        snprintf(piece, sizeof(piece), "%02x", bytes[i]);
        text += piece;
    }
    return text;
}

TEST(StreamText, EveryByteValueAndExtremeIds) {
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    for (int id : {0, 7, -1, 12345, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(id);
        std::string text = "left over";
        ASSERT_TRUE(StreamText::encode(id, all.data(), 256, &text));
        EXPECT_EQ(text, reference(id, all.data(), 256));
    }
    std::string text;
    ASSERT_TRUE(StreamText::encode(INT_MIN, nullptr, 0, &text));
    EXPECT_EQ(text, "stream:-2147483648:");
    EXPECT_EQ(text.size(), StreamText::kMaxHeaderLength);
}

TEST(StreamText, EmptyAndNegativeSizesGiveTheHeader) {
    for (long size : {0L, -1L, LONG_MIN}) {
        std::string text;
        ASSERT_TRUE(StreamText::encode(3, nullptr, size, &text));
        EXPECT_EQ(text, "stream:3:");
    }
}

TEST(StreamText, RandomStreams) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<unsigned char> bytes(random() % 5000);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
        const int id = static_cast<int>(random());
        std::string text;
        ASSERT_TRUE(StreamText::encode(id, bytes.data(), static_cast<long>(bytes.size()), &text));
        ASSERT_EQ(text, reference(id, bytes.data(), static_cast<long>(bytes.size())));
    }
}

// A size whose text no string can hold is refused before any byte is read.
TEST(StreamText, SizeBeyondTheLimitIsRefused) {
    std::string text = "kept";
    EXPECT_FALSE(StreamText::encode(1, nullptr, StreamText::kMaxBytes + 1, &text));
    EXPECT_FALSE(StreamText::encode(1, nullptr, LONG_MAX, &text));
    EXPECT_EQ(text, "kept");
}

}  // namespace
