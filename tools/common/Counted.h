#ifndef QEL_TOOLS_COMMON_COUNTED_H
#define QEL_TOOLS_COMMON_COUNTED_H

#include <string>

namespace qeltool {

// "1 answer", "2 answers", "0 answers": a count with its noun in the right number. `many`:
// the plural where it is not the noun with an "s".
inline std::string counted(long long n, const std::string& one, const std::string& many = "") {
    return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_COUNTED_H
