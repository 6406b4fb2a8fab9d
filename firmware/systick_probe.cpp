// SPDX-License-Identifier: MIT
// The SysTick probe: runs the core's SysTick at a short period over code
// that keeps values in the registers the exception stacks (r0-r3, r12, lr,
// the flags), with the stack 8-byte aligned and not, and while PRIMASK
// masks it; then idles. The handler clobbers every stacked register and the
// flags, and returns through a pop of pc. The emulator's test reads the
// results by symbol.

#include "MKL25Z4.h"

#include <stdint.h>

extern "C" {
volatile uint32_t gProbeTicks;       /* SysTick exceptions taken */
volatile uint32_t gProbeErrors;      /* loop passes that saw a register or flag changed */
volatile uint32_t gProbeLeft;        /* loop counts left when a loop ended early (a flag lost) */
volatile uint32_t gProbeMisaligned;  /* frames not 8-byte aligned */
volatile uint32_t gProbeRealigned;   /* frames stacked with the realignment bit (SP % 8 == 4) */
volatile uint32_t gProbeMasked;      /* exceptions taken while PRIMASK was set */
volatile uint32_t gProbePending;     /* ICSR.PENDSTSET while masked */
volatile uint32_t gProbeAfterUnmask; /* exceptions taken by the instruction after cpsie */
volatile uint32_t gProbeMsrMasked;   /* exceptions taken while msr had set PRIMASK */
volatile uint32_t gProbeDone;

/* frame: SP at the handler's entry, where the core stacked r0 .. xPSR. */
__attribute__((used, noinline)) void ProbeCount(const uint32_t *frame)
{
    gProbeTicks = gProbeTicks + 1u;
    if ((reinterpret_cast<uintptr_t>(frame) & 7u) != 0) {
        gProbeMisaligned = gProbeMisaligned + 1u;
    }
    if ((frame[7] & (1u << 9)) != 0) {
        gProbeRealigned = gProbeRealigned + 1u; /* the core moved the frame down by 4 */
    }
}

/* Calls out (so it returns with pop {pc}) and clobbers what the core
 * stacks. */
__attribute__((naked)) void SysTick_Handler(void)
{
    __asm volatile("mov r0, sp\n"
                   "push {r4, lr}\n"
                   "bl ProbeCount\n"
                   "movs r0, #0\n movs r1, #0\n movs r2, #0\n movs r3, #0\n mov r12, r0\n"
                   "pop {r4, pc}\n");
}
}

namespace {

/* n passes over r0-r3 and r12 holding 1..5, the loop's flags set by subs
 * and tested four instructions later; Skew 4 runs it with SP % 8 == 4. */
template <unsigned Skew> __attribute__((noinline)) void Spin(uint32_t n)
{
    uint32_t bad = 0;
    uint32_t t = 0;
    __asm volatile(".syntax unified\n"
                   "sub sp, sp, %[skew]\n"
                   "movs r0, #1\n movs r1, #2\n movs r2, #3\n movs r3, #4\n movs %[t], #5\n mov r12, %[t]\n"
                   "1:\n"
                   "cmp r0, #1\n bne 2f\n cmp r1, #2\n bne 2f\n cmp r2, #3\n bne 2f\n cmp r3, #4\n bne 2f\n"
                   "mov %[t], r12\n cmp %[t], #5\n bne 2f\n"
                   "b 3f\n"
                   "2:\n adds %[bad], %[bad], #1\n"
                   "movs r0, #1\n movs r1, #2\n movs r2, #3\n movs r3, #4\n movs %[t], #5\n mov r12, %[t]\n"
                   "3:\n"
                   "subs %[n], %[n], #1\n nop\n nop\n nop\n nop\n bne 1b\n"
                   "add sp, sp, %[skew]\n"
                   : [n] "+l"(n), [bad] "+l"(bad), [t] "=&l"(t)
                   : [skew] "i"(Skew)
                   : "r0", "r1", "r2", "r3", "r12", "cc", "memory");
    gProbeErrors = gProbeErrors + bad;
    gProbeLeft = gProbeLeft + n;
}

} // namespace

__attribute__((noipa)) int main(void)
{
    SYST_RVR = 37u - 1u; /* a period prime to the loop's length */
    SYST_CVR = 0u;
    SYST_CSR = SYST_CSR_CLKSOURCE_MASK | SYST_CSR_TICKINT_MASK | SYST_CSR_ENABLE_MASK;

    Spin<0>(2000u);
    Spin<4>(2000u);

    __asm volatile("cpsid i" ::: "memory");
    uint32_t before = gProbeTicks;
    Spin<0>(200u);
    gProbeMasked = gProbeTicks - before;
    gProbePending = (SCB_ICSR >> 26) & 1u;
    __asm volatile("cpsie i\n" ::: "memory");
    gProbeAfterUnmask = gProbeTicks - before;

    __asm volatile("msr primask, %0" ::"l"(1u) : "memory");
    before = gProbeTicks;
    Spin<0>(200u);
    gProbeMsrMasked = gProbeTicks - before;
    __asm volatile("msr primask, %0" ::"l"(0u) : "memory");

    SYST_CSR = 0u;
    gProbeDone = 1u;
    for (;;) {
    }
}
