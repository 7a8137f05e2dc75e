#ifndef QEL_TESTS_VALIDATE_VALIDATERUN_H
#define QEL_TESTS_VALIDATE_VALIDATERUN_H

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qeltest {

// One run of "qelhost validate ..." and, for --json, the verdicts it printed.
struct ValidateRun {
    int status = -1;
    std::string out;
    std::string err;
    nlohmann::json json;  // the whole document (null without --json)
    // check name -> "pass" / "fail" / "skip", and its detail, from the JSON document.
    std::map<std::string, std::string> verdicts;
    std::map<std::string, std::string> details;
    std::vector<std::string> order;  // check names as printed

    // The check's JSON object (null when it was not printed).
    nlohmann::json check(const std::string& name) const;

    // Runs the tool with `args` after "validate".
    static ValidateRun run(const std::vector<std::string>& args);
};

}  // namespace qeltest

#endif  // QEL_TESTS_VALIDATE_VALIDATERUN_H
