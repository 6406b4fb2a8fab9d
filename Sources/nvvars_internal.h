// SPDX-License-Identifier: MIT
/*
 * nvvars_internal — the store's RAM state and, in host builds, the host seam
 * through which tests and host tools reset the store and adopt an image.
 *
 * Contract: firmware code includes nvvars.h only. wasMount and
 * gFlashWriteAddress have external linkage in every build (a debugger or the
 * emulator runner reads them by symbol); host code reads them and never
 * assigns them: it goes through NvvarsHostReset and NvvarsHostAdopt.
 */
#ifndef NVVARS_NVVARS_INTERNAL_H
#define NVVARS_NVVARS_INTERNAL_H

#include "nvvars.h"
#include "nvvars_record.h"

#include <stdint.h>

/* A name that code outside the store's translation unit uses: it stays an
 * external symbol when the unit is compiled with -fwhole-program (GCC). */
#if defined(__GNUC__) && !defined(__clang__)
#define NVVARS_EXTERNAL __attribute__((externally_visible))
#else
#define NVVARS_EXTERNAL
#endif

#ifdef __cplusplus
extern "C" {
#endif
extern uint8_t wasMount;
extern uint32_t gFlashWriteAddress;
/* 1 while a store call holds the store (the re-entry guard). */
extern uint8_t gStoreBusy;
#ifdef __cplusplus
}
#endif

#if defined(NVVARS_HOST_SEAM)
/*
 * The host seam: what tests and host tools need beyond the public calls, so
 * that no host code writes the store's state itself. Host builds only.
 */
#ifdef __cplusplus
extern "C" {
#endif
/* RAM state back to its start-up values, as after a reset: unmounted, every
 * index entry zero, no cached write address. Flash is not touched. */
void NvvarsHostReset(void);
/* Mounts over the region as it stands. On-chip profile: Mount(), recovery
 * included. RAM-backed profile: the array lent with ram_flash_adopt is kept
 * as it is (no erase) and indexed; RAM_FLASH_ADDRESS_NOT_DEFINED when no array
 * is lent. Returns LIBRARY_OK otherwise. */
uint32_t NvvarsHostAdopt(void);
/* The row of the two-used-halves decision (NvvarsRecoveryRow in
 * nvvars_recovery.h) that the next Mount would take over the region as it
 * stands, or 0 when the halves do not both read used or the profile is
 * RAM-backed. Reads flash only. */
uint8_t NvvarsHostRecoveryRow(void);
#ifdef __cplusplus
}
#endif
#endif

#endif /* NVVARS_NVVARS_INTERNAL_H */
