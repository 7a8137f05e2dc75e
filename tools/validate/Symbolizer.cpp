/*
 * Turns a library file and an offset into a readable place, preferring the most exact source: line
 * table and debug entries, then the symbol table, then the bare offset. describe opens a library
 * on first use and keeps it in a map, so later calls for that file go straight to the lookup. The
 * local helpers supply names, demangled for symbols, innermostFunction and qualifiedName for debug
 * entries. A stage that finds nothing hands over to the next coarser form instead of reporting an
 * error.
 */
#include "Symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <stdio.h>
#include <stdlib.h>

namespace qelvalidate {

namespace {

const Dwfl_Callbacks kOffline = {
        dwfl_build_id_find_elf,
        dwfl_standard_find_debuginfo,
        dwfl_offline_section_address,
        nullptr,
};

std::string demangled(const char* name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence the free after the copy. A name it
    // cannot demangle gives a non-zero status and comes back unchanged.
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return name;
    std::string out = text;
    free(text);
    return out;
}

// "namespace::class::function" of a function's debug entry, from its declaration's enclosing
// scopes (functions of internal linkage have no linkage name to demangle).
std::string qualifiedName(Dwarf_Die* function) {
    Dwarf_Die die = *function;
    // The entry of an inlined or out-of-class function often has no name of its own and refers to
    // an abstract origin or a declaration instead. Each hop follows one such reference; the limit
    // of 8 ends the walk even if damaged data refers in circles.
    for (int hop = 0; hop < 8; ++hop) {
        Dwarf_Attribute attribute;
        Dwarf_Die target;
        bool followed = false;
        for (int name : {DW_AT_abstract_origin, DW_AT_specification}) {
            if (!followed && dwarf_attr(&die, name, &attribute) != nullptr &&
                dwarf_formref_die(&attribute, &target) != nullptr) {
                die = target;
                followed = true;
            }
        }
        if (!followed) break;
    }
    const char* name = dwarf_diename(&die);
    if (name == nullptr) return std::string();
    std::string out = name;
    Dwarf_Die* scopes = nullptr;
    int count = dwarf_getscopes_die(&die, &scopes);
    // Scope 0 is the function itself, so prefixes start at 1 and grow outwards: "run" becomes
    // "Player::run", then "audio::Player::run". If the scopes cannot be found, the bare name
    // stays.
    for (int i = 1; i < count; ++i) {
        int tag = dwarf_tag(&scopes[i]);
        const char* scope = dwarf_diename(&scopes[i]);
        if (tag == DW_TAG_namespace) {
            out = std::string(scope != nullptr ? scope : "(anonymous namespace)") + "::" + out;
        } else if ((tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
                    tag == DW_TAG_union_type) &&
                   scope != nullptr) {
            out = std::string(scope) + "::" + out;
        }
    }
    free(scopes);
    return out;
}

// The function the debug information places the address in, inlined ones included (the symbol
// table knows only the function they were inlined into); empty without debug information.
std::string innermostFunction(Dwfl_Module* module, Dwarf_Addr address) {
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = dwfl_module_addrdie(module, address, &bias);
    if (unit == nullptr) return std::string();
    Dwarf_Die* scopes = nullptr;
    // The debug entries count addresses without the module's bias, so it comes off first. Scopes
    // arrive innermost first and the first named function ends the search, which lets an inlined
    // call win over the function around it.
    int count = dwarf_getscopes(unit, address - bias, &scopes);
    std::string name;
    for (int i = 0; i < count && name.empty(); ++i) {
        int tag = dwarf_tag(&scopes[i]);
        if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) {
            name = qualifiedName(&scopes[i]);
        }
    }
    free(scopes);
    return name;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// One library reported at load base 0, so that its addresses are the frames' offsets.
struct Symbolizer::Library {
    Dwfl* dwfl = nullptr;
    Dwfl_Module* module = nullptr;
    ~Library() {
        if (dwfl != nullptr) dwfl_end(dwfl);
    }
};

Symbolizer::Symbolizer() = default;
// Defaulted here, where Library is a complete type, because the map's unique_ptr has to delete it.
Symbolizer::~Symbolizer() = default;

std::string Symbolizer::describe(const std::string& file, uint64_t offset) {
    auto found = mLibraries.find(file);
    if (found == mLibraries.end()) {
        std::unique_ptr<Library> library(new Library());
        library->dwfl = dwfl_begin(&kOffline);
        if (library->dwfl != nullptr) {
            dwfl_report_begin(library->dwfl);
            library->module = dwfl_report_elf(library->dwfl, baseName(file).c_str(), file.c_str(),
                                              -1, 0, false);
            dwfl_report_end(library->dwfl, nullptr, nullptr);
        }
        // Stored even when opening failed: the null module then sends later calls for this file to
        // the plain offset without another try.
        found = mLibraries.emplace(file, std::move(library)).first;
    }
    Dwfl_Module* module = found->second->module;
    const Dwarf_Addr address = offset;
    std::string function;
    if (module != nullptr) {
        GElf_Off from = 0;
        GElf_Sym symbol;
        const char* name =
                dwfl_module_addrinfo(module, address, &from, &symbol, nullptr, nullptr, nullptr);
        if (name != nullptr) function = demangled(name);
        Dwfl_Line* line = dwfl_module_getsrc(module, address);
        int number = 0;
        const char* source =
                line != nullptr ? dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)
                                : nullptr;
        if (source != nullptr && number > 0) {
            std::string inner = innermostFunction(module, address);
            if (!inner.empty()) function = inner;
            return (function.empty() ? "?" : function) + " (" + baseName(source) + ":" +
                   std::to_string(number) + ")";
        }
        // With a symbol but no source line, the distance from the symbol's start is added: 0x1c
        // bytes into "run()" gives "run()+0x1c".
        if (name != nullptr) {
            char plus[32];
            snprintf(plus, sizeof(plus), "+0x%llx", static_cast<unsigned long long>(from));
            function += plus;
        }
    }
    char where[48];
    snprintf(where, sizeof(where), "+0x%llx", static_cast<unsigned long long>(offset));
    return (function.empty() ? "?" : function) + " (" + baseName(file) + where + ")";
}

}  // namespace qelvalidate
