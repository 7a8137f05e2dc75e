/*
 * Lists the global symbols a 64-bit ELF file needs from elsewhere, by mapping the file and reading
 * its tables directly. The section headers lead to each dynamic symbol table, and that table's
 * link to the strings holding its names. The names are copied out before the file is unmapped.
 * Sizes and offsets come from the file itself, so a table that does not fit is passed over rather
 * than read.
 */
#include "ElfSymbols.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelvalidate {

// An empty result has two meanings: with `error` set the file could not be read, with `error`
// untouched there was no such symbol.
std::vector<std::string> undefinedDynamicSymbols(const std::string& file, std::string* error) {
    std::vector<std::string> names;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = file + ": " + strerror(errno);
        return names;
    }
    struct stat st {};
    // This minimum lets the header be read below without a further check.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
        *error = file + ": too short for an ELF file";
        close(fd);
        return names;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) {
        *error = file + ": " + strerror(errno);
        return names;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(map);
    const Elf64_Ehdr* header = static_cast<const Elf64_Ehdr*>(map);
    // Every offset below is checked against the file's size before it is read.
    auto inside = [size](uint64_t offset, uint64_t length) {
        // Written without offset + length, which could wrap around. With size 1000, offset 900 and
        // length 200, 200 > 100 refuses it; testing the offset first keeps size - offset from
        // going below zero.
        return offset <= size && length <= size - offset;
    };
    bool ok = memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
              header->e_ident[EI_CLASS] == ELFCLASS64 &&
              header->e_shentsize == sizeof(Elf64_Shdr) &&
              inside(header->e_shoff, static_cast<uint64_t>(header->e_shnum) * sizeof(Elf64_Shdr));
    if (!ok) {
        *error = file + ": not a 64-bit ELF file with section headers";
        munmap(map, size);
        return names;
    }
    const Elf64_Shdr* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& symbols = sections[i];
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize != sizeof(Elf64_Sym)) continue;
        // sh_link is used as an index into the section headers next.
        if (symbols.sh_link >= header->e_shnum) continue;
        const Elf64_Shdr& strings = sections[symbols.sh_link];
        if (!inside(symbols.sh_offset, symbols.sh_size) ||
            !inside(strings.sh_offset, strings.sh_size)) {
            continue;
        }
        const Elf64_Sym* table = reinterpret_cast<const Elf64_Sym*>(bytes + symbols.sh_offset);
        const char* text = reinterpret_cast<const char*>(bytes + strings.sh_offset);
        size_t count = symbols.sh_size / sizeof(Elf64_Sym);
        for (size_t s = 1; s < count; ++s) {
            const Elf64_Sym& sym = table[s];
            if (sym.st_shndx != SHN_UNDEF || ELF64_ST_BIND(sym.st_info) != STB_GLOBAL) continue;
            if (sym.st_name >= strings.sh_size) continue;
            size_t length = strnlen(text + sym.st_name, strings.sh_size - sym.st_name);
            // A length equal to all that remains means no closing zero was found: with a 100-byte
            // table and a name at 90, a length of 10 runs to the end, and the name is dropped.
            if (length == 0 || length == strings.sh_size - sym.st_name) continue;
            names.emplace_back(text + sym.st_name, length);
        }
    }
    munmap(map, size);
    return names;
}

}  // namespace qelvalidate
