/*
 * Starts the tool, keeps its raw output and turns a JSON report into per-check lookups; with any
 * other output `json` stays null and the lookups stay empty.
 */
#include "ValidateRun.h"

#include "ToolProcess.h"

namespace qeltest {

nlohmann::json ValidateRun::check(const std::string& name) const {
    if (!json.is_object()) return nullptr;
    for (const nlohmann::json& entry : json["checks"]) {
        if (entry["name"] == name) return entry;
    }
    return nullptr;
}

ValidateRun ValidateRun::run(const std::vector<std::string>& args) {
    ValidateRun r;
    std::vector<std::string> argv = {QELHOST_PATH, "validate"};
    argv.insert(argv.end(), args.begin(), args.end());
    r.status = ToolProcess::run(argv, &r.out, &r.err);
    if (!r.out.empty() && r.out[0] == '{') {
        r.json = nlohmann::json::parse(r.out, nullptr, false);
        if (r.json.is_discarded()) r.json = nullptr;
    }
    if (!r.json.is_object()) return r;
    // The non-const [] adds a null "checks" when the key is missing, so this loop runs zero times
    // and check() can look the key up later.
    for (const nlohmann::json& entry : r.json["checks"]) {
        std::string name = entry["name"];
        r.order.push_back(name);
        r.verdicts[name] = entry["status"];
        r.details[name] = entry["detail"];
    }
    return r;
}

}  // namespace qeltest
