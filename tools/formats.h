// SPDX-License-Identifier: MIT
/*
 * formats — how the tool prints addresses, bytes and decoded values.
 *
 * Store addresses are printed with as many hex digits as the profile's
 * highest region address needs; offsets count from the region's start.
 */
#ifndef NVVARS_TOOLS_FORMATS_H
#define NVVARS_TOOLS_FORMATS_H

#include "json.h"
#include "host_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nvvars::tool {

/* 0x and at least digits hex digits, lower case. Inline: the profile-free
 * argument parsers use it too. */
inline std::string Hex(uint64_t v, int digits = 1)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}
int AddressDigits();
/* A store address (flash address, or offset into the lent array). */
std::string Addr(uint32_t address);
/* Offset from the region's start, e.g. "+01C". */
std::string Offset(uint32_t offset);
std::string BytesHex(const uint8_t *bytes, size_t n, const char *sep);
std::string Pad(std::string s, size_t width);

/* The store address of a region offset. */
uint32_t StoreAddress(uint32_t regionOffset);
std::string HalfRange(const Half &half);

/* The "format" key of dump --json. */
const char *FormatKey(const RegionFile &file);
const char *LogEndName(LogEnd end);

/* A record's value read as every type its size allows. */
std::string DecodedValues(const uint8_t *rec, uint8_t size);
void JsonValues(Json &j, const uint8_t *rec, uint8_t size);

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_FORMATS_H */
