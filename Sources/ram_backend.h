// SPDX-License-Identifier: MIT
/*
 * ram_backend — flash emulated in a RAM array lent by the application.
 *
 * Contract: flash address A is byte A of the lent array (FLASH_START_ADDRESS
 * is not subtracted), so the array must span FLASH_END_ADDRESS + 1 bytes and
 * stay valid for the rest of the run. Until an array is lent every operation
 * returns RAM_FLASH_ADDRESS_NOT_DEFINED and touches nothing. Addresses and
 * counts must be multiples of 4 (of FLASH_SECTOR_SIZE for erase) and lie in
 * the storage region; a refused request changes nothing. A write is a plain
 * overwrite (no NOR physics); erased bytes read 0xFF. RAM holds no weak
 * cells, so the two verify operations compare at the normal level: erased
 * means every byte 0xFF, written means equal to the given words. Their
 * answer goes to *pVerified (1 passes, 0 differs or refused), never into
 * the status.
 */
#ifndef NVVARS_RAM_BACKEND_H
#define NVVARS_RAM_BACKEND_H

#include "config.h"
#include "flash_status.h"

#include <stdint.h>

/* No array is lent yet. */
#define RAM_FLASH_ADDRESS_NOT_DEFINED 6u

#ifdef __cplusplus
extern "C" {
#endif

/* Address of byte 0 of the lent array; all ones while none is lent. */
extern uintptr_t ramFlashStartAddress;

/*
 * Lends the array and erases the storage region in it. A null array is never
 * used: the back-end stays as it was and RAM_FLASH_ADDRESS_NOT_DEFINED is
 * returned.
 */
uint32_t ram_flash_init(uint32_t *ramMemoryAddress);
uint32_t ram_flash_erase(uint32_t startAddress, uint32_t sizeBytes);
uint32_t ram_flash_write(uint32_t startAddress, uint32_t *data, uint32_t sizeBytes);
uint32_t ram_flash_read(uint32_t startAddress, uint32_t *data, uint32_t sizeBytes);
uint32_t ram_flash_verify_erase(uint32_t startAddress, uint32_t sizeBytes, uint32_t *pVerified);
uint32_t ram_flash_verify_write(uint32_t startAddress, const uint32_t *data, uint32_t sizeBytes, uint32_t *pVerified);

#if defined(NVVARS_HOST_SEAM)
/* Host builds: lends the array as it stands, without erasing it, and takes
 * back the array lent before (a null array: none is lent afterwards). */
void ram_flash_adopt(uint32_t *ramMemoryAddress);
#endif

#ifdef __cplusplus
}
#endif

#endif /* NVVARS_RAM_BACKEND_H */
