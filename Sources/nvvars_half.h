// SPDX-License-Identifier: MIT
/*
 * nvvars_half — one half of the storage region as the store reads it: the
 * half reader that the recovery of two used halves (nvvars_recovery.h)
 * takes in the store's own build.
 *
 * Contract: NvvarsFlashHalf reads the half that starts at `start` through
 * FlashRead. Word(offset) is the longword at offset (a multiple of 4 below the
 * half size), all ones when the read is refused. PassesUserMargin(offset,
 * bytes) says whether those bytes (whole longwords) read at the controller's
 * user margin as they read now: one Program Check per longword through
 * FlashVerifyWrite, stopping at the first that fails, so a cell a cut left in
 * between fails whatever it reads (the RAM back-end compares at the normal
 * level and always passes). A refused read or check fails. Inline, no state
 * beyond the start address; Word reads through the store's one out-of-line
 * longword read, which has the read path inlined and no frame of its own, so
 * that none lies below it in a recovering Mount. C++ only.
 */
#ifndef NVVARS_NVVARS_HALF_H
#define NVVARS_NVVARS_HALF_H

#include "flash_access.h"

#include <stdint.h>

/* The longword at address through FlashRead, all ones when the read is
 * refused: one out-of-line copy of the read path, the store's (nvvars.cpp). */
uint32_t NvvarsReadLongword(uint32_t address);

struct NvvarsFlashHalf {
    uint32_t start;

    uint32_t Word(uint32_t offset) const { return NvvarsReadLongword(start + offset); }

    bool PassesUserMargin(uint32_t offset, uint32_t bytes) const
    {
        const uint32_t end = offset + bytes; /* one value live across the loop, not two */
        for (uint32_t at = offset; at < end; at += 4u) {
            /* A read that Word refuses is refused by the check too: both
             * take the same range. */
            uint32_t word = Word(at);
            uint32_t verified = 0u;
            if (FlashVerifyWrite(start + at, &word, 4u, &verified) != FLASH_ERROR_OK || verified == 0u) {
                return false;
            }
        }
        return true;
    }
};

#endif /* NVVARS_NVVARS_HALF_H */
