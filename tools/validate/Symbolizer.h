#ifndef QEL_TOOLS_VALIDATE_SYMBOLIZER_H
#define QEL_TOOLS_VALIDATE_SYMBOLIZER_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

namespace qelvalidate {

// Names code addresses of a library from its file with elfutils' libdw: "function (file:line)"
// where the library carries debug information (the function as the source names it, inlined
// ones too, without its parameters), "function+0x<n> (library+0x<offset>)" where only its symbol
// tables name it. Each file is read once, on its first address. One thread.
class Symbolizer {
public:
    Symbolizer();
    ~Symbolizer();
    Symbolizer(const Symbolizer&) = delete;
    Symbolizer& operator=(const Symbolizer&) = delete;

    // `offset` is the address relative to the library's load base (the "+0x..." of a frame)
    // and points inside the instruction: a return address goes one byte back first.
    std::string describe(const std::string& file, uint64_t offset);

private:
    struct Library;
    std::map<std::string, std::unique_ptr<Library>> mLibraries;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_SYMBOLIZER_H
