// SPDX-License-Identifier: MIT
#include "onchip_flash.h"

#include "ftfa_port.h"

extern "C" {
volatile uint32_t *const kFCCOBx = reinterpret_cast<volatile uint32_t *>(FTFA_FCCOB3_ADDRESS);
}

#ifndef NVVARS_MASK_INTERRUPTS
#define NVVARS_MASK_INTERRUPTS 0
#endif
#if NVVARS_MASK_INTERRUPTS != 0 && NVVARS_MASK_INTERRUPTS != 1
#error "NVVARS_MASK_INTERRUPTS must be 0 or 1"
#endif

/* The chip build needs a linker script that places .ramfunc in RAM. */
#ifndef NVVARS_FTFA_SIM
#define NVVARS_ONCHIP_NEEDS_RAMFUNC_SCRIPT 1
#else
#define NVVARS_ONCHIP_NEEDS_RAMFUNC_SCRIPT 0
#endif

namespace {

/* Margin level of the check commands; user: the level meant for the field. */
constexpr uint32_t kMarginUser = 0x01u;

/* Alignment first, then the range: [start, start + length) must lie inside
 * the storage region. The offset from the region start wraps to a huge value
 * for a start below the region, so neither test can overflow. */
uint32_t wflash_check_range(uint32_t start, uint32_t lengthInBytes)
{
    if (((start | lengthInBytes) & 3u) != 0u) {
        return FLASH_ERROR_ALIGNMENT;
    }
    const uint32_t offset = start - FLASH_START_ADDRESS;
    if (lengthInBytes > FLASH_REGION_SIZE || offset > FLASH_REGION_SIZE - lengthInBytes) {
        return FLASH_ERROR_ADDRESS;
    }
    return FLASH_ERROR_OK;
}

/* Clears the error flags, launches the command already loaded into FCCOB,
 * waits for it and returns FSTAT. Forced inline into the two RAM-resident
 * sequences below, which are all that runs while a command is in flight. The
 * error flags must be cleared before the launch: the controller refuses to
 * start a command while ACCERR or FPVIOL is still set. */
inline __attribute__((always_inline)) uint8_t wflash_run_loaded(void)
{
#if NVVARS_ONCHIP_NEEDS_RAMFUNC_SCRIPT
    /* A reference without code to a symbol only a linker script that puts
     * .ramfunc in RAM defines (see MKL25Z4.ld): linking this driver with any
     * other script fails instead of leaving the sequence in flash. */
    __asm__(".reloc ., R_ARM_NONE, __nvvars_ramfunc_in_ram");
#endif
    ftfa_clear_errors();
#if NVVARS_MASK_INTERRUPTS
    /* Only while the command is in flight, so that a Defragment does not
     * hold interrupts off for all of its commands. */
    const uint32_t primask = ftfa_irq_mask();
#endif
    ftfa_launch();
    while ((ftfa_status() & FTFA_FSTAT_CCIF_MASK) == 0u) {
    }
#if NVVARS_MASK_INTERRUPTS
    ftfa_irq_restore(primask);
#endif
    return ftfa_status();
}

/* Runs the loaded erase or program command and returns its verdict. Flash
 * cannot be read while the command is in flight, so on the chip this function
 * and everything it uses (the port operations are forced inline) sit in RAM. */
NVVARS_RAMFUNC uint32_t wflash_command_sequence(void)
{
    const uint8_t registerValue = wflash_run_loaded();
    if ((registerValue & (FTFA_FSTAT_ACCERR_MASK | FTFA_FSTAT_FPVIOL_MASK | FTFA_FSTAT_MGSTAT0_MASK)) == 0u) {
        return FLASH_ERROR_OK; /* the common case in one test */
    }
    if ((registerValue & FTFA_FSTAT_ACCERR_MASK) != 0u) {
        return FLASH_ERROR_ACCESS;
    }
    if ((registerValue & FTFA_FSTAT_FPVIOL_MASK) != 0u) {
        return FLASH_ERROR_PROTECTION;
    }
    if ((registerValue & FTFA_FSTAT_MGSTAT0_MASK) != 0u) {
        return FLASH_ERROR_CMDFAILED;
    }
    return FLASH_ERROR_OK;
}

/* Runs the loaded check command. MGSTAT0 is the check's answer here (a bit
 * not erased, or a longword that differs, at the margin asked for), so it
 * clears *pVerified instead of making a failure; ACCERR and FPVIOL are still
 * failures. */
NVVARS_RAMFUNC uint32_t wflash_check_sequence(uint32_t *pVerified)
{
    const uint8_t registerValue = wflash_run_loaded();
    if ((registerValue & FTFA_FSTAT_ACCERR_MASK) != 0u) {
        return FLASH_ERROR_ACCESS;
    }
    if ((registerValue & FTFA_FSTAT_FPVIOL_MASK) != 0u) {
        return FLASH_ERROR_PROTECTION;
    }
    *pVerified = (registerValue & FTFA_FSTAT_MGSTAT0_MASK) == 0u ? 1u : 0u;
    return FLASH_ERROR_OK;
}

void wflash_cache_clear(void) { ftfa_cache_clear(); }

} // namespace

extern "C" uint32_t flash_init(void) { return FLASH_ERROR_OK; }

extern "C" uint32_t flash_erase(uint32_t startAddr, uint32_t sizeBytes)
{
    uint32_t status = wflash_check_range(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    /* An empty range erases nothing, wherever it starts: rounding its "last
     * byte" (startAddr - 1) up to a sector end would otherwise erase the
     * sector holding an unaligned startAddr. */
    if (sizeBytes != 0u) {
        /* Last byte of the sector holding the range's last byte. The region
         * ends on a sector boundary, so this stays inside it. */
        const uint32_t endAddress = (startAddr + sizeBytes - 1u) | (FLASH_SECTOR_SIZE - 1u);
        do {
            /* The controller erases the whole sector holding the address. */
            ftfa_load_address(startAddr);
            ftfa_load_command(FTFx_ERASE_SECTOR);
            status = wflash_command_sequence();
            startAddr += FLASH_SECTOR_SIZE;
        } while (status == FLASH_ERROR_OK && startAddr <= endAddress);
    }
    wflash_cache_clear();
    return status;
}

extern "C" uint32_t flash_write(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    uint32_t status = wflash_check_range(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    while (sizeBytes != 0u) {
        ftfa_load_address(startAddr);
        ftfa_load_data(*data++);
        ftfa_load_command(FTFx_PROGRAM_LONGWORD);
        status = wflash_command_sequence();
        if (status != FLASH_ERROR_OK) {
            break;
        }
        startAddr += 4u;
        sizeBytes -= 4u;
    }
    wflash_cache_clear();
    return status;
}

extern "C" uint32_t flash_read(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    const uint32_t status = wflash_check_range(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    /* Flash addresses and lengths are whole words here; a word-aligned buffer
     * (every buffer of the store) takes one aligned load and store per word,
     * any other one a byte copy. */
    if ((reinterpret_cast<uintptr_t>(data) & 3u) == 0u) {
        for (uint32_t i = 0; i < sizeBytes / 4u; ++i) {
            data[i] = ftfa_read_flash_word(startAddr + 4u * i);
        }
    } else {
        ftfa_read_flash(startAddr, data, sizeBytes);
    }
    return FLASH_ERROR_OK;
}

extern "C" uint32_t flash_verify_erase(uint32_t startAddr, uint32_t sizeBytes, uint32_t *pVerified)
{
    *pVerified = 0u;
    const uint32_t status = wflash_check_range(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    if (sizeBytes == 0u) {
        *pVerified = 1u;
        return FLASH_ERROR_OK;
    }
    /* FCCOB4:FCCOB5 take the longword count, high byte first, FCCOB6 the
     * margin; they are bytes 3, 2 and 1 of the data word. The region is far
     * below 65536 longwords, so one command covers any range of it. */
    ftfa_load_address(startAddr);
    ftfa_load_data(((sizeBytes / 4u) << 16) | (kMarginUser << 8));
    ftfa_load_command(FTFx_VERIFY_SECTION);
    return wflash_check_sequence(pVerified);
}

extern "C" uint32_t flash_verify_write(uint32_t startAddr, const uint32_t *data, uint32_t sizeBytes,
                                       uint32_t *pVerified)
{
    *pVerified = 0u;
    uint32_t status = wflash_check_range(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    uint32_t verified = 1u;
    while (sizeBytes != 0u && verified != 0u) {
        /* FCCOB4 (byte 3 of the data word) takes the margin; FCCOB8..B the
         * expected longword. */
        ftfa_load_address(startAddr);
        ftfa_load_data(kMarginUser << 24);
        ftfa_load_expected(*data++);
        ftfa_load_command(FTFx_PROGRAM_CHECK);
        status = wflash_check_sequence(&verified);
        if (status != FLASH_ERROR_OK) {
            return status;
        }
        startAddr += 4u;
        sizeBytes -= 4u;
    }
    *pVerified = verified;
    return FLASH_ERROR_OK;
}
