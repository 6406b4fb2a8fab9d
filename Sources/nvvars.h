// SPDX-License-Identifier: MIT
/*
 * nvvars — typed variables kept in a log of records in flash.
 *
 * Contract: ids 0 to FLASH_MAXIMUM_VARIABLES - 1; each write appends a record
 * (3-byte header: id, size; then the value, zero-padded to a multiple of 4)
 * to the active half of the storage region, and the RAM index variablesList
 * points at the newest record of each id. Call Mount once before anything
 * else. Writers, ReadString, the TryRead functions and Defragment return a
 * store status (LIBRARY_..., 0 and 11 to 18) or, for a failing flash
 * command, its flash status unchanged (FLASH_ERROR_... of flash_status.h, 1
 * to 6). The numeric
 * readers return the value, or all ones on any failure; the TryRead functions
 * tell a failure from a stored all-ones value. When a write reports
 * LIBRARY_FULL_MEMORY the caller may call Defragment, which copies the newest
 * record of every id into the other half and erases the old one. A power cut
 * during any operation loses at most the value being written.
 *
 * Calls from handlers: one store call runs at a time. A call that starts
 * while another runs (from an interrupt handler, an NMI or another task) is
 * refused with LIBRARY_BUSY before it reads flash or the index, and changes
 * nothing; the numeric readers then return all ones and the space figures 0.
 * A handler's call made while no other store call runs is served as any
 * other. The store's code is in flash: with the vector table in RAM and the
 * handlers in RAM, a handler must not call the store at all, since it may
 * run during a flash command, when flash cannot be read.
 */
#ifndef NVVARS_NVVARS_H
#define NVVARS_NVVARS_H

#include "config.h"

#include <stdint.h>

/* Major version of this header and of the library built from the same tree:
 * incompatible changes. */
#define NVVARS_VERSION_MAJOR 1
/* Minor version: additions. */
#define NVVARS_VERSION_MINOR 0
/* Patch version: mends. */
#define NVVARS_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH, usable in #if. */
#define NVVARS_VERSION (NVVARS_VERSION_MAJOR * 10000 + NVVARS_VERSION_MINOR * 100 + NVVARS_VERSION_PATCH)
/* The version as text, "MAJOR.MINOR.PATCH". */
#define NVVARS_VERSION_STRING "1.0.0"

#define LIBRARY_OK 0u                      /* Success. */
#define LIBRARY_FULL_MEMORY 11u            /* No room in the active half: Defragment makes room. */
#define LIBRARY_DEFRAGMENT_ERROR 12u       /* Defragment found nothing to compact, or no erased spare half. */
#define LIBRARY_ID_OUT_OF_RANGE 13u        /* The id is FLASH_MAXIMUM_VARIABLES or more. */
#define LIBRARY_ID_DO_NOT_EXISTS 14u       /* No record of the id. */
#define LIBRARY_MEMORY_READ_ERROR 15u      /* Reserved: no public call returns it. */
#define LIBRARY_DATA_LENGTH_NOT_ALOVED 16u /* The length does not fit: too long, or not the stored record's. */
#define LIBRARY_MOUNT_ERROR 17u            /* Mount has not run. */
#define LIBRARY_BUSY 18u                   /* Another store call runs (the caller interrupted it): nothing done. */

#ifdef __cplusplus
extern "C" {
#endif

/* Flash address of the newest record of each id; 0xFFFFFFFF when none.
 * Meaningful once Mount has run. */
extern uint32_t variablesList[FLASH_MAXIMUM_VARIABLES];

#if PLATFORM == KL25
/*
 * Builds the index from flash as a previous run left it; call once, before
 * anything else. Where both halves read used (a compaction or its erase cut
 * by a reset), it first keeps the half that holds every committed value and
 * erases the other (one half erase). Reads each header of the active half
 * once. From a handler: refused while another store call runs; Mount is
 * meant to run once, before any handler calls the store.
 * @retval LIBRARY_BUSY another store call runs: nothing read or changed.
 *         The only result other than LIBRARY_OK, and only for a call made
 *         inside another, which no single-threaded caller makes.
 * @retval LIBRARY_OK otherwise, always.
 */
uint32_t Mount(void);
#else
/*
 * Lends the array to the RAM-backed flash for the rest of the run and starts
 * an empty store (the region in it is erased).
 * @param ramMemoryAddress the array, FLASH_END_ADDRESS + 1 bytes, 4-byte
 *        aligned; it must stay valid for the rest of the run.
 * From a handler: refused while another store call runs.
 * @retval LIBRARY_BUSY another store call runs: nothing lent or changed.
 *         The only result other than LIBRARY_OK, and only for a call made
 *         inside another, which no single-threaded caller makes.
 * @retval LIBRARY_OK otherwise, always.
 */
uint32_t Mount(uint32_t *ramMemoryAddress);
#endif
/*
 * Does nothing; the store stays mounted. Safe from a handler at any time.
 * @return LIBRARY_OK, always.
 */
uint32_t Unmount(void);

/*
 * Appends a record of a byte for id and points the index at it. A record
 * takes the value length + 3 bytes rounded up to a multiple of 4, and one
 * longword program per 4 bytes, its header last; it is part of the log only
 * once that header is programmed. The first write after Mount walks the log;
 * later ones start at the log end. From a handler: written when no other
 * store call runs, else refused (LIBRARY_BUSY); the handler may keep the
 * value and write it later.
 * @param id the variable, 0 to FLASH_MAXIMUM_VARIABLES - 1.
 * @param data the value.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs: nothing written.
 * @retval LIBRARY_FULL_MEMORY no room in the active half (or leftovers of a
 *         cut write there): Defragment makes room.
 * @retval 1..6 a flash status (flash_status.h): a program failed; the index
 *         is unchanged.
 * @retval LIBRARY_OK the record is written.
 */
uint8_t WriteByte(uint16_t id, uint8_t data);
/*
 * Appends a record of a 16-bit word for id, as WriteByte does, and from a
 * handler as WriteByte.
 * @param id the variable, 0 to FLASH_MAXIMUM_VARIABLES - 1.
 * @param data the value.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs: nothing written.
 * @retval LIBRARY_FULL_MEMORY no room in the active half.
 * @retval 1..6 a flash status: a program failed; the index is unchanged.
 * @retval LIBRARY_OK the record is written.
 */
uint8_t WriteWord(uint16_t id, uint16_t data);
/*
 * Appends a record of a 32-bit double word for id, as WriteByte does, and from a
 * handler as WriteByte.
 * @param id the variable, 0 to FLASH_MAXIMUM_VARIABLES - 1.
 * @param data the value.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs: nothing written.
 * @retval LIBRARY_FULL_MEMORY no room in the active half.
 * @retval 1..6 a flash status: a program failed; the index is unchanged.
 * @retval LIBRARY_OK the record is written.
 */
uint8_t WriteDoubleWord(uint16_t id, uint32_t data);
/*
 * Appends a record of a 64-bit double long for id, as WriteByte does, and from a
 * handler as WriteByte.
 * @param id the variable, 0 to FLASH_MAXIMUM_VARIABLES - 1.
 * @param data the value.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs: nothing written.
 * @retval LIBRARY_FULL_MEMORY no room in the active half.
 * @retval 1..6 a flash status: a program failed; the index is unchanged.
 * @retval LIBRARY_OK the record is written.
 */
uint8_t WriteDoubleLong(uint16_t id, uint64_t data);
/*
 * Appends a record of length bytes for id, as WriteByte does. data is only
 * read, and any object pointer converts to it, so a string literal or a char
 * array needs no cast: WriteString(3, "name", 5). From a handler as
 * WriteByte.
 * @param id the variable, 0 to FLASH_MAXIMUM_VARIABLES - 1.
 * @param data the bytes.
 * @param length bytes of data, 0 to 17.
 * @retval LIBRARY_DATA_LENGTH_NOT_ALOVED length is above 17.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs: nothing written.
 * @retval LIBRARY_FULL_MEMORY no room in the active half.
 * @retval 1..6 a flash status: a program failed; the index is unchanged.
 * @retval LIBRARY_OK the record is written.
 */
uint8_t WriteString(uint16_t id, const void *data, uint8_t length);

/*
 * The newest byte of id. TryReadByte tells a failure from a stored 0xFF.
 * Through the index: the cost does not depend on the log's length; no flash
 * command. From a handler: read when no other store call runs, else 0xFF
 * (TryReadByte tells that case by LIBRARY_BUSY).
 * @param id the variable.
 * @return the value, or 0xFF when the store is not mounted, id is too large,
 *         another store call runs, it has no record, or its record is of
 *         another size.
 */
uint8_t ReadByte(uint16_t id);
/*
 * The newest word of id, as ReadByte, and from a handler as ReadByte.
 * @param id the variable.
 * @return the value, or 0xFFFF on any failure.
 */
uint16_t ReadWord(uint16_t id);
/*
 * The newest double word of id, as ReadByte, and from a handler as
 * ReadByte.
 * @param id the variable.
 * @return the value, or 0xFFFFFFFF on any failure.
 */
uint32_t ReadDoubleWord(uint16_t id);
/*
 * The newest double long of id, as ReadByte, and from a handler as
 * ReadByte.
 * @param id the variable.
 * @return the value, or all ones on any failure.
 */
uint64_t ReadDoubleLong(uint16_t id);
/*
 * Copies the stored string of id (at most length bytes of the stored
 * payload, which is zero-padded to its record's size) into data. From a
 * handler: read when no other store call runs, else refused.
 * @param id the variable.
 * @param data receives the bytes; written only on LIBRARY_OK.
 * @param length room in data.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs: data untouched.
 * @retval LIBRARY_ID_DO_NOT_EXISTS no record (or a header that no longer
 *         reads sound).
 * @retval LIBRARY_DATA_LENGTH_NOT_ALOVED length + 3 rounds to a shorter
 *         record than the stored one.
 * @retval LIBRARY_OK data holds the bytes.
 */
uint8_t ReadString(uint16_t id, uint8_t *data, uint8_t length);

/*
 * Compacts: copies the newest record of every id, in id order, into the
 * other half and erases the old one, sector by sector from its first: one
 * longword program per 4 bytes copied, and one half erase (two when the
 * spare half held leftovers).
 * Checks, in this order: both halves blank (LIBRARY_DEFRAGMENT_ERROR, except
 * on a mounted store whose blank halves hold leftovers of a cut first write,
 * which it erases: LIBRARY_OK); both halves used (LIBRARY_DEFRAGMENT_ERROR);
 * not mounted (LIBRARY_MOUNT_ERROR); a spare half that does not read erased
 * after its erase (LIBRARY_DEFRAGMENT_ERROR, nothing copied); a copy the
 * flash refuses (its flash status, the copy erased and the old half kept).
 * Before all of these: another store call runs (LIBRARY_BUSY). From a
 * handler: compacts when no other store call runs, else refused; a handler
 * that does should expect to hold the core for the whole compaction.
 * @retval LIBRARY_BUSY another store call runs: nothing read or changed.
 * @retval LIBRARY_DEFRAGMENT_ERROR both halves blank, both used, or the spare
 *         half not erased: nothing copied.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval 1..6 a flash status: the flash refused the copy, which is erased;
 *         the old half is kept.
 * @retval LIBRARY_OK compacted, or leftovers of a cut first write erased.
 */
uint32_t Defragment(void);

/*
 * The newest byte of id, with a status. From a handler: read when no
 * other store call runs, else refused.
 * @param id the variable.
 * @param value receives the value; untouched on failure.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs.
 * @retval LIBRARY_ID_DO_NOT_EXISTS no record.
 * @retval LIBRARY_DATA_LENGTH_NOT_ALOVED the record is not a byte's.
 * @retval LIBRARY_OK *value holds the value, 0xFF included.
 */
uint8_t TryReadByte(uint16_t id, uint8_t *value);
/*
 * The newest word of id, with a status, as TryReadByte, and from a
 * handler as TryReadByte.
 * @param id the variable.
 * @param value receives the value; untouched on failure.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs.
 * @retval LIBRARY_ID_DO_NOT_EXISTS no record.
 * @retval LIBRARY_DATA_LENGTH_NOT_ALOVED the record is not a word's.
 * @retval LIBRARY_OK *value holds the value.
 */
uint8_t TryReadWord(uint16_t id, uint16_t *value);
/*
 * The newest double word of id, with a status, as TryReadByte, and from a
 * handler as TryReadByte.
 * @param id the variable.
 * @param value receives the value; untouched on failure.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs.
 * @retval LIBRARY_ID_DO_NOT_EXISTS no record.
 * @retval LIBRARY_DATA_LENGTH_NOT_ALOVED the record is not a double word's.
 * @retval LIBRARY_OK *value holds the value.
 */
uint8_t TryReadDoubleWord(uint16_t id, uint32_t *value);
/*
 * The newest double long of id, with a status, as TryReadByte, and from a
 * handler as TryReadByte.
 * @param id the variable.
 * @param value receives the value; untouched on failure.
 * @retval LIBRARY_MOUNT_ERROR Mount has not run.
 * @retval LIBRARY_ID_OUT_OF_RANGE id is too large.
 * @retval LIBRARY_BUSY another store call runs.
 * @retval LIBRARY_ID_DO_NOT_EXISTS no record.
 * @retval LIBRARY_DATA_LENGTH_NOT_ALOVED the record is not a double long's.
 * @retval LIBRARY_OK *value holds the value.
 */
uint8_t TryReadDoubleLong(uint16_t id, uint64_t *value);

/*
 * The version of the library that is linked, to compare with the header's.
 * Safe from a handler at any time.
 * @return NVVARS_VERSION of the library.
 */
uint32_t nvvars_version(void);

/*
 * Bytes the next writes can still use: a record of n bytes fits exactly when
 * n <= GetFreeSpace(). Reads flash only. The first call after Mount or
 * Defragment reads the free part of the half; later calls read one longword
 * of it. From a handler: the figure when no other store call runs, else 0,
 * with what the last call found kept for the next.
 * @return the free bytes; 0 before Mount, inside another store call, and
 *         wherever no write would fit.
 */
uint32_t GetFreeSpace(void);
/*
 * Bytes of the active half held by superseded records, which Defragment
 * would free. Reads flash only; walks the active half's log. From a
 * handler: the figure when no other store call runs, else 0.
 * @return the reclaimable bytes; 0 before Mount and inside another store
 *         call.
 */
uint32_t GetReclaimableSpace(void);

#ifdef __cplusplus
}
#endif

#endif /* NVVARS_NVVARS_H */
