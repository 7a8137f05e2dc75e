#ifndef QEL_TOOLS_VALIDATE_VALIDATEREPORT_H
#define QEL_TOOLS_VALIDATE_VALIDATEREPORT_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "CheckResult.h"
#include "ValidateOptions.h"

namespace qelvalidate {

// Writes the outcome: a table for people, row by row as checks end, or one JSON document for
// machines at the end. Parent process, one thread.
class ValidateReport {
public:
    ValidateReport(bool json, FILE* out);

    void begin(const ValidateOptions& options, uint64_t seed);
    void add(const CheckResult& result);
    // Summary; returns the number of failed checks.
    int finish();

private:
    void writeJson();

    bool mJson;
    FILE* mOut;
    const ValidateOptions* mOptions;
    uint64_t mSeed;
    std::vector<CheckResult> mResults;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_VALIDATEREPORT_H
