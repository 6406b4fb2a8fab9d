/*
 * nvvars_internal — the store's RAM state and, in host builds, its file-local
 * functions, for tests and host tools.
 *
 * Contract: firmware code includes nvvars.h only. wasMount and
 * gFlashWriteAddress have external linkage in every build (a debugger or the
 * emulator runner reads them by symbol); the functions below are file-local
 * in firmware builds and visible only where NVVARS_EXPOSE_INTERNALS is set.
 * A host test "resets" the store by restoring the three globals to their
 * start-up values (StoreResetRamState).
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

#if defined(__cplusplus) && defined(NVVARS_EXPOSE_INTERNALS)
void ReadRecordHeader(uint32_t address, STORAGE_RECORD *pRecord);
uint8_t RoundUpRecordSize(uint8_t recordSize);
uint32_t CreateVariablesList(void);
uint32_t FindRecordAddressById(uint16_t searchedId);
uint32_t DefragmentFindRecordAddressById(uint16_t searchedId, uint32_t startAddress);
uint8_t NullTmpRecord(uint8_t *tmpRecord);
uint8_t WriteValue(uint16_t id, uint8_t size, uint8_t *tmpRecord);
uint8_t GetAndCheckWriteAddress(uint8_t recordSize);

/* Back to the state after a reset: unmounted, index zero, no cached address. */
inline void StoreResetRamState()
{
    for (uint32_t &entry : variablesList) {
        entry = 0;
    }
    wasMount = 0;
    gFlashWriteAddress = 0xFFFFFFFFu;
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
#ifdef __cplusplus
}
#endif
#endif

#endif /* NVVARS_NVVARS_INTERNAL_H */
