// Hostile and oversized input at the command and stream entries: nothing crashes, and a text
// for another client never reaches the module.
#include <gtest/gtest.h>
#include <limits.h>

#include <random>
#include <string>
#include <vector>

#include "CommandFixture.h"
#include "StreamTextReference.h"

using Strings = std::vector<std::string>;

namespace {

// Sends generated and oversized input to the client's sendCommand, handleCommand and sendStream,
// then compares results, recorded module calls and log lines. The state of one client carries over
// from text to text, so each round puts it back into the started state before going on. forget()
// comes before each checked step, so that calls() and lines() hold only what that step caused.
class BadInput : public qeltest::CommandFixture {};

constexpr size_t kMiB = 1 << 20;

// Texts of random bytes, often built from the vocabulary's own pieces, with the client's name in
// front of some of them.
std::string randomText(std::mt19937& random) {
    static const char* const kPieces[] = {"host_1",
                                          "!",
                                          "midi:",
                                          "init_client:",
                                          "start_client",
                                          "tear_down",
                                          "activate",
                                          "setbypassenabledtrue",
                                          " ",
                                          "  ",
                                          "\t",
                                          ":",
                                          "%s",
                                          "%n",
                                          "stream:",
                                          "\xff",
                                          "Host_1"};
    std::string text;
    // Gives 0 to 11 parts, so the empty text turns up as well.
    const int parts = static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i) {
        if (random() % 2 == 0) {
            text += kPieces[random() % (sizeof(kPieces) / sizeof(kPieces[0]))];
        } else {
            const int n = static_cast<int>(random() % 20);
            // The range is 1 to 255. A zero byte would end the text early at c_str(), and the
            // client would then see a different text from the one the test judges.
            for (int j = 0; j < n; ++j) text += static_cast<char>(1 + random() % 255);
        }
    }
    return text;
}

TEST_F(BadInput, RandomCommandTexts) {
    start("wave_v2");
    // The fixed seed gives the same 5000 texts on every run, so a failing round can be repeated.
    std::mt19937 random(20261222);
    for (int round = 0; round < 5000; ++round) {
        const std::string text = randomText(random);
        const std::string::size_type bang = text.find('!');
        // Without "!" the position is npos and substr takes the whole text, so a bare "host_1"
        // counts as ours, while "!host_1" has an empty name and does not.
        const bool forUs = text.substr(0, bang) == "host_1";
        qelfix::reset();  // keeps the record short
        forget();
        const int result = client->sendCommand(text.c_str());
        if (!forUs) {
            ASSERT_EQ(result, 1) << text;
            ASSERT_EQ(calls(), Strings{}) << text;
            ASSERT_EQ(lines(), Strings{"6:fail to send a command. You are not allowed."}) << text;
        }
        // Keep it loaded and started for the next text.
        if (client->handleCommand("start_client") != 0) FAIL() << text;
        // The client is unharmed: a normal command reaches the module, and the JACK client still
        // answers.
        forget();
        // The text may have been "host_1!tear_down", hence the start_client before this. The
        // forget() in between drops the getJackClient call which that start makes, leaving just
        // these two calls to compare.
        ASSERT_EQ(client->sendCommand("host_1!vol 3"), 0) << "after " << text;
        ASSERT_EQ(client->sendCommand("host_1!activate"), 0) << "after " << text;
        ASSERT_EQ(calls(), (Strings{"sendCommand:vol 3", "activate"})) << "after " << text;
    }
}

TEST_F(BadInput, MebibyteTexts) {
    start("wave_minimal");
    // The filler holds no "!", ":" or space, so only the pieces added around it decide how a text
    // is split.
    const std::string body(kMiB, 'x');

    forget();
    EXPECT_EQ(client->sendCommand(("host_1!" + body).c_str()), 0);
    std::vector<std::string> sent = qelfix::details("wave_minimal", "sendCommand");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], body);

    forget();
    EXPECT_EQ(client->sendCommand(("host_2!" + body).c_str()), 1);
    EXPECT_EQ(client->sendCommand(body.c_str()), 1);
    EXPECT_EQ(client->sendCommand((body + "!activate").c_str()), 1);
    EXPECT_EQ(calls(), Strings{});

    forget();
    EXPECT_EQ(client->sendCommand(("host_1!midi:" + body).c_str()), 0);
    EXPECT_EQ(qelfix::details("wave_minimal", "sendMidi"), Strings{body});

    // Half a million words: the vector stops at 1000 entries.
    std::string manyWords = "start_client";
    while (manyWords.size() < kMiB) manyWords += " w";
    // A client already started would answer start_client without calling setUp, so it has to be
    // torn down first.
    ASSERT_EQ(client->handleCommand("tear_down"), 0);
    forget();
    EXPECT_EQ(client->sendCommand(("host_1!" + manyWords).c_str()), 0);
    Strings setUp = calls();
    ASSERT_EQ(setUp.size(), 2u);
    EXPECT_EQ(setUp[0], "getJackClient");
    // The count includes the client's name, so 999 words are kept. Cutting at the first "|" leaves
    // the count and the name.
    EXPECT_EQ(setUp[1].substr(0, setUp[1].find('|')), "setUp:1000:host_1");

    // A name of a mebibyte is still only a name.
    forget();
    EXPECT_EQ(client->sendCommand((body + "_1!activate").c_str()), 1);
    EXPECT_EQ(calls(), Strings{});
}

TEST_F(BadInput, StreamSizes) {
    load("wave_minimal");
    std::mt19937 random(5);
    std::vector<unsigned char> bytes(kMiB);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    // Zero and the negative sizes must give a text without data bytes. The others include both
    // sides of 4096 and one byte more than 65536.
    const long sizes[] = {0, -1, LONG_MIN, 1, 2, 4095, 4096, 65537, static_cast<long>(kMiB)};
    for (long size : sizes) {
        SCOPED_TRACE(size);
        forget();
        const int id = static_cast<int>(random());
        EXPECT_EQ(client->sendStream(bytes.data(), size, id), 0);
        std::vector<std::string> texts = qelfix::details("wave_minimal", "sendCommand");
        ASSERT_EQ(texts.size(), 1u);
        // Compared inside EXPECT_TRUE so that a failure prints 60 characters, not the two
        // mebibytes of hex digits that the largest size produces.
        EXPECT_TRUE(texts[0] == qeltest::referenceStreamText(id, bytes.data(), size))
                << texts[0].substr(0, 60);
        qelfix::reset();
    }
}

}  // namespace
