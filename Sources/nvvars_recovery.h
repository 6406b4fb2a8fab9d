// SPDX-License-Identifier: MIT
/*
 * nvvars_recovery — which half Mount keeps when both halves read used.
 *
 * Contract: NvvarsDecideTwoUsedHalves(first, second, scratch) reads the two
 * halves through two half readers and returns the rule that decided and
 * whether it keeps the second half. It reads only through the readers and
 * writes only `scratch` (FLASH_MAXIMUM_VARIABLES entries, left undefined). A
 * half reader is any type with
 *
 *   uint32_t Word(uint32_t offset) const;
 *       the longword at offset, a multiple of 4 below the half size;
 *   bool PassesUserMargin(uint32_t offset, uint32_t bytes) const;
 *       whether those bytes read at the user margin as they read now;
 *
 * resolved at compile time: the store's reader is NvvarsFlashHalf
 * (nvvars_half.h), instantiated once, in nvvars_recovery.cpp; a host test may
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
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kErasedWord = 0xFFFFFFFFu;

/* What one half shows, on its own and against the other half, as named
 * fields. Offsets are from the half's start. */
struct HalfReading {
    uint16_t end;                             /* its log's end, without a last record that fails the user margin */
    uint16_t tail;                            /* where its erased tail begins */
    uint16_t last;                            /* where the last record of its whole log begins */
    uint8_t ids;                              /* ids its log holds */
    uint8_t heldOfOther;                      /* ids of the other half that its log holds, while its ids rise */
    bool firstRecordFails;                    /* at the user margin */
    bool flashPastTheLog;                     /* at the normal reading, past one record behind its whole log */
    bool ascending;                           /* its ids rise strictly */
    bool copyInProgressOfOther;               /* no 0 bit outside the other's canonical copy, erased past it */
    bool canonicalCopyOfOther;                /* exactly the other's canonical copy */
    bool holdsBeforeItsLastAnIdTheOtherLacks; /* in a record before its last */
};
static_assert(kHalfSize <= 0xFFFFu, "offsets in a half fit 16 bits");

/* A log, at most one record's length of other flash, then erased; a half
 * whose first record fails the user margin is not. */
inline bool Untouched(const HalfReading &r)
{
    return !r.firstRecordFails && r.tail <= r.end + STORAGE_RECORD_MAXIMUM_SIZE;
}
/* Ids strictly ascending, then erased flash. */
inline bool CompleteCopy(const HalfReading &r) { return !r.firstRecordFails && r.ascending && r.tail <= r.end; }

/* The source of the other half: untouched, and the other could be its copy
 * in progress. */
inline bool Source(const HalfReading &x, const HalfReading &y) { return y.copyInProgressOfOther && Untouched(x); }
/* The source of the other, or a complete copy holding every id of it. */
inline bool Explained(const HalfReading &x, const HalfReading &y)
{
    return Source(x, y) || (CompleteCopy(x) && x.heldOfOther == y.ids);
}

/* The rules that keep the half that shows what they ask, in the order they
 * are tried: bit k of Shows(x, y) says whether half x, beside half y, shows
 * what rule kRuleOfBit[k] asks. The first rule that exactly one half shows
 * decides, and keeps that half. */
constexpr NvvarsRecoveryRow kRuleOfBit[] = {
    NVVARS_ROW_CELLS_IN_BETWEEN,            /* its first record passes the user margin */
    NVVARS_ROW_COPY_IN_PROGRESS,            /* the only half explained, as the source */
    NVVARS_ROW_COMPLETE_COPY,               /* the only half explained, as a complete copy */
    NVVARS_ROW_CANONICAL_COPY,              /* both explained, the other exactly its canonical copy */
    NVVARS_ROW_COPY_ONE_WAY,                /* both explained, the other could be its copy in progress */
    NVVARS_ROW_FLASH_PAST_THE_LOG,          /* neither explained: a complete copy beside a half with
                                               flash past its log */
    NVVARS_ROW_LOG_LACKS_AN_ID_OF_THE_COPY, /* neither explained: a complete copy holding, before its
                                               last record, an id that the other, an untouched log, lacks */
    NVVARS_ROW_WHOLE_COPY,                  /* neither explained: a complete copy, no copy in progress of
                                               the other, holding at least half of the other's ids */
};
/* Shown by both halves alike when both are explained. */
constexpr uint32_t kBothExplained = 1u << 8;

inline uint32_t Shows(const HalfReading &x, const HalfReading &y)
{
    const bool explained = Explained(x, y);
    const bool otherExplained = Explained(y, x);
    uint32_t rules = !x.firstRecordFails ? 1u : 0u;
    if (explained && !otherExplained) {
        rules |= Source(x, y) ? 2u : 4u;
    }
    if (explained && otherExplained) {
        rules |= kBothExplained | (y.canonicalCopyOfOther ? 8u : 0u) | (y.copyInProgressOfOther ? 16u : 0u);
    }
    if (!explained && !otherExplained && CompleteCopy(x)) {
        rules |= y.flashPastTheLog ? 32u : 0u;
        rules |= Untouched(y) && x.holdsBeforeItsLastAnIdTheOtherLacks ? 64u : 0u;
        rules |= !x.copyInProgressOfOther && 2u * x.heldOfOther >= y.ids ? 128u : 0u;
    }
    return rules;
}

/* Where the erased tail of the half begins: every longword from there to
 * the end reads erased (the half size when its last longword does not). */
template <typename Half> __attribute__((flatten)) uint32_t ErasedTail(const Half &half)
{
    uint32_t from = kHalfSize;
    while (from > 0u && half.Word(from - 4u) == kErasedWord) {
        from -= 4u;
    }
    return from;
}

/* Walks the half's log up to `end`: visit(offset, id) for each record, in
 * log order, up to the first header that is not one (NvvarsClassifyHeader).
 * Returns the log's length. Inlined into each walk, so that no frame lies
 * between a walk and the checks it calls. */
template <typename Half, typename Visit>
__attribute__((always_inline)) inline uint32_t WalkLog(const Half &half, uint32_t end, Visit &&visit)
{
    uint32_t offset = 0;
    while (offset < end) {
        const uint32_t header = half.Word(offset);
        if (NvvarsClassifyHeader(header, offset, kHalfSize) != NVVARS_HEADER_RECORD) {
            break;
        }
        visit(offset, uint32_t{NvvarsHeaderId(header)});
        offset += NvvarsHeaderSize(header);
    }
    return offset;
}

/* Reads the half on its own into r: its log's end, its last record, its
 * erased tail; the facts against the other half start cleared. */
template <typename Half> __attribute__((noinline)) void ReadAlone(const Half &half, HalfReading &r)
{
    uint32_t last = 0;
    r.ids = 0u;
    r.heldOfOther = 0u;
    r.ascending = false;
    r.copyInProgressOfOther = false;
    r.canonicalCopyOfOther = false;
    r.holdsBeforeItsLastAnIdTheOtherLacks = false;
    r.end = WalkLog(half, kHalfSize, [&last](uint32_t offset, uint32_t) { last = offset; }) & 0xFFFFu;
    r.last = last & 0xFFFFu;
    r.tail = ErasedTail(half) & 0xFFFFu;
    r.flashPastTheLog = r.tail > r.end + STORAGE_RECORD_MAXIMUM_SIZE;
}

/* Checks the half's first and last records at the user margin. A last
 * record that fails is the cut record of a write or a copy: the log is read
 * without it. Apart from the walks, so that their frames lie under no
 * check. */
template <typename Half> __attribute__((noinline)) void AtTheUserMargin(const Half &half, HalfReading &r)
{
    const uint8_t firstSize = NvvarsHeaderSize(half.Word(0u));
    r.firstRecordFails = !half.PassesUserMargin(0u, NvvarsIsSoundSize(firstSize, 0u, kHalfSize) ? firstSize : 4u);
    if (r.last != 0u && !r.firstRecordFails && !half.PassesUserMargin(r.last, r.end - r.last)) {
        r.end = r.last;
    }
}

/* The offset of the newest record of each id of the half's log up to end
 * into index, kNone for an id without one. */
template <typename Half> void IndexOf(const Half &half, uint32_t end, uint32_t (&index)[FLASH_MAXIMUM_VARIABLES])
{
    for (uint32_t &entry : index) {
        entry = kNone;
    }
    WalkLog(half, end, [&index](uint32_t offset, uint32_t id) {
        if (id < FLASH_MAXIMUM_VARIABLES) {
            index[id] = offset;
        }
    });
}

/* Reads copy against source: the source's ids into s, and into c whether
 * the copy could be its copy in progress, is exactly its canonical copy, and
 * which of its ids the copy's log holds. Each log is read up to its end. */
template <typename Half>
__attribute__((noinline)) void ReadAgainst(const Half &copy, const Half &source, HalfReading &c, HalfReading &s,
                                           uint32_t (&sourceIndex)[FLASH_MAXIMUM_VARIABLES])
{
    IndexOf(source, s.end, sourceIndex);
    bool covered = true;
    bool equal = true;
    uint32_t ids = 0;
    uint32_t offset = 0;
    for (const uint32_t recordOffset : sourceIndex) {
        if (recordOffset == kNone) {
            continue;
        }
        ++ids;
        const uint32_t size = NvvarsHeaderSize(source.Word(recordOffset));
        for (uint32_t w = 0; w < size; w += 4u) {
            const uint32_t canonical = source.Word(recordOffset + w);
            const uint32_t word = copy.Word(offset + w);
            covered = covered && (canonical & ~word) == 0u;
            equal = equal && canonical == word;
        }
        offset += size;
    }
    s.ids = ids & 0xFFu;
    covered = covered && c.tail <= offset;
    c.copyInProgressOfOther = covered;
    c.canonicalCopyOfOther = covered && equal;

    uint32_t held = 0;   /* source ids met along the copy's log */
    uint32_t nextId = 0; /* a complete copy's ids rise strictly */
    bool ascending = true;
    bool lacked = false; /* the record before this one has an id the source lacks */
    bool lackedBeforeLast = false;
    WalkLog(copy, c.end, [&](uint32_t, uint32_t id) {
        ascending = ascending && id >= nextId && id < FLASH_MAXIMUM_VARIABLES;
        lackedBeforeLast = lackedBeforeLast || lacked;
        lacked = !ascending || sourceIndex[id] == kNone;
        held += lacked ? 0u : 1u;
        nextId = id + 1u;
    });
    c.heldOfOther = held & 0xFFu;
    c.ascending = ascending;
    c.holdsBeforeItsLastAnIdTheOtherLacks = lackedBeforeLast;
}

inline NvvarsRecoveryVerdict Keep(bool second, NvvarsRecoveryRow row) { return {row, second}; }

} // namespace nvvars_recovery

/* Out of line: the common Mount, over one used half, never pays for it. */
template <typename Half>
__attribute__((noinline)) NvvarsRecoveryVerdict NvvarsDecideTwoUsedHalves(const Half &first, const Half &second,
                                                                          uint32_t (&scratch)[FLASH_MAXIMUM_VARIABLES])
{
    /* Every field is set by ReadAlone (a zeroing here would cost a call of
     * memset in the image). */
    nvvars_recovery::HalfReading a;
    nvvars_recovery::HalfReading b;
    nvvars_recovery::ReadAlone(first, a);
    nvvars_recovery::ReadAlone(second, b);
    nvvars_recovery::AtTheUserMargin(first, a);
    nvvars_recovery::AtTheUserMargin(second, b);
    if (a.firstRecordFails == b.firstRecordFails) {
        nvvars_recovery::ReadAgainst(second, first, b, a, scratch);
        nvvars_recovery::ReadAgainst(first, second, a, b, scratch);
    }
    const uint32_t firstShows = nvvars_recovery::Shows(a, b);
    const uint32_t secondShows = nvvars_recovery::Shows(b, a);
    if (const uint32_t differ = firstShows ^ secondShows; differ != 0u) {
        uint32_t bit = 0;
        while ((differ >> bit & 1u) == 0u) {
            ++bit;
        }
        return nvvars_recovery::Keep((secondShows >> bit & 1u) != 0u, nvvars_recovery::kRuleOfBit[bit]);
    }
    /* Both explained, each the other's canonical copy: identical halves. */
    if ((firstShows & 8u) != 0u) {
        return nvvars_recovery::Keep(false, NVVARS_ROW_IDENTICAL);
    }
    /* Otherwise the half with more ids, the first on a tie. */
    return nvvars_recovery::Keep(b.ids > a.ids, (firstShows & nvvars_recovery::kBothExplained) != 0u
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
