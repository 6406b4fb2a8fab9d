// SPDX-License-Identifier: MIT
/*
 * nvvars_recovery — which half Mount keeps when both halves read used.
 *
 * Contract: NvvarsDecideTwoUsedHalves(first, second, scratch) reads the two
 * halves through two half readers and returns the rule that decided and
 * whether it keeps the second half. It reads only through the readers and
 * writes only `scratch` (FLASH_MAXIMUM_VARIABLES entries, which the caller
 * sets to all ones and which are left undefined). A half reader is any type
 * with
 *
 *   uint32_t Word(uint32_t offset) const;
 *       the longword at offset, a multiple of 4 below the half size;
 *   bool PassesUserMargin(uint32_t offset, uint32_t bytes) const;
 *       whether those bytes read at the user margin as they read now;
 *
 * resolved at compile time and passed by value, so that the store's reader,
 * NvvarsFlashHalf (nvvars_half.h: one start address), travels in a register
 * rather than through a stack slot; instantiated once, in nvvars_recovery.cpp; a host test may
 * instantiate it over a reader of its own. The caller erases the half not
 * kept.
 *
 * Programming only clears bits and erasing only sets them; only a
 * compaction's copy into the spare half, the erase of the old half after a
 * complete copy, and Mount's own recovery erase can leave both halves used.
 * Only the last command before the reset can have been cut, and each works
 * at a known place: a write or a copy at its log's end, an erase from the
 * half's first sector. So a half is read on its own:
 *  - a last record that fails the user margin is the cut record of a write
 *    or a copy: the half's log is read without it;
 *  - untouched: its log, at most one record's length of other flash, then
 *    erased; a complete copy: ids strictly ascending, then erased; a half
 *    whose first record fails the user margin is neither;
 *  - flash past its log: at the normal reading, flash that is not erased
 *    beyond one record's length behind its log (what a torn erase leaves
 *    when it cuts a log short);
 * and against the other, from the copy's side: a copy in progress of it (no
 * 0 bit outside its canonical copy, which is its newest records in ascending
 * id order from the half's start, and erased flash past that), exactly its
 * canonical copy, or holding every id of it. A half is the source of the
 * other when it is untouched, the other could be its copy in progress, and
 * the other is no complete copy holding, in a record before its last, an id
 * that the half lacks (Defragment programs each header last, so only the
 * last record can have been torn into another id). A half is explained when
 * it is the source, or a complete copy holding every id of the other (an
 * erase only takes ids away). The rules are tried in the order of
 * NvvarsRecoveryRow, each one-sided: it decides when exactly one half shows
 * what it asks. C++ only.
 */
#ifndef NVVARS_NVVARS_RECOVERY_H
#define NVVARS_NVVARS_RECOVERY_H

#include "nvvars_record.h"

#include <stdint.h>

/* The rules of the decision, in the order they are tried; 0 is no rule (the
 * halves were not both used), so a rule number fits the C host seam. */
enum NvvarsRecoveryRow : uint8_t {
    NVVARS_ROW_NONE = 0,
    /* The first record of exactly one half fails the user margin: a cut
     * command was working on it (an erase, which starts at the half's first
     * sector, or a copy cut in its first record). The other half is kept. */
    NVVARS_ROW_CELLS_IN_BETWEEN = 1,
    /* Only one half explained, as the source of a copy in progress: it is
     * kept (a copy cut short, or its recovery erase cut). */
    NVVARS_ROW_COPY_IN_PROGRESS = 2,
    /* Only one half explained, as a complete copy holding every id of the
     * other: it is kept (the old half's erase cut or torn). */
    NVVARS_ROW_COMPLETE_COPY = 3,
    /* Both explained, exactly one of them the other's canonical copy: the
     * other, its source, is kept. */
    NVVARS_ROW_CANONICAL_COPY = 4,
    /* Both explained, each the other's canonical copy: the halves are
     * identical, the first is kept. */
    NVVARS_ROW_IDENTICAL = 5,
    /* Both explained, exactly one could be a copy in progress of the other:
     * the other is kept. */
    NVVARS_ROW_COPY_ONE_WAY = 6,
    /* Both explained otherwise: two complete copies of the same ids, neither
     * a copy of the other. Undecidable; the half with more ids is kept, the
     * first on a tie. */
    NVVARS_ROW_UNDECIDABLE = 7,
    /* Neither explained, and exactly one half is a complete copy beside a
     * half with flash past its log: that half is the one an erase worked
     * on (an erase of a used half starts only once the other holds a
     * complete copy), and the copy is kept. */
    NVVARS_ROW_FLASH_PAST_THE_LOG = 8,
    /* Neither explained, and exactly one half is an untouched log that
     * lacks an id which the other half, a complete copy, holds in a record
     * before its last: the log is no source of that copy (only a copy's last
     * header can have been torn into another id), so it is the old half
     * whose erase set bits in its ids, and the copy is kept. */
    NVVARS_ROW_LOG_LACKS_AN_ID_OF_THE_COPY = 9,
    /* Neither explained, and exactly one half is a complete copy holding at
     * least half of the other's ids, with a 0 bit the other's canonical copy
     * lacks: no copy in progress of the other, nor a copy that gained bits
     * from its own erase. The other half gained them from a torn erase
     * (which changes few ids), and the copy is kept. */
    NVVARS_ROW_WHOLE_COPY = 10,
    /* Neither explained (damage no power cut makes): the half with more ids
     * is kept, the first on a tie, so that the store takes writes again. */
    NVVARS_ROW_UNEXPLAINED = 11,
};

struct NvvarsRecoveryVerdict {
    NvvarsRecoveryRow row;
    bool keepSecond;
};

namespace nvvars_recovery {

constexpr uint32_t kHalfSize = FLASH_REGION_SIZE / 2u;
constexpr uint32_t kErasedWord = 0xFFFFFFFFu;
/* A lane of the index that holds no record: no offset in a half reads so. */
constexpr uint32_t kNoRecord = 0xFFFFu;
static_assert(kHalfSize <= kNoRecord, "offsets in a half fit a 16-bit lane and never read kNoRecord");

/* The bit of the rule of row `row` in Shows and in the facts it passes on:
 * the rows in their order from bit 0, so that the lowest bit two halves show
 * differently names the row that decides. */
constexpr uint32_t RuleBit(uint32_t row) { return 1u << (row - NVVARS_ROW_CELLS_IN_BETWEEN); }

/* What one half shows, on its own and against the other half, as bits of
 * HalfReading::facts. kPasses, kCanonical, kCopyInProgress, kFlashPast,
 * kLacksBeforeLast and kHoldsHalf lie at the bits of the rules of Shows that
 * read them (RuleBit), so that Shows passes them on as they lie; Shows
 * reads the others, at bits of their own, as conditions only. */
/* Its first record passes the user margin. */
constexpr uint32_t kPasses = RuleBit(NVVARS_ROW_CELLS_IN_BETWEEN);
/* Exactly the other's canonical copy. */
constexpr uint32_t kCanonical = RuleBit(NVVARS_ROW_CANONICAL_COPY);
/* No 0 bit outside the other's canonical copy, erased past it. */
constexpr uint32_t kCopyInProgress = RuleBit(NVVARS_ROW_COPY_ONE_WAY);
/* At the normal reading, flash not erased past one record behind its whole
 * log. */
constexpr uint32_t kFlashPast = RuleBit(NVVARS_ROW_FLASH_PAST_THE_LOG);
/* A record before its last has an id the other lacks (read of a log whose
 * ids rise). */
constexpr uint32_t kLacksBeforeLast = RuleBit(NVVARS_ROW_LOG_LACKS_AN_ID_OF_THE_COPY);
/* No copy in progress of the other, and its log holds at least half of the
 * other's ids (read of a log whose ids rise). */
constexpr uint32_t kHoldsHalf = RuleBit(NVVARS_ROW_WHOLE_COPY);
/* Its log, at most one record's length of other flash, then erased; its
 * first record passes the user margin. */
constexpr uint32_t kUntouched = 1u << 1;
/* Ids strictly ascending, then erased flash; its first record passes the
 * user margin. */
constexpr uint32_t kCompleteCopy = 1u << 2;
/* The source of the other (kUntouched, and the other kCopyInProgress), or a
 * complete copy holding every id of it. */
constexpr uint32_t kExplained = 1u << 6;

/* One half as read: offsets are from the half's start. */
struct HalfReading {
    uint16_t end;   /* its log's end, without a last record that fails the user margin */
    uint16_t tail;  /* where its erased tail begins */
    uint16_t facts; /* the bits above */
    uint8_t ids;    /* ids its log holds */
    uint8_t lane;   /* its lane of the index (bits lane..lane + 15): 0 first half, 16 second */
};

/* The source of the other half: untouched, and the other could be its copy
 * in progress. */
inline bool Source(const HalfReading &x, const HalfReading &y)
{
    return (x.facts & kUntouched) != 0u && (y.facts & kCopyInProgress) != 0u;
}
/* The rules that keep the half that shows what they ask, tried from the
 * lowest bit up: bit RuleBit(n) of Shows(x, y) says whether half x, beside
 * half y, shows what the rule of row n asks. The first rule that exactly one
 * half shows decides, and keeps that half. The bits of the rows that are no
 * such rule (IDENTICAL, UNEXPLAINED) are never set, and that of UNDECIDABLE
 * is shown by both halves alike when both are explained:
 *  - CELLS_IN_BETWEEN: its first record passes the user margin;
 *  - COPY_IN_PROGRESS: the only half explained, as the source;
 *  - COMPLETE_COPY: the only half explained, as a complete copy;
 *  - CANONICAL_COPY: both explained, the other exactly its canonical copy;
 *  - COPY_ONE_WAY: both explained, the other could be its copy in progress;
 *  - FLASH_PAST_THE_LOG: neither explained, a complete copy beside a half with
 *    flash past its log;
 *  - LOG_LACKS_AN_ID_OF_THE_COPY: neither explained, a complete copy holding,
 *    before its last record, an id that the other, an untouched log, lacks;
 *  - WHOLE_COPY: neither explained, a complete copy, no copy in progress of
 *    the other, holding at least half of the other's ids. */
constexpr uint32_t kBothExplained = RuleBit(NVVARS_ROW_UNDECIDABLE);
static_assert(((kUntouched | kCompleteCopy | kExplained) &
               (kPasses | kCanonical | kCopyInProgress | kFlashPast | kLacksBeforeLast | kHoldsHalf)) == 0u &&
                  (kUntouched ^ kCompleteCopy ^ kExplained) == (kUntouched | kCompleteCopy | kExplained),
              "each fact at a bit of its own");

inline uint32_t Shows(const HalfReading &x, const HalfReading &y)
{
    const bool explained = (x.facts & kExplained) != 0u;
    const bool otherExplained = (y.facts & kExplained) != 0u;
    uint32_t rules = x.facts & kPasses;
    if (explained && !otherExplained) {
        rules |= Source(x, y) ? RuleBit(NVVARS_ROW_COPY_IN_PROGRESS) : RuleBit(NVVARS_ROW_COMPLETE_COPY);
    }
    if (explained && otherExplained) {
        rules |= kBothExplained | (y.facts & (kCanonical | kCopyInProgress));
    }
    if (!explained && !otherExplained && (x.facts & kCompleteCopy) != 0u) {
        rules |= y.facts & kFlashPast;
        rules |= (y.facts & kUntouched) != 0u ? x.facts & kLacksBeforeLast : 0u;
        rules |= x.facts & kHoldsHalf;
    }
    return rules;
}

/* Where the erased tail of the half begins: every longword from there to
 * the end reads erased (the half size when its last longword does not).
 * Out of line, so that its loop keeps no frame of its reader's. */
template <typename Half> __attribute__((noinline)) uint32_t ErasedTail(const Half half)
{
    uint32_t from = kHalfSize;
    while (from > 0u && half.Word(from - 4u) == kErasedWord) {
        from -= 4u;
    }
    return from;
}

/* The index's entries as 16-bit lanes, so that a walk enters an offset with
 * one halfword store: the lane at bit 0 of the entry of id is halfword
 * 2 * id, the lane at bit 16 the next (the store's targets are
 * little-endian). */
typedef uint16_t __attribute__((may_alias)) IndexLane;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lane 0 of an entry is its first halfword");
inline IndexLane *LanesOf(uint32_t (&index)[FLASH_MAXIMUM_VARIABLES], uint32_t lane)
{
    return reinterpret_cast<IndexLane *>(reinterpret_cast<unsigned char *>(index) + lane / 8u);
}

/* Walk's answer in its upper word, beside the log's length: the ids walked
 * rise strictly, every one an id of the index. */
constexpr uint32_t kWalkRises = 1u << 16;

/* Walks the half's log up to `end`, up to the first header that is not a
 * record (NvvarsClassifyHeader), and returns the offset of the last record
 * walked (0 with none) in its lower word, the log's length in bits 0-15 of
 * its upper word, with kWalkRises (two words, returned in registers).
 * Unless lanes is null, it enters at lanes[2 * id] (LanesOf: the half's
 * lane of the id's index entry) the offset of each id's newest record
 * walked. The one walk of every reading, out of line, so that no frame lies
 * between it and Word. */
template <typename Half> __attribute__((noinline)) uint64_t Walk(const Half half, uint32_t end, IndexLane *lanes)
{
    constexpr uint32_t kNotRising = FLASH_MAXIMUM_VARIABLES + 1u; /* above every id of the index */
    uint32_t offset = 0;
    uint32_t last = 0;
    uint32_t least = 0; /* the least id the next record may hold while the ids rise */
    while (offset < end) {
        const uint32_t header = half.Word(offset);
        if (NvvarsClassifyHeader(header, offset, kHalfSize) != NVVARS_HEADER_RECORD) {
            break;
        }
        const uint32_t id = NvvarsHeaderId(header);
        if (id < FLASH_MAXIMUM_VARIABLES && lanes != nullptr) {
            lanes[2u * id] = static_cast<uint16_t>(offset);
        }
        least = id >= least && id < FLASH_MAXIMUM_VARIABLES ? id + 1u : kNotRising;
        last = offset;
        offset += NvvarsHeaderSize(header);
    }
    return uint64_t{offset | (least != kNotRising ? kWalkRises : 0u)} << 32 | last;
}

/* Reads the half on its own into r: its whole log's end and last record,
 * its erased tail, then its first and last records at the user margin. A
 * last record that fails is the cut record of a write or a copy: the log is
 * read without it. Then its log up to that end is walked into its lane of
 * the index (`lane`, 0 or 16, which holds no record on entry). The facts
 * become kPasses when its first record passes, kFlashPast when flash lies
 * past its whole log, then kUntouched and kCompleteCopy (which asks that the
 * ids of its log rise) as they hold. The checks run between the walks, so
 * that no walk's frame lies under a check. */
template <typename Half>
__attribute__((noinline)) void ReadAlone(const Half half, HalfReading &r, uint32_t lane,
                                         uint32_t (&index)[FLASH_MAXIMUM_VARIABLES])
{
    const uint64_t whole = Walk(half, kHalfSize, nullptr);
    const uint32_t last = static_cast<uint32_t>(whole);
    r.end = static_cast<uint16_t>(whole >> 32);
    r.tail = ErasedTail(half) & 0xFFFFu;
    const uint8_t firstSize = NvvarsHeaderSize(half.Word(0u));
    r.facts = half.PassesUserMargin(0u, NvvarsIsSoundSize(firstSize, 0u, kHalfSize) ? firstSize : 4u) ? kPasses : 0u;
    if (r.tail > r.end + STORAGE_RECORD_MAXIMUM_SIZE) {
        r.facts |= kFlashPast;
    }
    if (last != 0u && (r.facts & kPasses) != 0u && !half.PassesUserMargin(last, r.end - last)) {
        r.end = last & 0xFFFFu;
    }
    r.lane = lane & 0xFFu;
    const uint32_t walked = static_cast<uint32_t>(Walk(half, r.end, LanesOf(index, lane)) >> 32);
    r.end = static_cast<uint16_t>(walked);
    if ((r.facts & kPasses) != 0u && r.tail <= r.end + STORAGE_RECORD_MAXIMUM_SIZE) {
        r.facts |= kUntouched;
        if ((walked & kWalkRises) != 0u && r.tail <= r.end) {
            r.facts |= kCompleteCopy;
        }
    }
}

/* ReadAgainst's tally, one word so that its loops keep it in a register:
 * the source's ids (bits 0-7), the ids both logs hold (bits 8-15), the
 * copy's ids that the source lacks (bits 16-23) and the flags below. */
constexpr uint32_t kTallyHeld = 1u << 8;
constexpr uint32_t kTallyLacked = 1u << 16;
constexpr uint32_t kTallyDiffers = 1u << 26;     /* the copy differs from the canonical copy */
constexpr uint32_t kTallyMisses = 1u << 27;      /* a 0 bit of the canonical copy reads 1 in the copy */
constexpr uint32_t kTallyLatestLacks = 1u << 31; /* the copy's latest record has an id the source lacks */

/* Reads copy against source over the index of both logs up to their ends
 * (the copy's lane c.lane, the source's the other): the source's ids into
 * s; into c's facts whether the copy could be the source's copy in
 * progress, whether it is exactly its canonical copy, and, for a copy whose
 * ids rise (its records are then its index entries in id order), whether a
 * record before its last has an id the source lacks and whether it holds at
 * least half of the source's ids. The source is then explained or not:
 * what that asks of the copy is read here, and of the source itself by
 * ReadAlone (a log whose ids rise holds an id of the other once, so the ids
 * both hold count the ids of the copy the source holds). */
template <typename Half>
__attribute__((noinline)) void ReadAgainst(const Half copy, const Half source, HalfReading &c, HalfReading &s,
                                           const uint32_t (&index)[FLASH_MAXIMUM_VARIABLES])
{
    const uint32_t copyLane = c.lane;
    uint32_t tally = 0;
    uint32_t offset = 0; /* where the canonical copy of the next id begins */
    for (const uint32_t entry : index) {
        /* The copy's lane in bits 0-15, the source's in bits 16-31. */
        const uint32_t lanes = entry >> copyLane | entry << ((32u - copyLane) & 31u);
        const uint32_t at = lanes >> 16;
        if ((lanes & kNoRecord) != kNoRecord) {
            tally = (tally & ~kTallyLatestLacks) + (at == kNoRecord ? kTallyLacked + kTallyLatestLacks : kTallyHeld);
        }
        if (at == kNoRecord) {
            continue;
        }
        ++tally;
        const uint32_t size = NvvarsHeaderSize(source.Word(at));
        for (uint32_t w = 0; w < size; w += 4u) {
            const uint32_t canonical = source.Word(at + w);
            const uint32_t word = copy.Word(offset + w);
            tally |= (canonical != word ? kTallyDiffers : 0u) | ((canonical & ~word) != 0u ? kTallyMisses : 0u);
        }
        offset += size;
    }
    const uint32_t ids = tally & 0xFFu;
    const uint32_t held = tally >> 8 & 0xFFu;
    /* The copy's ids that the source lacks; one of them is its latest when
     * kTallyLatestLacks is set, so any more lie before it. */
    const uint32_t lacked = tally >> 16 & 0xFFu;
    s.ids = ids & 0xFFu;
    uint32_t facts = c.facts | (lacked > tally / kTallyLatestLacks ? kLacksBeforeLast : 0u);
    if ((tally & kTallyMisses) == 0u && c.tail <= offset) {
        facts |= (tally & kTallyDiffers) == 0u ? kCopyInProgress | kCanonical : kCopyInProgress;
    }
    if ((facts & kCopyInProgress) == 0u && 2u * held >= ids) {
        facts |= kHoldsHalf;
    }
    c.facts = facts & 0xFFFFu;
    if (((s.facts & kUntouched) != 0u && (facts & kCopyInProgress) != 0u) ||
        ((s.facts & kCompleteCopy) != 0u && lacked == 0u)) {
        s.facts = (s.facts | kExplained) & 0xFFFFu;
    }
}

inline NvvarsRecoveryVerdict Keep(bool second, NvvarsRecoveryRow row) { return {row, second}; }

} // namespace nvvars_recovery

/* Out of line: the common Mount, over one used half, never pays for it. The
 * index in scratch holds, for each id, the offset of its newest record in the
 * first half in bits 0-15 and in the second half in bits 16-31, kNoRecord
 * without one: the caller's all ones are kNoRecord in both lanes, so that
 * the store's own index reset serves as this index's too. */
template <typename Half>
__attribute__((noinline)) NvvarsRecoveryVerdict NvvarsDecideTwoUsedHalves(const Half first, const Half second,
                                                                          uint32_t (&scratch)[FLASH_MAXIMUM_VARIABLES])
{
    /* Every field is set before it is read (a zeroing here would cost a call
     * of memset in the image). */
    nvvars_recovery::HalfReading r[2];
    nvvars_recovery::ReadAlone(first, r[0], 0u, scratch);
    nvvars_recovery::ReadAlone(second, r[1], 16u, scratch);
    nvvars_recovery::ReadAgainst(first, second, r[0], r[1], scratch);
    nvvars_recovery::ReadAgainst(second, first, r[1], r[0], scratch);
    const uint32_t firstShows = nvvars_recovery::Shows(r[0], r[1]);
    const uint32_t secondShows = nvvars_recovery::Shows(r[1], r[0]);
    if (const uint32_t differ = firstShows ^ secondShows; differ != 0u) {
        uint32_t row = NVVARS_ROW_CELLS_IN_BETWEEN;
        uint32_t kept = secondShows;
        for (uint32_t d = differ; (d & 1u) == 0u; d >>= 1) {
            kept >>= 1;
            ++row;
        }
        return nvvars_recovery::Keep((kept & 1u) != 0u, static_cast<NvvarsRecoveryRow>(row));
    }
    /* Both explained, each the other's canonical copy: identical halves. */
    if ((firstShows & nvvars_recovery::kCanonical) != 0u) {
        return nvvars_recovery::Keep(false, NVVARS_ROW_IDENTICAL);
    }
    /* Otherwise the half with more ids, the first on a tie. */
    return nvvars_recovery::Keep(r[1].ids > r[0].ids, (firstShows & nvvars_recovery::kBothExplained) != 0u
                                                          ? NVVARS_ROW_UNDECIDABLE
                                                          : NVVARS_ROW_UNEXPLAINED);
}

#if defined(NVVARS_HOST_SEAM)
/* The rule's name as host programs print it. */
inline const char *NvvarsRecoveryRowName(uint8_t row)
{
    switch (row) {
    case NVVARS_ROW_CELLS_IN_BETWEEN:
        return "cells in between";
    case NVVARS_ROW_COPY_IN_PROGRESS:
        return "copy in progress";
    case NVVARS_ROW_COMPLETE_COPY:
        return "complete copy";
    case NVVARS_ROW_CANONICAL_COPY:
        return "canonical copy";
    case NVVARS_ROW_IDENTICAL:
        return "identical halves";
    case NVVARS_ROW_COPY_ONE_WAY:
        return "a copy one way only";
    case NVVARS_ROW_UNDECIDABLE:
        return "undecidable pair";
    case NVVARS_ROW_FLASH_PAST_THE_LOG:
        return "a complete copy beside flash past the log";
    case NVVARS_ROW_LOG_LACKS_AN_ID_OF_THE_COPY:
        return "a log that lacks an id of the copy";
    case NVVARS_ROW_WHOLE_COPY:
        return "a whole copy over a half that gained bits";
    case NVVARS_ROW_UNEXPLAINED:
        return "neither explained";
    default:
        return "none";
    }
}
#endif

#endif /* NVVARS_NVVARS_RECOVERY_H */
