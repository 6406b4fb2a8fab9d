// SPDX-License-Identifier: MIT
#include "system_MKL25Z4.h"

#include "MKL25Z4.h"

extern "C" {

uint32_t SystemCoreClock = SYSTEM_MKL25Z4_FEI_CORE_CLOCK;

void SystemInit(void)
{
    /* SIM_COPC is write-once after reset: this single write with COPT = 0
     * keeps the watchdog off for the rest of the run. */
    SIM_COPC = 0u;
    /* The multipurpose clock generator stays in its reset mode (FEI): no
     * register is written, so the core runs at SYSTEM_MKL25Z4_FEI_CORE_CLOCK. */
}

void SystemCoreClockUpdate(void)
{
    /* FEI is the only clock mode this firmware uses. */
    SystemCoreClock = SYSTEM_MKL25Z4_FEI_CORE_CLOCK;
}

} // extern "C"
