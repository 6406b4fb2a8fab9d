// SPDX-License-Identifier: MIT
/*
 * layout — the raw record layout of a storage region, for every host program
 * (tool, emulator runner, benchmark, tests, fuzzer).
 *
 * Contract: DecodeRegion walks each half as the store's log is laid out
 * (nvvars_record.h: the header fields and the soundness rule are the store's
 * own; the log ends at an erased id, at an unsound header, or at the end of
 * the half) and reports what lies after the log end; EncodeRecord lays out a
 * record with the store's header encoder. It says
 * what the bytes are, not what the store makes of them: which record is the
 * newest, what mounting keeps and how much space is free come from the store
 * itself (session.h). Profile-free; offsets count from the region's start.
 */
#ifndef NVVARS_HOST_LAYOUT_H
#define NVVARS_HOST_LAYOUT_H

#include "nvvars_record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvvars::host {

inline constexpr uint16_t kErasedId = NO_VALID_ID;
inline constexpr uint32_t kHeaderBytes = STORAGE_RECORD_HEAD;
inline constexpr uint32_t kLargestRecord = STORAGE_RECORD_MAXIMUM_SIZE;
inline constexpr uint32_t kLargestString = kLargestRecord - kHeaderBytes;
inline constexpr uint32_t kIds = FLASH_MAXIMUM_VARIABLES;

struct Record {
    uint32_t offset; /* from the region's start */
    uint16_t id;
    uint8_t size;
};

enum class LogEnd {
    erased,  /* an erased id */
    damaged, /* a header whose size no store writes, or that crosses the half */
    full,    /* the records fill the half to its last byte */
};

struct Half {
    uint32_t start = 0; /* from the region's start */
    uint32_t size = 0;
    bool used = false; /* the id of its first header is not erased */
    std::vector<Record> records;
    LogEnd end = LogEnd::erased;
    uint32_t logLength = 0; /* bytes from the half's start to the end of the log */
    uint16_t damagedId = 0; /* the header at the log end, when end is damaged */
    uint8_t damagedSize = 0;
    /* Region offset of the first byte after an erased log end that does not
     * read 0xFF (the erased header's own bytes included). */
    std::optional<uint32_t> leftover;
};

struct Layout {
    std::array<Half, 2> halves;
};

Layout DecodeRegion(const std::vector<uint8_t> &region);

/* Whether every byte of the half reads 0xFF. */
inline bool IsErased(const Half &half) { return half.end == LogEnd::erased && half.logLength == 0 && !half.leftover; }

/* The half the store indexes (exactly one used), or -1. */
int IndexedHalf(const Layout &layout);
/* The half the store appends to: the first unless only the second is used. */
int WriteHalf(const Layout &layout);

inline const char *HalfName(int half) { return half == 0 ? "first" : "second"; }

/* Bytes in printable form: ASCII as is, \0 \" \\ \n \t, other bytes \xNN. */
std::string Printable(const uint8_t *bytes, size_t n);

uint64_t LittleEndian(const uint8_t *bytes, size_t n);

/* The header longword at bytes (id, size, first value byte; nvvars_record.h
 * takes it apart). */
inline uint32_t HeaderAt(const uint8_t *bytes) { return static_cast<uint32_t>(LittleEndian(bytes, 4)); }

/* Whether the half at halfStart is used: the id of its first header does not
 * read erased. */
inline bool HalfUsed(const uint8_t *halfStart) { return NvvarsHeaderId(HeaderAt(halfStart)) != kErasedId; }

/* A record of size bytes (any size, a store's or not): the header longword
 * as NvvarsHeaderWord encodes it, the value from byte 3, zeros after it, the
 * value cut at size. */
std::vector<uint8_t> EncodeRecord(uint16_t id, uint8_t size, const std::vector<uint8_t> &value);
/* The record a store writes for value: NvvarsRecordSize(value.size()) bytes. */
std::vector<uint8_t> EncodeRecord(uint16_t id, const std::vector<uint8_t> &value);

} // namespace nvvars::host

#endif /* NVVARS_HOST_LAYOUT_H */
