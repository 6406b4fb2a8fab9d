// SPDX-License-Identifier: MIT
/* The RAM-backed profile's region: this file is compiled with PLATFORM=FIR,
 * so that its values are config.h's and main.h's own. */
#include "region_geometry.h"

#include "config.h"
#include "main.h"

namespace nvvars::host {

static_assert(PLATFORM == FIR, "region_geometry_ram.cpp takes the RAM-backed defaults");
const RegionGeometry kRamRegion{FLASH_START_ADDRESS, FLASH_REGION_SIZE, FLASH_SECTOR_SIZE,
                                MAIN_FLASH_IN_RAM_WORDS * 4u};

} // namespace nvvars::host
