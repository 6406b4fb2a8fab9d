/*
 * nvvars — typed variables kept in a log of records in flash.
 *
 * Contract: ids 0 to FLASH_MAXIMUM_VARIABLES - 1; each write appends a record
 * (3-byte header: id, size; then the value, zero-padded to a multiple of 4)
 * to the active half of the storage region, and the RAM index variablesList
 * points at the newest record of each id. Call Mount once before anything
 * else. Writers and ReadString return a store status (below) or, for a
 * failing flash write, the flash status unchanged (1 to 6). The numeric
 * readers return the value, or all ones on any failure; the TryRead functions
 * tell a failure from a stored all-ones value. When a write reports
 * LIBRARY_FULL_MEMORY the caller may call Defragment, which copies the newest
 * record of every id into the other half and erases the old one. A power cut
 * during any operation loses at most the value being written. Single thread:
 * no operation may start while another runs.
 */
#ifndef NVVARS_NVVARS_H
#define NVVARS_NVVARS_H

#include "config.h"

#include <stdint.h>

/* Version of this header and of the library built from the same tree:
 * NVVARS_VERSION is MAJOR * 10000 + MINOR * 100 + PATCH, usable in #if. */
#define NVVARS_VERSION_MAJOR 1
#define NVVARS_VERSION_MINOR 0
#define NVVARS_VERSION_PATCH 0
#define NVVARS_VERSION (NVVARS_VERSION_MAJOR * 10000 + NVVARS_VERSION_MINOR * 100 + NVVARS_VERSION_PATCH)
#define NVVARS_VERSION_STRING "1.0.0"

#define LIBRARY_OK 0u
#define LIBRARY_FULL_MEMORY 11u
#define LIBRARY_DEFRAGMENT_ERROR 12u
#define LIBRARY_ID_OUT_OF_RANGE 13u
#define LIBRARY_ID_DO_NOT_EXISTS 14u
#define LIBRARY_MEMORY_READ_ERROR 15u
#define LIBRARY_DATA_LENGTH_NOT_ALOVED 16u
#define LIBRARY_MOUNT_ERROR 17u

#ifdef __cplusplus
extern "C" {
#endif

/* Flash address of the newest record of each id; 0xFFFFFFFF when none. */
extern uint32_t variablesList[FLASH_MAXIMUM_VARIABLES];

#if PLATFORM == KL25
uint32_t Mount(void);
#else
/* Lends the RAM array (FLASH_END_ADDRESS + 1 bytes) and starts an empty store. */
uint32_t Mount(uint32_t *ramMemoryAddress);
#endif
uint32_t Unmount(void);

uint8_t WriteByte(uint16_t id, uint8_t data);
uint8_t WriteWord(uint16_t id, uint16_t data);
uint8_t WriteDoubleWord(uint16_t id, uint32_t data);
uint8_t WriteDoubleLong(uint16_t id, uint64_t data);
/* WriteString only reads data, and takes any object pointer there, so a
 * string literal or a char array needs no cast (WriteString(3, "name", 5)). */
uint8_t WriteString(uint16_t id, const void *data, uint8_t length);

uint8_t ReadByte(uint16_t id);
uint16_t ReadWord(uint16_t id);
uint32_t ReadDoubleWord(uint16_t id);
uint64_t ReadDoubleLong(uint16_t id);
uint8_t ReadString(uint16_t id, uint8_t *data, uint8_t length);

uint32_t Defragment(void);

/*
 * The numeric reads with a status: LIBRARY_OK with *value written, or
 * LIBRARY_MOUNT_ERROR, LIBRARY_ID_OUT_OF_RANGE, LIBRARY_ID_DO_NOT_EXISTS, or
 * LIBRARY_DATA_LENGTH_NOT_ALOVED when the stored record is not of the type's
 * size; *value is untouched on failure.
 */
uint8_t TryReadByte(uint16_t id, uint8_t *value);
uint8_t TryReadWord(uint16_t id, uint16_t *value);
uint8_t TryReadDoubleWord(uint16_t id, uint32_t *value);
uint8_t TryReadDoubleLong(uint16_t id, uint64_t *value);

/* NVVARS_VERSION of the library that is linked, to compare with the header's. */
uint32_t nvvars_version(void);

/* Bytes the next writes can still use: a record of n bytes fits exactly when
 * n <= GetFreeSpace(). 0 before Mount and wherever no write would fit. */
uint32_t GetFreeSpace(void);
/* Bytes of the active half held by superseded records, which Defragment
 * would free. 0 before Mount. */
uint32_t GetReclaimableSpace(void);

#ifdef __cplusplus
}
#endif

#endif /* NVVARS_NVVARS_H */
