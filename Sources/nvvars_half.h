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
 * that none lies below it in a recovering Mount, and PassesUserMargin
 * through one out-of-line check on addresses (NvvarsPassesUserMargin),
 * which the store's own check of its log's tail shares. C++ only.
 */
#ifndef NVVARS_NVVARS_HALF_H
#define NVVARS_NVVARS_HALF_H

#include "flash_access.h"

#include <stdint.h>

/* The longword at address through FlashRead, all ones when the read is
 * refused: one out-of-line copy of the read path, the store's (nvvars.cpp). */
uint32_t NvvarsReadLongword(uint32_t address);

/* Whether the bytes (whole longwords) from address read at the user margin
 * as they read now: each longword read, then one Program Check of it, from
 * the first to the first that fails. A read the access layer refuses is
 * refused by the check too (both take the same range), and fails. One copy
 * for every half reader, on addresses, so that it keeps no reader of its
 * own. */
__attribute__((noinline)) inline bool NvvarsPassesUserMargin(uint32_t address, uint32_t bytes)
{
    for (const uint32_t end = address + bytes; address < end; address += 4u) {
        uint32_t word = NvvarsReadLongword(address);
        uint32_t verified = 0u;
        if (FlashVerifyWrite(address, &word, 4u, &verified) != FLASH_ERROR_OK || verified == 0u) {
            return false;
        }
    }
    return true;
}

struct NvvarsFlashHalf {
    uint32_t start;

    uint32_t Word(uint32_t offset) const { return NvvarsReadLongword(start + offset); }

    bool PassesUserMargin(uint32_t offset, uint32_t bytes) const
    {
        return NvvarsPassesUserMargin(start + offset, bytes);
    }
};

#endif /* NVVARS_NVVARS_HALF_H */
