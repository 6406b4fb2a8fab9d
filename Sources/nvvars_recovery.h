// SPDX-License-Identifier: MIT
/*
 * nvvars_recovery — which half Mount keeps when both halves read used.
 *
 * Contract: NvvarsDecideTwoUsedHalves(first, second, scratch) reads the two
 * halves through two half readers and returns the row of the decision table
 * that decided and whether that row keeps the second half. It reads only
 * through the readers and writes only `scratch` (FLASH_MAXIMUM_VARIABLES
 * entries, left undefined). A half reader is any type with
 *
 *   uint32_t Word(uint32_t offset) const;
 *       the longword at offset, a multiple of 4 below the half size;
 *   bool PassesUserMargin(uint32_t offset, uint32_t bytes) const;
 *       whether those bytes read at the user margin as they read now;
 *
 * resolved at compile time: the store's reader is NvvarsFlashHalf
 * (nvvars_half.h). The caller erases the half not kept.
 *
 * Programming only clears bits and erasing only sets them; only a
 * compaction's copy into the spare half, the erase of the old half after a
 * complete copy, and Mount's own recovery erase can leave both halves used.
 * So each half is read on its own (untouched: a log, at most one cut record,
 * then erased flash; a complete copy: ids strictly ascending, then erased
 * flash) and against the other, named from the copy's side: a copy in
 * progress of it (no 0 bit outside its canonical copy, which is its newest
 * records in ascending id order from the half's start, and erased flash past
 * that), its canonical copy exactly, or holding every id of it. A half is
 * explained when it is untouched and the other half could be its copy in
 * progress (it is the source of a cut copy), or when it is a complete copy
 * holding every id of the other (an erase only takes ids away). A half
 * whose first or last record fails the user margin is neither untouched nor
 * a complete copy: only the last command before the reset can have been
 * cut, and it was working there. The rows, in the order they are tried, are
 * row 8, then rows 1 to 6, then 9 and 7 (NvvarsRecoveryRow). C++ only.
 */
#ifndef NVVARS_NVVARS_RECOVERY_H
#define NVVARS_NVVARS_RECOVERY_H

#include "nvvars_record.h"

#include <stdint.h>

/* The rows of the decision, named after what they find; 0 is no row (the
 * halves were not both used), so a row number fits the C host seam. */
enum NvvarsRecoveryRow : uint8_t {
    NVVARS_ROW_NONE = 0,
    /* Only one half explained, as the untouched source of a copy in
     * progress: it is kept (a copy cut short, or its recovery erase cut). */
    NVVARS_ROW_COPY_IN_PROGRESS = 1,
    /* Only one half explained, as a complete copy holding every id of the
     * other: it is kept (the old half's erase cut or torn). */
    NVVARS_ROW_COMPLETE_COPY = 2,
    /* Both explained, one exactly the other's canonical copy: the source is
     * kept, as for a copy in progress. */
    NVVARS_ROW_CANONICAL_COPY = 3,
    /* Both explained, each the other's canonical copy: the halves are
     * identical, the first is kept. */
    NVVARS_ROW_IDENTICAL = 4,
    /* Both explained, one could be a copy in progress of the other but not
     * the other way round: the one it could be a copy of is kept. */
    NVVARS_ROW_COPY_ONE_WAY = 5,
    /* Both explained otherwise: two complete copies of the same ids,
     * neither a copy of the other. Undecidable; the half with more ids is
     * kept, the first on a tie. */
    NVVARS_ROW_UNDECIDABLE = 6,
    /* Neither explained (damage no power cut makes): the half with more ids
     * is kept, the first on a tie, so that the store takes writes again. */
    NVVARS_ROW_UNEXPLAINED = 7,
    /* Tried first: the first record of exactly one half fails the user
     * margin, so a cut command was working on it (an erase, which starts at
     * the half's first sector, or a copy cut in its first record): the
     * other half is kept. */
    NVVARS_ROW_CELLS_IN_BETWEEN = 8,
    /* Tried before row 7: neither explained, and exactly one half reads as
     * a complete copy holding more than half of the other's ids, with a 0
     * bit the other's canonical copy lacks. It is no copy in progress of the
     * other, nor a copy that gained bits from its own erase: the other half
     * gained them from a torn erase (which changes a few ids), so the copy
     * is kept. */
    NVVARS_ROW_WHOLE_COPY = 9,
};

struct NvvarsRecoveryVerdict {
    NvvarsRecoveryRow row;
    bool keepSecond;
};

template <typename Half>
NvvarsRecoveryVerdict NvvarsDecideTwoUsedHalves(const Half &first, const Half &second,
                                                uint32_t (&scratch)[FLASH_MAXIMUM_VARIABLES]);

#if defined(NVVARS_HOST_SEAM)
/* The row's name as host programs print it. */
inline const char *NvvarsRecoveryRowName(uint8_t row)
{
    switch (row) {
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
    case NVVARS_ROW_UNEXPLAINED:
        return "neither explained";
    case NVVARS_ROW_CELLS_IN_BETWEEN:
        return "cells in between";
    case NVVARS_ROW_WHOLE_COPY:
        return "a whole copy over a half that gained bits";
    default:
        return "none";
    }
}
#endif

#endif /* NVVARS_NVVARS_RECOVERY_H */
