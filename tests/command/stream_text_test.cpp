// The stream text encoder on its own: every byte value, the extreme ids, the size limit.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "StreamTextReference.h"
#include "command/StreamText.h"

using android::StreamText;
using qeltest::referenceStreamText;

namespace {

TEST(StreamText, EveryByteValueAndExtremeIds) {
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    for (int id : {0, 7, -1, 12345, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(id);
        StreamText text;
        ASSERT_TRUE(text.encode(id, all.data(), 256));
        EXPECT_EQ(text.c_str(), referenceStreamText(id, all.data(), 256));
        EXPECT_EQ(text.length(), strlen(text.c_str()));
    }
    StreamText text;
    ASSERT_TRUE(text.encode(INT_MIN, nullptr, 0));
    EXPECT_STREQ(text.c_str(), "stream:-2147483648:");
    EXPECT_EQ(text.length(), StreamText::kMaxHeaderLength);
}

TEST(StreamText, EmptyAndNegativeSizesGiveTheHeader) {
    for (long size : {0L, -1L, LONG_MIN}) {
        StreamText text;
        ASSERT_TRUE(text.encode(3, nullptr, size));
        EXPECT_STREQ(text.c_str(), "stream:3:");
    }
}

// Every length around the 8-byte steps, and random ones; the object is reused.
TEST(StreamText, RandomStreams) {
    std::mt19937 random(7);
    StreamText text;
    for (int round = 0; round < 300; ++round) {
        std::vector<unsigned char> bytes(round < 40 ? round : random() % 5000);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
        const int id = static_cast<int>(random());
        const long size = static_cast<long>(bytes.size());
        ASSERT_TRUE(text.encode(id, bytes.data(), size));
        ASSERT_EQ(text.c_str(), referenceStreamText(id, bytes.data(), size));
        ASSERT_EQ(text.length(), referenceStreamText(id, bytes.data(), size).size());
    }
}

// A size whose text cannot be addressed is refused before any byte is read.
TEST(StreamText, SizeBeyondTheLimitIsRefused) {
    StreamText text;
    ASSERT_TRUE(text.encode(1, "\x01", 1));
    EXPECT_FALSE(text.encode(1, nullptr, StreamText::kMaxBytes + 1));
    EXPECT_STREQ(text.c_str(), "");
    EXPECT_EQ(text.length(), 0u);
    EXPECT_FALSE(text.encode(1, nullptr, LONG_MAX));
}

}  // namespace
