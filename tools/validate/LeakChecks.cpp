// The check of what the module keeps: the lifecycle's cycles and the module's own commands
// repeated, and the growth of the process's memory, threads and descriptors judged.
#include <Counted.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "CheckFamilies.h"
#include "ModuleDriver.h"

namespace qelvalidate {

namespace {

using Status = CheckResult::Status;

// The repetitions, after a few of each that warm the module and the libraries up.
constexpr int kWarmUps = 3;
constexpr int kCycles = 20;
constexpr int kCommandRounds = 100;
// Between the steps of a cycle: this many periods of the server (with --server, whose period is
// not known, this long).
constexpr int kStepPeriods = 3;
constexpr useconds_t kUnknownStepPauseUs = 50 * 1000;
// Growth beyond these over the cycles, or over the rounds of commands, is a leak.
constexpr long kThreadLimit = 4;
constexpr long kDescriptorLimit = 8;
constexpr long kMemoryLimitKiB = 16 * 1024;

struct Usage {
    long rssKiB = 0;   // resident memory
    long heapKiB = 0;  // allocated through malloc and new, all arenas (0 where unknown)
    long threads = 0;
    long descriptors = 0;
};

long entries(const char* directory) {
    long count = 0;
    DIR* dir = opendir(directory);
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

Usage measure() {
    Usage u;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) u.rssKiB = atol(line.c_str() + 6);
    }
    // A sanitizer's allocator keeps its own books (and holds freed memory back for a while,
    // which makes the resident size no measure: see judge).
    using AllocatedFn = size_t (*)();
    static const AllocatedFn sanitizerAllocated = reinterpret_cast<AllocatedFn>(
            dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
    if (sanitizerAllocated != nullptr) {
        u.heapKiB = static_cast<long>(sanitizerAllocated() / 1024);
        u.rssKiB = 0;
    } else {
        struct mallinfo2 heap = mallinfo2();
        u.heapKiB = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
    }
    u.threads = entries("/proc/self/task");
    // The directory's own descriptor is counted in both measurements alike.
    u.descriptors = entries("/proc/self/fd");
    return u;
}

// The faults of one phase, from its two measurements; its figures go to a note.
void judge(CheckContext& c, const std::string& phase, const Usage& before, const Usage& after,
           std::vector<std::string>* faults) {
    const long threads = after.threads - before.threads;
    const long descriptors = after.descriptors - before.descriptors;
    const long rss = after.rssKiB - before.rssKiB;
    const long heap = after.heapKiB - before.heapKiB;
    char text[256];
    snprintf(text, sizeof(text),
             "%s: threads %ld -> %ld, descriptors %ld -> %ld, resident %.1f -> %.1f MiB, heap "
             "%.1f -> %.1f MiB",
             phase.c_str(), before.threads, after.threads, before.descriptors, after.descriptors,
             before.rssKiB / 1024.0, after.rssKiB / 1024.0, before.heapKiB / 1024.0,
             after.heapKiB / 1024.0);
    c.out.note(text);
    if (threads > kThreadLimit) {
        faults->push_back(qeltool::counted(threads, "thread") + " more after " + phase + " (" +
                          std::to_string(before.threads) + " -> " + std::to_string(after.threads) +
                          "; limit " + std::to_string(kThreadLimit) + ")");
    }
    if (descriptors > kDescriptorLimit) {
        faults->push_back(qeltool::counted(descriptors, "descriptor") + " more after " + phase +
                          " (" + std::to_string(before.descriptors) + " -> " +
                          std::to_string(after.descriptors) + "; limit " +
                          std::to_string(kDescriptorLimit) + ")");
    }
    const long memory = rss > heap ? rss : heap;
    if (memory > kMemoryLimitKiB) {
        snprintf(text, sizeof(text), "%.1f MiB more memory after %s (%s; limit %ld MiB)",
                 memory / 1024.0, phase.c_str(), rss > heap ? "resident" : "heap",
                 kMemoryLimitKiB / 1024);
        faults->push_back(text);
    }
}

// start_client, activate, deactivate, tear_down; false with why when start_client failed.
// Each step once the server ran a period or two: a client closed while the server still
// switches its graph from the deactivation makes jackd wait out its client timeout (5 s).
bool cycle(const CheckContext& c, ModuleDriver& d, std::string* why) {
    if (d.start(why) != ModuleDriver::Start::kStarted) return false;
    const JackSetting& setting = c.options.setting;
    const useconds_t pause =
            setting.rate > 0
                    ? static_cast<useconds_t>(1e6 * kStepPeriods * setting.frames / setting.rate)
                    : kUnknownStepPauseUs;
    d.command("activate");
    usleep(pause);
    d.command("deactivate");
    usleep(pause);
    d.command("tear_down");
    return true;
}

}  // namespace

Verdict checkLeaks(CheckContext& c) {
    ModuleDriver& d = *c.module;
    std::string why;
    for (int i = 0; i < kWarmUps; ++i) {
        if (!cycle(c, d, &why)) return notStarted(why);
    }
    std::vector<std::string> faults;
    Usage before = measure();
    for (int i = 0; i < kCycles; ++i) cycle(c, d, &why);
    Usage afterCycles = measure();
    const std::string cycles = std::to_string(kCycles) + " cycles";
    judge(c, cycles, before, afterCycles, &faults);
    // The commands, the module's own and the host's MIDI, on an active client.
    if (d.start(&why) != ModuleDriver::Start::kStarted) return notStarted(why);
    d.command("activate");
    std::vector<std::string> commands = c.options.commands;
    commands.push_back("midi:note_on 60 100");
    commands.push_back("midi:note_off 60");
    for (int i = 0; i < kWarmUps; ++i) {
        for (const std::string& command : commands) d.command(command);
    }
    Usage beforeCommands = measure();
    for (int i = 0; i < kCommandRounds; ++i) {
        for (const std::string& command : commands) d.command(command);
    }
    Usage afterCommands = measure();
    const std::string rounds = std::to_string(kCommandRounds) + " rounds of " + joined(commands);
    judge(c, rounds, beforeCommands, afterCommands, &faults);
    d.command("deactivate");
    d.command("tear_down");
    if (!faults.empty()) return {Status::Fail, joined(faults)};
    return {Status::Pass, "no growth beyond " + std::to_string(kThreadLimit) + " threads, " +
                                  std::to_string(kDescriptorLimit) + " descriptors or " +
                                  std::to_string(kMemoryLimitKiB / 1024) + " MiB over " + cycles +
                                  " and " + std::to_string(kCommandRounds) + " rounds of " +
                                  qeltool::counted(static_cast<long>(commands.size()), "command")};
}

}  // namespace qelvalidate
