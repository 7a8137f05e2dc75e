#ifndef QEL_TOOLS_VALIDATE_ELFFILE_H
#define QEL_TOOLS_VALIDATE_ELFFILE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace qelvalidate {

// An ELF shared library read from its file with elfutils' libelf, without running it: what the
// dynamic loader will look at (machine, type, NEEDED entries, text relocations, the dynamic
// symbols). One thread; everything is read by open().
class ElfFile {
public:
    struct Symbol {
        std::string name;
        bool defined = false;  // in this file (else needed from elsewhere)
        bool weak = false;
        bool function = false;
    };

    // False with the reason in `error` when the file cannot be read or is no ELF file.
    bool open(const std::string& file, std::string* error);

    uint16_t machine() const { return mMachine; }
    uint16_t type() const { return mType; }
    // "x86-64", "aarch64" or "machine <n>".
    std::string machineName() const;
    const std::vector<std::string>& needed() const { return mNeeded; }
    bool textRelocations() const { return mTextRel; }
    // The global and weak entries of the dynamic symbol table with default visibility.
    const std::vector<Symbol>& dynamicSymbols() const { return mDynamic; }
    // The names of the undefined global (not weak) dynamic symbols.
    std::vector<std::string> undefinedSymbols() const;

private:
    uint16_t mMachine = 0;
    uint16_t mType = 0;
    std::vector<std::string> mNeeded;
    bool mTextRel = false;
    std::vector<Symbol> mDynamic;
};

}  // namespace qelvalidate

#endif  // QEL_TOOLS_VALIDATE_ELFFILE_H
