// SPDX-License-Identifier: MIT
/*
 * firmware_elf — what a firmware ELF says about its storage region, for the
 * emulator runner and the region tool alike.
 *
 * Contract: ElfRegion reads the absolute symbols of nvvars_region.ld (the
 * region's bounds, its sector size and the part's program-flash size; the
 * last two default to 1024 and 128 KB for images linked before they
 * existed) and returns nullopt when the bounds are absent. Bounds that no
 * on-chip store can use (end not after start, not whole sectors, an odd
 * count, below sector 2, past the flash) set problem instead.
 * LoadedSections lists the sections whose bytes a programmer writes, at their
 * load address (a .data section's bytes in flash, not its RAM address), and
 * CodeInRegion names the first of them, other than the region's own, that
 * lies inside the region: code or data the store's erase would destroy. An
 * ELF without section headers has only its program segments to say what is
 * loaded: LoadedSections lists them instead, and a segment counts as code or
 * data inside the region when it reaches into the region from outside it (one
 * wholly inside is the region's own content).
 * They work on an ELF handle that libelf opened; none throws.
 */
#ifndef NVVARS_HOST_FIRMWARE_ELF_H
#define NVVARS_HOST_FIRMWARE_ELF_H

#include "region_geometry.h"

#include <libelf.h>

#include <optional>
#include <string>
#include <vector>

namespace nvvars::host {

std::optional<RegionGeometry> ElfRegion(Elf *elf, std::string &problem);

struct LoadedSection {
    std::string name;
    uint32_t loadAddress; /* where its bytes are in flash */
    uint32_t size;
    uint32_t address;     /* where it runs (a RAM address for .data and .ramfunc) */
    bool segment = false; /* a program segment of an ELF without section headers */
    uint64_t offset = 0;  /* of its bytes in the file */
};
std::vector<LoadedSection> LoadedSections(Elf *elf);
std::optional<LoadedSection> CodeInRegion(const std::vector<LoadedSection> &sections, const RegionGeometry &region);

/* "<path>: section .apptable (0x19000, 16 bytes) lies inside the storage
 * region 0x19000-0x19FFF, which the store erases: ..." */
std::string CodeInRegionText(const std::string &path, const LoadedSection &s, const RegionGeometry &region);

} // namespace nvvars::host

#endif /* NVVARS_HOST_FIRMWARE_ELF_H */
