// SPDX-License-Identifier: MIT
/*
 * nvvars_half — one half of the storage region as the store reads it: the
 * half reader that the recovery of two used halves (nvvars_recovery.h)
 * takes in the store's own build.
 *
 * Contract: NvvarsFlashHalf reads the half that starts at `start` through
 * FlashRead. Word(offset) is the longword at offset (a multiple of 4 below the
 * half size), all ones when the read is refused. PassesUserMargin(offset,
 * bytes) says whether those bytes would read at the controller's user margin
 * as they read now; for now it answers that they do. Inline, no state beyond
 * the start address. C++ only.
 */
#ifndef NVVARS_NVVARS_HALF_H
#define NVVARS_NVVARS_HALF_H

#include "flash_access.h"

#include <stdint.h>

struct NvvarsFlashHalf {
    uint32_t start;

    uint32_t Word(uint32_t offset) const
    {
        uint32_t word = 0xFFFFFFFFu;
        (void)FlashRead(start + offset, &word, 4u);
        return word;
    }

    bool PassesUserMargin(uint32_t offset, uint32_t bytes) const
    {
        (void)offset;
        (void)bytes;
        return true;
    }
};

#endif /* NVVARS_NVVARS_HALF_H */
