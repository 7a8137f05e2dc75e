// Starts a private broker (qelbinderd) for a test and points the interposer linked into the test
// at it; counts the broker's descriptors and threads for the leak checks.
#ifndef QEL_TESTS_BINDERDRIVER_BROKERFIXTURE_H
#define QEL_TESTS_BINDERDRIVER_BROKERFIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestEmulator.h"

namespace qeltest {

class BrokerFixture {
public:
    // `logToFile`: the broker's standard error goes to a file of its own (logLines()).
    // `fdLimit`: the most descriptors the broker may have (0: as this process). `mapBudget`: the
    // most mappings it makes for its clients (0: as the kernel allows it).
    explicit BrokerFixture(bool logToFile = false, rlim_t fdLimit = 0, size_t mapBudget = 0) {
        char dir[] = "/tmp/qelbinderXXXXXX";
        mDir = mkdtemp(dir);
        mSocket = mDir + "/broker";
        if (logToFile) mLog = mDir + "/log";
        setenv("QEL_BINDERDRIVER_SOCKET", mSocket.c_str(), 1);
        unsetenv("QEL_BINDERDRIVER_BROKER");
        std::string budget = std::to_string(mapBudget);
        const char* argv[] = {QEL_BINDERD, "--stay", mSocket.c_str(), nullptr, nullptr, nullptr};
        if (mapBudget != 0) {
            argv[2] = "--map-budget";
            argv[3] = budget.c_str();
            argv[4] = mSocket.c_str();
        }
        mPid = fork();
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
            rlimit limit{fdLimit, fdLimit};
            if (fdLimit != 0) setrlimit(RLIMIT_NOFILE, &limit);
            if (!mLog.empty()) {
                int log = open(mLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                dup2(log, STDERR_FILENO);
            }
            qeltest::execvChild(QEL_BINDERD, const_cast<char**>(argv));
            _exit(127);
        }
        for (int i = 0; i < 500 && !answers(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The broker runs one thread: any other is the emulator's.
        if (!qeltest::emulatorArgv().empty()) mEmulatorThreads = threadCount() - 1;
    }
    ~BrokerFixture() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
        unlink(mSocket.c_str());
        if (!mLog.empty()) unlink(mLog.c_str());
        rmdir(mDir.c_str());
    }
    pid_t pid() const { return mPid; }
    bool alive() const { return mPid > 0 && kill(mPid, 0) == 0; }
    const std::string& socketPath() const { return mSocket; }

    // The lines the broker has written so far (logToFile), -1 without a log file.
    int logLines() const {
        FILE* log = mLog.empty() ? nullptr : fopen(mLog.c_str(), "r");
        if (log == nullptr) return -1;
        int lines = 0;
        for (int c = fgetc(log); c != EOF; c = fgetc(log)) lines += c == '\n' ? 1 : 0;
        fclose(log);
        return lines;
    }

    // Its descriptors but its copies of lanes' ends (laneCopies()), which come and go with the
    // threads that call each other; one look, as for otherFds().
    int fdCount() const {
        FdKinds kinds = fdKinds(mPid);
        return kinds.sockets + kinds.others;
    }
    int laneCopies() const { return static_cast<int>(fdKinds(mPid).streams.size()); }
    int threadCount() const { return entries("/proc/" + std::to_string(mPid) + "/task"); }
    // The broker's own threads (under an emulator, its threads are not all the broker's).
    int brokerThreads() const { return threadCount() - mEmulatorThreads; }
    // The broker's connections: its sockets but the listening one (a process's device counts its
    // readiness channel too).
    int connections() const { return sockets(mPid) - 1; }
    // Its descriptors that are no socket (one look, so that no connection closing in between
    // counts on one side only).
    int otherFds() const { return fdKinds(mPid).others; }

    // This process's (or `pid`'s) sockets of the broker's kind (SOCK_SEQPACKET: its connections,
    // a device's readiness channel; a lane between two threads is a stream, and the broker keeps
    // a copy of each end), or (`wantSockets` false) its descriptors that are no socket.
    static int sockets(pid_t pid = 0, bool wantSockets = true) {
        FdKinds kinds = fdKinds(pid);
        return wantSockets ? kinds.sockets : kinds.others;
    }
    // This process's lane ends (its Unix stream sockets).
    static std::vector<int> streamFds() { return fdKinds().streams; }

    // A process's descriptors (this one's when `pid` is 0), by kind, in one look; -1 counts when
    // /proc cannot say.
    struct FdKinds {
        int sockets = -1;          // of the broker's kind
        std::vector<int> streams;  // Unix stream sockets: lanes' ends
        int others = -1;           // no socket
    };
    static FdKinds fdKinds(pid_t pid = 0) {
        std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
        std::set<std::string> streams = streamSockets();
        FdKinds kinds;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return kinds;
        kinds.sockets = kinds.others = 0;
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || (pid == 0 && atoi(e->d_name) == own)) continue;
            char target[64] = {};
            std::string link = dir + "/" + e->d_name;
            if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
            if (strncmp(target, "socket:", 7) != 0) {
                kinds.others++;
            } else if (streams.count(target) != 0) {
                kinds.streams.push_back(atoi(e->d_name));
            } else {
                kinds.sockets++;
            }
        }
        closedir(d);
        return kinds;
    }
    // The machine's Unix stream sockets, as /proc/<pid>/fd names them ("socket:[inode]").
    static std::set<std::string> streamSockets() {
        std::set<std::string> streams;
        std::ifstream table("/proc/net/unix");
        std::string line;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string num, refCount, protocol, flags, type, st, inode;
            if (fields >> num >> refCount >> protocol >> flags >> type >> st >> inode &&
                type == "0001") {
                streams.insert("socket:[" + inode + "]");
            }
        }
        return streams;
    }

    // Waits (up to five seconds) until `get` yields `want`; its last answer.
    template <typename F>
    static int settle(F get, int want) {
        int now = get();
        for (int i = 0; i < 500 && now != want; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = get();
        }
        return now;
    }

private:
    bool answers() const {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        mSocket.copy(address.sun_path, sizeof(address.sun_path) - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (ok) {
            // A first message that is no request: the broker drops the probe, and its end is
            // seen here, so the probe is gone before a test counts the broker's descriptors.
            char nothing[8] = {};
            ok = send(fd, nothing, sizeof(nothing), MSG_NOSIGNAL) == sizeof(nothing) &&
                 recv(fd, nothing, sizeof(nothing), 0) == 0;
        }
        ::close(fd);
        return ok;
    }
    static int entries(const std::string& path) {
        int count = 0;
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) return -1;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') count++;
        }
        closedir(dir);
        return count;
    }

    std::string mDir;
    std::string mSocket;
    std::string mLog;
    pid_t mPid = -1;
    int mEmulatorThreads = 0;
};

}  // namespace qeltest

#endif  // QEL_TESTS_BINDERDRIVER_BROKERFIXTURE_H
