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
 * Built with BOOT_COUNTER_SYSTICK=1 it also serves interrupts while it uses
 * the store: a 1 kHz SysTick and the PIT's interrupt (IRQ 22; the emulator
 * runner raises it with --irq 22@START,PERIOD, as the board would once the
 * PIT is set up). Each boot then also fills the active half with filler
 * records (id 3) and compacts it, so that every boot runs sector erases, and
 * stores the interrupts taken across that Defragment (SysTick in id 4, PIT
 * in id 5) for the next boot, a debugger or the runner's region dump. The
 * handlers live in flash, as most applications' handlers do: one taken
 * while a flash command runs is fetched from flash, which the chip cannot
 * read then. The ways out: the store built with NVVARS_MASK_INTERRUPTS (the
 * interrupts wait for each command), or the vector table in RAM
 * (NVVARS_RAM_VECTORS of nvvars::startup) with the handlers in RAM
 * (BOOT_COUNTER_RAM_HANDLERS=1: NVVARS_RAMFUNC), served during every command.
 */
#include "nvvars.h"
#include "nvvars_ramfunc.h"

#include <stdint.h>

#if PLATFORM != KL25
#error "boot_counter keeps its values in the on-chip flash (PLATFORM=KL25)"
#endif

enum {
    ID_BOOT_COUNT = 0,
    ID_DEVICE_NAME = 1,
    ID_COMPACTIONS = 2,
    ID_FILLER = 3,
    ID_DEFRAG_TICKS = 4,
    ID_DEFRAG_IRQS = 5
};

volatile uint32_t gBootCount;
volatile uint32_t gCompactions;
volatile uint8_t gStatus;       /* LIBRARY_OK, or the first failure */
volatile uint32_t gTicks;       /* SysTick interrupts taken */
volatile uint32_t gIrqs;        /* PIT interrupts taken */
volatile uint32_t gDefragTicks; /* of them across the last Defragment */
volatile uint32_t gDefragIrqs;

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
/* SysTick and NVIC registers of the Cortex-M0+ core. */
#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
#define NVIC_ISER (*(volatile uint32_t *)0xE000E100u)
#define PIT_IRQ 22u

#if BOOT_COUNTER_RAM_HANDLERS
#define HANDLER NVVARS_RAMFUNC
#else
#define HANDLER
#endif

/* These replace the start-up code's weak handlers. Each is one load, add
 * and store: nothing that the compiler would turn into a library call. */
HANDLER void SysTick_Handler(void) { gTicks = gTicks + 1u; }
HANDLER void PIT_IRQHandler(void) { gIrqs = gIrqs + 1u; }

static void start_interrupts(void)
{
    SYST_RVR = 20970u - 1u; /* 1 kHz at the 20.97 MHz reset clock */
    SYST_CVR = 0u;
    SYST_CSR = 7u; /* core clock, interrupt, enable */
    NVIC_ISER = 1u << PIT_IRQ;
}

/* Fills the active half with filler records, then compacts it, and keeps the
 * interrupts taken across the Defragment. */
static void fill_and_compact(void)
{
    uint32_t n = 0;
    uint8_t status;
    do {
        status = WriteDoubleWord(ID_FILLER, n++);
    } while (status == LIBRARY_OK);
    if (status != LIBRARY_FULL_MEMORY) {
        note(status);
        return;
    }
    const uint32_t ticks = gTicks;
    const uint32_t irqs = gIrqs;
    const uint32_t result = Defragment();
    gDefragTicks = gTicks - ticks;
    gDefragIrqs = gIrqs - irqs;
    if (result != LIBRARY_OK) {
        note((uint8_t)result);
        return;
    }
    gCompactions = gCompactions + 1u;
    note(WriteDoubleWord(ID_COMPACTIONS, gCompactions));
    note(WriteDoubleWord(ID_DEFRAG_TICKS, gDefragTicks));
    note(WriteDoubleWord(ID_DEFRAG_IRQS, gDefragIrqs));
}
#endif

int main(void)
{
#if BOOT_COUNTER_SYSTICK
    start_interrupts();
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
#if BOOT_COUNTER_SYSTICK
        if (gStatus == LIBRARY_OK) {
            fill_and_compact();
        }
#endif
    }
    for (;;) {
        /* Idle: the values are in flash, the results in the g* globals. */
    }
}
