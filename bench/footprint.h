// SPDX-License-Identifier: MIT
/*
 * footprint — what a linked firmware image costs in flash and RAM, per
 * module, and how deep its call chains can reach the stack.
 *
 * Contract: reads the image's ELF (symbols and sections, through readelf),
 * its linker map (which objects and archive members were linked, and whether
 * the link used LTO), the modules' objects (defined symbols, through gcc-nm,
 * which also reads LTO objects), the .su files of the build (-fstack-usage:
 * source file and frame size of every function) and the disassembly
 * (objdump). Sizes come from the ELF's symbol sizes, so they hold with and
 * without link-time optimisation: a function belongs to the module whose
 * object defines its name, or whose .su file lists it (file-local functions
 * under LTO, where the map only names the link-time partition; the functions
 * of the store's one translation unit, nvvars_unit, by their source files;
 * a header's functions to the header's module). Section bytes
 * no symbol covers (alignment fill, unnamed constants) are counted apart.
 * Throws std::runtime_error when a tool or a file is missing.
 */
#ifndef NVVARS_BENCH_FOOTPRINT_H
#define NVVARS_BENCH_FOOTPRINT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nvvars::bench {

struct Tools {
    std::string readelf;
    std::string objdump;
    std::string gccNm;
};

struct ModuleBytes {
    uint32_t text = 0;    /* functions in .text */
    uint32_t rodata = 0;  /* data objects kept in flash */
    uint32_t ramfunc = 0; /* functions copied to RAM at start-up (.ramfunc): flash and RAM */
    uint32_t data = 0;
    uint32_t bss = 0;
    ModuleBytes &operator+=(const ModuleBytes &o);
};

struct ImageFacts {
    bool lto = false;
    std::vector<std::string> suFiles;
    std::map<std::string, ModuleBytes> modules; /* by module ("nvvars", "onchip_flash", ...) */
    ModuleBytes unattributed;                   /* symbols of no known module */
    std::vector<std::string> unattributedNames;
    ModuleBytes gaps; /* section bytes outside every symbol */

    /* Static stack figures, by ELF function symbol. */
    std::map<std::string, uint32_t> frame;
    std::map<std::string, std::string> frameFrom; /* "su", or "prologue" without a .su entry */
    std::map<std::string, std::set<std::string>> callees;
    std::set<std::string> unresolvedIndirect; /* blx whose target no literal names */
    std::vector<std::string> notes;
};

ImageFacts AnalyseImage(const std::string &elf, const std::string &map, const std::string &firmwareDir,
                        const Tools &tools);

/* The deepest chain of frames from a function down through its callees
 * (tail calls counted like calls: an upper bound). */
struct Chain {
    uint32_t bytes = 0;
    std::vector<std::string> functions;
    bool bounded = true; /* false on recursion or an unresolved indirect call */
};
Chain WorstChain(const ImageFacts &facts, const std::string &function);

/* The plain name of a function symbol: "UsedHalves" for
 * "_ZN12_GLOBAL__N_110UsedHalvesEv", "FlashErase" for "FlashErase.constprop.0". */
std::string PlainName(const std::string &symbol);

} // namespace nvvars::bench

#endif /* NVVARS_BENCH_FOOTPRINT_H */
