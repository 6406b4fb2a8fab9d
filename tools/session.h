// SPDX-License-Identifier: MIT
/*
 * session — the store of this build's profile, running over a region image.
 *
 * Contract: the tool is built once per profile (nvvars: on-chip flash over
 * the simulated FTFA controller; nvvars-ram: the RAM back-end over an array
 * of its own). LoadStore puts a region image where the store's flash is and
 * returns the store to its state after a reset; MountStore then brings the
 * store up as the firmware does at start-up, except that the RAM-backed
 * profile adopts the image instead of erasing it. After that the store's
 * public functions work on the image; StoreRegion hands back what its flash
 * holds. Store addresses are regionStart + region offset in both profiles.
 * The store's and the back-end's state are reached only through the host
 * seam (NvvarsHostReset, NvvarsHostAdopt, ram_flash_adopt), never written
 * here.
 */
#ifndef NVVARS_TOOLS_SESSION_H
#define NVVARS_TOOLS_SESSION_H

#include "host_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nvvars::tool {

/* The profile this executable was built for, with the region where the
 * file holds it (the store's own, unless moved by UseRegion). */
extern const Geometry &kGeometry;
/* Reads and writes the region where region puts it in the files, on a part
 * of region.memorySize bytes of program flash: --region, --elf, an ELF's
 * symbols or the file's size. The store still runs it at its own address;
 * every address shown is the file's. Throws ToolError for a region the store
 * cannot take (another size, outside the flash, below sector 2, the
 * RAM-backed profile). fromCommandLine: ELF symbols no longer move it;
 * defaultRegion: nothing said where it is (Geometry::defaultRegion). */
void UseRegion(const RegionGeometry &region, bool fromCommandLine, bool defaultRegion);
/* Where the region in use was said to lie ("--elf", "--region", "the file"
 * or "the default"), kept for RegionInUse. */
void SetRegionSource(const char *source);
/* "region 0x19000-0x19FFF (from --elf)": the region in use, for the line
 * every command but dump and check prints, and for every message that says
 * the region holds nothing. */
std::string RegionInUse();
/* Whether mounting repairs an interrupted compaction (on-chip profile). */
extern const bool kMountRecovers;
/* Bytes of the region this executable's store was built for. */
extern const uint32_t kStoreRegionSize;
/* Exit status of a fault inside the tool (the store or the simulated flash
 * did what they must not), apart from 1 (refused) and 2 (bad input). */
inline constexpr int kExitInternal = 3;

void LoadStore(const std::vector<uint8_t> &region);

struct MountResult {
    int erasedHalf = -1; /* the half that mounting erased, or -1 */
    /* The row of the two-used-halves decision that chose it (NvvarsRecoveryRow,
     * nvvars_recovery.h), or 0 when the halves were not both used. */
    uint8_t row = 0;
};
MountResult MountStore();

std::vector<uint8_t> StoreRegion();

/* The store's index entry of id: the address of its newest record, or
 * 0xFFFFFFFF. */
uint32_t IndexEntry(uint16_t id);

/* The size byte of the record header at a store address. */
uint8_t HeaderSize(uint32_t address);

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_SESSION_H */
