// SPDX-License-Identifier: MIT
/*
 * config — build-time configuration of the variable store.
 *
 * Contract: every module of one image includes this header and sees the same
 * profile. The profile is chosen with the compile definition PLATFORM:
 *   -DPLATFORM=KL25  on-chip flash (1024-byte sectors 100..103), the default
 *   -DPLATFORM=FIR   RAM-backed flash (32-byte sectors 2..5 of a lent array)
 * Any other value stops the build. All values are integer constants usable
 * in #if and in C and C++ alike (and in the linker script, which is run
 * through the C preprocessor with this header: no suffixes such as 4u).
 *
 * The region can be moved and resized at build time, for another part or
 * another layout, by defining on the command line (the same values for every
 * module, the start-up code and the linker script; CMake's NVVARS_* cache
 * variables do that):
 *   FLASH_START_SECTOR  first sector of the region (KL25 default: sector 100
 *                       of the 128 KB part, the last FLASH_COUNT_SECTOR
 *                       sectors of a smaller one)
 *   FLASH_COUNT_SECTOR  sectors of the region: even, 2 to
 *                       NVVARS_MAX_COUNT_SECTOR (each half is whole
 *                       sectors, erased on its own)
 *   FLASH_PFLASH_SIZE   program-flash bytes of the part (KL25 only; 128 KB)
 * The defaults are the values below. On KL25 the build stops when the region
 * is not inside program flash or starts below sector 2: sector 0 holds the
 * vector table, and sector 1 the flash configuration field (0x400 to 0x40F),
 * whose erase leaves the part secured.
 */
#ifndef NVVARS_CONFIG_H
#define NVVARS_CONFIG_H

/* @cond INTERNAL */
/*
 * Reject an unknown PLATFORM before KL25 and FIR exist as macros: an unknown
 * identifier would otherwise evaluate to 0 in #if and silently select KL25.
 * The token PLATFORM expands to is pasted onto a prefix; only the spellings
 * listed here name a defined macro.
 */
#define NVVARS_PLATFORM_IS_KL25 1
#define NVVARS_PLATFORM_IS_FIR 1
#define NVVARS_PLATFORM_IS_0 1
#define NVVARS_PLATFORM_IS_1 1
#define NVVARS_PASTE_(a, b) a##b
#define NVVARS_PASTE(a, b) NVVARS_PASTE_(a, b)
#if defined(PLATFORM) && !NVVARS_PASTE(NVVARS_PLATFORM_IS_, PLATFORM)
#error "PLATFORM must be KL25 (on-chip flash) or FIR (RAM-backed flash)"
#endif
/* @endcond */

#define KL25 0 /* The on-chip profile's PLATFORM value. */
#define FIR 1  /* The RAM-backed profile's PLATFORM value. */

#ifndef PLATFORM
#define PLATFORM KL25 /* The profile of this build: KL25 or FIR. */
#endif

#define FLASH_MAXIMUM_VARIABLES 100 /* Ids are 0 to this - 1. */
#define USE_VARIABLE_LIST 1         /* The RAM index variablesList is kept (always). */
#define FLASH_ADDRESS_ALIGMENT 4    /* Records start on multiples of this. */
#define FLASH_WRITE_SIZE 4          /* Bytes of one flash program command. */
#ifndef FLASH_COUNT_SECTOR
#define FLASH_COUNT_SECTOR 4 /* Sectors of the region: even, 2 to NVVARS_MAX_COUNT_SECTOR. */
#endif
/*
 * The most sectors a region may have. The build (CMake reads this line), the
 * nvvars tool (one store per even count up to it) and the emulator runner
 * all take their bound from here; the #error below spells the value out.
 */
#define NVVARS_MAX_COUNT_SECTOR 16
#define STORAGE_RECORD_MAXIMUM_SIZE 20 /* Bytes of the largest record (a 17-byte string). */

/*
 * Where the region lies on a part of pflash bytes when no start sector is
 * given: sectors 100 on of the 128 KB part, the last count sectors of any
 * other. The host programs apply the same rule to a file of another part.
 */
#define NVVARS_DEFAULT_START_SECTOR(pflash, count) ((pflash) == 131072 ? 100 : (pflash) / 1024 - (count))

#if PLATFORM == KL25
#define FLASH_SECTOR_SIZE 1024 /* Bytes of one erasable sector. */
#ifndef FLASH_PFLASH_SIZE
#define FLASH_PFLASH_SIZE 131072 /* Program-flash bytes of the part. */
#endif
#ifndef FLASH_START_SECTOR
#define FLASH_START_SECTOR NVVARS_DEFAULT_START_SECTOR(FLASH_PFLASH_SIZE, FLASH_COUNT_SECTOR) /* First sector. */
#endif
#elif PLATFORM == FIR
#define FLASH_SECTOR_SIZE 32 /* Bytes of one erasable sector of the lent array. */
#ifndef FLASH_START_SECTOR
#define FLASH_START_SECTOR 2 /* First sector: bytes 64 on of the lent array. */
#endif
#else
#error "PLATFORM must be KL25 (on-chip flash) or FIR (RAM-backed flash)"
#endif

#define FLASH_END_SECTOR (FLASH_START_SECTOR + FLASH_COUNT_SECTOR - 1) /* Last sector of the region. */
#define FLASH_START_ADDRESS (FLASH_START_SECTOR * FLASH_SECTOR_SIZE)   /* First byte of the region. */
#define FLASH_REGION_SIZE (FLASH_COUNT_SECTOR * FLASH_SECTOR_SIZE)     /* Bytes of the region. */
#define FLASH_END_ADDRESS (FLASH_START_SECTOR * FLASH_SECTOR_SIZE + FLASH_REGION_SIZE - 1) /* Last byte. */

#if FLASH_COUNT_SECTOR < 2 || FLASH_COUNT_SECTOR > NVVARS_MAX_COUNT_SECTOR || (FLASH_COUNT_SECTOR % 2) != 0
#error "FLASH_COUNT_SECTOR must be even, 2 to 16: each half of the storage region is whole sectors"
#endif

#if PLATFORM == KL25
#if FLASH_PFLASH_SIZE <= 0 || (FLASH_PFLASH_SIZE % FLASH_SECTOR_SIZE) != 0
#error "FLASH_PFLASH_SIZE must be a whole number of 1024-byte sectors"
#endif
#if FLASH_START_SECTOR < 2
#error "the storage region must start at sector 2 or later (sector 1 holds the flash configuration field)"
#endif
#if (FLASH_START_SECTOR + FLASH_COUNT_SECTOR) * FLASH_SECTOR_SIZE > FLASH_PFLASH_SIZE
#error "the storage region must lie inside program flash (its end lies past FLASH_PFLASH_SIZE)"
#endif
#endif

#endif /* NVVARS_CONFIG_H */
