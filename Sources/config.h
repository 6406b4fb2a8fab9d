/*
 * config — build-time configuration of the variable store.
 *
 * Contract: every module of one image includes this header and sees the same
 * profile. The profile is chosen with the compile definition PLATFORM:
 *   -DPLATFORM=KL25  on-chip flash (1024-byte sectors 100..103), the default
 *   -DPLATFORM=FIR   RAM-backed flash (32-byte sectors 2..5 of a lent array)
 * Any other value stops the build. All values are integer constants usable
 * in #if and in C and C++ alike.
 */
#ifndef NVVARS_CONFIG_H
#define NVVARS_CONFIG_H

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

#define KL25 0
#define FIR 1

#ifndef PLATFORM
#define PLATFORM KL25
#endif

#define FLASH_MAXIMUM_VARIABLES 100
#define USE_VARIABLE_LIST 1
#define FLASH_ADDRESS_ALIGMENT 4
#define FLASH_WRITE_SIZE 4
#define FLASH_COUNT_SECTOR 4
#define STORAGE_RECORD_MAXIMUM_SIZE 20

#if PLATFORM == KL25
#define FLASH_SECTOR_SIZE 1024
#define FLASH_START_SECTOR 100
#elif PLATFORM == FIR
#define FLASH_SECTOR_SIZE 32
#define FLASH_START_SECTOR 2
#else
#error "PLATFORM must be KL25 (on-chip flash) or FIR (RAM-backed flash)"
#endif

#define FLASH_END_SECTOR (FLASH_START_SECTOR + FLASH_COUNT_SECTOR - 1)
#define FLASH_START_ADDRESS (FLASH_START_SECTOR * FLASH_SECTOR_SIZE)
#define FLASH_REGION_SIZE (FLASH_COUNT_SECTOR * FLASH_SECTOR_SIZE)
#define FLASH_END_ADDRESS (FLASH_START_SECTOR * FLASH_SECTOR_SIZE + FLASH_REGION_SIZE - 1)

#if (FLASH_COUNT_SECTOR % 2) != 0
#error "each half of the storage region must be a whole number of sectors"
#endif

#endif /* NVVARS_CONFIG_H */
