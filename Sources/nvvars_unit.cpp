// SPDX-License-Identifier: MIT
/*
 * nvvars_unit — the store library for the chip as one translation unit: the
 * store, the recovery of two used halves, the access layer and the back-end
 * of the profile, and nvvars_version.
 *
 * Compiled alone with -fwhole-program, the unit keeps only the public calls
 * (NVVARS_ENTRY) and nvvars_version as external symbols. Every other
 * function is the unit's own, so the compiler inlines the flash path into
 * the store (a header read is the range check and one word load) and drops
 * what is left unused, as link-time optimisation of the whole image does. A
 * consumer's build therefore gets the code and the costs that the project's
 * images measure, with or without link-time optimisation of its own.
 *
 * Each module still compiles on its own (the host build and the images that
 * count calls between modules do so); the modules share no file-local name.
 */
#include "config.h"

#include "nvvars.cpp"
#include "nvvars_version.cpp"
#if PLATFORM == KL25
#include "nvvars_recovery.cpp"
#include "onchip_flash.cpp"
#else
#include "ram_backend.cpp"
#endif
#include "flash_access.cpp"
