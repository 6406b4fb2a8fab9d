// SPDX-License-Identifier: MIT
/*
 * main — the demonstration program of both firmware images.
 *
 * Contract: main mounts the store, writes one variable of every type,
 * overwrites each, reads them back, compacts, writes once more, compacts
 * again and then idles for ever. It prints nothing and tests no result;
 * every status and value is kept in a local of main. In the RAM-backed build
 * it owns arrayFlashInRam and lends it to the store at Mount for the rest of
 * the run; the emulated storage region is bytes FLASH_START_ADDRESS to
 * FLASH_END_ADDRESS of it and the other bytes are never touched.
 */
#ifndef NVVARS_MAIN_H
#define NVVARS_MAIN_H

#include "config.h"

#include <stdint.h>

#if PLATFORM == FIR
#define MAIN_FLASH_IN_RAM_WORDS 80u /* Longwords of the array the demonstration lends to Mount. */

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t arrayFlashInRam[MAIN_FLASH_IN_RAM_WORDS];

#ifdef __cplusplus
}
#endif
#endif

#endif /* NVVARS_MAIN_H */
