// SPDX-License-Identifier: MIT
/*
 * flash_access — the store's only path to non-volatile memory.
 *
 * Contract: seven pass-through operations onto exactly one back-end chosen by
 * PLATFORM at build time (onchip_flash for KL25, ram_backend for FIR). Every
 * status comes back from the back-end unchanged; the layer's only work is
 * turning sector numbers into a byte range for FlashErase. This header
 * includes the configuration and then the selected back-end's header, so its
 * users see the configuration, the flash operations and the flash statuses
 * (with RAM_FLASH_ADDRESS_NOT_DEFINED in the RAM-backed profile) through it
 * alone. Addresses and byte counts given to FlashWrite and FlashRead are
 * multiples of 4 and their buffers are 4-byte aligned. Calls must not
 * overlap.
 */
#ifndef NVVARS_FLASH_ACCESS_H
#define NVVARS_FLASH_ACCESS_H

#include "config.h"

#if PLATFORM == KL25
#include "onchip_flash.h"
#else
#include "ram_backend.h"
#endif

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if PLATFORM == KL25
/* Does nothing on the chip; returns FLASH_ERROR_OK. */
uint32_t FlashInitialize(void);
#else
/* Lends the RAM array to the back-end and erases the storage region. */
uint32_t FlashInitialize(uint32_t *ramMemoryAddress);
#endif

/* Does nothing (the RAM array is never taken back); returns FLASH_ERROR_OK. */
uint32_t FlashUninitialize(void);

/*
 * Erases countSector sectors from startSector. Sector numbers whose byte
 * address or byte count does not fit in 32 bits erase nothing and are
 * refused with FLASH_ERROR_ADDRESS (after the back-end's not-lent test).
 */
uint32_t FlashErase(uint32_t startSector, uint32_t countSector);

uint32_t FlashWrite(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes);
uint32_t FlashRead(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes);

/*
 * The two verify operations: *pVerified becomes 1 when the range reads
 * erased (FlashVerifyErase) or holds the words at data (FlashVerifyWrite),
 * else 0. On the chip they read at the user margin, so a cell that a cut
 * command left charged in between fails; the RAM back-end compares at the
 * normal level. A difference is a result, never a status: the status is
 * FLASH_ERROR_OK unless the request is refused or the controller fails.
 */
uint32_t FlashVerifyErase(uint32_t startAddr, uint32_t sizeBytes, uint32_t *pVerified);
uint32_t FlashVerifyWrite(uint32_t startAddr, const uint32_t *data, uint32_t sizeBytes, uint32_t *pVerified);

#ifdef __cplusplus
}
#endif

#endif /* NVVARS_FLASH_ACCESS_H */
