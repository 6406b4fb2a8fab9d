// SPDX-License-Identifier: MIT
/*
 * system_MKL25Z4 — chip set-up that runs before the C run-time is ready.
 *
 * Contract: SystemInit is called first thing after reset, before initialised
 * data is copied and zero-initialised data is cleared, so it touches only
 * registers and its own stack. It turns the COP watchdog off (nothing in the
 * system services a watchdog, and flash commands busy-wait) and leaves the
 * clock on the internal reference (FEI, the reset default). SystemCoreClock
 * holds the core clock in Hz once initialised data is in place;
 * SystemCoreClockUpdate recomputes it from the clock mode in force.
 */
#ifndef NVVARS_SYSTEM_MKL25Z4_H
#define NVVARS_SYSTEM_MKL25Z4_H

#include <stdint.h>

/* Core clock of the FEI reset default: 640 x the 32.768 kHz slow internal
 * reference. */
#define SYSTEM_MKL25Z4_FEI_CORE_CLOCK 20971520u

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t SystemCoreClock;

void SystemInit(void);
void SystemCoreClockUpdate(void);

#ifdef __cplusplus
}
#endif

#endif /* NVVARS_SYSTEM_MKL25Z4_H */
