#include "ReportStream.h"

#include <fcntl.h>
#include <unistd.h>

namespace qeltool {

FILE* takeReportStream() {
    fflush(stdout);
    const int report = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (report < 0) return stdout;
    FILE* stream = fdopen(report, "w");
    if (stream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (stream != nullptr) fclose(stream);
        return stdout;
    }
    // Line by line on a terminal, as stdout would be.
    if (isatty(report)) setvbuf(stream, nullptr, _IOLBF, 0);
    return stream;
}

}  // namespace qeltool
