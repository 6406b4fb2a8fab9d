/* SPDX-License-Identifier: MIT */
/*
 * nvvars_region.ld — the storage region for a linker script: its symbols,
 * and a link that fails when code or data is placed inside it.
 *
 * Include it inside the SECTIONS of any linker script, after the sections
 * that go to flash:
 *
 *     SECTIONS
 *     {
 *       ...
 *       INCLUDE nvvars_region.ld
 *     }
 *
 * The build writes it, run through the C preprocessor with Sources/config.h
 * and the store's region settings, next to the store library and puts that
 * folder on the link's search path (cmake/startup.cmake), so the values are
 * the store's own.
 *
 * The symbols tell the host programs (the emulator runner, the nvvars tool)
 * where the region is and which part the image is for. The output section
 * .storage_region reserves the region without loading anything into it
 * (NOLOAD: no bytes in the .bin or .hex file, so programming the image
 * leaves the region's records alone); the linker then refuses any other
 * section whose address overlaps it, naming both. The assertion covers the
 * load image of .data, which lives in flash at another address than the
 * section's own; the runner and the tool check every other section.
 */
#include "config.h"

__storage_region_start = FLASH_START_ADDRESS;
__storage_region_end = FLASH_END_ADDRESS + 1;
__storage_sector_size = FLASH_SECTOR_SIZE;
__program_flash_size = FLASH_PFLASH_SIZE;

.storage_region FLASH_START_ADDRESS (NOLOAD) :
{
  . += FLASH_REGION_SIZE;
}

ASSERT(LOADADDR(.data) + SIZEOF(.data) <= __storage_region_start || LOADADDR(.data) >= __storage_region_end,
       "nvvars: the load image of .data lies inside the storage region (__storage_region_start to __storage_region_end)")
