/*
 * Reads an ELF file through libelf and copies what it needs into the object, so that nothing
 * refers to the file once open() has returned. open() takes the machine and type from the header,
 * then walks the sections: the dynamic section gives the needed libraries and the text relocation
 * mark, the dynamic symbol table gives the symbols. The other methods answer from those copies and
 * are meaningful only after open() has succeeded. open() adds to the lists without clearing them,
 * so one object serves one file.
 */
#include "ElfFile.h"

#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <string.h>
#include <unistd.h>

namespace qelvalidate {

namespace {

// The descriptor and libelf's handle of one file, released together.
class OpenElf {
public:
    // libelf requires elf_version before elf_begin. If either fails, mElf stays null and open()
    // reports that the file is not ELF.
    explicit OpenElf(const std::string& file) : mFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (mFd >= 0 && elf_version(EV_CURRENT) != EV_NONE) {
            mElf = elf_begin(mFd, ELF_C_READ, nullptr);
        }
    }
    ~OpenElf() {
        // The handle goes first, since libelf may still use the descriptor until elf_end.
        if (mElf != nullptr) elf_end(mElf);
        if (mFd >= 0) close(mFd);
    }
    // A copy would end the same handle and close the same descriptor twice.
    OpenElf(const OpenElf&) = delete;
    OpenElf& operator=(const OpenElf&) = delete;

    int fd() const { return mFd; }
    Elf* elf() const { return mElf; }

private:
    int mFd;
    Elf* mElf = nullptr;
};

}  // namespace

bool ElfFile::open(const std::string& file, std::string* error) {
    OpenElf in(file);
    // errno is still that of ::open here: with a negative descriptor the constructor calls nothing
    // more.
    if (in.fd() < 0) {
        *error = file + ": " + strerror(errno);
        return false;
    }
    GElf_Ehdr header;
    if (in.elf() == nullptr || elf_kind(in.elf()) != ELF_K_ELF ||
        gelf_getehdr(in.elf(), &header) == nullptr) {
        *error = file + ": not an ELF file";
        return false;
    }
    mMachine = header.e_machine;
    mType = header.e_type;
    for (Elf_Scn* section = elf_nextscn(in.elf(), nullptr); section != nullptr;
         section = elf_nextscn(in.elf(), section)) {
        GElf_Shdr sh;
        Elf_Data* data =
                gelf_getshdr(section, &sh) != nullptr ? elf_getdata(section, nullptr) : nullptr;
        // Sections that are not tables of fixed-size entries have an entry size of 0, which would
        // divide by zero below.
        if (data == nullptr || sh.sh_entsize == 0) continue;
        const size_t count = sh.sh_size / sh.sh_entsize;
        if (sh.sh_type == SHT_DYNAMIC) {
            for (size_t i = 0; i < count; ++i) {
                GElf_Dyn entry;
                if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) break;
                // DT_NULL ends the array; entries after it in the section are padding.
                if (entry.d_tag == DT_NULL) break;
                // A linker may mark text relocations by a tag of their own or by a bit in
                // DT_FLAGS; either one counts.
                if (entry.d_tag == DT_TEXTREL) mTextRel = true;
                if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_TEXTREL) != 0) {
                    mTextRel = true;
                }
                if (entry.d_tag != DT_NEEDED) continue;
                // The entry holds an offset into the string table that sh_link names, not the text
                // itself.
                const char* name = elf_strptr(in.elf(), sh.sh_link, entry.d_un.d_val);
                if (name != nullptr) mNeeded.emplace_back(name);
            }
        } else if (sh.sh_type == SHT_DYNSYM) {
            // Entry 0 of a symbol table is the reserved null symbol.
            for (size_t i = 1; i < count; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) break;
                const char* name = elf_strptr(in.elf(), sh.sh_link, sym.st_name);
                const int bind = GELF_ST_BIND(sym.st_info);
                const int kind = GELF_ST_TYPE(sym.st_info);
                if (name == nullptr || *name == '\0') continue;
                if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
                if (GELF_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) continue;
                Symbol symbol;
                symbol.name = name;
                symbol.defined = sym.st_shndx != SHN_UNDEF;
                symbol.weak = bind == STB_WEAK;
                symbol.function = kind == STT_FUNC || kind == STT_GNU_IFUNC;
                mDynamic.push_back(symbol);
            }
        }
    }
    return true;
}

std::string ElfFile::machineName() const {
    switch (mMachine) {
        case EM_X86_64:
            return "x86-64";
        case EM_AARCH64:
            return "aarch64";
        default:
            return "machine " + std::to_string(mMachine);
    }
}

std::vector<std::string> ElfFile::undefinedSymbols() const {
    std::vector<std::string> names;
    for (const Symbol& symbol : mDynamic) {
        // A weak symbol may stay unresolved without stopping the load, so it is not listed.
        if (!symbol.defined && !symbol.weak) names.push_back(symbol.name);
    }
    return names;
}

}  // namespace qelvalidate
