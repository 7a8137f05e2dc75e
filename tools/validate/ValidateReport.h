#ifndef QEL_TOOLS_VALIDATE_VALIDATEREPORT_H
#define QEL_TOOLS_VALIDATE_VALIDATEREPORT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "CheckResult.h"
#include "ValidateOptions.h"

namespace qelvalidate {

// Writes the outcome: a table for people, row by row as checks end (with a live "running ..."
// line on a terminal), or one JSON document for machines at the end. Parent process, one thread.
class ValidateReport {
public:
    ValidateReport(const ValidateOptions& options, FILE* out);

    void begin(uint64_t seed);
    // What the JACK preflight found, said once; `skipped` lists the checks it skips.
    void jack(const CheckResult& preflight, const std::vector<std::string>& skipped);
    // A check begins: the live line, on a terminal only.
    void running(const std::string& name, size_t number, size_t total);
    void add(const CheckResult& result);
    // The checks --skip left out.
    void leftOut(const std::vector<std::string>& names);
    // --fail-fast ended the run after `failed`; `notRun` checks were left.
    void stopped(const std::string& failed, size_t notRun);
    // Summary; returns the number of checks that fail the run: the failed ones, a failed JACK
    // preflight, and with --strict the skipped ones.
    int finish();

private:
    void clearProgress();
    void writeJson(const int counts[3], int failing);

    const ValidateOptions& mOptions;
    FILE* mOut;
    bool mLive;  // a terminal: the progress line is shown
    bool mProgressShown;
    bool mHeaderShown = false;  // the table's header line
    uint64_t mSeed;
    bool mHaveJack;
    CheckResult mJack;
    std::vector<CheckResult> mResults;
    std::string mStoppedAfter;  // --fail-fast: the failed check the run stopped after
    size_t mNotRun;
    std::vector<std::string> mLeftOut;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_VALIDATEREPORT_H
