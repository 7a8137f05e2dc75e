// Streams, JACK client names and shared-memory requests, against the fixture wave modules.
#include <binder/IMemory.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandFixture.h"

using android::IMemoryHeap;
using android::sp;
using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

namespace {

// Calls sendStream, getJackClientName and request directly on the client and compares the answers
// with what the fixture module recorded and what was logged. The loaded variant picks the path:
// wave_minimal receives a stream as text, wave_v2 as raw bytes. Results planted with
// qelfix::setValue show that the module's own answer comes back to the caller. The request tests
// also follow the shared memory itself, asking the kernel whether its pages are still mapped once
// the last reference should be gone.
class Streams : public qeltest::CommandFixture {};

// Writes two lowercase digits for each byte, keeping leading zeros: {0, 15} becomes "000f". The
// buffer of three holds the two digits and the closing zero.
std::string hex(const Bytes& bytes) {
    std::string out;
    char pair[3];
    for (unsigned char b : bytes) {
        snprintf(pair, sizeof(pair), "%02x", b);
        out += pair;
    }
    return out;
}

// A module of client interface version 1 gets the stream as one command text, through the
// dispatcher's pass-through and not through the gate.
TEST_F(Streams, VersionOneGetsTheStreamText) {
    struct Case {
        int id;
        Bytes bytes;
        long size;  // -1: the byte count
        const char* text;
    } cases[] = {
            {7, {}, -1, "stream:7:"},
            {7, {}, -5, "stream:7:"},
            {-12, {1}, -1, "stream:-12:01"},
            {3, {0, 171, 16}, -1, "stream:3:00ab10"},
            {0, {0, 15, 16, 255}, -1, "stream:0:000f10ff"},
            {INT_MIN, {128, 127}, -1, "stream:-2147483648:807f"},
            {INT_MAX, {9}, -1, "stream:2147483647:09"},
            // Only `size` bytes of the buffer.
            {1, {0xde, 0xad, 0xbe, 0xef}, 2, "stream:1:dead"},
    };
    load("wave_minimal");
    // An unusual result, so that the 9 returned by sendStream can only be the module's answer
    // passed on.
    qelfix::setValue("sendCommand", 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        forget();
        // Here -1 is a marker for the vector's own length and never reaches the client; the
        // negative size that does is -5. The last case passes 2 for four bytes, so "dead" is sent
        // and "beef" is not.
        long size = c.size == -1 ? static_cast<long>(c.bytes.size()) : c.size;
        // Empty cases pass a null pointer, so the client must not read the data when the size is
        // zero or less.
        const void* data = c.bytes.empty() ? nullptr : c.bytes.data();
        EXPECT_EQ(client->sendStream(data, size, c.id), 9);
        EXPECT_EQ(calls(), Strings{std::string("sendCommand:") + c.text});
        EXPECT_EQ(lines(), Strings{});
    }
}

// Version 2 gets the bytes, size and id as they are; the text is never built.
TEST_F(Streams, VersionTwoGetsTheBytes) {
    struct Case {
        int id;
        Bytes bytes;
        long size;
    } cases[] = {
            {5, {0, 15, 16, 255}, 4},
            {-3, {1, 2, 3}, 2},
            {0, {}, 0},
            {8, {}, -7},
    };
    load("wave_v2");
    qelfix::setValue("sendStream", 21);
    for (const Case& c : cases) {
        forget();
        const void* data = c.bytes.empty() ? nullptr : c.bytes.data();
        EXPECT_EQ(client->sendStream(data, c.size, c.id), 21);
        // The size is recorded unchanged even when negative, but the data then has to be empty: -7
        // gives "size=-7 data=". For {1, 2, 3} with size 2 the data is "0102".
        Bytes sent(c.bytes.begin(), c.bytes.begin() + (c.size > 0 ? c.size : 0));
        EXPECT_EQ(calls(), Strings{"sendStream:id=" + std::to_string(c.id) +
                                   " size=" + std::to_string(c.size) + " data=" + hex(sent)});
        EXPECT_EQ(lines(), Strings{});
    }
}

TEST_F(Streams, StreamWithoutAModuleIsRefused) {
    const unsigned char byte = 1;
    EXPECT_EQ(client->sendStream(&byte, 1, 1), 1);
    EXPECT_EQ(lines(), Strings{"6:fail to send stream. The processing module is not loaded"});
}

// A size no text can hold is refused before the data is read (here there is none).
TEST_F(Streams, StreamTooLargeForTextIsRefused) {
    load("wave_minimal");
    // Each byte needs two hex digits, so the text length for LONG_MAX bytes would not fit in a
    // long. With a null pointer, any attempt to read first would crash.
    EXPECT_EQ(client->sendStream(nullptr, LONG_MAX, 1), 1);
    EXPECT_EQ(calls(), Strings{});
    EXPECT_EQ(lines(), Strings{"6:fail to send stream. The stream is too large"});
}

TEST_F(Streams, JackClientNameGates) {
    const char kNotLoaded[] =
            "6:fail to get the jack client name. The processing module is not loaded";
    struct Case {
        const char* name;
        const char* variant;       // null: nothing loaded
        int jackVersion;           // chosen for wave_v2
        const char* startCommand;  // null: never started
        int setUpResult;
        const char* answer;  // null: no name
        Strings calls;
        Strings lines;
    } cases[] = {
            {"no module", nullptr, 0, nullptr, 0, nullptr, {}, {kNotLoaded}},
            {"loaded, never started", "wave_v2", 2, nullptr, 0, nullptr, {}, {kNotLoaded}},
            {"version 1",
             "wave_minimal",
             0,
             "start_client",
             0,
             nullptr,
             {},
             {"4:the getJackClientName() is not support. return NULL."}},
            {"version 2 chosen 1",
             "wave_v2",
             1,
             "start_client",
             0,
             nullptr,
             {},
             {"4:the getJackClientName() is not support. return NULL."}},
            {"version 2",
             "wave_v2",
             2,
             "start_client",
             0,
             "wave_v2:out",
             {"getJackClientName:out"},
             {}},
            {"after a failed setUp",
             "wave_v2",
             2,
             "start_client",
             1,
             "wave_v2:out",
             {"getJackClientName:out"},
             {}},
            {"after tear_down",
             "wave_v2",
             2,
             "start_client",
             0,
             "wave_v2:out",
             {"getJackClientName:out"},
             {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newClient();
        qelfix::reset();
        module.clear();
        // The version is chosen before load(), so it holds whenever the client asks the module for
        // it. Zero leaves the variant's own behaviour alone.
        if (c.jackVersion != 0)
            qelfix::setValue("get_jack_client_interface_version", c.jackVersion);
        qelfix::setValue("setUp", c.setUpResult);
        if (c.variant != nullptr) load(c.variant);
        // The result is not checked, because the case with a failing setUp is meant to fail here.
        // The JACK client is fetched before setUp runs, which is why that case still gets a name.
        if (c.startCommand != nullptr) client->handleCommand(c.startCommand);
        // This case is picked by its name, so the string must stay the same as in the table.
        if (strcmp(c.name, "after tear_down") == 0) {
            EXPECT_EQ(client->handleCommand("tear_down"), 0);
        }
        // Drops the calls and lines of loading and starting, so that only the name request is
        // compared.
        forget();
        char* name = client->getJackClientName("out");
        if (c.answer == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.answer);
        }
        // The caller owns the returned array and frees it with delete[], which accepts null too.
        delete[] name;
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(lines(), c.lines);
    }

    // The module's null passes through.
    qelfix::setValue("getJackClientName.null", 1);
    // Relies on the client left by the last case, which has a version 2 module and a fetched JACK
    // client. A case added after it must also end in a state that answers with a name, or the null
    // would come from the client's own checks.
    EXPECT_EQ(client->getJackClientName("x"), nullptr);
}

// The base the fixture recorded for its last request.
void* recordedBase() {
    // Gives null if no request reached the module; otherwise the newest record counts.
    std::vector<std::string> memory = qelfix::details("wave_minimal", "requestMemory");
    if (memory.empty()) return nullptr;
    void* base = nullptr;
    sscanf(memory.back().c_str(), "base=%p", &base);
    return base;
}

// mincore fails for a page that is not mapped, and only that result matters, not whether the page
// is resident. The address must be page-aligned, as a misaligned one fails too and would pass for
// unmapped. A length of 1 covers one page, so one result byte is enough.
bool mapped(void* base) {
    unsigned char resident;
    return mincore(base, 1, &resident) == 0;
}

TEST_F(Streams, RequestHandsTheModuleTheHeap) {
    load("wave_minimal");
    qelfix::setValue("request.fill", 0xab);
    // A value no heap size can equal, so the check below shows that request wrote it.
    unsigned long outSize = 12345;
    sp<IMemoryHeap> heap = client->request("mem", -5, 10000, outSize);
    ASSERT_NE(heap, nullptr);

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with pages of 4096 bytes, 14095 / 4096 is 3, which makes 12288.
    const size_t heapSize = (10000 + page - 1) / page * page;
    EXPECT_EQ(heap->getSize(), heapSize);
    EXPECT_EQ(outSize, heapSize);
    EXPECT_EQ(calls(),
              (Strings{"request:name=mem param=-5 size=10000 in=" + std::to_string(heapSize),
                       "requestMemory:base=" + [&] {
                           // The same address must appear in the module's record, which proves
                           // that the module wrote into the very mapping the caller received.
                           char text[32];
                           snprintf(text, sizeof(text), "%p", heap->getBase());
                           return std::string(text);
                       }() + " zero=1"}));
    EXPECT_EQ(lines(), Strings{});

    // What the module wrote is what the caller reads: its name, then its fill to the end.
    const char* base = static_cast<const char*>(heap->getBase());
    EXPECT_STREQ(base, "wave_minimal");
    size_t filled = 0;
    // Starts after the name's closing zero, at index 13. Both sides are of type char, so the
    // comparison also holds where char is signed; a plain 0xab would not match there.
    for (size_t i = strlen("wave_minimal") + 1; i < heapSize; ++i) filled += base[i] == '\xab';
    EXPECT_EQ(filled, heapSize - strlen("wave_minimal") - 1);

    // The caller's reference keeps the memory after the client and its module are gone.
    dropClient();
    EXPECT_STREQ(static_cast<const char*>(heap->getBase()), "wave_minimal");
    // The address has to be saved before clear(), since heap is null afterwards. This was the last
    // reference, so the mapping must go with it.
    void* where = heap->getBase();
    heap.clear();
    EXPECT_FALSE(mapped(where));
}

TEST_F(Streams, RequestReportsTheSizeTheModuleChose) {
    load("wave_minimal");
    qelfix::setValue("request.outSize", 77);
    unsigned long outSize = 1;
    sp<IMemoryHeap> heap = client->request("", 0, 1, outSize);
    ASSERT_NE(heap, nullptr);
    // The module's number is handed on as it is, even though the heap itself is at least a page
    // long.
    EXPECT_EQ(outSize, 77u);
    EXPECT_GE(heap->getSize(), 1u);
}

TEST_F(Streams, RequestRefusedByTheModuleReleasesTheHeap) {
    load("wave_minimal");
    qelfix::setValue("request", 3);
    qelfix::setValue("request.outSize", 99);
    unsigned long outSize = 12345;
    EXPECT_EQ(client->request("mem", 1, 4096, outSize), nullptr);
    // The module set 99 before refusing, yet the caller's variable keeps its old value: it changes
    // only on success.
    EXPECT_EQ(outSize, 12345u);
    EXPECT_EQ(lines(), Strings{"6:Fail to reqeust : The processing module return error. please "
                               "check it again"});
    void* base = recordedBase();
    // request returned null, so the address comes from the module's record. Without this check a
    // missing record would also look like released memory, and the test would prove nothing.
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(mapped(base));
}

TEST_F(Streams, RequestWithoutAHeapOrModule) {
    unsigned long outSize = 12345;
    EXPECT_EQ(client->request("mem", 1, 4096, outSize), nullptr);
    EXPECT_EQ(outSize, 12345u);
    EXPECT_EQ(lines(), Strings{"3:Fail to request: The processing module doesn't exist. Maybe The "
                               "QELClient has a problem..."});

    load("wave_minimal");
    // Covers zero, negative sizes and both ends of the range. Rounding LONG_MAX up to a page would
    // overflow a long, while LONG_MAX - 4096 can still be rounded and must be refused all the
    // same.
    for (long size : {0L, -1L, -4096L, LONG_MIN, LONG_MAX, LONG_MAX - 4096}) {
        SCOPED_TRACE(size);
        forget();
        EXPECT_EQ(client->request("mem", 1, size, outSize), nullptr);
        EXPECT_EQ(outSize, 12345u);
        EXPECT_EQ(calls(), Strings{});
        EXPECT_EQ(lines(), Strings{"6:Fail to request: cannot create the shared memory"});
    }
}

// Streams, names and requests are not watched: slow module calls write no line.
TEST_F(Streams, NotWatched) {
    start("wave_v2");
    qelfix::fakeclock::freeze(0);
    // Every recorded module event moves the frozen clock on by six seconds, more than the five
    // that watched commands may use.
    qelfix::setHook([](const qelfix::Event&) { qelfix::fakeclock::advance(6 * 1000000); });
    const unsigned char byte = 0;
    client->sendStream(&byte, 1, 1);
    delete[] client->getJackClientName("x");
    unsigned long outSize = 0;
    client->request("m", 0, 100, outSize);
    qelfix::setHook(nullptr);
    // The four are sendStream, getJackClientName, request and requestMemory. The count shows that
    // the slow calls really happened, so the absence of lines means something.
    EXPECT_EQ(calls().size(), 4u);
    EXPECT_EQ(lines(), Strings{});
}

}  // namespace
