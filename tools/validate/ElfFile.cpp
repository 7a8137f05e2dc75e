#include "ElfFile.h"

#include <cxxabi.h>
#include <elf.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace qelvalidate {

namespace {

std::string demangled(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return name;
    std::string out = text;
    free(text);
    return out;
}

}  // namespace

bool ElfFile::open(const std::string& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = file + ": " + strerror(errno);
        return false;
    }
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    const size_t size = data.size();
    const unsigned char* bytes = data.data();
    auto inside = [size](uint64_t offset, uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    if (size < sizeof(Elf64_Ehdr) || memcmp(bytes, ELFMAG, SELFMAG) != 0) {
        *error = file + ": not an ELF file";
        return false;
    }
    Elf64_Ehdr header;
    memcpy(&header, bytes, sizeof(header));
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        *error = file + ": not a 64-bit little-endian ELF file";
        return false;
    }
    mMachine = header.e_machine;
    mType = header.e_type;
    if (header.e_shentsize != sizeof(Elf64_Shdr) ||
        !inside(header.e_shoff, static_cast<uint64_t>(header.e_shnum) * sizeof(Elf64_Shdr))) {
        *error = file + ": no readable section headers";
        return false;
    }
    const Elf64_Shdr* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header.e_shoff);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr& s = sections[i];
        if (s.sh_type != SHT_DYNAMIC || s.sh_link >= header.e_shnum) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        if (!inside(s.sh_offset, s.sh_size) || !inside(strings.sh_offset, strings.sh_size))
            continue;
        const char* text = reinterpret_cast<const char*>(bytes + strings.sh_offset);
        for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= s.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            memcpy(&entry, bytes + s.sh_offset + at, sizeof(entry));
            if (entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_TEXTREL) mTextRel = true;
            if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_TEXTREL) != 0) mTextRel = true;
            if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < strings.sh_size) {
                mNeeded.emplace_back(
                        text + entry.d_un.d_val,
                        strnlen(text + entry.d_un.d_val, strings.sh_size - entry.d_un.d_val));
            }
        }
    }
    readSymbols(bytes, size, SHT_DYNSYM);
    readSymbols(bytes, size, SHT_SYMTAB);
    std::sort(mFunctions.begin(), mFunctions.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    return true;
}

void ElfFile::readSymbols(const unsigned char* bytes, size_t size, uint32_t tableType) {
    Elf64_Ehdr header;
    memcpy(&header, bytes, sizeof(header));
    auto inside = [size](uint64_t offset, uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    const Elf64_Shdr* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header.e_shoff);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr& table = sections[i];
        if (table.sh_type != tableType || table.sh_entsize != sizeof(Elf64_Sym)) continue;
        if (table.sh_link >= header.e_shnum) continue;
        const Elf64_Shdr& strings = sections[table.sh_link];
        if (!inside(table.sh_offset, table.sh_size) ||
            !inside(strings.sh_offset, strings.sh_size)) {
            continue;
        }
        const char* text = reinterpret_cast<const char*>(bytes + strings.sh_offset);
        size_t count = table.sh_size / sizeof(Elf64_Sym);
        for (size_t n = 1; n < count; ++n) {
            Elf64_Sym sym;
            memcpy(&sym, bytes + table.sh_offset + n * sizeof(Elf64_Sym), sizeof(sym));
            if (sym.st_name >= strings.sh_size) continue;
            size_t length = strnlen(text + sym.st_name, strings.sh_size - sym.st_name);
            if (length == 0 || length == strings.sh_size - sym.st_name) continue;
            std::string name(text + sym.st_name, length);
            int bind = ELF64_ST_BIND(sym.st_info);
            int kind = ELF64_ST_TYPE(sym.st_info);
            bool defined = sym.st_shndx != SHN_UNDEF;
            if (defined && kind == STT_FUNC && sym.st_size > 0) {
                mFunctions.push_back({sym.st_value, sym.st_size, name});
            }
            if (tableType != SHT_DYNSYM) continue;
            if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
            if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) continue;
            Symbol symbol;
            symbol.name = name;
            symbol.defined = defined;
            symbol.weak = bind == STB_WEAK;
            symbol.function = kind == STT_FUNC || kind == STT_GNU_IFUNC;
            mDynamic.push_back(symbol);
        }
    }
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
        if (!symbol.defined && !symbol.weak) names.push_back(symbol.name);
    }
    return names;
}

std::string ElfFile::functionAt(uint64_t offset) const {
    auto after = std::upper_bound(mFunctions.begin(), mFunctions.end(), offset,
                                  [](uint64_t at, const Range& r) { return at < r.start; });
    if (after == mFunctions.begin()) return std::string();
    --after;
    if (offset - after->start >= after->size) return std::string();
    char plus[32];
    snprintf(plus, sizeof(plus), "+0x%llx", static_cast<unsigned long long>(offset - after->start));
    return demangled(after->name) + plus;
}

}  // namespace qelvalidate
