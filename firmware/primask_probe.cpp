// SPDX-License-Identifier: MIT
// The PRIMASK probe: functions the emulator's tests call one by one after
// the start-up, and a main that runs them once. A write of the store entered with
// PRIMASK set or clear, and PRIMASK read back after it; SysTick started with
// the CSR bits a test chooses. The SysTick handler runs from RAM, so that
// the only flash read an exception makes is its vector in the table. Built
// over the masked store and over the plain one.

#include "MKL25Z4.h"
#include "nvvars.h"

#include <stdint.h>

extern "C" {
volatile uint32_t gProbeTicks; /* SysTick exceptions taken */

__attribute__((section(".ramfunc"), noinline, used)) void SysTick_Handler(void) { gProbeTicks = gProbeTicks + 1u; }

/* Starts SysTick at a period of `period` core clocks with CSR = csr. */
__attribute__((noipa, used)) void ProbeSysTickStart(uint32_t csr, uint32_t period)
{
    SYST_RVR = period - 1u;
    SYST_CVR = 0u;
    SYST_CSR = csr;
}

/* Spins n loop passes, then returns CSR (COUNTFLAG is bit 16) and stops
 * SysTick. */
__attribute__((noipa, used)) uint32_t ProbeSysTickSpinAndStop(uint32_t n)
{
    for (uint32_t k = 0; k < n; ++k) {
        __asm volatile("" ::: "memory");
    }
    const uint32_t csr = SYST_CSR;
    SYST_CSR = 0u;
    return csr;
}

/* Sets PRIMASK and returns with it set; with pend != 0, pends SysTick too
 * (ICSR.PENDSTSET), so that it waits, pending, for whatever runs next. */
__attribute__((noipa, used)) void ProbeMask(uint32_t pend)
{
    __asm volatile("cpsid i" ::: "memory");
    if (pend != 0u) {
        SCB_ICSR = SCB_ICSR_PENDSTSET_MASK;
    }
}

/* WriteByte(id, value) entered with PRIMASK set (masked != 0) or clear;
 * returns the status in bits 0-7, PRIMASK after the write in bit 8 and the
 * SysTick exceptions taken during the write from bit 16. */
__attribute__((noipa, used)) uint32_t ProbeWrite(uint32_t masked, uint32_t id, uint32_t value)
{
    if (masked != 0u) {
        __asm volatile("cpsid i" ::: "memory");
    } else {
        __asm volatile("cpsie i" ::: "memory");
    }
    const uint32_t before = gProbeTicks;
    const uint8_t status = WriteByte(static_cast<uint16_t>(id), static_cast<uint8_t>(value));
    uint32_t primask = 0;
    __asm volatile("mrs %0, primask" : "=r"(primask)::"memory");
    const uint32_t during = gProbeTicks - before;
    __asm volatile("cpsie i" ::: "memory");
    return status | (primask & 1u) << 8 | during << 16;
}
}

/* A whole run: a write with SysTick firing throughout, PRIMASK clear. */
__attribute__((noipa)) int main(void)
{
    (void)Mount();
    ProbeSysTickStart(7u, 40u); /* core clock, interrupt, enable */
    (void)ProbeWrite(0u, 1u, 0x5Au);
    SYST_CSR = 0u;
    for (;;) {
    }
}
