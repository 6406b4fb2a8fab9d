// SPDX-License-Identifier: MIT
/*
 * onchip_flash — the MKL25Z4's own program flash through its FTFA controller.
 *
 * Contract: erase, program and read the storage region (FLASH_START_ADDRESS to
 * FLASH_END_ADDRESS of the on-chip profile) one controller command at a time,
 * busy-waiting on CCIF with no time-out, and clear the controller cache once
 * at the end of every erase or write call. Alignment (multiples of 4) is
 * tested before the range; a refused request touches no register. A command
 * that ends with an error flag stops the operation; what was done before it
 * stays done. An erase runs one command per sector, from the sector holding
 * the start up to the one holding the last byte; an empty erase or write runs
 * no command but still clears the cache; a read runs none and leaves the
 * cache alone. Program data words are taken from a 4-byte aligned buffer and
 * land in flash in memory byte order. The module holds no state.
 *
 * The two verify operations read at the user margin, where a cell that a cut
 * command left charged in between fails even when it reads as wanted at the
 * normal level. They take the same range test, run their commands from the
 * same RAM-resident sequence, change nothing and leave the cache alone; with
 * commands masked each command checks at most one longword or one sector. A
 * check that finds a difference is a result, not a controller failure: the
 * status stays FLASH_ERROR_OK and *pVerified becomes 0. *pVerified is 1 only
 * when the whole range passed (an empty range passes with no command), and 0
 * whenever the status is not FLASH_ERROR_OK.
 */
#ifndef NVVARS_ONCHIP_FLASH_H
#define NVVARS_ONCHIP_FLASH_H

#include "config.h"
#include "flash_status.h"

#include <stdint.h>

/* FTFA command codes. */
#define FTFx_VERIFY_BLOCK 0x00u         /* Read 1s Block. */
#define FTFx_VERIFY_SECTION 0x01u       /* Read 1s Section. */
#define FTFx_PROGRAM_CHECK 0x02u        /* Program Check. */
#define FTFx_READ_RESOURCE 0x03u        /* Read Resource. */
#define FTFx_PROGRAM_LONGWORD 0x06u     /* Program Longword. */
#define FTFx_PROGRAM_PHRASE 0x07u       /* Program Phrase. */
#define FTFx_ERASE_BLOCK 0x08u          /* Erase Flash Block. */
#define FTFx_ERASE_SECTOR 0x09u         /* Erase Flash Sector. */
#define FTFx_PROGRAM_SECTION 0x0Bu      /* Program Section. */
#define FTFx_VERIFY_ALL_BLOCK 0x40u     /* Read 1s All Blocks. */
#define FTFx_READ_ONCE 0x41u            /* Read Once. */
#define FTFx_PROGRAM_ONCE 0x43u         /* Program Once. */
#define FTFx_ERASE_ALL_BLOCK 0x44u      /* Erase All Blocks. */
#define FTFx_SWAP_CONTROL 0x46u         /* Swap Control. */
#define FTFx_SET_FLEXRAM_FUNCTION 0x81u /* Set FlexRAM Function. */

#ifdef __cplusplus
extern "C" {
#endif

/* Address of FCCOB3, where the four command-address bytes begin. Part of the
 * interface only: the driver reaches the registers through ftfa_port.h. */
extern volatile uint32_t *const kFCCOBx;

uint32_t flash_init(void);
uint32_t flash_erase(uint32_t startAddr, uint32_t sizeBytes);
uint32_t flash_write(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes);
uint32_t flash_read(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes);
/* Every bit of the range erased: one Read 1s Section over the range, or,
 * built with NVVARS_MASK_INTERRUPTS or NVVARS_ERASE_SUSPEND (each command
 * masked), one per sector it touches, stopping at the first that fails, so
 * that interrupts wait at most one sector's check. */
uint32_t flash_verify_erase(uint32_t startAddr, uint32_t sizeBytes, uint32_t *pVerified);
/* One Program Check per longword, stopping at the first that differs: each
 * longword holds the word at data (4-byte aligned, memory byte order). */
uint32_t flash_verify_write(uint32_t startAddr, const uint32_t *data, uint32_t sizeBytes, uint32_t *pVerified);

#ifdef __cplusplus
}
#endif

#endif /* NVVARS_ONCHIP_FLASH_H */
