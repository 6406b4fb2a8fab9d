// SPDX-License-Identifier: MIT
#include "region_geometry.h"

#include "config.h"

#include <charconv>
#include <cstdio>

namespace nvhost {

/* This file is compiled with config.h's on-chip defaults. */
static_assert(PLATFORM == KL25, "region_geometry.cpp takes the on-chip defaults");
const RegionGeometry kOnchipRegion{FLASH_START_ADDRESS, FLASH_REGION_SIZE, FLASH_SECTOR_SIZE, FLASH_PFLASH_SIZE};
const uint32_t kToolSectorsMax = NVVARS_MAX_COUNT_SECTOR;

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
    const uint32_t first = NVVARS_DEFAULT_START_SECTOR(flashSize, count);
    return {first * FLASH_SECTOR_SIZE, count * FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE, flashSize};
}

std::string OnchipRegionProblem(const RegionGeometry &r)
{
    char at[16];
    std::snprintf(at, sizeof at, "0x%X", r.start);
    const std::string what = "a region of " + std::to_string(r.size) + " bytes at " + at;
    if (r.sectorSize == 0u || r.start % r.sectorSize != 0u) {
        return what + ": it must start on a sector boundary (" + std::to_string(r.sectorSize) + " bytes)";
    }
    if (r.size % r.sectorSize != 0u) {
        return what + ": it must be whole " + std::to_string(r.sectorSize) + "-byte sectors";
    }
    if (r.sectors() < kToolSectorsMin || r.sectors() > kToolSectorsMax || r.sectors() % 2u != 0u) {
        return what + ": it must be an even number of sectors, " + std::to_string(kToolSectorsMin) + " to " +
               std::to_string(kToolSectorsMax) + " (" + std::to_string(r.sectors()) + " sectors given)";
    }
    if (r.start < 2u * r.sectorSize) {
        return what + ": it must start at sector 2 or later (sector 0 holds the vector table, sector 1 the flash "
                      "configuration field, whose erase secures the part)";
    }
    if (uint64_t{r.start} + r.size > r.memorySize) {
        return what + ": it ends past the " + std::to_string(r.memorySize) + "-byte program flash";
    }
    return "";
}

namespace {
std::optional<uint32_t> StrictNumber(std::string_view s)
{
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    /* from_chars takes no sign, space or prefix of its own. */
    if (s.empty() || s[0] == '+' || s[0] == '-') {
        return std::nullopt;
    }
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}
} // namespace

std::optional<RegionOption> ParseRegionOption(std::string_view text)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto start = StrictNumber(text.substr(0, colon));
    const auto size = StrictNumber(text.substr(colon + 1));
    if (!start || !size) {
        return std::nullopt;
    }
    return RegionOption{*start, *size};
}

std::string RangeText(uint32_t start, uint32_t end)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%X-0x%X", start, end - 1u);
    return buf;
}

} // namespace nvhost
