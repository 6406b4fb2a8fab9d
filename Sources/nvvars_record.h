// SPDX-License-Identifier: MIT
/*
 * nvvars_record — the on-flash record format, the one definition that the
 * store, its tests and every host tool read.
 *
 * Contract: a record is a 4-byte-aligned header longword followed by the
 * value. Bytes 0-1 of the header are the id (little-endian), byte 2 the size
 * of the whole record (header included, zero-padded to a multiple of 4),
 * byte 3 the first value byte. A value of n bytes takes a record of
 * NvvarsRecordSize(n) bytes. An id of NO_VALID_ID (erased flash) ends a
 * half's log. A header is sound when its size is one a store writes (a
 * multiple of 4 from 4 to STORAGE_RECORD_MAXIMUM_SIZE) and the record ends
 * inside its half; every walk treats an unsound header as the end of the log
 * (NvvarsClassifyHeader). C and C++; no state.
 */
#ifndef NVVARS_NVVARS_RECORD_H
#define NVVARS_NVVARS_RECORD_H

#include "config.h"

#include <stdbool.h>
#include <stdint.h>

#define STORAGE_RECORD_ID_SIZE 2                                                /* Bytes of a header's id. */
#define STORAGE_RECORD_SIZE_SIZE 1                                              /* Bytes of a header's size. */
#define STORAGE_RECORD_HEAD (STORAGE_RECORD_ID_SIZE + STORAGE_RECORD_SIZE_SIZE) /* Bytes of a header. */
#define NO_VALID_ID 0xFFFFu /* The id of an erased header: it ends a half's log. */

/* The helpers below are constant expressions in C++. */
#ifdef __cplusplus
#define NVVARS_RECORD_CONSTEXPR constexpr
#else
#define NVVARS_RECORD_CONSTEXPR
#endif

/* The record header as it lies in flash and in memory: id (little-endian),
 * size (whole record, header included, a multiple of 4), first value byte. */
typedef struct _record {
    uint16_t id;
    uint8_t size;
    uint8_t data[1];
} STORAGE_RECORD;

/* The header longword of a record, as it reads little-endian: id, size and
 * the first value byte. */
static inline NVVARS_RECORD_CONSTEXPR uint32_t NvvarsHeaderWord(uint16_t id, uint8_t size, uint8_t firstValueByte)
{
    return (uint32_t)id | ((uint32_t)size << 16) | ((uint32_t)firstValueByte << 24);
}

/* The header fields of a header longword read little-endian. */
static inline NVVARS_RECORD_CONSTEXPR uint16_t NvvarsHeaderId(uint32_t header) { return (uint16_t)(header & 0xFFFFu); }
static inline NVVARS_RECORD_CONSTEXPR uint8_t NvvarsHeaderSize(uint32_t header)
{
    return (uint8_t)((header >> 16) & 0xFFu);
}

/* Bytes of the record that holds a value of valueLength bytes: the header and
 * the value, rounded up to a multiple of 4. */
static inline NVVARS_RECORD_CONSTEXPR uint32_t NvvarsRecordSize(uint32_t valueLength)
{
    return (valueLength + STORAGE_RECORD_HEAD + 3u) & ~3u;
}

/* Whether a header of this size, offsetInHalf bytes into a half of halfSize
 * bytes, is one the store can have written. offsetInHalf lies inside the
 * half (it is below halfSize), so the sum cannot wrap. Both may be measured
 * from any origin at or below the half's start: a header's address and the
 * address where its half ends give the same answer. */
static inline __attribute__((always_inline)) NVVARS_RECORD_CONSTEXPR bool
NvvarsIsSoundSize(uint8_t size, uint32_t offsetInHalf, uint32_t halfSize)
{
    return size != 0u && (size & 3u) == 0u && size <= STORAGE_RECORD_MAXIMUM_SIZE && offsetInHalf + size <= halfSize;
}

/* What a header longword says of the log it stands in. */
typedef enum {
    NVVARS_HEADER_RECORD = 0,  /* in the log: a record of a sound size */
    NVVARS_HEADER_ERASED = 1,  /* the log ends: the id reads erased */
    NVVARS_HEADER_DAMAGED = 2, /* the log ends: an unsound size under an id that does not read erased */
} NvvarsHeaderKind;

/* The kind of the header longword `header`, offsetInHalf bytes into a half
 * of halfSize bytes (both as NvvarsIsSoundSize takes them). Every walk of a
 * log steps over each NVVARS_HEADER_RECORD by its size and ends at the first
 * header of another kind. The tests run in the order a walk finds cheapest:
 * nearly every header of a log is a record of an id of the index, which
 * needs the size test and one id test (an index id is never the erased id). */
static inline __attribute__((always_inline)) NVVARS_RECORD_CONSTEXPR NvvarsHeaderKind
NvvarsClassifyHeader(uint32_t header, uint32_t offsetInHalf, uint32_t halfSize)
{
    return !NvvarsIsSoundSize(NvvarsHeaderSize(header), offsetInHalf, halfSize)
               ? (NvvarsHeaderId(header) == NO_VALID_ID ? NVVARS_HEADER_ERASED : NVVARS_HEADER_DAMAGED)
           : NvvarsHeaderId(header) < FLASH_MAXIMUM_VARIABLES ? NVVARS_HEADER_RECORD
           : NvvarsHeaderId(header) == NO_VALID_ID            ? NVVARS_HEADER_ERASED
                                                              : NVVARS_HEADER_RECORD;
}

#endif /* NVVARS_NVVARS_RECORD_H */
