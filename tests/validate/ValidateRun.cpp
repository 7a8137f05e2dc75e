#include "ValidateRun.h"

#include <regex>

#include "ToolProcess.h"

namespace qeltest {

ValidateRun ValidateRun::run(const std::vector<std::string>& args) {
    ValidateRun r;
    std::vector<std::string> argv = {QELHOST_PATH, "validate"};
    argv.insert(argv.end(), args.begin(), args.end());
    r.status = ToolProcess::run(argv, &r.out, &r.err);
    // The tool writes one check a line: {"name":...,"status":...,"detail":"...",...
    static const std::regex check(
            R"re(^\{"name":"([^"]*)","status":"([a-z]*)","detail":"((?:[^"\\]|\\.)*)")re");
    size_t begin = 0;
    while (begin < r.out.size()) {
        size_t end = r.out.find('\n', begin);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(begin, end - begin);
        std::smatch m;
        if (std::regex_search(line, m, check)) {
            r.order.push_back(m[1]);
            r.verdicts[m[1]] = m[2];
            r.details[m[1]] = m[3];
        }
        begin = end + 1;
    }
    return r;
}

}  // namespace qeltest
