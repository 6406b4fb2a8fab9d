// SPDX-License-Identifier: MIT
#include "flash_access.h"

#include <stdint.h>

/* The selected back-end's operations, named once: the operations below are
 * the same in both profiles but for FlashInitialize. */
#if PLATFORM == KL25
#define FLASH_BACKEND_ERASE flash_erase
#define FLASH_BACKEND_WRITE flash_write
#define FLASH_BACKEND_READ flash_read
#define FLASH_BACKEND_VERIFY_ERASE flash_verify_erase
#define FLASH_BACKEND_VERIFY_WRITE flash_verify_write
#else
#define FLASH_BACKEND_ERASE ram_flash_erase
#define FLASH_BACKEND_WRITE ram_flash_write
#define FLASH_BACKEND_READ ram_flash_read
#define FLASH_BACKEND_VERIFY_ERASE ram_flash_verify_erase
#define FLASH_BACKEND_VERIFY_WRITE ram_flash_verify_write
#endif

namespace {

/*
 * Sector numbers whose byte address or count would wrap 32 bits. Such a
 * request is handed to the back-end as the empty range at address 0, which
 * lies below the storage region: the back-end refuses it with
 * FLASH_ERROR_ADDRESS after its own earlier tests (not lent, alignment), so
 * the order of statuses stays the back-end's and nothing is erased.
 */
constexpr uint32_t kMaxSector = UINT32_MAX / FLASH_SECTOR_SIZE;

} // namespace

#if PLATFORM == KL25
extern "C" uint32_t FlashInitialize(void) { return FLASH_ERROR_OK; }
#else
extern "C" uint32_t FlashInitialize(uint32_t *ramMemoryAddress) { return ram_flash_init(ramMemoryAddress); }
#endif

extern "C" uint32_t FlashUninitialize(void) { return FLASH_ERROR_OK; }

extern "C" uint32_t FlashErase(uint32_t startSector, uint32_t countSector)
{
    if (startSector > kMaxSector || countSector > kMaxSector) {
        return FLASH_BACKEND_ERASE(0u, 0u);
    }
    return FLASH_BACKEND_ERASE(startSector * FLASH_SECTOR_SIZE, countSector * FLASH_SECTOR_SIZE);
}

extern "C" uint32_t FlashWrite(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    return FLASH_BACKEND_WRITE(startAddr, data, sizeBytes);
}

extern "C" uint32_t FlashRead(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    return FLASH_BACKEND_READ(startAddr, data, sizeBytes);
}

extern "C" uint32_t FlashVerifyErase(uint32_t startAddr, uint32_t sizeBytes, uint32_t *pVerified)
{
    return FLASH_BACKEND_VERIFY_ERASE(startAddr, sizeBytes, pVerified);
}

extern "C" uint32_t FlashVerifyWrite(uint32_t startAddr, const uint32_t *data, uint32_t sizeBytes, uint32_t *pVerified)
{
    return FLASH_BACKEND_VERIFY_WRITE(startAddr, data, sizeBytes, pVerified);
}
