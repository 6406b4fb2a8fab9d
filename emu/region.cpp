// SPDX-License-Identifier: MIT
#include "region.h"

#include "layout.h"

#include <algorithm>
#include <cstdio>

namespace nvvars_emu {

HalfLog decodeHalf(const Region &region, unsigned half)
{
    HalfLog log;
    const uint32_t offset = half * region.halfSize;
    log.start = region.start + offset;
    log.end = log.start;
    // Tested before any pointer is formed: a bad half number or a byte count other than two halves
    // returns no records, with end equal to start.
    if (half > 1u || region.bytes.size() != 2u * region.halfSize) {
        log.damage = "half lies outside the region";
        return log;
    }
    const uint8_t *base = region.bytes.data() + offset;
    log.erased = std::all_of(base, base + region.halfSize, [](uint8_t b) { return b == 0xFF; });
    const nvtool::Layout layout = nvtool::DecodeRegion(region.bytes);
    const nvtool::Half &h = layout.halves[half];
    for (const nvtool::Record &r : h.records) {
        Record out;
        // r.offset counts from the region's first byte, even for half 1, so the half's offset must
        // not be added again.
        out.address = region.start + r.offset;
        out.id = r.id;
        out.size = r.size;
        const uint8_t *at = region.bytes.data() + r.offset;
        out.value.assign(at + nvtool::kHeaderBytes, at + r.size);
        log.records.push_back(std::move(out));
    }
    log.end = log.start + h.logLength;
    // Records ahead of the bad header are kept. If it follows one 4-byte record at 0x19000, end is
    // 0x19004, printed in decimal as 102404.
    if (h.end == nvtool::LogEnd::damaged) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "header at %u has size %u", log.end, h.damagedSize);
        log.damage = buf;
    }
    return log;
}

} // namespace nvvars_emu
