// SPDX-License-Identifier: MIT
// The RAM back-end built with the on-chip profile's values: a 106496-byte
// array, 1024-byte sectors, region 102400..106495.
#include "ram_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks the RAM back-end on one zeroed array covering addresses 0 to 106495. Init must erase just
// the region, erases must take whole sectors inside it, and word writes and reads are tried at its
// edges. The steps share the array, so their order matters.
static_assert(FLASH_START_ADDRESS == 102400 && FLASH_END_ADDRESS == 106495 && FLASH_SECTOR_SIZE == 1024);

TEST(RamBackendOnChipValues, RegionSectorsAndRange)
{
    std::vector<uint32_t> array((FLASH_END_ADDRESS + 1) / 4, 0u);
    auto *bytes = reinterpret_cast<uint8_t *>(array.data());
    ASSERT_EQ(ram_flash_init(array.data()), FLASH_ERROR_OK);
    EXPECT_EQ(bytes[FLASH_START_ADDRESS - 1], 0x00);
    for (uint32_t i = FLASH_START_ADDRESS; i <= FLASH_END_ADDRESS; ++i) {
        ASSERT_EQ(bytes[i], 0xFF) << i;
    }

    // Init left the region at 0xFF, so it is zeroed by hand; otherwise the erased sector could not
    // be told from its neighbours.
    std::memset(bytes + FLASH_START_ADDRESS, 0, FLASH_REGION_SIZE);
    EXPECT_EQ(ram_flash_erase(102400 + 512, 1024), FLASH_ERROR_ALIGNMENT);
    EXPECT_EQ(ram_flash_erase(102400, 512), FLASH_ERROR_ALIGNMENT);
    // 101376 is sector-aligned but lies one sector below the region, so the range test alone
    // refuses it.
    EXPECT_EQ(ram_flash_erase(101376, 1024), FLASH_ERROR_ADDRESS);
    EXPECT_EQ(ram_flash_erase(104448, 1024), FLASH_ERROR_OK);
    EXPECT_EQ(bytes[104447], 0x00);
    EXPECT_EQ(bytes[104448], 0xFF);
    EXPECT_EQ(bytes[105471], 0xFF);
    EXPECT_EQ(bytes[105472], 0x00);

    uint32_t word = 0x12345678u;
    // 0x19FFC is 106492, the region's last word; 8 bytes from there would run past 106495.
    EXPECT_EQ(ram_flash_write(0x19FFC, &word, 4), FLASH_ERROR_OK);
    EXPECT_EQ(ram_flash_write(0x19FFC, &word, 8), FLASH_ERROR_ADDRESS);
    EXPECT_EQ(ram_flash_write(0x18FFC, &word, 4), FLASH_ERROR_ADDRESS);
    // A zero-length read is accepted even at 106496, one past the end.
    EXPECT_EQ(ram_flash_read(0x1A000, &word, 0), FLASH_ERROR_OK);
    uint32_t back = 0;
    EXPECT_EQ(ram_flash_read(0x19FFC, &back, 4), FLASH_ERROR_OK);
    EXPECT_EQ(back, 0x12345678u);
}

} // namespace
