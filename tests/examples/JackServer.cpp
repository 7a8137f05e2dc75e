#include "JackServer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ShmNamespace.h"
#include "TestEmulator.h"

#ifndef QEL_TEST_JACK_BIN_DIR
#define QEL_TEST_JACK_BIN_DIR ""  // natively: jackd and jack_lsp from PATH
#endif
#ifndef QEL_TEST_JACK_WRAPPERS
#define QEL_TEST_JACK_WRAPPERS ""
#endif

extern char** environ;

namespace qeltest {

namespace {

using Clock = std::chrono::steady_clock;

// Servers that end by themselves at start-up, for a reason other than a full registry, are tried
// again this many times (seen rarely with many servers starting and stopping at once).
constexpr int kEarlyExitRetries = 3;

// JACK's machine-wide registry of servers: a header, then kMaxServers entries {pid, name}, under
// a System V semaphore. JACK gives a place back only when its server shuts down, or when a server
// of the same name starts; a server that was killed keeps its place for good, and with unique
// names per test every killed server would take one of the few places away from all later runs.
constexpr const char* kRegistry = "/jack-shm-registry";
constexpr uint32_t kRegistryMagic = 0x4a41434b;  // "JACK"
constexpr size_t kHeaderLengthAt = 16;
constexpr size_t kServersAt = 24;
constexpr size_t kServerEntry = 264;  // pid_t, then a name of 257 bytes, padded
constexpr int kMaxServers = 8;
constexpr key_t kRegistryLock = 0x282929;

// Gives back the places of servers whose process is gone, under JACK's own registry lock. A
// registry of another layout is left alone.
void reclaimDeadServers() {
    const int fd = shm_open(kRegistry, O_RDWR, 0);
    if (fd < 0) return;
    struct stat st {};
    const size_t length = kServersAt + kMaxServers * kServerEntry;
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < length) {
        close(fd);
        return;
    }
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    uint8_t* base = static_cast<uint8_t*>(map);
    uint32_t magic = 0;
    int32_t headerLength = 0;
    memcpy(&magic, base, sizeof(magic));
    memcpy(&headerLength, base + kHeaderLengthAt, sizeof(headerLength));
    const int lock = semget(kRegistryLock, 1, 0);
    struct sembuf take = {0, -1, SEM_UNDO};
    struct sembuf give = {0, 1, SEM_UNDO};
    if (magic == kRegistryMagic && static_cast<size_t>(headerLength) == length && lock >= 0 &&
        semop(lock, &take, 1) == 0) {
        for (int i = 0; i < kMaxServers; ++i) {
            uint8_t* entry = base + kServersAt + i * kServerEntry;
            pid_t pid = 0;
            memcpy(&pid, entry, sizeof(pid));
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) memset(entry, 0, kServerEntry);
        }
        semop(lock, &give, 1);
    }
    munmap(map, length);
}

// Runs argv with stdout/stderr sent to `log` (or /dev/null); returns the pid or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = log.empty() ? "/dev/null" : log.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for pid up to `timeout`; true with the exit status when it ended.
bool waitFor(pid_t pid, std::chrono::milliseconds timeout, int* status) {
    Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return true;  // not our child any more
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool onPath(const char* program) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The argv of JACK's program `name` (jackd, jack_lsp) followed by `args`: the target's own, under
// the emulator where the tests run under one. QEL_TEST_JACKD names another jackd command (run as
// it is).
std::vector<std::string> jackCommand(const std::string& name, std::vector<std::string> args) {
    const char* replaced = name == "jackd" ? getenv("QEL_TEST_JACKD") : nullptr;
    std::vector<std::string> argv;
    if (replaced != nullptr && *replaced != '\0') {
        argv.push_back(replaced);
    } else {
        argv = emulatorArgv();
        const std::string dir = QEL_TEST_JACK_BIN_DIR;
        argv.push_back(dir.empty() ? name : dir + "/" + name);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Cross built, a program the test starts that runs jackd by name (the validator, for a private
// server) must run the target's under the emulator as well: wrappers go first on PATH.
__attribute__((constructor)) void putWrappersOnPath() {
    const std::string wrappers = QEL_TEST_JACK_WRAPPERS;
    if (wrappers.empty()) return;
    const char* path = getenv("PATH");
    setenv("PATH", (wrappers + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
}

// Like spawn, for a server that must not outlive the test: if the test process dies (a crash, a
// sanitizer's abort) before stop(), the child gets SIGTERM and shuts down cleanly.
pid_t spawnTied(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

JackServer::JackServer() : mPid(-1) {}

JackServer::~JackServer() {
    stop();
}

std::string JackServer::uniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

bool JackServer::available() {
    const std::string dir = QEL_TEST_JACK_BIN_DIR;
    if (!dir.empty()) {
        return access((dir + "/jackd").c_str(), X_OK) == 0 &&
               access((dir + "/jack_lsp").c_str(), X_OK) == 0;
    }
    return onPath("jackd") && onPath("jack_lsp");
}

bool JackServer::start() {
    if (mPid > 0) return true;
    // JACK allows only a few servers per machine at once: where the suite shares the machine's
    // /dev/shm and tests run in parallel, wait for a place rather than fail.
    const Clock::time_point begin = Clock::now();
    const Clock::time_point giveUp = begin + std::chrono::seconds(120);
    int earlyExits = 0;
    for (int attempt = 1;; ++attempt) {
        Failure failure = Failure::kOther;
        if (startOnce(&failure)) return true;
        const bool waitedOut = Clock::now() >= giveUp;
        if (waitedOut || (failure != Failure::kFull &&
                          (failure != Failure::kExitedEarly || ++earlyExits > kEarlyExitRetries))) {
            // Why, and in what setting: a failure must never read as an empty message.
            const long seconds = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count());
            mError = "the JACK server did not start after " + std::to_string(attempt) +
                     (attempt == 1 ? " try" : " tries") + " in " + std::to_string(seconds) + " s" +
                     (waitedOut && failure == Failure::kFull
                              ? " (every one of JACK's places was taken all along)"
                              : "") +
                     "; the suite has " + ShmNamespace::describe() +
                     "; the last try: " + (mError.empty() ? "no reason given" : mError);
            return false;
        }
        if (failure == Failure::kFull) reclaimDeadServers();
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + (getpid() + attempt) % 200));
    }
}

bool JackServer::startOnce(Failure* failure) {
    mName = uniqueName("qeltest");
    mLog = "/tmp/" + mName + ".jackd.log";
    // A client timeout well above the default 500 ms: on a loaded machine (tests run in parallel)
    // a client that opens or answers late is not dropped by the server.
    mPid = spawnTied(jackCommand("jackd", {"--no-realtime", "-n", mName, "-t", "5000", "-p", "64",
                                           "-d", "dummy", "-r", "48000", "-p", "256"}),
                     mLog);
    if (mPid <= 0) {
        mError = "cannot run jackd";
        mPid = -1;
        return false;
    }
    Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            std::ifstream in(mLog);
            std::stringstream text;
            text << in.rdbuf();
            const std::string how = WIFSIGNALED(status)
                                            ? "signal " + std::to_string(WTERMSIG(status))
                                            : "status " + std::to_string(WEXITSTATUS(status));
            mError = "jackd exited early (" + how +
                     "): " + (text.str().empty() ? "it wrote nothing" : text.str());
            *failure = mError.find("Too many servers already active") != std::string::npos
                               ? Failure::kFull
                               : Failure::kExitedEarly;
            mPid = -1;
            removeLeftovers();
            unlink(mLog.c_str());
            return false;
        }
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mError = "jackd did not come up within 10 s";
    stop();
    return false;
}

bool JackServer::ready() {
    return answers(mName);
}

bool JackServer::answers(const std::string& name) {
    pid_t pid = spawn(jackCommand("jack_lsp", {"-s", name}), "");
    if (pid <= 0) return false;
    int status = 0;
    if (!waitFor(pid, std::chrono::seconds(5), &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void JackServer::stop() {
    if (mPid <= 0) return;
    int status = 0;
    kill(mPid, SIGTERM);
    bool killed = false;
    if (!waitFor(mPid, std::chrono::seconds(15), &status)) {
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
        killed = true;
    }
    mPid = -1;
    if (killed) reclaimDeadServers();
    removeLeftovers();
    unlink(mLog.c_str());
}

// A server that did not shut down cleanly leaves its sockets and semaphores, named after it.
void JackServer::removeLeftovers() {
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return;
    std::string socketPrefix = "jack_" + mName + "_";
    std::string semMarker = "_" + mName + "_";
    while (dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        bool ours =
                file.compare(0, socketPrefix.size(), socketPrefix) == 0 ||
                (file.compare(0, 9, "jack_sem.") == 0 && file.find(semMarker) != std::string::npos);
        if (ours) unlink(("/dev/shm/" + file).c_str());
    }
    closedir(dir);
}

}  // namespace qeltest
