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

#endif /* NVVARS_NVVARS_INTERNAL_H */
