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
#ifndef NVVARS_ERASE_SUSPEND
#define NVVARS_ERASE_SUSPEND 0
#endif
#if NVVARS_ERASE_SUSPEND != 0 && NVVARS_ERASE_SUSPEND != 1
#error "NVVARS_ERASE_SUSPEND must be 0 or 1"
#endif
/* The core clock in Hz, which turns NVVARS_ERASE_RESUME_US into wait
 * passes: the reset clock unless the application raises it (give the highest
 * clock it runs the store at). */
#ifndef NVVARS_CORE_HZ
#define NVVARS_CORE_HZ 20970000u
#endif
/* The least time in microseconds between a resume (or the launch) of an
 * erase and its next suspend. An erase suspended sooner, every time, never
 * completes; the controller model takes 20 us for the step under way to
 * progress, so no less is accepted. NVVARS_ERASE_RESUME_CYCLES, a count of
 * core clocks, replaces it where given (test images, below the floor). */
#ifndef NVVARS_ERASE_RESUME_US
#define NVVARS_ERASE_RESUME_US 30u
#endif
#if !defined(NVVARS_ERASE_RESUME_CYCLES) && NVVARS_ERASE_RESUME_US < 20
#error "NVVARS_ERASE_RESUME_US must be at least 20: an erase resumed for less never progresses"
#endif
/* Erase suspend masks every command, as NVVARS_MASK_INTERRUPTS does, and
 * lets interrupts in only while an erase is suspended. */
#define NVVARS_MASK_COMMANDS (NVVARS_MASK_INTERRUPTS || NVVARS_ERASE_SUSPEND)

/* The chip build needs a linker script that places .ramfunc in RAM. */
#ifndef NVVARS_FTFA_SIM
#define NVVARS_ONCHIP_NEEDS_RAMFUNC_SCRIPT 1
#else
#define NVVARS_ONCHIP_NEEDS_RAMFUNC_SCRIPT 0
#endif

namespace {

/* Margin level of the check commands; user: the level meant for the field. */
constexpr uint32_t kMarginUser = 0x01u;

/* Whether the FSTAT flag of mask (one bit) is set: the bit shifted into the
 * sign, where a shift and a branch test it, with no mask in a register. */
constexpr bool wflash_flag(uint32_t fstat, uint32_t mask)
{
    return static_cast<int32_t>(fstat << (31 - __builtin_ctz(mask))) < 0;
}

/* Whether FSTAT says the command is complete: CCIF set. */
inline bool wflash_complete(uint32_t fstat) { return wflash_flag(fstat, FTFA_FSTAT_CCIF_MASK); }

/* Whether a longword at offset (a multiple of 4) from the region start lies
 * past the region's last longword. For a region a power of two long (the
 * default) that is any bit left after a shift by the size's bit count, a
 * test that needs no literal. */
inline bool wflash_past_region(uint32_t offset)
{
    if constexpr ((FLASH_REGION_SIZE & (FLASH_REGION_SIZE - 1u)) == 0u) {
        return (offset >> __builtin_ctz(FLASH_REGION_SIZE)) != 0u;
    }
    return offset >= FLASH_REGION_SIZE;
}

/* Alignment first, then the range: [start, start + length) must lie inside
 * the storage region. The offset from the region start wraps to a huge value
 * for a start below the region, so neither test can overflow. Inlined into
 * every operation, where what the compiler knows of the arguments folds most
 * of it away: a length it knows to be one longword (the store's reads,
 * programs and checks) leaves only the alignment and the start's offset. */
inline __attribute__((always_inline)) uint32_t wflash_check_range(uint32_t start, uint32_t lengthInBytes)
{
    if (((start | lengthInBytes) & 3u) != 0u) {
        return FLASH_ERROR_ALIGNMENT;
    }
    const uint32_t offset = start - FLASH_START_ADDRESS;
    const bool outside = __builtin_constant_p(lengthInBytes) && lengthInBytes == 4u
                             ? wflash_past_region(offset)
                             : lengthInBytes > FLASH_REGION_SIZE || offset > FLASH_REGION_SIZE - lengthInBytes;
    return outside ? FLASH_ERROR_ADDRESS : FLASH_ERROR_OK;
}

/* Loads one command (the address into FCCOB3..FCCOB0, then the code into
 * FCCOB0 over the address's top byte, and the data word into FCCOB7..FCCOB4),
 * clears the error flags, launches it, waits for CCIF and returns FSTAT as
 * read with CCIF set, which carries the command's flags. Flash cannot be read
 * while the command is in flight, so on the chip this function and everything
 * it uses (the port operations are forced inline) sit in RAM; the verdict is
 * the caller's, in flash. The error flags must be cleared before the launch:
 * the controller refuses to start a command while ACCERR or FPVIOL is still
 * set. */
NVVARS_RAMFUNC uint32_t wflash_command_sequence(uint32_t address, uint32_t data, uint8_t code)
{
#if NVVARS_ONCHIP_NEEDS_RAMFUNC_SCRIPT
    /* A reference without code to a symbol only a linker script that puts
     * .ramfunc in RAM defines (see MKL25Z4.ld): linking this driver with any
     * other script fails instead of leaving the sequence in flash. */
    __asm__(".reloc ., R_ARM_NONE, __nvvars_ramfunc_in_ram");
#endif
    ftfa_load_address(address);
    ftfa_load_command(code);
    ftfa_load_data(data);
    ftfa_clear_errors();
#if NVVARS_MASK_COMMANDS
    /* Only while the command is in flight, so that a Defragment does not
     * hold interrupts off for all of its commands. */
    const uint32_t primask = ftfa_irq_mask();
#endif
    ftfa_launch();
    uint32_t fstat;
    do {
        fstat = ftfa_status();
    } while (!wflash_complete(fstat));
#if NVVARS_MASK_COMMANDS
    ftfa_irq_restore(primask);
#endif
    return fstat;
}

/* The failure that the FSTAT of a completed command reports, given that it
 * reports one: ACCERR (refused) before FPVIOL (protected) before MGSTAT0
 * (the command's own check failed). Out of line: only failures come here. */
__attribute__((noinline)) uint32_t wflash_failure(uint32_t fstat)
{
    if (wflash_flag(fstat, FTFA_FSTAT_ACCERR_MASK)) {
        return FLASH_ERROR_ACCESS;
    }
    if (wflash_flag(fstat, FTFA_FSTAT_FPVIOL_MASK)) {
        return FLASH_ERROR_PROTECTION;
    }
    return FLASH_ERROR_CMDFAILED;
}

/* The FSTAT flags of which any one fails an erase or a program. */
constexpr uint32_t kFailureFlags = FTFA_FSTAT_ACCERR_MASK | FTFA_FSTAT_FPVIOL_MASK | FTFA_FSTAT_MGSTAT0_MASK;

/* The verdict of a completed erase or program: FLASH_ERROR_OK when FSTAT has
 * none of ACCERR, FPVIOL and MGSTAT0 (the common case in one test), else the
 * failure it reports. */
inline uint32_t wflash_verdict(uint32_t fstat)
{
    if ((fstat & kFailureFlags) == 0u) {
        return FLASH_ERROR_OK;
    }
    return wflash_failure(fstat);
}

/* The verdict of a completed check command. MGSTAT0 is the check's answer
 * here (a bit not erased, or a longword that differs, at the margin asked
 * for), so it clears *pVerified instead of making a failure; ACCERR and
 * FPVIOL are still failures, which leave *pVerified alone. A failure is
 * never FLASH_ERROR_OK, and saying so lets a caller that asks only whether
 * the check passed (the store's) skip the decoding; inlined, so that the
 * caller sees it. */
inline __attribute__((always_inline)) uint32_t wflash_check_verdict(uint32_t fstat, uint32_t *pVerified)
{
    if ((fstat & (FTFA_FSTAT_ACCERR_MASK | FTFA_FSTAT_FPVIOL_MASK)) != 0u) {
        const uint32_t status = wflash_failure(fstat);
        if (status == FLASH_ERROR_OK) {
            __builtin_unreachable();
        }
        return status;
    }
    *pVerified = (fstat & FTFA_FSTAT_MGSTAT0_MASK) == 0u ? 1u : 0u;
    return FLASH_ERROR_OK;
}

#if NVVARS_ERASE_SUSPEND
/*
 * One pass of ftfa_wait_passes on the Cortex-M0+: a load of FSTAT (2
 * clocks), the CCIF test and its branch out, not taken (1 and 1), the count
 * (1) and the branch back, taken (2). The emulator, at one clock an
 * instruction, runs its five instructions in five.
 */
constexpr uint32_t kPassCycles = 7u;
#if defined(NVVARS_ERASE_RESUME_CYCLES)
constexpr uint32_t kResumeCycles = NVVARS_ERASE_RESUME_CYCLES;
#else
constexpr uint32_t kResumeCycles =
    static_cast<uint32_t>((uint64_t{NVVARS_ERASE_RESUME_US} * NVVARS_CORE_HZ + 999999u) / 1000000u);
#endif
constexpr uint32_t kResumePasses = (kResumeCycles + kPassCycles - 1u) / kPassCycles;
static_assert(kResumePasses != 0u, "the least time between a resume and a suspend is no time");

/*
 * The command sequence of an erase, with interrupts served from flash while
 * the erase is suspended. PRIMASK is set for the whole command. After the
 * launch and after each resume the erase runs at least kResumePasses passes;
 * then, when an enabled interrupt pends, it is suspended, and once CCIF says
 * so PRIMASK opens for the interrupt, closes, and the erase resumes (ERSSUSP
 * cleared, then CCIF written). A caller that entered with PRIMASK set is
 * never unmasked, so its erase is never suspended.
 *
 * ERSSUSP clear after the suspend request means the erase ended first. Set,
 * it means suspended, except when the erase ended between the last read of
 * CCIF and the ERSSUSP write (a window an NMI can widen to any length): the
 * controller is then idle with a stale ERSSUSP, and a resume would launch
 * the erase again. A suspended controller ignores FCCOB writes, an idle one
 * takes them, which tells the two apart.
 *
 * Loads the erase of the sector holding address and returns FSTAT once the
 * erase is done (or refused); the verdict is the caller's, in flash.
 */
NVVARS_RAMFUNC uint32_t wflash_erase_sequence(uint32_t address)
{
#if NVVARS_ONCHIP_NEEDS_RAMFUNC_SCRIPT
    __asm__(".reloc ., R_ARM_NONE, __nvvars_ramfunc_in_ram");
#endif
    ftfa_load_address(address);
    ftfa_load_command(FTFx_ERASE_SECTOR);
    ftfa_clear_errors();
    const uint32_t primask = ftfa_irq_mask();
    ftfa_launch();
    for (;;) {
        ftfa_wait_passes(kResumePasses);
        while (!wflash_complete(ftfa_status()) && (primask != 0u || !ftfa_irq_pending())) {
        }
        if (wflash_complete(ftfa_status())) {
            break;
        }
        ftfa_set_suspend(true);
        while (!wflash_complete(ftfa_status())) {
        }
        if (!ftfa_suspended()) {
            break; /* the erase ended before it could suspend */
        }
        if (ftfa_fccob_takes_writes()) {
            ftfa_set_suspend(false); /* it ended before the request: done */
            break;
        }
        ftfa_irq_window();
        ftfa_set_suspend(false);
        ftfa_launch(); /* resume */
    }
    ftfa_irq_restore(primask);
    return ftfa_status();
}
#endif

/* The tests before a command is loaded: the range, then (erase suspend) no
 * erase suspended. A handler that calls the driver during a suspended erase
 * would see its FCCOB writes and its launch ignored and CCIF set, a command
 * reported done that never ran: it is refused instead. Inlined, as the range
 * test is, for the same folding. */
inline __attribute__((always_inline)) uint32_t wflash_check_command(uint32_t start, uint32_t lengthInBytes)
{
    const uint32_t status = wflash_check_range(start, lengthInBytes);
#if NVVARS_ERASE_SUSPEND
    if (status == FLASH_ERROR_OK && ftfa_suspended()) {
        return FLASH_ERROR_ACCESS;
    }
#endif
    return status;
}

/* One Read 1s Section over [start, start + sizeBytes), a non-empty range
 * inside the region, at the user margin. FCCOB4:FCCOB5 take the longword
 * count, high byte first, FCCOB6 the margin; they are bytes 3, 2 and 1 of
 * the data word. sizeBytes is a multiple of 4, so the count's shift into
 * place is sizeBytes << 14. */
uint32_t wflash_read_ones(uint32_t start, uint32_t sizeBytes, uint32_t *pVerified)
{
    return wflash_check_verdict(
        wflash_command_sequence(start, (sizeBytes << 14) | (kMarginUser << 8), FTFx_VERIFY_SECTION), pVerified);
}

void wflash_cache_clear(void) { ftfa_cache_clear(); }

} // namespace

extern "C" uint32_t flash_init(void) { return FLASH_ERROR_OK; }

extern "C" uint32_t flash_erase(uint32_t startAddr, uint32_t sizeBytes)
{
    uint32_t status = wflash_check_command(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    /* An empty range erases nothing, wherever it starts: the loop runs its
     * first command before it tests the end. */
    if (sizeBytes != 0u) {
        /* One past the range's last byte; the next sector is erased while it
         * begins before this, that is while it holds a byte of the range. */
        const uint32_t endAddress = startAddr + sizeBytes;
        do {
            /* The controller erases the whole sector holding the address;
             * the data word is not used. */
#if NVVARS_ERASE_SUSPEND
            status = wflash_verdict(wflash_erase_sequence(startAddr));
#else
            status = wflash_verdict(wflash_command_sequence(startAddr, 0u, FTFx_ERASE_SECTOR));
#endif
            startAddr += FLASH_SECTOR_SIZE;
        } while (status == FLASH_ERROR_OK && (startAddr & ~(FLASH_SECTOR_SIZE - 1u)) < endAddress);
    }
    wflash_cache_clear();
    return status;
}

extern "C" uint32_t flash_write(uint32_t startAddr, uint32_t *data, uint32_t sizeBytes)
{
    uint32_t status = wflash_check_command(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    /* The FSTAT of the last command run (none: no flag set) is decoded after
     * the cache clear, so that every path out of the loop shares one clear. */
    uint32_t fstat = 0u;
    while (sizeBytes != 0u) {
        fstat = wflash_command_sequence(startAddr, *data++, FTFx_PROGRAM_LONGWORD);
        if ((fstat & kFailureFlags) != 0u) {
            break;
        }
        startAddr += 4u;
        sizeBytes -= 4u;
    }
    wflash_cache_clear();
    return wflash_verdict(fstat);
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
    uint32_t status = wflash_check_command(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    if (sizeBytes == 0u) {
        *pVerified = 1u;
        return FLASH_ERROR_OK;
    }
#if NVVARS_MASK_COMMANDS
    /* Interrupts wait for each masked command, and a Read 1s Section takes
     * up to 60 us per sector: one command per sector (or the part of it in
     * the range) keeps that wait to one sector's check whatever the range,
     * with the pending interrupts taken between two. */
    uint32_t verified = 1u;
    while (sizeBytes != 0u && verified != 0u) {
        const uint32_t toSectorEnd = FLASH_SECTOR_SIZE - (startAddr & (FLASH_SECTOR_SIZE - 1u));
        const uint32_t piece = sizeBytes < toSectorEnd ? sizeBytes : toSectorEnd;
        status = wflash_read_ones(startAddr, piece, &verified);
        if (status != FLASH_ERROR_OK) {
            return status;
        }
        startAddr += piece;
        sizeBytes -= piece;
    }
    *pVerified = verified;
    return FLASH_ERROR_OK;
#else
    /* The region is far below 65536 longwords, so one command covers any
     * range of it. */
    return wflash_read_ones(startAddr, sizeBytes, pVerified);
#endif
}

extern "C" uint32_t flash_verify_write(uint32_t startAddr, const uint32_t *data, uint32_t sizeBytes,
                                       uint32_t *pVerified)
{
    *pVerified = 0u;
    uint32_t status = wflash_check_command(startAddr, sizeBytes);
    if (status != FLASH_ERROR_OK) {
        return status;
    }
    uint32_t verified = 1u;
    while (sizeBytes != 0u && verified != 0u) {
        /* FCCOB8..B take the expected longword; FCCOB4 (byte 3 of the data
         * word) the margin. */
        ftfa_load_expected(*data++);
        status =
            wflash_check_verdict(wflash_command_sequence(startAddr, kMarginUser << 24, FTFx_PROGRAM_CHECK), &verified);
        if (status != FLASH_ERROR_OK) {
            return status;
        }
        startAddr += 4u;
        sizeBytes -= 4u;
    }
    *pVerified = verified;
    return FLASH_ERROR_OK;
}
