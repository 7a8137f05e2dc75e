#include "CrashReporter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <typeinfo>

#include "CheckRunner.h"

namespace qelvalidate {

namespace {

constexpr int kMaxFrames = 48;
constexpr size_t kAltStackSize = 64 * 1024;
int gFd = -1;

void writeAll(const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(gFd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// A crash must end the child with its signal, also in a build whose sanitizer keeps its own
// handlers (it ignores signal() and sigaction() for these): so straight to the kernel. An all-zero
// kernel sigaction is SIG_DFL with no flags and an empty mask on every Linux architecture.
void defaultAction(int sig) {
    unsigned long action[4] = {0, 0, 0, 0};
    syscall(SYS_rt_sigaction, sig, action, nullptr, sizeof(unsigned long));
}

// The frames as "frame <offset> <file>" lines; the parent names them. backtrace was warmed up at
// install, so it does not load the unwinder here.
void onCrash(int sig) {
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
        char line[600];
        // One byte back: a return address points after its call.
        unsigned long offset = reinterpret_cast<uintptr_t>(frames[i]) -
                               reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
        int length = snprintf(line, sizeof(line), "frame %lx %s\n", offset, info.dli_fname);
        if (length > 0)
            writeAll(line, static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length)
                                                                      : sizeof(line) - 1);
    }
    defaultAction(sig);
    raise(sig);
}

void onExit() {
    static const char kLine[] = "gone exit\n";
    writeAll(kLine, sizeof(kLine) - 1);
}

[[noreturn]] void onTerminate() {
    std::string line = "gone exception ";
    std::type_info* type = abi::__cxa_current_exception_type();
    if (type != nullptr) {
        int status = 0;
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        line += status == 0 && name != nullptr ? name : type->name();
        free(name);
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            line += std::string(" (\"") + e.what() + "\")";
        } catch (...) {
        }
    } else {
        line += "(none: std::terminate called)";
    }
    for (char& c : line) c = c == '\n' ? ' ' : c;
    line += "\n";
    writeAll(line.data(), line.size());
    abort();
}

}  // namespace

void CrashReporter::install(int fd) {
    gFd = fd;
    atexit(onExit);
    std::set_terminate(onTerminate);
    if (CheckRunner::sanitizerPresent()) return;
    void* warm[2];
    backtrace(warm, 2);
    // A stack overflow leaves no stack for the handler: it runs on one of its own.
    static char* altStack = static_cast<char*>(malloc(kAltStackSize));
    if (altStack != nullptr) {
        stack_t stack = {};
        stack.ss_sp = altStack;
        stack.ss_size = kAltStackSize;
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action = {};
    action.sa_handler = onCrash;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &action, nullptr);
}

}  // namespace qelvalidate
