// SPDX-License-Identifier: MIT
// The fault probe: main enables IRQ 5 in the NVIC, which nothing raises,
// then runs a permanently undefined instruction (gFaultUdf) and, once the
// HardFault handler has stepped over it, reads outside the memory map
// (gFaultRead). The handler keeps the PC each entry's frame holds, steps
// over the first fault and idles at the second. The emulator's test reads the
// results by symbol.

#include "MKL25Z4.h"

#include <stdint.h>

extern "C" {
volatile uint32_t gFaultEntries;
volatile uint32_t gFaultPc[2]; /* the stacked PC of each HardFault entry */

/* Called with the frame the core stacked: r0-r3, r12, lr, pc, xpsr (from
 * the handler's assembly only, so kept by hand). */
__attribute__((used)) void FaultRecord(uint32_t *frame)
{
    const uint32_t n = gFaultEntries;
    if (n < 2u) {
        gFaultPc[n] = frame[6];
    }
    gFaultEntries = n + 1u;
    if (n == 0u) {
        frame[6] += 2u; /* over the 16-bit udf */
        return;
    }
    for (;;) {
    }
}

__attribute__((naked)) void HardFault_Handler(void)
{
    __asm__ volatile("mrs r0, msp\n\t"
                     "push {r4, lr}\n\t"
                     "bl FaultRecord\n\t"
                     "pop {r4, pc}\n");
}

int main(void)
{
    NVIC_ISER = 1u << 5;
    __asm__ volatile(".global gFaultUdf\n\t"
                     ".type gFaultUdf, %%object\n"
                     "gFaultUdf:\n\t"
                     "udf #0\n\t"
                     "ldr r0, =0x30000000\n\t"
                     ".global gFaultRead\n\t"
                     ".type gFaultRead, %%object\n"
                     "gFaultRead:\n\t"
                     "ldr r0, [r0]\n" ::
                         : "r0", "memory");
    for (;;) {
    }
}
}
