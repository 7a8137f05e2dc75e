// What a command and a stream cost on their way into the module, beside their anchors:
//   - sendCommand's pass-through ("<name>!vol 3" to the module's sendCommand) against the floor,
//     a direct virtual call into the same module plus one copy of the command text; and, to show
//     what the mandatory execution watcher adds, the floor plus two readings of clock();
//   - the stream text encoder against a per-byte snprintf("%02x") loop and against memcpy of the
//     same input, for 4 KiB and 1 MiB streams.
// Every figure is the median of several repetitions measured in this run.
#include <QELClient.h>
#include <QELWaveModule.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "PathMap.h"
#include "command/StreamText.h"
#include "module/QELModulePaths.h"
#include "tests/support/StreamTextReference.h"

using android::QELClient;
using android::sp;
using android::StreamText;
using Clock = std::chrono::steady_clock;
using qelbench::median;
using qelbench::printTargets;
using qelbench::target;

namespace {

constexpr int kRepetitions = 7;
constexpr int kRounds = 15;  // of the pass-through and its two floors, alternating
constexpr auto kWindow = std::chrono::milliseconds(60);  // per repetition

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile size_t gSink;

// Nanoseconds per call of `f` over one window.
template <typename F>
double nsPerWindow(F f) {
    long calls = 0;
    const auto start = Clock::now();
    const auto end = start + kWindow;
    auto now = start;
    while (now < end) {
        for (int i = 0; i < 16; ++i) f();
        calls += 16;
        now = Clock::now();
    }
    return std::chrono::duration<double, std::nano>(now - start).count() / calls;
}

// The median over repetitions of a window each.
template <typename F>
double nsPerCall(F f) {
    std::vector<double> samples;
    for (int r = 0; r < kRepetitions; ++r) samples.push_back(nsPerWindow(f));
    return median(samples);
}

struct PageBuffer {
    explicit PageBuffer(size_t size)
        : mData(static_cast<unsigned char*>(aligned_alloc(4096, (size + 4095) / 4096 * 4096))) {}
    ~PageBuffer() { free(mData); }
    unsigned char* data() { return mData; }
    unsigned char& operator[](size_t i) { return mData[i]; }

private:
    unsigned char* mData;
};

// A device tree with the bench module and the JACK stand-in, mapped in for the loader.
struct DeviceTree {
    std::string root;
    DeviceTree() {
        char pattern[] = "/tmp/qel-bench-XXXXXX";
        root = mkdtemp(pattern);
        namespace fs = std::filesystem;
        const fs::path jack = root + android::QELModulePaths::kJackLibrary;
        fs::create_directories(jack.parent_path());
        fs::create_directories(root + "/data/data/bench/lib");
        fs::create_symlink(BENCH_JACK_FILE, jack);
        fs::create_symlink(BENCH_WAVE_FILE, root + "/data/data/bench/lib/libwave_bench.so");
        qelpathmap::setRoot(root);
    }
    ~DeviceTree() {
        qelpathmap::setRoot("");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // --pass-through: that section alone (for profiling).
    const bool passThroughOnly = argc > 1 && strcmp(argv[1], "--pass-through") == 0;
    printf("== sendCommand pass-through (\"bench_1!vol 3\")\n");
    DeviceTree tree;
    sp<QELClient> client = QELClient::createInstance("bench_1", "", 0);
    if (client == nullptr ||
        client->sendCommand("bench_1!init_client:bench:libwave_bench.so") != 0) {
        fprintf(stderr, "command_bench: the bench module did not load\n");
        return 1;
    }
    // The same module, opened again for the direct calls (the loader hands back the same library).
    void* library = dlopen(BENCH_WAVE_FILE, RTLD_NOW);
    auto create = reinterpret_cast<qel_create_t>(dlsym(library, "qel_create"));
    auto destroy = reinterpret_cast<qel_destroy_t>(dlsym(library, "qel_destroy"));
    if (create == nullptr || destroy == nullptr) {
        fprintf(stderr, "command_bench: cannot bind the bench module\n");
        return 1;
    }
    android::WaveClient* direct = create();
    const char* const command = "bench_1!vol 3";

    auto passThroughCall = [&] { gSink = client->sendCommand(command); };
    auto floorCall = [&] {
        std::string copy(command);
        gSink = direct->sendCommand(copy.c_str() + 8);
    };
    auto floorWithClockCall = [&] {
        std::string copy(command);
        clock_t start = clock();
        gSink = direct->sendCommand(copy.c_str() + 8);
        gSink = static_cast<size_t>(clock() - start);
    };
    // The three alternate, window by window, and each round gives its own ratio: the cost of a
    // clock() reading drifts with the machine's load by more than the difference measured.
    std::vector<double> passThroughs, floors, floorsWithClock, ratios, clockRatios, aboveClock;
    for (int round = 0; round < kRounds; ++round) {
        const double p = nsPerWindow(passThroughCall);
        const double f = nsPerWindow(floorCall);
        const double fc = nsPerWindow(floorWithClockCall);
        passThroughs.push_back(p);
        floors.push_back(f);
        floorsWithClock.push_back(fc);
        ratios.push_back(p / f);
        clockRatios.push_back(p / fc);
        aboveClock.push_back(p - fc);
    }
    const double passThrough = median(passThroughs);
    const double clockReading = nsPerCall([] { gSink = static_cast<size_t>(clock()); });
    printf("  pass-through              %8.1f ns/command (median of %d rounds)\n", passThrough,
           kRounds);
    printf("  floor (call + one copy)   %8.1f ns/command   ratio %.2f\n", median(floors),
           median(ratios));
    printf("  floor + 2 clock() reads   %8.1f ns/command   ratio %.2f (rounds %.2f to %.2f)\n",
           median(floorsWithClock), median(clockRatios),
           *std::min_element(clockRatios.begin(), clockRatios.end()),
           *std::max_element(clockRatios.begin(), clockRatios.end()));
    printf("  one clock() reading       %8.1f ns\n", clockReading);
    printf("  gate + dispatcher above the floor + 2 clock() reads %.1f ns (median of the rounds' "
           "differences)\n",
           median(aboveClock));
    // Every command into the module is watched, and each watch reads the processor clock twice
    // (system calls here), so the floor that holds the pass-through is the one with the readings.
    target("pass-through", median(aboveClock), true, 100.0,
           "gate + dispatcher <= 100 ns above the floor of the required work and the two clock "
           "reads");
    if (passThroughOnly) {
        printTargets();
        return 0;
    }
    printf("\n");

    printf("== stream text encoder (MB/s of stream bytes)\n");
    std::mt19937 random(11);
    for (size_t size : {size_t(4096), size_t(1) << 20}) {
        // Page-aligned input and copy: memcpy at its best. (With some relative alignments of
        // source and destination, this machine's memcpy of 4 KiB is 30 times slower.)
        PageBuffer bytes(size);
        for (size_t i = 0; i < size; ++i) bytes.data()[i] = static_cast<unsigned char>(random());
        PageBuffer copy(size);
        const long n = static_cast<long>(size);

        // The encoders must agree before they are timed.
        StreamText ours;
        if (!ours.encode(42, bytes.data(), n) ||
            ours.c_str() != qeltest::referenceStreamText(42, bytes.data(), n)) {
            fprintf(stderr, "command_bench: the encoder's text differs\n");
            return 1;
        }

        // A fresh text per stream, as sendStream builds it.
        const double encoder = nsPerCall([&] {
            StreamText text;
            text.encode(42, bytes.data(), n);
            gSink = text.length();
        });
        const double perByte = nsPerCall(
                [&] { gSink = qeltest::referenceStreamText(42, bytes.data(), n).size(); });
        const double memcpyNs = nsPerCall([&] {
            memcpy(copy.data(), bytes.data(), size);
            gSink = copy[size / 2];
        });
        auto mbps = [size](double ns) { return size / ns * 1e3; };
        const std::string tag = size == 4096 ? "4 KiB" : "1 MiB";
        printf("  %-6s encoder %9.1f MB/s   per-byte snprintf %7.1f MB/s   memcpy %9.1f MB/s\n",
               tag.c_str(), mbps(encoder), mbps(perByte), mbps(memcpyNs));
        printf("         encoder speed-up over snprintf %.1fx, encoder time / memcpy time %.2f\n",
               perByte / encoder, encoder / memcpyNs);
        target("encoder-vs-snprintf", perByte / encoder, false, 300.0,
               ">= 300x faster than an snprintf encoder, worst of 4 KiB and 1 MiB");
        if (size == 4096) {
            target("encoder-4KiB", encoder / memcpyNs, true, 8.0, "<= 8x memcpy of the same bytes");
        } else {
            target("encoder-1MiB", encoder / memcpyNs, true, 4.0, "<= 4x memcpy of the same bytes");
        }
    }
    printf("\n");

    destroy(direct);
    dlclose(library);
    QELClient::deleteInstance(client);
    client.clear();

    printTargets();
    return 0;
}
