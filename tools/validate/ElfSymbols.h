#ifndef QEL_TOOLS_VALIDATE_ELFSYMBOLS_H
#define QEL_TOOLS_VALIDATE_ELFSYMBOLS_H

#include <string>
#include <vector>

namespace qelvalidate {

// The names of the symbols that the shared library `file` needs from elsewhere: undefined,
// global (weak ones may stay unresolved) entries of its dynamic symbol table. Empty with the
// reason in `error` when the file is no 64-bit ELF file of this machine's byte order.
std::vector<std::string> undefinedDynamicSymbols(const std::string& file, std::string* error);

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_ELFSYMBOLS_H
