// SPDX-License-Identifier: MIT
#include "region_geometry.h"

#include "config.h"
#include "numbers.h"

#include <cstdio>

namespace nvvars::host {

/* This file is compiled with config.h's on-chip defaults. */
static_assert(PLATFORM == KL25, "region_geometry.cpp takes the on-chip defaults");
const RegionGeometry kOnchipRegion{FLASH_START_ADDRESS, FLASH_REGION_SIZE, FLASH_SECTOR_SIZE, FLASH_PFLASH_SIZE};
const uint32_t kToolSectorsMax = NVVARS_MAX_COUNT_SECTOR;

// The argument is 64 bits wide so that an oversized value is compared whole: 2^32 + 32768 cut to
// 32 bits would pass for 32 KB.
bool IsPartFlashSize(uint64_t bytes)
{
    for (const uint32_t size : kPartFlashSizes) {
        if (bytes == size) {
            return true;
        }
    }
    return false;
}

RegionGeometry DefaultOnchipRegion(uint32_t flashSize, uint32_t sectors)
{
    const uint32_t count = sectors != 0u ? sectors : kOnchipRegion.sectors();
    // The rule yields a sector number, not an address, so it is scaled below: sector 100 of
    // 1024-byte sectors starts at 0x19000.
    const uint32_t first = NVVARS_DEFAULT_START_SECTOR(flashSize, count);
    return {first * FLASH_SECTOR_SIZE, count * FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE, flashSize};
}

std::string OnchipRegionProblem(const RegionGeometry &r)
{
    char at[16];
    std::snprintf(at, sizeof at, "0x%X", r.start);
    const std::string what = "a region of " + std::to_string(r.size) + " bytes at " + at;
    // The zero test must come first: the remainders here and the division in sectors() are
    // undefined for a sector size of 0.
    if (r.sectorSize == 0u || r.start % r.sectorSize != 0u) {
        return what + ": it must start on a sector boundary (" + std::to_string(r.sectorSize) + " bytes)";
    }
    if (r.size % r.sectorSize != 0u) {
        return what + ": it must be whole " + std::to_string(r.sectorSize) + "-byte sectors";
    }
    // An odd count would put the middle of the region inside a sector, so that erasing one half
    // would also erase part of the other.
    if (r.sectors() < kToolSectorsMin || r.sectors() > kToolSectorsMax || r.sectors() % 2u != 0u) {
        return what + ": it must be an even number of sectors, " + std::to_string(kToolSectorsMin) + " to " +
               std::to_string(kToolSectorsMax) + " (" + std::to_string(r.sectors()) + " sectors given)";
    }
    if (r.start < 2u * r.sectorSize) {
        return what + ": it must start at sector 2 or later (sector 0 holds the vector table, sector 1 the flash "
                      "configuration field, whose erase secures the part)";
    }
    // The sum is taken in 64 bits. Start 0xFFFFFC00 with size 0x800 gives 0x100000400, where a
    // 32-bit sum would wrap to 0x400 and pass.
    if (uint64_t{r.start} + r.size > r.memorySize) {
        return what + ": it ends past the " + std::to_string(r.memorySize) + "-byte program flash";
    }
    return "";
}

std::optional<RegionOption> ParseRegionOption(std::string_view text)
{
    // The split is at the first colon, so 1:2:3 hands 2:3 to the number parser as the size.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto start = ParseNumber(text.substr(0, colon), UINT32_MAX);
    const auto size = ParseNumber(text.substr(colon + 1), UINT32_MAX);
    if (!start || !size) {
        return std::nullopt;
    }
    return RegionOption{static_cast<uint32_t>(*start), static_cast<uint32_t>(*size)};
}

std::string RangeText(uint32_t start, uint32_t end)
{
    char buf[32];
    // The end is exclusive, hence the subtraction. The longest text is 21 characters and its
    // terminator, which fits the buffer.
    std::snprintf(buf, sizeof buf, "0x%X-0x%X", start, end - 1u);
    return buf;
}

} // namespace nvvars::host
