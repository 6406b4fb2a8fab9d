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

#ifdef __cplusplus
extern "C" {
#endif
extern uint8_t wasMount;
extern uint32_t gFlashWriteAddress;
#ifdef __cplusplus
}
#endif

/* Transitional, for tools/session.cpp alone until it moves onto the seam
 * (cmake/nvvars.cmake sets NVVARS_EXPOSE_INTERNALS for the tool's stores
 * only): file-local functions of the store. Nothing else may use them. */
#if defined(__cplusplus) && defined(NVVARS_EXPOSE_INTERNALS)
void ReadRecordHeader(uint32_t address, STORAGE_RECORD *pRecord);
uint8_t RoundUpRecordSize(uint8_t recordSize);
uint32_t CreateVariablesList(void);
uint32_t FindRecordAddressById(uint16_t searchedId);
uint32_t DefragmentFindRecordAddressById(uint16_t searchedId, uint32_t startAddress);
uint8_t NullTmpRecord(uint8_t *tmpRecord);
uint8_t WriteValue(uint16_t id, uint8_t size, uint8_t *tmpRecord);
uint8_t GetAndCheckWriteAddress(uint8_t recordSize);

extern "C" void NvvarsHostReset(void);
inline void StoreResetRamState() { NvvarsHostReset(); }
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
#ifdef __cplusplus
}
#endif
#endif

#endif /* NVVARS_NVVARS_INTERNAL_H */
