/*
 * Collects the results of a run and writes them to one stream, either as a text table that grows
 * while the checks run or as a single JSON document at the end. begin comes first, then jack where
 * a server was asked, then running and add for each check; leftOut and stopped store facts that
 * finish reports, so they have to precede it. In JSON mode the earlier calls just store their
 * data. finish counts the stored results, writes the summary or the document and returns the
 * number of failures.
 */
#include "ValidateReport.h"

#include <Counted.h>
#include <inttypes.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Check.h"

namespace qelvalidate {

namespace {

using Json = nlohmann::ordered_json;

// One shape for a call wherever it appears, in a check's list or as the slowest. The ordered JSON
// type keeps the keys in the order written here.
Json jsonCall(const CallTime& call) {
    return Json{{"call", call.name},
                {"cpu_s", call.cpuSeconds},
                {"wall_s", call.wallSeconds},
                {"result", call.result}};
}

// The slowest call of all checks, and the check it was in.
const CallTime* slowestOf(const std::vector<CheckResult>& results, const CheckResult** in) {
    // Compares processor time, which is what the host limits, not wall time. On a tie the earlier
    // call stays: of 0.2, 0.5 and 0.5 the second wins. The result points into `results`, so it
    // holds while that vector is unchanged; with no call at all it is null and `in` is not set.
    const CallTime* slowest = nullptr;
    for (const CheckResult& result : results) {
        const CallTime* call = result.slowest();
        if (call != nullptr && (slowest == nullptr || call->cpuSeconds > slowest->cpuSeconds)) {
            slowest = call;
            *in = &result;
        }
    }
    return slowest;
}

}  // namespace

ValidateReport::ValidateReport(const ValidateOptions& options, FILE* out)
    : mOptions(options),
      mOut(out),
      mLive(!options.json && isatty(fileno(out))),
      mProgressShown(false),
      mSeed(0),
      mHaveJack(false),
      mNotRun(0) {}

void ValidateReport::begin(uint64_t seed) {
    // Stored before the JSON return, since finish prints the seed in both forms.
    mSeed = seed;
    if (mOptions.json) return;
    fprintf(mOut, "qelhost validate: package %s, library %s%s%s, seed %" PRIu64 "%s\n\n",
            mOptions.package.c_str(), mOptions.library.c_str(),
            mOptions.root.empty() ? "" : ", root ", mOptions.root.c_str(), seed,
            mOptions.target == "android" ? ", target android" : "");
    fflush(mOut);
}

void ValidateReport::jack(const CheckResult& preflight, const std::vector<std::string>& skipped) {
    // Kept in both modes: finish counts a failed preflight as a failure even though it is not
    // among the results.
    mJack = preflight;
    mHaveJack = true;
    if (mOptions.json) return;
    std::string line = "JACK: " + preflight.detail;
    if (!skipped.empty()) line += "; skipped: " + joined(skipped);
    fprintf(mOut, "%s\n\n", line.c_str());
    fflush(mOut);
}

void ValidateReport::clearProgress() {
    if (!mProgressShown) return;
    // Returns to the start of the line and erases to its end, so the next text replaces the
    // progress line without leftovers.
    fputs("\r\033[K", mOut);
    mProgressShown = false;
}

void ValidateReport::running(const std::string& name, size_t number, size_t total) {
    if (!mLive) return;
    // The header goes above the first progress line. Once that line is shown or a result is
    // stored, the condition is false, so the header is not repeated.
    if (mResults.empty() && !mProgressShown) {
        fprintf(mOut, "%-22s %-6s %8s  %s\n", "CHECK", "RESULT", "TIME", "DETAIL");
    }
    clearProgress();
    fprintf(mOut, "running %s (%zu/%zu)...", name.c_str(), number, total);
    // The text has no newline yet, so without a flush it could stay in the buffer until the check
    // is over.
    fflush(mOut);
    mProgressShown = true;
}

void ValidateReport::add(const CheckResult& result) {
    // Stored before any filtering, so the final counts include results that --only-failed hides.
    mResults.push_back(result);
    if (mOptions.json) return;
    clearProgress();
    if (mOptions.onlyFailed && result.status != CheckResult::Fail) {
        // The progress line may just have been erased; the flush makes that visible although no
        // row follows.
        fflush(mOut);
        return;
    }
    // The header above the first row shown (with a live line it is there already).
    if (!mHeaderShown && !mLive) {
        fprintf(mOut, "%-22s %-6s %8s  %s\n", "CHECK", "RESULT", "TIME", "DETAIL");
    }
    mHeaderShown = true;
    // The time takes seven columns plus the "s", which fills the eight of the header's TIME.
    fprintf(mOut, "%-22s %-6s %7.2fs  %s\n", result.name.c_str(), statusText(result.status),
            result.wallSeconds, result.detail.c_str());
    for (const std::string& warning : result.warnings) {
        // An empty string padded to 40 puts the line under DETAIL: 22 + 1 + 6 + 1 + 8 + 2 = 40. A
        // change to the row's widths has to change this number too.
        fprintf(mOut, "%40s- warning: %s\n", "", warning.c_str());
    }
    for (const std::string& note : result.notes) fprintf(mOut, "%40s- %s\n", "", note.c_str());
    if (mOptions.verbose && !result.input.empty()) {
        fprintf(mOut, "%40s- the whole input: %s\n", "", result.input.c_str());
    }
    fflush(mOut);
}

void ValidateReport::leftOut(const std::vector<std::string>& names) {
    mLeftOut = names;
}

void ValidateReport::stopped(const std::string& failed, size_t notRun) {
    // A non-empty name is what tells finish that the run was cut short.
    mStoppedAfter = failed;
    mNotRun = notRun;
}

int ValidateReport::finish() {
    int counts[3] = {0, 0, 0};
    // The status is used as an index, so its values have to stay within 0 to 2.
    for (const CheckResult& result : mResults) ++counts[result.status];
    // A JACK server that does not answer fails the run as a check would.
    if (mHaveJack && mJack.status == CheckResult::Fail) ++counts[CheckResult::Fail];
    // One failed and two skipped checks give 1, or 3 with --strict. The caller gets this count,
    // not an exit status.
    const int failing =
            counts[CheckResult::Fail] + (mOptions.strict ? counts[CheckResult::Skip] : 0);
    clearProgress();
    if (mOptions.json) {
        writeJson(counts, failing);
    } else {
        if (!mResults.empty()) fprintf(mOut, "\n");
        if (mHaveJack && mJack.status == CheckResult::Fail) {
            fprintf(mOut, "no check ran: the run has no JACK server (see JACK above)\n");
        }
        const CheckResult* slowestIn = nullptr;
        const CallTime* slowest = slowestOf(mResults, &slowestIn);
        if (slowest != nullptr) {
            fprintf(mOut,
                    "slowest call: %s in %s (cpu %.3f s, wall %.3f s); the host's limit is %g s "
                    "of processor time\n",
                    slowest->name.c_str(), slowestIn->name.c_str(), slowest->cpuSeconds,
                    slowest->wallSeconds, kCallLimitSeconds);
        }
        if (mOptions.onlyFailed && counts[CheckResult::Fail] == 0) {
            // Nothing in the table: say so rather than leave it empty.
            const size_t all = mResults.size();
            // With a skipped check, "all passed" would be untrue, so the weaker sentence is
            // chosen.
            std::string said = counts[CheckResult::Skip] != 0 ? std::string("no check failed")
                               : all == 1                     ? std::string("the check passed")
                                          : "all " + std::to_string(all) + " checks passed";
            fprintf(mOut, "%s\n", said.c_str());
        }
        size_t warnings = 0;
        for (const CheckResult& result : mResults) warnings += result.warnings.size();
        // The temporary string behind the warning count lives until fprintf returns, so its
        // c_str() is valid here.
        fprintf(mOut, "%d passed, %d failed, %d skipped%s (seed %" PRIu64 ")\n",
                counts[CheckResult::Pass], counts[CheckResult::Fail], counts[CheckResult::Skip],
                warnings == 0 ? "" : (", " + qeltool::counted(warnings, "warning")).c_str(), mSeed);
        if (!mOptions.skips.empty()) {
            fprintf(mOut, "--skip left out: %s\n", joined(mLeftOut).c_str());
        }
        if (!mStoppedAfter.empty()) {
            fprintf(mOut, "--fail-fast: stopped after %s failed; %zu checks not run\n",
                    mStoppedAfter.c_str(), mNotRun);
        }
        if (mOptions.strict && counts[CheckResult::Skip] > 0) {
            fprintf(mOut, "--strict: the %d skipped checks fail the run\n",
                    counts[CheckResult::Skip]);
        }
    }
    fflush(mOut);
    return failing;
}

// The counts come from finish and cover the whole run. With --only-failed the "checks" array can
// therefore be shorter than passed, failed and skipped together.
void ValidateReport::writeJson(const int counts[3], int failing) {
    Json checks = Json::array();
    for (const CheckResult& r : mResults) {
        if (mOptions.onlyFailed && r.status != CheckResult::Fail) continue;
        Json calls = Json::array();
        for (const CallTime& call : r.calls) calls.push_back(jsonCall(call));
        // A missing call, input or sanitizer report becomes null rather than a missing key, so
        // each check's object has the same keys.
        const CallTime* slowest = r.slowest();
        checks.push_back(Json{{"name", r.name},
                              {"status", statusText(r.status)},
                              {"detail", r.detail},
                              {"wall_s", r.wallSeconds},
                              {"slowest", slowest != nullptr ? jsonCall(*slowest) : Json()},
                              {"warnings", r.warnings},
                              {"notes", r.notes},
                              {"calls", calls},
                              {"input", r.input.empty() ? Json() : Json(r.input)},
                              {"sanitizer_report",
                               r.sanitizerReport.empty() ? Json() : Json(r.sanitizerReport)}});
    }
    // Stays null when no check recorded a call.
    Json slowestJson;
    const CheckResult* slowestIn = nullptr;
    const CallTime* slowest = slowestOf(mResults, &slowestIn);
    if (slowest != nullptr) {
        slowestJson = Json{{"check", slowestIn->name}};
        // Merges the call's keys into the same object, after "check", instead of nesting them.
        slowestJson.update(jsonCall(*slowest));
    }
    Json document = {{"tool", "qelhost validate"},      {"package", mOptions.package},
                     {"library", mOptions.library},     {"root", mOptions.root},
                     {"target", mOptions.target},       {"seed", mSeed},
                     {"limit_cpu_s", kCallLimitSeconds}};
    // Unlike the null fields, "jack" is absent when no preflight was reported, just as
    // "stopped_after" and "not_run" are absent from a run that was not cut short.
    if (mHaveJack) {
        document["jack"] = Json{{"status", statusText(mJack.status)}, {"detail", mJack.detail}};
    }
    document["checks"] = checks;
    document["slowest"] = slowestJson;
    document["passed"] = counts[CheckResult::Pass];
    document["failed"] = counts[CheckResult::Fail];
    document["skipped"] = counts[CheckResult::Skip];
    document["left_out"] = mLeftOut;
    document["strict"] = mOptions.strict;
    document["failing"] = failing;
    if (!mStoppedAfter.empty()) {
        document["stopped_after"] = mStoppedAfter;
        document["not_run"] = mNotRun;
    }
    // Details may carry any bytes a module wrote: what is no UTF-8 becomes U+FFFD.
    fprintf(mOut, "%s\n", document.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

}  // namespace qelvalidate
