// The binder broker: plays the binder driver for the processes that open a binder device
// through the interposer (libqel_binderdriver_preload.so).
// Usage: qelbinderd [--stay] [--map-budget N] <socket path>
// --map-budget lowers the mappings the broker makes for its clients to N (tests reach one uid's
// share of them with it).
#define LOG_TAG "binderdriver"

#include <log/log.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "Broker.h"

namespace {

constexpr const char* kUsage = "usage: qelbinderd [--stay] [--map-budget N] <socket path>\n";

}  // namespace

int main(int argc, char** argv) {
    android::binderdriver::Broker::Options options;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--stay") == 0) {
            options.exitWhenIdle = false;
        } else if (strcmp(argv[i], "--map-budget") == 0 && i + 1 < argc) {
            char* end = nullptr;
            options.mapBudget = strtoull(argv[++i], &end, 10);
            if (options.mapBudget == 0 || *end != '\0') {
                fprintf(stderr, "%s", kUsage);
                return 2;
            }
        } else if (argv[i][0] == '-' || !options.socketPath.empty()) {
            fprintf(stderr, "%s", kUsage);
            return 2;
        } else {
            options.socketPath = argv[i];
        }
    }
    if (options.socketPath.empty()) {
        fprintf(stderr, "%s", kUsage);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Descriptors in flight are the broker's until delivered.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    android::binderdriver::Broker broker;
    if (!broker.listen(options)) {
        fprintf(stderr, "qelbinderd: cannot listen on %s: %s\n", options.socketPath.c_str(),
                strerror(errno));
        return 1;
    }
    return broker.run();
}
