// SPDX-License-Identifier: MIT
#include "nvvars_recovery.h"

#include "nvvars_half.h"

/* The firmware's one instantiation: over the flash, as Mount reads it. */
template NvvarsRecoveryVerdict NvvarsDecideTwoUsedHalves(const NvvarsFlashHalf, const NvvarsFlashHalf,
                                                         uint32_t (&)[FLASH_MAXIMUM_VARIABLES]);
