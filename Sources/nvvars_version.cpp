// SPDX-License-Identifier: MIT
#include "nvvars.h"

// Hands C and C++ callers the NVVARS_VERSION constant, unchanged.
extern "C" uint32_t nvvars_version(void) { return NVVARS_VERSION; }
