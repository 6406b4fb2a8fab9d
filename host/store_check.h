// SPDX-License-Identifier: MIT
// The store's invariants over a flash image, each check returning what is
// wrong ("" when it holds): shared by the gtest suites, the power-cut sweep
// and the fuzzer, so that all three hold the store to the same rules. No test
// framework here; `flash` is the byte array in which flash address A is
// byte A (the simulated controller's flash, or the lent RAM array).
//
// The record rules are written out here rather than taken from the store, so
// that a fault in the store's own rule shows: a record is a header (id, size)
// and its value, its size a multiple of 4 from 4 to 20, inside its half.
#pragma once

#include "nvvars.h"

#if PLATFORM == KL25
#include "ftfa_sim.h"
#endif

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nvvars::host::check {

constexpr uint32_t kStart = FLASH_START_ADDRESS;
constexpr uint32_t kHalfSize = FLASH_REGION_SIZE / 2u;
constexpr uint32_t kSecond = kStart + kHalfSize;
constexpr uint32_t kEnd = FLASH_END_ADDRESS;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kLargestRecord = 20u;
constexpr uint32_t kLargestString = 17u;

// The bytes a record of a value of n bytes takes: the 3-byte header and the
// value, zero-padded to a multiple of 4.
constexpr uint32_t RecordBytes(uint32_t n) { return (n + 3u + 3u) / 4u * 4u; }

// Each index entry absent, or the 4-aligned address of a record of its own id
// whose size is one the store writes and which ends inside its half; all
// entries in the same half.
inline std::string IndexProblem(const uint8_t *flash)
{
    std::ostringstream why;
    uint32_t half = kNone;
    for (uint32_t id = 0; id < FLASH_MAXIMUM_VARIABLES; ++id) {
        const uint32_t a = variablesList[id];
        if (a == kNone) {
            continue;
        }
        if (a % 4u != 0u || a < kStart || a > kEnd) {
            why << "id " << id << " indexed at 0x" << std::hex << a << ", not an aligned region address";
            return why.str();
        }
        const uint32_t start = a < kSecond ? kStart : kSecond;
        if (half != kNone && half != start) {
            why << "index spans both halves (id " << id << ")";
            return why.str();
        }
        half = start;
        const uint8_t *r = flash + a;
        const uint32_t size = r[2];
        if ((r[0] | (r[1] << 8)) != static_cast<int>(id)) {
            why << "id " << id << " indexed at a record of id " << (r[0] | (r[1] << 8));
            return why.str();
        }
        if (size < 4u || size > kLargestRecord || size % 4u != 0u || a - start + size > kHalfSize) {
            why << "id " << id << " indexed at a record of size " << size;
            return why.str();
        }
    }
    return "";
}

// A value as ReadString gives it back: the record's payload, value and zero
// padding (size less the header).
using Value = std::vector<uint8_t>;
using Values = std::vector<std::optional<Value>>; // by id

// What every id reads as through ReadString. A read status other than
// LIBRARY_OK or LIBRARY_ID_DO_NOT_EXISTS goes to *problem.
inline Values ReadValues(const uint8_t *flash, std::string *problem = nullptr)
{
    Values values(FLASH_MAXIMUM_VARIABLES);
    for (uint16_t id = 0; id < FLASH_MAXIMUM_VARIABLES; ++id) {
        uint8_t data[kLargestString];
        const uint8_t status = ReadString(id, data, kLargestString);
        if (status == LIBRARY_OK) {
            const uint32_t size = flash[variablesList[id] + 2u];
            values[id] = Value(data, data + (size >= 3u && size - 3u <= kLargestString ? size - 3u : 0u));
        } else if (status != LIBRARY_ID_DO_NOT_EXISTS && problem != nullptr) {
            *problem += "id " + std::to_string(id) + " read status " + std::to_string(status) + "; ";
        }
    }
    return values;
}

// The bytes of flash below and above the region all still read `fill`.
inline std::string OutsideRegionProblem(const uint8_t *flash, uint32_t flashSize, uint8_t fill)
{
    for (uint32_t a = 0; a < flashSize; ++a) {
        if ((a < kStart || a > kEnd) && flash[a] != fill) {
            std::ostringstream why;
            why << "byte at 0x" << std::hex << a << " outside the region changed";
            return why.str();
        }
    }
    return "";
}

#if PLATFORM == KL25
// Every command in the log was an erase, a program or a check inside the region.
inline std::string CommandProblem(const std::vector<nvvars::sim::Command> &log)
{
    for (const nvvars::sim::Command &c : log) {
        const bool known = c.code == nvvars::sim::kEraseSector || c.code == nvvars::sim::kProgramLongword ||
                           c.code == nvvars::sim::kReadOnesSection || c.code == nvvars::sim::kProgramCheck;
        if (c.address < kStart || c.address > kEnd || !known) {
            std::ostringstream why;
            why << "flash command 0x" << std::hex << int(c.code) << " at 0x" << c.address
                << (known ? " outside the region" : " of a kind the store never issues");
            return why.str();
        }
    }
    return "";
}
#endif

} // namespace nvvars::host::check
