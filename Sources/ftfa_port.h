// SPDX-License-Identifier: MIT
/*
 * ftfa_port — the only operations the on-chip flash driver performs on the
 * hardware, one inline function each.
 *
 * Contract: every function is exactly one bus access (ftfa_cache_clear: a
 * read and a write of PLACR; ftfa_read_flash: a plain memory copy) and is
 * forced inline, so that a caller placed in RAM touches no flash. Built with
 * NVVARS_FTFA_SIM defined (host builds) the functions talk to the simulated
 * controller of sim/ftfa_sim.h; otherwise they access the MKL25Z4's FTFA and
 * MCM registers. Used by onchip_flash.cpp only.
 *
 * NVVARS_RAMFUNC (nvvars_ramfunc.h) marks the code that runs while a flash
 * command is in flight: the KL25's flash cannot be read while it is
 * programmed or erased.
 *
 * ftfa_irq_mask() and ftfa_irq_restore() bracket the in-flight part of a
 * command when NVVARS_MASK_INTERRUPTS is 1: the first saves PRIMASK and sets
 * it (cpsid i), the second writes the saved value back, so a caller that
 * already had interrupts masked keeps them masked. Both are single
 * instructions, forced inline into the RAM-resident sequence. On the host
 * they do nothing.
 */
#ifndef NVVARS_FTFA_PORT_H
#define NVVARS_FTFA_PORT_H

#include "MKL25Z4.h"
#include "nvvars_ramfunc.h"

#include <stdint.h>
#include <string.h>

#define NVVARS_PORT_OP inline __attribute__((always_inline))

#ifdef NVVARS_FTFA_SIM

#include "ftfa_sim.h"

NVVARS_PORT_OP void ftfa_load_address(uint32_t address)
{
    ftfa_sim::controller().write_fccob32(FTFA_FCCOB3_ADDRESS - FTFA_BASE, address);
}

NVVARS_PORT_OP void ftfa_load_command(uint8_t code)
{
    ftfa_sim::controller().write_fccob8(FTFA_FCCOB3_ADDRESS - FTFA_BASE + 3u, code);
}

NVVARS_PORT_OP void ftfa_load_data(uint32_t word)
{
    ftfa_sim::controller().write_fccob32(FTFA_FCCOB7_ADDRESS - FTFA_BASE, word);
}

NVVARS_PORT_OP void ftfa_load_expected(uint32_t word)
{
    ftfa_sim::controller().write_fccob32(FTFA_FCCOBB_ADDRESS - FTFA_BASE, word);
}

NVVARS_PORT_OP void ftfa_clear_errors()
{
    ftfa_sim::controller().write_fstat(FTFA_FSTAT_RDCOLERR_MASK | FTFA_FSTAT_ACCERR_MASK | FTFA_FSTAT_FPVIOL_MASK);
}

NVVARS_PORT_OP void ftfa_launch() { ftfa_sim::controller().write_fstat(FTFA_FSTAT_CCIF_MASK); }

NVVARS_PORT_OP uint8_t ftfa_status() { return ftfa_sim::controller().read_fstat(); }

NVVARS_PORT_OP void ftfa_cache_clear()
{
    ftfa_sim::Controller &sim = ftfa_sim::controller();
    sim.write_placr(sim.read_placr() | MCM_PLACR_CFCC_MASK);
}

NVVARS_PORT_OP void ftfa_read_flash(uint32_t address, void *dst, uint32_t n)
{
    if (n != 0u) {
        memcpy(dst, ftfa_sim::controller().flash() + address, n);
    }
}

NVVARS_PORT_OP uint32_t ftfa_read_flash_word(uint32_t address)
{
    uint32_t word;
    memcpy(&word, ftfa_sim::controller().flash() + address, sizeof word);
    return word;
}

NVVARS_PORT_OP uint32_t ftfa_irq_mask() { return 0u; }

NVVARS_PORT_OP void ftfa_irq_restore(uint32_t) {}

#else /* the chip */

NVVARS_PORT_OP uint32_t ftfa_irq_mask()
{
    uint32_t primask;
    /* The memory clobber keeps the FCCOB and FSTAT accesses on their side. */
    __asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(primask) : : "memory");
    return primask;
}

NVVARS_PORT_OP void ftfa_irq_restore(uint32_t primask)
{
    __asm__ volatile("msr primask, %0" : : "r"(primask) : "memory");
}

NVVARS_PORT_OP void ftfa_load_address(uint32_t address)
{
    /* FCCOB3..FCCOB1 take address bits 7..0, 15..8, 23..16; the top byte lands
     * in FCCOB0 and is replaced by the command code. */
    *reinterpret_cast<volatile uint32_t *>(FTFA_FCCOB3_ADDRESS) = address;
}

NVVARS_PORT_OP void ftfa_load_command(uint8_t code) { FTFA->FCCOB0 = code; }

NVVARS_PORT_OP void ftfa_load_data(uint32_t word)
{
    /* FCCOB7 (memory byte 0 of the word) is programmed at address+0. */
    *reinterpret_cast<volatile uint32_t *>(FTFA_FCCOB7_ADDRESS) = word;
}

NVVARS_PORT_OP void ftfa_load_expected(uint32_t word)
{
    /* Program Check's longword, laid out as program data: FCCOBB (memory
     * byte 0) is compared with address+0. */
    *reinterpret_cast<volatile uint32_t *>(FTFA_FCCOBB_ADDRESS) = word;
}

NVVARS_PORT_OP void ftfa_clear_errors()
{
    FTFA->FSTAT = FTFA_FSTAT_RDCOLERR_MASK | FTFA_FSTAT_ACCERR_MASK | FTFA_FSTAT_FPVIOL_MASK;
}

NVVARS_PORT_OP void ftfa_launch() { FTFA->FSTAT = FTFA_FSTAT_CCIF_MASK; }

NVVARS_PORT_OP uint8_t ftfa_status() { return FTFA->FSTAT; }

NVVARS_PORT_OP void ftfa_cache_clear() { MCM->PLACR = MCM->PLACR | MCM_PLACR_CFCC_MASK; }

NVVARS_PORT_OP void ftfa_read_flash(uint32_t address, void *dst, uint32_t n)
{
    memcpy(dst, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), n);
}

NVVARS_PORT_OP uint32_t ftfa_read_flash_word(uint32_t address)
{
    return *reinterpret_cast<const volatile uint32_t *>(static_cast<uintptr_t>(address));
}

#endif

#undef NVVARS_PORT_OP

#endif /* NVVARS_FTFA_PORT_H */
