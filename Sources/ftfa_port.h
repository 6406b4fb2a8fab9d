// SPDX-License-Identifier: MIT
/*
 * ftfa_port — the only operations the on-chip flash driver performs on the
 * hardware, one inline function each.
 *
 * Contract: every function is exactly one bus access (ftfa_cache_clear and
 * ftfa_set_suspend: a read and a write of PLACR or FCNFG; ftfa_irq_pending:
 * three loads; ftfa_read_flash: a plain memory copy) and is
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
 * command when NVVARS_MASK_INTERRUPTS or NVVARS_ERASE_SUSPEND is 1: the
 * first saves PRIMASK and sets it (cpsid i), the second writes the saved
 * value back, so a caller that already had interrupts masked keeps them
 * masked. Both are single instructions, forced inline into the RAM-resident
 * sequence. On the host they do nothing.
 *
 * For the erase suspend: ftfa_irq_pending() tells whether an enabled
 * interrupt is pending (NVIC ISPR with ISER, and ICSR's PENDSTSET and
 * PENDSVSET: SysTick, and the PendSV of an RTOS's task switch);
 * ftfa_irq_window() opens PRIMASK for the pending interrupts to be taken and
 * closes it again (cpsie i, isb, cpsid i); ftfa_set_suspend() sets or clears
 * FCNFG.ERSSUSP and ftfa_suspended() reads it; ftfa_fccob_takes_writes()
 * writes FCCOB7 and reads it back (three accesses), which a suspended
 * controller ignores; ftfa_wait_passes(n) reads FSTAT until CCIF is set, at
 * most n times, each pass 7 core clocks on the Cortex-M0+ (n must not be
 * 0). On the host the interrupt is
 * the simulated controller's test line, and the window takes it.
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
    nvvars::sim::TheController().writeFccob32(FTFA_FCCOB3_ADDRESS - FTFA_BASE, address);
}

NVVARS_PORT_OP void ftfa_load_command(uint8_t code)
{
    nvvars::sim::TheController().writeFccob8(FTFA_FCCOB3_ADDRESS - FTFA_BASE + 3u, code);
}

NVVARS_PORT_OP void ftfa_load_data(uint32_t word)
{
    nvvars::sim::TheController().writeFccob32(FTFA_FCCOB7_ADDRESS - FTFA_BASE, word);
}

NVVARS_PORT_OP void ftfa_load_expected(uint32_t word)
{
    nvvars::sim::TheController().writeFccob32(FTFA_FCCOBB_ADDRESS - FTFA_BASE, word);
}

NVVARS_PORT_OP void ftfa_clear_errors()
{
    nvvars::sim::TheController().writeFstat(FTFA_FSTAT_RDCOLERR_MASK | FTFA_FSTAT_ACCERR_MASK | FTFA_FSTAT_FPVIOL_MASK);
}

NVVARS_PORT_OP void ftfa_launch() { nvvars::sim::TheController().writeFstat(FTFA_FSTAT_CCIF_MASK); }

NVVARS_PORT_OP uint8_t ftfa_status() { return nvvars::sim::TheController().readFstat(); }

NVVARS_PORT_OP void ftfa_cache_clear()
{
    nvvars::sim::Controller &sim = nvvars::sim::TheController();
    sim.writePlacr(sim.readPlacr() | MCM_PLACR_CFCC_MASK);
}

NVVARS_PORT_OP void ftfa_read_flash(uint32_t address, void *dst, uint32_t n)
{
    if (n != 0u) {
        memcpy(dst, nvvars::sim::TheController().flash() + address, n);
    }
}

NVVARS_PORT_OP uint32_t ftfa_read_flash_word(uint32_t address)
{
    uint32_t word;
    memcpy(&word, nvvars::sim::TheController().flash() + address, sizeof word);
    return word;
}

NVVARS_PORT_OP uint32_t ftfa_irq_mask() { return 0u; }

NVVARS_PORT_OP void ftfa_irq_restore(uint32_t) {}

NVVARS_PORT_OP bool ftfa_irq_pending() { return nvvars::sim::TheController().interruptPending(); }

NVVARS_PORT_OP void ftfa_irq_window() { nvvars::sim::TheController().takeInterrupt(); }

NVVARS_PORT_OP void ftfa_set_suspend(bool on)
{
    nvvars::sim::Controller &sim = nvvars::sim::TheController();
    sim.writeFcnfg(static_cast<uint8_t>(on ? sim.readFcnfg() | FTFA_FCNFG_ERSSUSP_MASK
                                           : sim.readFcnfg() & ~FTFA_FCNFG_ERSSUSP_MASK));
}

NVVARS_PORT_OP bool ftfa_suspended()
{
    return (nvvars::sim::TheController().readFcnfg() & FTFA_FCNFG_ERSSUSP_MASK) != 0u;
}

NVVARS_PORT_OP void ftfa_wait_passes(uint32_t passes)
{
    for (; passes != 0u && (nvvars::sim::TheController().readFstat() & FTFA_FSTAT_CCIF_MASK) == 0u; --passes) {
    }
}

NVVARS_PORT_OP bool ftfa_fccob_takes_writes()
{
    nvvars::sim::Controller &sim = nvvars::sim::TheController();
    constexpr uint32_t kFccob7 = FTFA_FCCOB7_ADDRESS - FTFA_BASE;
    const uint8_t before = sim.readFccob8(kFccob7);
    sim.writeFccob8(kFccob7, static_cast<uint8_t>(~before));
    return sim.readFccob8(kFccob7) != before;
}

#else /* the chip */

/* The FTFA's registers through one base pointer. The empty asm hides the
 * constant from the compiler, which then keeps it in one register for every
 * register access of a function instead of loading each register's address
 * from its own literal; being free of side effects, it is computed once. */
NVVARS_PORT_OP FTFA_Type *ftfa_regs()
{
    FTFA_Type *regs = FTFA;
    __asm__("" : "+l"(regs));
    return regs;
}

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

NVVARS_PORT_OP bool ftfa_irq_pending()
{
    return (NVIC_ISPR & NVIC_ISER) != 0u || (SCB_ICSR & (SCB_ICSR_PENDSTSET_MASK | SCB_ICSR_PENDSVSET_MASK)) != 0u;
}

NVVARS_PORT_OP void ftfa_irq_window()
{
    /* The isb gives the pending interrupts their instruction boundary
     * before PRIMASK is set again. */
    __asm__ volatile("cpsie i\n\tisb\n\tcpsid i" : : : "memory");
}

NVVARS_PORT_OP void ftfa_set_suspend(bool on)
{
    ftfa_regs()->FCNFG = static_cast<uint8_t>(on ? ftfa_regs()->FCNFG | FTFA_FCNFG_ERSSUSP_MASK
                                                 : ftfa_regs()->FCNFG & ~FTFA_FCNFG_ERSSUSP_MASK);
}

NVVARS_PORT_OP bool ftfa_suspended() { return (ftfa_regs()->FCNFG & FTFA_FCNFG_ERSSUSP_MASK) != 0u; }

NVVARS_PORT_OP void ftfa_wait_passes(uint32_t passes)
{
    /* 7 core clocks a pass on the Cortex-M0+: ldrb 2, lsls 1, bmi not taken
     * 1, subs 1, bne taken 2. Written out so that the count holds whatever
     * the compiler would make of a loop in C. */
    uint32_t fstat;
    __asm__ volatile(".syntax unified\n"
                     "1:\n\t"
                     "ldrb %1, [%2]\n\t"
                     "lsls %1, %1, #24\n\t"
                     "bmi 2f\n\t"
                     "subs %0, %0, #1\n\t"
                     "bne 1b\n"
                     "2:"
                     : "+l"(passes), "=&l"(fstat)
                     : "l"(&ftfa_regs()->FSTAT)
                     : "cc", "memory");
}

NVVARS_PORT_OP bool ftfa_fccob_takes_writes()
{
    /* FCCOB7 holds program data, which an erase does not use. */
    const uint8_t before = ftfa_regs()->FCCOB7;
    ftfa_regs()->FCCOB7 = static_cast<uint8_t>(~before);
    return ftfa_regs()->FCCOB7 != before;
}

NVVARS_PORT_OP void ftfa_load_address(uint32_t address)
{
    /* FCCOB3..FCCOB1 take address bits 7..0, 15..8, 23..16; the top byte lands
     * in FCCOB0 and is replaced by the command code. */
    *reinterpret_cast<volatile uint32_t *>(&ftfa_regs()->FCCOB3) = address;
}

NVVARS_PORT_OP void ftfa_load_command(uint8_t code) { ftfa_regs()->FCCOB0 = code; }

NVVARS_PORT_OP void ftfa_load_data(uint32_t word)
{
    /* FCCOB7 (memory byte 0 of the word) is programmed at address+0. */
    *reinterpret_cast<volatile uint32_t *>(&ftfa_regs()->FCCOB7) = word;
}

NVVARS_PORT_OP void ftfa_load_expected(uint32_t word)
{
    /* Program Check's longword, laid out as program data: FCCOBB (memory
     * byte 0) is compared with address+0. */
    *reinterpret_cast<volatile uint32_t *>(&ftfa_regs()->FCCOBB) = word;
}

NVVARS_PORT_OP void ftfa_clear_errors()
{
    ftfa_regs()->FSTAT = FTFA_FSTAT_RDCOLERR_MASK | FTFA_FSTAT_ACCERR_MASK | FTFA_FSTAT_FPVIOL_MASK;
}

NVVARS_PORT_OP void ftfa_launch() { ftfa_regs()->FSTAT = FTFA_FSTAT_CCIF_MASK; }

NVVARS_PORT_OP uint32_t ftfa_status()
{
    /* One ldrb, written out: the compiler zero-extends a volatile byte it
     * has just loaded with ldrb once more. */
    uint32_t fstat;
    __asm__ volatile("ldrb %0, [%1]" : "=l"(fstat) : "l"(&ftfa_regs()->FSTAT) : "memory");
    return fstat;
}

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
