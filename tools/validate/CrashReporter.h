#ifndef QEL_TOOLS_VALIDATE_CRASHREPORTER_H
#define QEL_TOOLS_VALIDATE_CRASHREPORTER_H

namespace qelvalidate {

// In a check's child: says on the result channel how the process ends when the check cannot,
// so the parent can name it: the frames of a crash ("frame" lines, from the signal handler, for
// the parent to symbolize), an exit() of the module's ("gone exit"), an exception that left the
// module ("gone exception <what>"). Under a sanitizer, whose handlers print their own stacks, the
// crash handlers stay the sanitizer's. Installed once, on the child's main thread.
class CrashReporter {
public:
    static void install(int fd);
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_CRASHREPORTER_H
