// SPDX-License-Identifier: MIT
#include "ram_backend.h"

#include <string.h>

// Serves the erase, write, read and verify calls of a flash driver from memory the caller lends,
// reached through one shared base address. Those calls first compare the base with this all-ones
// marker, then put the request through one range check, and only then touch memory, so an array
// must be lent first. Init erases through the erase call and erase stores through the write call,
// so both repeat the same tests.
constexpr uintptr_t kNotLent = ~static_cast<uintptr_t>(0);

extern "C" {
uintptr_t ramFlashStartAddress = kNotLent;
}

namespace {

/* Alignment first, then the range; the range end is computed without wrapping. */
uint32_t ram_wflash_check_range(uint32_t startAddress, uint32_t sizeBytes)
{
    if ((startAddress & 3u) != 0u || (sizeBytes & 3u) != 0u) {
        return FLASH_ERROR_ALIGNMENT;
    }
    // Has to come before the end test: a start below the region would make the room computed there
    // larger than the region itself.
    if (startAddress < FLASH_START_ADDRESS) {
        return FLASH_ERROR_ADDRESS;
    }
    /* start + size - 1 > END, i.e. start + size > END + 1, without overflow. */
    if (startAddress > FLASH_END_ADDRESS + 1u || sizeBytes > FLASH_END_ADDRESS + 1u - startAddress) {
        return FLASH_ERROR_ADDRESS;
    }
    // An empty range starting at FLASH_END_ADDRESS + 1 arrives here too: the room left is 0 and a
    // size of 0 does not exceed it.
    return FLASH_ERROR_OK;
}

uint8_t *ram_byte(uint32_t address) { return reinterpret_cast<uint8_t *>(ramFlashStartAddress) + address; }

} // namespace

extern "C" uint32_t ram_flash_init(uint32_t *ramMemoryAddress)
{
    if (ramMemoryAddress == nullptr) {
        return RAM_FLASH_ADDRESS_NOT_DEFINED;
    }
    // Stored before the erase, which would otherwise still see the marker and leave the array as
    // it was.
    ramFlashStartAddress = reinterpret_cast<uintptr_t>(ramMemoryAddress);
    (void)ram_flash_erase(FLASH_START_ADDRESS, FLASH_REGION_SIZE);
    return FLASH_ERROR_OK;
}

extern "C" uint32_t ram_flash_erase(uint32_t startAddress, uint32_t sizeBytes)
{
    if (ramFlashStartAddress == kNotLent) {
        return RAM_FLASH_ADDRESS_NOT_DEFINED;
    }
    const uint32_t status = ram_wflash_check_range(startAddress, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    // Tested after the range, so a request outside the region gets the address error. A part of a
    // sector is refused, not rounded up to the whole sector as flash_erase does.
    if ((startAddress % FLASH_SECTOR_SIZE) != 0u || (sizeBytes % FLASH_SECTOR_SIZE) != 0u) {
        return FLASH_ERROR_ALIGNMENT;
    }
    /* Word by word from the lowest address up, through the write path: an erase
     * that stops early has erased a leading part of the range. */
    uint32_t tmp = 0xFFFFFFFFu;
    // With a size of 0 the condition is false at once, so nothing is written.
    for (uint32_t i = startAddress; i + 4u <= startAddress + sizeBytes; i += 4u) {
        (void)ram_flash_write(i, &tmp, 4u);
    }
    return FLASH_ERROR_OK;
}

extern "C" uint32_t ram_flash_write(uint32_t startAddress, uint32_t *data, uint32_t sizeBytes)
{
    if (ramFlashStartAddress == kNotLent) {
        return RAM_FLASH_ADDRESS_NOT_DEFINED;
    }
    const uint32_t status = ram_wflash_check_range(startAddress, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    // An empty request skips memcpy, which may not be given a null pointer even for 0 bytes.
    if (sizeBytes != 0u) {
        memcpy(ram_byte(startAddress), data, sizeBytes);
    }
    return FLASH_ERROR_OK;
}

extern "C" uint32_t ram_flash_read(uint32_t startAddress, uint32_t *data, uint32_t sizeBytes)
{
    if (ramFlashStartAddress == kNotLent) {
        return RAM_FLASH_ADDRESS_NOT_DEFINED;
    }
    const uint32_t status = ram_wflash_check_range(startAddress, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    if (sizeBytes != 0u) {
        memcpy(data, ram_byte(startAddress), sizeBytes);
    }
    return FLASH_ERROR_OK;
}

extern "C" uint32_t ram_flash_verify_erase(uint32_t startAddress, uint32_t sizeBytes, uint32_t *pVerified)
{
    *pVerified = 0u;
    if (ramFlashStartAddress == kNotLent) {
        return RAM_FLASH_ADDRESS_NOT_DEFINED;
    }
    const uint32_t status = ram_wflash_check_range(startAddress, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    const uint8_t *bytes = ram_byte(startAddress);
    // Starts at 1, so an empty range passes; one byte other than 0xFF turns it to 0 for good.
    uint32_t verified = 1u;
    for (uint32_t i = 0u; i < sizeBytes; ++i) {
        verified &= bytes[i] == 0xFFu ? 1u : 0u;
    }
    *pVerified = verified;
    return FLASH_ERROR_OK;
}

extern "C" uint32_t ram_flash_verify_write(uint32_t startAddress, const uint32_t *data, uint32_t sizeBytes,
                                           uint32_t *pVerified)
{
    *pVerified = 0u;
    if (ramFlashStartAddress == kNotLent) {
        return RAM_FLASH_ADDRESS_NOT_DEFINED;
    }
    const uint32_t status = ram_wflash_check_range(startAddress, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    *pVerified = sizeBytes == 0u || memcmp(ram_byte(startAddress), data, sizeBytes) == 0 ? 1u : 0u;
    return FLASH_ERROR_OK;
}

#if defined(NVVARS_HOST_SEAM)
extern "C" void ram_flash_adopt(uint32_t *ramMemoryAddress)
{
    // Null becomes the marker, not base 0, which the other calls would take for a lent array.
    ramFlashStartAddress = ramMemoryAddress == nullptr ? kNotLent : reinterpret_cast<uintptr_t>(ramMemoryAddress);
}
#endif
