/* SPDX-License-Identifier: MIT */
/*
 * nvvars_region.ld — the storage region for a linker script: its symbols,
 * and a link that fails when code or data is placed inside it.
 *
 * Include it inside the SECTIONS of any linker script, after the sections
 * that go to flash, with the end of the part's flash defined first:
 *
 *     SECTIONS
 *     {
 *       ...
 *       __nvvars_flash_end = ORIGIN(FLASH) + LENGTH(FLASH);
 *       INCLUDE nvvars_region.ld
 *     }
 *
 * The link fails when __nvvars_flash_end is missing, or when the region
 * ends past it (a store built for a larger part than the script's: most
 * often NVVARS_PFLASH_SIZE not set). __nvvars_region_reserved, defined last,
 * is the symbol the store refers to, so that a script without this fragment
 * does not link either.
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

/* The ternary reads __nvvars_flash_end only where it is defined: ld then
 * reports the first assertion alone, not an undefined symbol. */
ASSERT(DEFINED(__nvvars_flash_end),
       "nvvars: define __nvvars_flash_end, the end of the part's flash (ORIGIN(FLASH) + LENGTH(FLASH)), before INCLUDE nvvars_region.ld (README: Own start-up and linker script)")
ASSERT(__storage_region_end <= (DEFINED(__nvvars_flash_end) ? __nvvars_flash_end : __storage_region_end),
       "nvvars: the storage region ends past __nvvars_flash_end, the end of the script's flash: the store was built for a larger part (set NVVARS_PFLASH_SIZE; README: Own start-up and linker script)")
__nvvars_region_reserved = 1;
