// SPDX-License-Identifier: MIT
#include "nvvars.h"
#include "nvvars_internal.h"

// The value is fixed when this unit is compiled, whatever header a caller uses.
extern "C" NVVARS_EXTERNAL uint32_t nvvars_version(void) { return NVVARS_VERSION; }
