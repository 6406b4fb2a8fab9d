// SPDX-License-Identifier: MIT
/*
 * elf_symbols — the symbol tables of an ELF image, for the host programs that
 * read firmware images (the emulator runner and the region tool).
 *
 * Contract: ForEachElfSymbol calls visit(name, symbol) for every symbol with
 * a non-empty name in every SHT_SYMTAB section of an ELF handle that libelf
 * opened, in table order; entries libelf cannot read are skipped. The names of
 * the absolute symbols by which a firmware image's linker script gives the
 * storage region stand here too. Header only; the caller links libelf.
 */
#ifndef NVVARS_HOST_ELF_SYMBOLS_H
#define NVVARS_HOST_ELF_SYMBOLS_H

#include <gelf.h>
#include <libelf.h>

#include <cstddef>

namespace nvvars::host {

/* First byte, and one past the last byte, of the storage region; its sector
 * size and the program-flash size of the part (nvvars_region.ld). */
inline constexpr const char *kRegionStartSymbol = "__storage_region_start";
inline constexpr const char *kRegionEndSymbol = "__storage_region_end";
inline constexpr const char *kRegionSectorSymbol = "__storage_sector_size";
inline constexpr const char *kFlashSizeSymbol = "__program_flash_size";
/* The output section that reserves the region: the only one allowed inside
 * it (with content, it is a provisioned region). */
inline constexpr const char *kRegionSection = ".storage_region";

template <typename Visit> void ForEachElfSymbol(Elf *elf, Visit &&visit)
{
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) {
            continue;
        }
        Elf_Data *data = elf_getdata(scn, nullptr);
        const size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t k = 0; data != nullptr && k < count; ++k) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) {
                continue;
            }
            const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name != nullptr && *name != '\0') {
                visit(name, sym);
            }
        }
    }
}

} // namespace nvvars::host

#endif /* NVVARS_HOST_ELF_SYMBOLS_H */
