// SPDX-License-Identifier: MIT
/*
 * region — the storage region of a run as records, decoded by the host
 * layout module (host/layout.h), whose soundness rule is the store's own.
 */
#ifndef NVVARS_EMU_REGION_H
#define NVVARS_EMU_REGION_H

#include <cstdint>
#include <string>
#include <vector>

namespace nvvars_emu {

/* The storage region as the firmware sees it. */
struct Region {
    uint32_t start = 0; /* address of the first byte (flash address or array offset) */
    uint32_t halfSize = 0;
    std::vector<uint8_t> bytes; /* both halves */
};

/* A record found by walking a half. */
struct Record {
    uint32_t address = 0;
    uint16_t id = 0;
    uint8_t size = 0;
    std::vector<uint8_t> value; /* bytes 3 .. size-1 of the record */
};

struct HalfLog {
    uint32_t start = 0;
    std::vector<Record> records;
    uint32_t end = 0;    /* first address after the log */
    bool erased = false; /* every byte 0xFF */
    std::string damage;  /* why the walk stopped early, or "" */
};

/* One half of a region as the store's log: records from its first byte up
 * to an erased id, the end of the half, or a header the store does not take
 * as sound (nvvars_record.h), where the firmware sees the end of the log. */
HalfLog decodeHalf(const Region &region, unsigned half);

} // namespace nvvars_emu

#endif /* NVVARS_EMU_REGION_H */
