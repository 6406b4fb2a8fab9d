// SPDX-License-Identifier: MIT
/*
 * boot_counter — a C application that keeps two values in the store across
 * resets: how often the board booted (a double word, id 0) and its device
 * name (a string, id 1). It also counts, in id 2, how often it had to
 * compact the store.
 *
 * Each boot mounts the store, reads the compaction count and the counter (no
 * record yet: this is boot 1), writes the counter plus one, writes the default name when none is
 * stored, and idles. A write that finds the active half full
 * (LIBRARY_FULL_MEMORY) compacts the store with Defragment and is tried once
 * more. The results stay in the g* globals for a debugger; the emulator
 * runner shows every store call with its arguments and result.
 *
 * Built with BOOT_COUNTER_SYSTICK=1 it also runs the core's SysTick timer
 * with a handler that lives in flash, as most applications' handlers do: an
 * interrupt taken while a flash command runs fetches that handler from
 * flash, which the chip cannot read then, unless the store was built with
 * NVVARS_MASK_INTERRUPTS.
 */
#include "nvvars.h"

#include <stdint.h>

#if PLATFORM != KL25
#error "boot_counter keeps its values in the on-chip flash (PLATFORM=KL25)"
#endif

enum { ID_BOOT_COUNT = 0, ID_DEVICE_NAME = 1, ID_COMPACTIONS = 2 };

volatile uint32_t gBootCount;
volatile uint32_t gCompactions;
volatile uint8_t gStatus; /* LIBRARY_OK, or the first failure */
volatile uint32_t gTicks; /* SysTick interrupts taken */

static void note(uint8_t status)
{
    if (gStatus == LIBRARY_OK && status != LIBRARY_OK) {
        gStatus = status;
    }
}

/* Compacts the store and counts the compaction. True when writes may be
 * tried again. */
static int compact(void)
{
    if (Defragment() != LIBRARY_OK) {
        return 0;
    }
    gCompactions = gCompactions + 1u;
    /* A compacted half holds one record per id, so this fits. */
    note(WriteDoubleWord(ID_COMPACTIONS, gCompactions));
    return 1;
}

#if BOOT_COUNTER_SYSTICK
/* SysTick registers of the Cortex-M0+ core. */
#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)

/* Replaces the start-up code's weak SysTick_Handler; runs from flash. */
void SysTick_Handler(void) { gTicks = gTicks + 1u; }

static void start_systick(void)
{
    SYST_RVR = 2000u - 1u; /* every 2000 core clocks, shorter than any flash command */
    SYST_CVR = 0u;
    SYST_CSR = 7u; /* core clock, interrupt, enable */
}
#endif

int main(void)
{
#if BOOT_COUNTER_SYSTICK
    start_systick();
#endif
    note((uint8_t)Mount());
    if (gStatus == LIBRARY_OK) {
        uint32_t compactions = 0;
        (void)TryReadDoubleWord(ID_COMPACTIONS, &compactions); /* stays 0 when never written */
        gCompactions = compactions;

        uint32_t count = 0;
        const uint8_t found = TryReadDoubleWord(ID_BOOT_COUNT, &count);
        if (found == LIBRARY_OK || found == LIBRARY_ID_DO_NOT_EXISTS) {
            count = found == LIBRARY_OK ? count + 1u : 1u;
            uint8_t status = WriteDoubleWord(ID_BOOT_COUNT, count);
            if (status == LIBRARY_FULL_MEMORY && compact()) {
                status = WriteDoubleWord(ID_BOOT_COUNT, count);
            }
            note(status);
            gBootCount = count;
        } else {
            note(found);
        }

        uint8_t name[17];
        if (ReadString(ID_DEVICE_NAME, name, sizeof name) == LIBRARY_ID_DO_NOT_EXISTS) {
            uint8_t status = WriteString(ID_DEVICE_NAME, "frdm-kl25z", 11);
            if (status == LIBRARY_FULL_MEMORY && compact()) {
                status = WriteString(ID_DEVICE_NAME, "frdm-kl25z", 11);
            }
            note(status);
        }
    }
    for (;;) {
        /* Idle: the values are in flash, the results in the g* globals. */
    }
}
