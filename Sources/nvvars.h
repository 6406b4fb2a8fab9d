// SPDX-License-Identifier: MIT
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

/* Flash address of the newest record of each id; 0xFFFFFFFF when none.
 * Meaningful once Mount has run. */
extern uint32_t variablesList[FLASH_MAXIMUM_VARIABLES];

/*
 * Builds the index; call once, before anything else. Always LIBRARY_OK.
 * On-chip: from flash as a previous run left it; where both halves read used
 * (a compaction or its erase cut by a reset), first keeps the half that holds
 * every committed value and erases the other (one half erase). Reads each
 * header of the active half once.
 */
#if PLATFORM == KL25
uint32_t Mount(void);
#else
/* RAM-backed: lends the array (FLASH_END_ADDRESS + 1 bytes) for the rest of
 * the run and starts an empty store (the region is erased). */
uint32_t Mount(uint32_t *ramMemoryAddress);
#endif
/* Does nothing; always LIBRARY_OK. The store stays mounted. */
uint32_t Unmount(void);

/*
 * The writers append a record of the value and point the index at it.
 * Checks, in this order: (WriteString only) length above 17:
 * LIBRARY_DATA_LENGTH_NOT_ALOVED; not mounted: LIBRARY_MOUNT_ERROR; id above
 * 99: LIBRARY_ID_OUT_OF_RANGE; no room in the active half (or leftovers of a
 * cut write there): LIBRARY_FULL_MEMORY, and Defragment makes room; a failing
 * flash write: its flash status (1 to 6), the index unchanged. Otherwise
 * LIBRARY_OK. A record takes the value length + 3 bytes rounded up to a
 * multiple of 4 and one longword program per 4 bytes, its header last. The
 * first write after Mount walks the log; later ones start at the log end.
 */
uint8_t WriteByte(uint16_t id, uint8_t data);
uint8_t WriteWord(uint16_t id, uint16_t data);
uint8_t WriteDoubleWord(uint16_t id, uint32_t data);
uint8_t WriteDoubleLong(uint16_t id, uint64_t data);
/* WriteString only reads data, and takes any object pointer there, so a
 * string literal or a char array needs no cast (WriteString(3, "name", 5)). */
uint8_t WriteString(uint16_t id, const void *data, uint8_t length);

/*
 * The numeric readers return the newest value, or all ones of their type on
 * any failure (not mounted, id above 99, no record, a record of another
 * size); TryRead below tells which. Through the index: the cost does not
 * depend on the log's length; no flash command.
 */
uint8_t ReadByte(uint16_t id);
uint16_t ReadWord(uint16_t id);
uint32_t ReadDoubleWord(uint16_t id);
uint64_t ReadDoubleLong(uint16_t id);
/*
 * Copies the stored string (at most length bytes of the stored payload,
 * which is zero-padded to its record's size) into data. Checks, in this
 * order: not mounted: LIBRARY_MOUNT_ERROR; id above 99:
 * LIBRARY_ID_OUT_OF_RANGE; no record (or a header that no longer reads
 * sound): LIBRARY_ID_DO_NOT_EXISTS; length + 3 rounds to a shorter record
 * than the stored one: LIBRARY_DATA_LENGTH_NOT_ALOVED. data is written only
 * on LIBRARY_OK.
 */
uint8_t ReadString(uint16_t id, uint8_t *data, uint8_t length);

/*
 * Compacts: copies the newest record of every id, in id order, into the
 * other half and erases the old one. Checks, in this order: both halves
 * blank: LIBRARY_DEFRAGMENT_ERROR, except on a mounted store whose blank
 * halves hold leftovers of a cut first write, which it erases (LIBRARY_OK);
 * both halves used:
 * LIBRARY_DEFRAGMENT_ERROR; not mounted: LIBRARY_MOUNT_ERROR; a spare half
 * that does not read erased after its erase: LIBRARY_DEFRAGMENT_ERROR,
 * nothing copied; a copy the flash refuses: its flash status, the copy
 * erased and the old half kept. Otherwise LIBRARY_OK. One longword program
 * per 4 bytes copied, and one half erase (two when the spare half held
 * leftovers).
 */
uint32_t Defragment(void);

/*
 * The numeric reads with a status. Checks, in this order: not mounted:
 * LIBRARY_MOUNT_ERROR; id above 99: LIBRARY_ID_OUT_OF_RANGE; no record:
 * LIBRARY_ID_DO_NOT_EXISTS; a record not of the type's size:
 * LIBRARY_DATA_LENGTH_NOT_ALOVED. LIBRARY_OK with *value written; *value is
 * untouched on failure.
 */
uint8_t TryReadByte(uint16_t id, uint8_t *value);
uint8_t TryReadWord(uint16_t id, uint16_t *value);
uint8_t TryReadDoubleWord(uint16_t id, uint32_t *value);
uint8_t TryReadDoubleLong(uint16_t id, uint64_t *value);

/* NVVARS_VERSION of the library that is linked, to compare with the header's. */
uint32_t nvvars_version(void);

/*
 * Bytes the next writes can still use: a record of n bytes fits exactly when
 * n <= GetFreeSpace(). 0 before Mount and wherever no write would fit. Reads
 * flash only. The first call after Mount or Defragment reads the free part
 * of the half; later calls read one longword of it (plus the log walk of a
 * first write when no write address is known yet).
 */
uint32_t GetFreeSpace(void);
/* Bytes of the active half held by superseded records, which Defragment
 * would free. 0 before Mount. Reads flash only; walks the active half's log. */
uint32_t GetReclaimableSpace(void);

#ifdef __cplusplus
}
#endif

#endif /* NVVARS_NVVARS_H */
