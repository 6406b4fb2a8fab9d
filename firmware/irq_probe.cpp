// SPDX-License-Identifier: MIT
// The interrupt probe: NVIC priorities and nesting, enable and pending
// registers, PRIMASK against an IRQ and against NMI, WFI with PRIMASK set,
// WFE after SEV, interrupts raised by the machine (IRQ 22) waking WFI, and a
// final WFI with nothing left to wake the core. The emulator's test reads
// the results by symbol.

#include "MKL25Z4.h"

#include <stdint.h>

extern "C" {
volatile uint32_t gProbeOrder;      /* one hex digit per handler event, oldest first */
volatile uint32_t gProbeDisabled;   /* IRQ 3 taken while disabled in the NVIC */
volatile uint32_t gProbeIspr3;      /* ISPR bit 3 while it waited */
volatile uint32_t gProbeIrq3;       /* IRQ 3 taken once enabled */
volatile uint32_t gProbeMaskedIrq;  /* IRQ 0 taken while PRIMASK was set */
volatile uint32_t gProbeNmi;        /* NMI taken while PRIMASK was set */
volatile uint32_t gProbeIrq0;       /* IRQ 0 taken after cpsie */
volatile uint32_t gProbeTicks;      /* SysTick taken */
volatile uint32_t gProbeWokeMasked; /* WFI returned with PRIMASK set and SysTick pending, not taken */
volatile uint32_t gProbeSevWfe;     /* WFE after SEV went on */
volatile uint32_t gProbeRaised;     /* PIT (IRQ 22) taken, raised by the machine */
volatile uint32_t gProbeDone;

void probeLog(uint32_t event) { gProbeOrder = gProbeOrder << 4 | event; }

void DMA0_IRQHandler(void)
{
    gProbeIrq0 = gProbeIrq0 + 1u;
    probeLog(0x2u);
}

/* Low priority: pends IRQ 0, which preempts at once, and IRQ 2, which
 * waits until this handler has returned. */
void DMA1_IRQHandler(void)
{
    probeLog(0x1u);
    NVIC_ISPR = 1u << 2;
    NVIC_ISPR = 1u << 0;
    probeLog(0x3u);
}

void DMA2_IRQHandler(void) { probeLog(0x4u); }

void DMA3_IRQHandler(void) { gProbeIrq3 = gProbeIrq3 + 1u; }

void PIT_IRQHandler(void) { gProbeRaised = gProbeRaised + 1u; }

void NMI_Handler(void) { gProbeNmi = gProbeNmi + 1u; }

void SysTick_Handler(void) { gProbeTicks = gProbeTicks + 1u; }
}

__attribute__((noipa)) int main(void)
{
    /* IRQ 0 highest (0x00), IRQ 1 low (0x80), IRQ 2 lowest (0xC0). */
    NVIC_IPR0 = 0x00u | 0x80u << 8 | 0xC0u << 16;
    NVIC_ISER = 0x7u;
    NVIC_ISPR = 1u << 1;
    __asm volatile("dsb\n isb" ::: "memory");

    /* A disabled IRQ waits pending until it is enabled. */
    NVIC_ISPR = 1u << 3;
    __asm volatile("nop\n nop" ::: "memory");
    gProbeDisabled = gProbeIrq3;
    gProbeIspr3 = (NVIC_ISPR >> 3) & 1u;
    NVIC_ISER = 1u << 3;
    __asm volatile("nop\n nop" ::: "memory");

    /* PRIMASK holds off IRQ 0, not NMI. */
    __asm volatile("cpsid i" ::: "memory");
    const uint32_t before = gProbeIrq0;
    NVIC_ISPR = 1u << 0;
    SCB_ICSR = 1u << 31; /* NMIPENDSET */
    __asm volatile("nop\n nop" ::: "memory");
    gProbeMaskedIrq = gProbeIrq0 - before;
    __asm volatile("cpsie i\n nop" ::: "memory");

    /* WFI with PRIMASK set: the SysTick that pends wakes the core, which
     * goes on without taking it until cpsie. */
    __asm volatile("cpsid i" ::: "memory");
    SYST_RVR = 500u - 1u;
    SYST_CVR = 0u;
    SYST_CSR = SYST_CSR_CLKSOURCE_MASK | SYST_CSR_TICKINT_MASK | SYST_CSR_ENABLE_MASK;
    __asm volatile("wfi" ::: "memory");
    gProbeWokeMasked = gProbeTicks == 0u && ((SCB_ICSR >> 26) & 1u) != 0u;
    SYST_CSR = 0u;
    __asm volatile("cpsie i\n nop" ::: "memory");

    __asm volatile("sev\n wfe" ::: "memory"); /* goes on: SEV set the event */
    gProbeSevWfe = 1u;

    /* The machine raises IRQ 22 every 100 µs from 100 µs on. */
    NVIC_ISER = 1u << 22;
    while (gProbeRaised < 5u) {
        __asm volatile("wfi" ::: "memory");
    }
    NVIC_ICER = 1u << 22;
    gProbeDone = 1u;
    for (;;) {
        __asm volatile("wfi" ::: "memory"); /* nothing left to wake it: the run ends */
    }
}
