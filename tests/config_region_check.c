/* SPDX-License-Identifier: MIT */
/* config.h with the settings of one region case (tests/region_cases.txt): a
 * refused case stops at config.h's own #error; an accepted one must put the
 * region at the first sector the table names, EXPECT_FIRST_SECTOR, with
 * EXPECT_COUNT_SECTOR sectors of 1024 bytes. */
#include "config.h"

#ifdef EXPECT_FIRST_SECTOR
_Static_assert(FLASH_START_SECTOR == EXPECT_FIRST_SECTOR, "the first sector of the region");
_Static_assert(FLASH_START_ADDRESS == EXPECT_FIRST_SECTOR * 1024, "the first byte of the region");
_Static_assert(FLASH_REGION_SIZE == EXPECT_COUNT_SECTOR * 1024, "the size of the region");
_Static_assert(FLASH_END_ADDRESS == (EXPECT_FIRST_SECTOR + EXPECT_COUNT_SECTOR) * 1024 - 1,
               "the last byte of the region");
_Static_assert(FLASH_END_SECTOR == EXPECT_FIRST_SECTOR + EXPECT_COUNT_SECTOR - 1, "the last sector of the region");
#endif
