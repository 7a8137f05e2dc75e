#ifndef QEL_TOOLS_VALIDATE_REPORTSTREAM_H
#define QEL_TOOLS_VALIDATE_REPORTSTREAM_H

#include <stdio.h>

namespace qeltool {

// A tool's report on a descriptor of its own: the process's standard output is moved to a new
// descriptor for the report, and standard output becomes standard error, so that what a module
// prints (in its process callback, say) never falls between the report's lines. Called once, on
// the main thread, before any module loads; returns stdout itself when the move fails.
FILE* takeReportStream();

}  // namespace qeltool

#endif  // QEL_TOOLS_VALIDATE_REPORTSTREAM_H
