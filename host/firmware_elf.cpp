// SPDX-License-Identifier: MIT
#include "firmware_elf.h"

#include "elf_symbols.h"

#include <gelf.h>

#include <cstdio>
#include <cstring>

namespace nvvars::host {

// Collects the four linker-script symbols in one pass over the symbol tables, then checks them in
// order and reports the first problem found. A region that breaks a rule is still returned, with
// problem set, so a caller has to look at problem as well as at the optional.
std::optional<RegionGeometry> ElfRegion(Elf *elf, std::string &problem)
{
    std::optional<uint64_t> start, end, sector, flash;
    ForEachElfSymbol(elf, [&](const char *name, const GElf_Sym &sym) {
        // The linker script gives these values as absolute symbols; a symbol of the same name that
        // belongs to a section is passed over. Should a name occur twice, the later entry wins.
        if (sym.st_shndx != SHN_ABS) {
            return;
        }
        const char *names[] = {kRegionStartSymbol, kRegionEndSymbol, kRegionSectorSymbol, kFlashSizeSymbol};
        std::optional<uint64_t> *slots[] = {&start, &end, &sector, &flash};
        for (size_t k = 0; k < 4; ++k) {
            if (std::strcmp(name, names[k]) == 0) {
                *slots[k] = sym.st_value;
            }
        }
    });
    // Cleared before the early return, so that nullopt with an empty problem means the image names
    // no region.
    problem.clear();
    if (!start || !end) {
        return std::nullopt;
    }
    // The subtraction wraps when end lies before start, so the size means nothing until the check
    // below has passed; that check therefore comes first and compares the 64-bit values.
    const RegionGeometry region{static_cast<uint32_t>(*start), static_cast<uint32_t>(*end - *start),
                                static_cast<uint32_t>(sector.value_or(kOnchipRegion.sectorSize)),
                                static_cast<uint32_t>(flash.value_or(kOnchipRegion.memorySize))};
    if (*end <= *start) {
        char text[64];
        std::snprintf(text, sizeof text, "ends at 0x%X, not after its start 0x%X", static_cast<unsigned>(*end),
                      static_cast<unsigned>(*start));
        problem =
            "its storage region " + std::string(text) + " (" + kRegionStartSymbol + " .. " + kRegionEndSymbol + ")";
    } else if (region.sectorSize != kOnchipRegion.sectorSize) {
        problem = "its sector size is " + std::to_string(region.sectorSize) +
                  " bytes (the part's: " + std::to_string(kOnchipRegion.sectorSize) + ")";
    } else if (!IsPartFlashSize(region.memorySize)) {
        problem = "its program flash is " + std::to_string(region.memorySize) + " bytes (the parts': 32, 64 or 128 KB)";
    } else if (const std::string why = OnchipRegionProblem(region); !why.empty()) {
        /* "a region of N bytes at ...: why" */
        problem = "its storage region is " + why.substr(std::strlen("a region of "));
    }
    return region;
}

std::vector<LoadedSection> LoadedSections(Elf *elf)
{
    std::vector<LoadedSection> sections;
    size_t shstrndx = 0;
    size_t phnum = 0;
    size_t shnum = 0;
    // Without the program headers no load address can be worked out, so the list stays empty.
    if (elf_getphdrnum(elf, &phnum) != 0) {
        return sections;
    }
    // The number in the name is the index in the program header table, so it can skip values where
    // a header is not loadable or has no bytes in the file.
    if (elf_getshdrnum(elf, &shnum) != 0 || shnum == 0) {
        for (size_t k = 0; k < phnum; ++k) {
            GElf_Phdr ph;
            if (gelf_getphdr(elf, static_cast<int>(k), &ph) != nullptr && ph.p_type == PT_LOAD && ph.p_filesz != 0) {
                sections.push_back({"segment " + std::to_string(k), static_cast<uint32_t>(ph.p_paddr),
                                    static_cast<uint32_t>(ph.p_filesz), static_cast<uint32_t>(ph.p_vaddr), true,
                                    ph.p_offset});
            }
        }
        return sections;
    }
    if (elf_getshdrstrndx(elf, &shstrndx) != 0) {
        return sections;
    }
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        // Sections that take no memory on the target, such as debug data, and those without bytes
        // in the file, such as .bss, put nothing in flash.
        if (gelf_getshdr(scn, &sh) == nullptr || (sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_type == SHT_NOBITS ||
            sh.sh_size == 0) {
            continue;
        }
        const char *name = elf_strptr(elf, shstrndx, sh.sh_name);
        /* The load address: where the segment holding the section's bytes
         * puts them. */
        std::optional<uint64_t> load;
        // Matched by file offset, not by address, because .data runs in RAM but is stored in
        // flash. A section at offset 0x2100 in a segment at offset 0x2000 with p_paddr 0x8000
        // loads at 0x8100.
        for (size_t k = 0; k < phnum && !load; ++k) {
            GElf_Phdr ph;
            if (gelf_getphdr(elf, static_cast<int>(k), &ph) != nullptr && ph.p_type == PT_LOAD &&
                sh.sh_offset >= ph.p_offset && sh.sh_offset + sh.sh_size <= ph.p_offset + ph.p_filesz) {
                load = ph.p_paddr + (sh.sh_offset - ph.p_offset);
            }
        }
        if (!load) {
            continue; /* not loaded: nothing of it reaches the flash */
        }
        sections.push_back({name != nullptr ? name : "?", static_cast<uint32_t>(*load),
                            static_cast<uint32_t>(sh.sh_size), static_cast<uint32_t>(sh.sh_addr), false, sh.sh_offset});
    }
    return sections;
}

std::optional<LoadedSection> CodeInRegion(const std::vector<LoadedSection> &sections, const RegionGeometry &region)
{
    for (const LoadedSection &s : sections) {
        // Widened to 64 bits so that a section near the top of the address space does not wrap to
        // a low end.
        const uint64_t end = uint64_t{s.loadAddress} + s.size;
        // Ends are exclusive: with a region starting at 0x19000, 16 bytes at 0x18FF0 end at
        // 0x19000 and do not reach it.
        const bool reaches = s.loadAddress < region.end() && end > region.start;
        const bool within = s.loadAddress >= region.start && end <= region.end();
        // A section counts even when it overlaps only in part.
        if (reaches && s.name != kRegionSection && !(s.segment && within)) {
            return s;
        }
    }
    return std::nullopt;
}

std::string CodeInRegionText(const std::string &path, const LoadedSection &s, const RegionGeometry &region)
{
    char at[64];
    // The name stays out of the fixed buffer, so a long one is not cut.
    std::snprintf(at, sizeof at, " (0x%X, %u bytes) %s", s.loadAddress, s.size,
                  s.segment ? "reaches into" : "lies inside");
    return path + (s.segment ? ": program " : ": section ") + s.name + at + " the storage region " +
           RangeText(region.start, region.end()) +
           ", which the store erases: keep code and data out of it (nvvars_region.ld in the linker script reserves it)";
}

} // namespace nvvars::host
