// SPDX-License-Identifier: MIT
// The store under test in the profile this test binary is built for, with
// its flash as a byte image that tests can inspect and lay records into.
//
// KL25: the on-chip driver over the simulated FTFA controller; flash
// outlives a reset, and Mount rebuilds the index from it.
// FIR: the RAM back-end over an array lent from power-on; Mount erases the
// region, so a hand-laid image is adopted with AdoptImage() (index build, no
// erase). Both reach the store through its public calls and the host seam
// alone (NvvarsHostReset, NvvarsHostAdopt, ram_flash_adopt).
#pragma once

#include "flash_access.h"
#if PLATFORM == FIR
#include "ram_backend.h"
#endif
#include "nvvars_internal.h"
#include "nvvars_record.h"
#include "store_check.h"

#if PLATFORM == KL25
#include "ftfa_sim.h"
#endif

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace nvvars::test {

constexpr uint32_t kStart = FLASH_START_ADDRESS;
constexpr uint32_t kHalfSize = FLASH_REGION_SIZE / 2;
constexpr uint32_t kSecond = kStart + kHalfSize;
constexpr uint32_t kEnd = FLASH_END_ADDRESS;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr bool kOnChip = PLATFORM == KL25;

#if PLATFORM == FIR
// The lent array, as large as the firmware's: bytes outside the region stay
// 0, so that a stray access shows.
alignas(4) inline std::array<uint32_t, 80> gArray{};
static_assert(sizeof(gArray) >= FLASH_END_ADDRESS + 1u + 128u);
inline uint8_t *FlashByte(uint32_t address) { return reinterpret_cast<uint8_t *>(gArray.data()) + address; }
#else
inline uint8_t *FlashByte(uint32_t address) { return nvvars::sim::TheController().flash() + address; }
#endif

// A new device: erased storage, RAM state as after reset.
inline void PowerOn()
{
#if PLATFORM == FIR
    gArray.fill(0u);
    std::memset(FlashByte(kStart), 0xFF, FLASH_REGION_SIZE);
    ram_flash_adopt(gArray.data());
#else
    nvvars::sim::TheController().reset();
#endif
    NvvarsHostReset();
}

// A reset: RAM back to its start-up values, flash kept.
inline void Reset()
{
    NvvarsHostReset();
#if PLATFORM == KL25
    nvvars::sim::TheController().rearm();
#endif
}

inline uint32_t MountStore()
{
#if PLATFORM == FIR
    return Mount(gArray.data());
#else
    return Mount();
#endif
}

// Mount over the flash image as it stands.
// On-chip: Mount, recovery included. RAM-backed: the index built over the
// lent array as it stands.
inline void AdoptImage() { ASSERT_EQ(NvvarsHostAdopt(), LIBRARY_OK); }

inline void Lay(uint32_t address, std::initializer_list<uint8_t> bytes)
{
    uint32_t a = address;
    for (uint8_t b : bytes) {
        *FlashByte(a++) = b;
    }
}

inline void Lay(uint32_t address, const std::vector<uint8_t> &bytes)
{
    std::memcpy(FlashByte(address), bytes.data(), bytes.size());
}

// A record as the store writes it: header, value, zeros up to size.
inline std::vector<uint8_t> Record(uint16_t id, uint8_t size, std::initializer_list<uint8_t> value)
{
    std::vector<uint8_t> r(size, 0u);
    std::copy(value.begin(), value.end(), r.begin() + STORAGE_RECORD_HEAD);
    const uint32_t header = NvvarsHeaderWord(id, size, value.size() != 0u ? *value.begin() : uint8_t{0});
    for (size_t i = 0; i < 4u && i < r.size(); ++i) {
        r[i] = static_cast<uint8_t>(header >> (8u * i));
    }
    return r;
}

inline std::vector<uint8_t> Bytes(uint32_t address, uint32_t n)
{
    return std::vector<uint8_t>(FlashByte(address), FlashByte(address) + n);
}

inline bool Erased(uint32_t address, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (*FlashByte(address + i) != 0xFFu) {
            return false;
        }
    }
    return true;
}

// The store's invariants (store_check.h) as gtest checks.
inline void ExpectSaneIndex() { EXPECT_EQ(nvvars::host::check::IndexProblem(FlashByte(0)), ""); }
inline nvvars::host::check::Values Values()
{
    std::string problem;
    nvvars::host::check::Values values = nvvars::host::check::ReadValues(FlashByte(0), &problem);
    EXPECT_EQ(problem, "");
    return values;
}

inline uint8_t Hello[] = "Hello world"; // 11 letters and the terminator

// Writes 20-byte then 4-byte records into the first half until `left` bytes
// remain before its end.
inline void FillFirstHalfLeaving(uint32_t left)
{
    uint8_t text[17] = {};
    while (gFlashWriteAddress == kNone || kSecond - gFlashWriteAddress > left + 20) {
        ASSERT_EQ(WriteString(1, text, 17), LIBRARY_OK);
    }
    while (kSecond - gFlashWriteAddress > left) {
        ASSERT_EQ(WriteByte(2, 0), LIBRARY_OK);
    }
    ASSERT_EQ(kSecond - gFlashWriteAddress, left);
}

class Store : public ::testing::Test {
  protected:
    void SetUp() override { PowerOn(); }
    void TearDown() override { PowerOn(); }
    void Mounted() { ASSERT_EQ(MountStore(), LIBRARY_OK); }
};

} // namespace nvvars::test
