// SPDX-License-Identifier: MIT
/*
 * region_geometry — where a storage region lies, as a value for the host
 * programs (tool, emulator runner, tests, fuzzers).
 *
 * Contract: a RegionGeometry is the region's first byte, its size (two equal
 * halves of whole sectors), the sector size and the size of the memory that
 * holds it (the part's program flash, or the lent array). kOnchipRegion and
 * kRamRegion are the build defaults of config.h for each profile, and
 * DefaultOnchipRegion applies config.h's rule for a part of another size.
 * OnchipRegionProblem says why a region cannot hold an on-chip store ("" when
 * it can; else "a region of N bytes at 0x...: why"), and ParseRegionOption is the one reading of the START:SIZE option
 * that the tool and the runner take. Nothing here throws.
 */
#ifndef NVVARS_HOST_REGION_GEOMETRY_H
#define NVVARS_HOST_REGION_GEOMETRY_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nvvars::host {

struct RegionGeometry {
    uint32_t start;      /* first byte: a flash address, or an offset into the lent array */
    uint32_t size;       /* bytes, two equal halves of whole sectors */
    uint32_t sectorSize; /* bytes of one erasable sector */
    uint32_t memorySize; /* bytes of the memory holding it: the part's program flash, or the lent array */

    uint32_t half() const { return size / 2u; }
    uint32_t end() const { return start + size; } /* one past the last byte */
    uint32_t sectors() const { return size / sectorSize; }
    bool operator==(const RegionGeometry &) const = default;
};

/* The defaults of config.h: the on-chip region of the 128 KB part, and the
 * RAM-backed region in the demonstration's lent array. */
extern const RegionGeometry kOnchipRegion;
extern const RegionGeometry kRamRegion;

/* Program-flash sizes of the parts this store is built for (MKL25Z32, 64,
 * 128), smallest first. */
inline constexpr uint32_t kPartFlashSizes[] = {32u * 1024u, 64u * 1024u, 128u * 1024u};
bool IsPartFlashSize(uint64_t bytes);

/* Sector counts a region may have, and the tool has a store for: every even
 * count in this range (the maximum is config.h's NVVARS_MAX_COUNT_SECTOR). */
inline constexpr uint32_t kToolSectorsMin = 2u;
extern const uint32_t kToolSectorsMax;

/* The region a build for a part of flashSize bytes gets when no start sector
 * is given (config.h's rule), with kOnchipRegion's sector count unless
 * sectors is given. */
RegionGeometry DefaultOnchipRegion(uint32_t flashSize, uint32_t sectors = 0u);

/* "" when an on-chip store can live there: whole sectors, an even count of
 * kToolSectorsMin to kToolSectorsMax, from sector 2 on (sector 1 holds the flash configuration
 * field, whose erase secures the part), and inside the program flash. */
std::string OnchipRegionProblem(const RegionGeometry &region);

/* START:SIZE, each decimal or 0x hex digits and nothing else (no sign, no
 * space, not empty), both below 2^32. */
struct RegionOption {
    uint32_t start;
    uint32_t size;
};
std::optional<RegionOption> ParseRegionOption(std::string_view text);

/* "0x19000-0x19FFF" for start 0x19000, end 0x1A000 */
std::string RangeText(uint32_t start, uint32_t end);

} // namespace nvvars::host

#endif /* NVVARS_HOST_REGION_GEOMETRY_H */
