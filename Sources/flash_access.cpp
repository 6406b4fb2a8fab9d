// SPDX-License-Identifier: MIT
#include "flash_access.h"

#if PLATFORM == KL25
#include "onchip_flash.h"
#else
#include "ram_backend.h"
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

extern "C" uint32_t FlashUninitialize(void) { return FLASH_ERROR_OK; }

extern "C" uint32_t FlashErase(uint32_t startSector, uint32_t countSector)
{
    if (startSector > kMaxSector || countSector > kMaxSector) {
        return flash_erase(0u, 0u);
    }
    return flash_erase(startSector * FLASH_SECTOR_SIZE, countSector * FLASH_SECTOR_SIZE);
}

extern "C" uint32_t FlashWrite(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    return flash_write(startAddr, data, sizeBytes);
}

extern "C" uint32_t FlashRead(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    return flash_read(startAddr, data, sizeBytes);
}

extern "C" uint32_t FlashVerifyErase(uint32_t startAddr, uint32_t sizeBytes, uint32_t *pVerified)
{
    return flash_verify_erase(startAddr, sizeBytes, pVerified);
}

extern "C" uint32_t FlashVerifyWrite(uint32_t startAddr, const uint32_t *data, uint32_t sizeBytes, uint32_t *pVerified)
{
    return flash_verify_write(startAddr, data, sizeBytes, pVerified);
}

#else

extern "C" uint32_t FlashInitialize(uint32_t *ramMemoryAddress) { return ram_flash_init(ramMemoryAddress); }

extern "C" uint32_t FlashUninitialize(void) { return FLASH_ERROR_OK; }

extern "C" uint32_t FlashErase(uint32_t startSector, uint32_t countSector)
{
    if (startSector > kMaxSector || countSector > kMaxSector) {
        return ram_flash_erase(0u, 0u);
    }
    return ram_flash_erase(startSector * FLASH_SECTOR_SIZE, countSector * FLASH_SECTOR_SIZE);
}

extern "C" uint32_t FlashWrite(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    return ram_flash_write(startAddr, data, sizeBytes);
}

extern "C" uint32_t FlashRead(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    return ram_flash_read(startAddr, data, sizeBytes);
}

extern "C" uint32_t FlashVerifyErase(uint32_t startAddr, uint32_t sizeBytes, uint32_t *pVerified)
{
    return ram_flash_verify_erase(startAddr, sizeBytes, pVerified);
}

extern "C" uint32_t FlashVerifyWrite(uint32_t startAddr, const uint32_t *data, uint32_t sizeBytes, uint32_t *pVerified)
{
    return ram_flash_verify_write(startAddr, data, sizeBytes, pVerified);
}

#endif
