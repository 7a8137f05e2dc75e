#include "ValidateReport.h"

#include <JsonText.h>
#include <inttypes.h>

#include <string>

namespace qelvalidate {

namespace {

// Check names, details and notes may carry any bytes a module wrote.
std::string jsonText(const std::string& text) {
    return qeltool::jsonString(text, qeltool::JsonBytes::kEscaped);
}

std::string jsonCall(const CallTime& call) {
    char numbers[96];
    snprintf(numbers, sizeof(numbers), ",\"cpu_s\":%.6f,\"wall_s\":%.6f,\"result\":%ld}",
             call.cpuSeconds, call.wallSeconds, call.result);
    return "{\"call\":" + jsonText(call.name) + numbers;
}

}  // namespace

ValidateReport::ValidateReport(bool json, FILE* out)
    : mJson(json), mOut(out), mOptions(nullptr), mSeed(0) {}

void ValidateReport::begin(const ValidateOptions& options, uint64_t seed) {
    mOptions = &options;
    mSeed = seed;
    if (mJson) return;
    fprintf(mOut, "qelhost validate: package %s, library %s%s%s, seed %" PRIu64 "\n\n",
            options.package.c_str(), options.library.c_str(), options.root.empty() ? "" : ", root ",
            options.root.c_str(), seed);
    fprintf(mOut, "%-22s %-6s %8s  %s\n", "CHECK", "RESULT", "TIME", "DETAIL");
    fflush(mOut);
}

void ValidateReport::add(const CheckResult& result) {
    mResults.push_back(result);
    if (mJson) return;
    fprintf(mOut, "%-22s %-6s %7.2fs  %s\n", result.name.c_str(), statusText(result.status),
            result.wallSeconds, result.detail.c_str());
    for (const std::string& note : result.notes) fprintf(mOut, "%40s- %s\n", "", note.c_str());
    fflush(mOut);
}

int ValidateReport::finish() {
    int counts[3] = {0, 0, 0};
    const CallTime* slowest = nullptr;
    const CheckResult* slowestIn = nullptr;
    for (const CheckResult& result : mResults) {
        ++counts[result.status];
        const CallTime* call = result.slowest();
        if (call != nullptr && (slowest == nullptr || call->cpuSeconds > slowest->cpuSeconds)) {
            slowest = call;
            slowestIn = &result;
        }
    }
    if (mJson) {
        writeJson();
    } else {
        fprintf(mOut, "\n");
        if (slowest != nullptr) {
            fprintf(mOut,
                    "slowest call: %s in %s (cpu %.3f s, wall %.3f s); the host's limit is 5 s "
                    "of processor time\n",
                    slowest->name.c_str(), slowestIn->name.c_str(), slowest->cpuSeconds,
                    slowest->wallSeconds);
        }
        fprintf(mOut, "%d passed, %d failed, %d skipped (seed %" PRIu64 ")\n",
                counts[CheckResult::Pass], counts[CheckResult::Fail], counts[CheckResult::Skip],
                mSeed);
    }
    fflush(mOut);
    return counts[CheckResult::Fail];
}

void ValidateReport::writeJson() {
    int counts[3] = {0, 0, 0};
    const CallTime* slowest = nullptr;
    const CheckResult* slowestIn = nullptr;
    fprintf(mOut, "{\"tool\":\"qelhost validate\",\"package\":%s,\"library\":%s,\"root\":%s,",
            jsonText(mOptions->package).c_str(), jsonText(mOptions->library).c_str(),
            jsonText(mOptions->root).c_str());
    fprintf(mOut, "\"seed\":%" PRIu64 ",\"limit_cpu_s\":5,\"checks\":[\n", mSeed);
    for (size_t i = 0; i < mResults.size(); ++i) {
        const CheckResult& r = mResults[i];
        ++counts[r.status];
        fprintf(mOut, "{\"name\":%s,\"status\":\"%s\",\"detail\":%s,\"wall_s\":%.6f,",
                jsonText(r.name).c_str(), statusText(r.status), jsonText(r.detail).c_str(),
                r.wallSeconds);
        std::string notes;
        for (const std::string& note : r.notes)
            notes += (notes.empty() ? "" : ",") + jsonText(note);
        std::string calls;
        for (const CallTime& call : r.calls) calls += (calls.empty() ? "" : ",") + jsonCall(call);
        const CallTime* call = r.slowest();
        if (call != nullptr && (slowest == nullptr || call->cpuSeconds > slowest->cpuSeconds)) {
            slowest = call;
            slowestIn = &r;
        }
        fprintf(mOut, "\"slowest\":%s,\"notes\":[%s],\"calls\":[%s]}%s\n",
                call != nullptr ? jsonCall(*call).c_str() : "null", notes.c_str(), calls.c_str(),
                i + 1 < mResults.size() ? "," : "");
    }
    std::string slowestText = "null";
    if (slowest != nullptr) {
        slowestText = jsonCall(*slowest);
        slowestText.insert(1, "\"check\":" + jsonText(slowestIn->name) + ",");
    }
    fprintf(mOut, "],\"slowest\":%s,\"passed\":%d,\"failed\":%d,\"skipped\":%d}\n",
            slowestText.c_str(), counts[CheckResult::Pass], counts[CheckResult::Fail],
            counts[CheckResult::Skip]);
}

}  // namespace qelvalidate
