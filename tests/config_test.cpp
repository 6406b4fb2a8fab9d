// SPDX-License-Identifier: MIT
// The configuration values of the profile this file is compiled with.
#include "config.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned kHalfSize = FLASH_REGION_SIZE / 2;

// The #if below compares PLATFORM with these values, and the preprocessor reads an undefined name
// as 0, so an unset PLATFORM would take the KL25 branch.
static_assert(KL25 == 0 && FIR == 1);
static_assert(FLASH_MAXIMUM_VARIABLES == 100 && USE_VARIABLE_LIST == 1);
static_assert(FLASH_ADDRESS_ALIGMENT == 4 && FLASH_WRITE_SIZE == 4);
// The largest record, 20 bytes, is five whole 4-byte writes.
static_assert(FLASH_COUNT_SECTOR == 4 && STORAGE_RECORD_MAXIMUM_SIZE == 20);

#if PLATFORM == KL25
static_assert(FLASH_SECTOR_SIZE == 1024 && FLASH_START_SECTOR == 100);
static_assert(FLASH_END_SECTOR == 103);
// Start sector times sector size: 100 * 1024 = 102400.
static_assert(FLASH_START_ADDRESS == 102400 && FLASH_START_ADDRESS == 0x19000);
static_assert(FLASH_REGION_SIZE == 4096);
static_assert(FLASH_END_ADDRESS == 106495 && FLASH_END_ADDRESS == 0x19FFF);
static_assert(kHalfSize == 2048 && FLASH_START_ADDRESS + kHalfSize == 104448);
#elif PLATFORM == FIR
static_assert(FLASH_SECTOR_SIZE == 32 && FLASH_START_SECTOR == 2);
static_assert(FLASH_END_SECTOR == 5);
static_assert(FLASH_START_ADDRESS == 64 && FLASH_REGION_SIZE == 128);
// The end address is inclusive: 64 + 128 - 1 = 191.
static_assert(FLASH_END_ADDRESS == 191);
static_assert(kHalfSize == 64 && FLASH_START_ADDRESS + kHalfSize == 128);
#else
#error "unknown profile"
#endif

// Each half is two whole sectors, so one half can be erased alone.
static_assert(kHalfSize == 2 * FLASH_SECTOR_SIZE);

} // namespace
