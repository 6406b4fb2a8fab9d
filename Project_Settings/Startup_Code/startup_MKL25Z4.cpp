// SPDX-License-Identifier: MIT
/*
 * startup_MKL25Z4 — vector table, flash configuration field and reset path.
 *
 * Contract: the vector table lies at address 0 (section .isr_vector): the
 * initial stack pointer, Reset_Handler, then one handler per exception and
 * interrupt under its CMSIS name (NMI_Handler, HardFault_Handler,
 * SVC_Handler, PendSV_Handler, SysTick_Handler, then <peripheral>_IRQHandler
 * for IRQ 0 to 31), 0 in the reserved entries. Each handler is a weak alias
 * of Default_Handler, which loops for ever: an application defines a handler
 * by its name (with C linkage) and the table points at it. The flash configuration field lies at 0x400 to
 * 0x40F (section .flash_config): no backdoor key, no flash protection, chip
 * unsecured with mass erase enabled. Reset_Handler runs SystemInit, copies
 * .data and .ramfunc from their load addresses in flash, clears .bss, runs
 * the static constructors and calls main once, with no device interrupt
 * enabled. The linker script provides the section boundary symbols.
 *
 * Built with NVVARS_RAM_VECTORS=1, Reset_Handler also copies the vector
 * table to gRamVectorTable in RAM, after .bss is cleared and before any
 * constructor, and points VTOR at it: the core then reads vectors from RAM,
 * so an interrupt can be taken while a flash command runs (its handler must
 * be in RAM as well, NVVARS_RAMFUNC). The table in flash stays as it is,
 * for the reset, except its NMI entry: an NMI can come from the first
 * instruction on, before .ramfunc is copied, when an NMI_Handler in RAM is
 * not there yet. The flash table's entry copies .ramfunc itself (the copy
 * is idempotent) and then runs NMI_Handler, before .data and .bss are set
 * up; the RAM table's entry is NMI_Handler.
 *
 * This file is compiled with -fno-tree-loop-distribute-patterns: the copy and
 * clear loops run before the C run-time is ready and must stay plain loops
 * rather than become calls of memcpy or memset.
 */
#include "system_MKL25Z4.h"

#include <stdint.h>

extern "C" {

/* Boundaries from MKL25Z4.ld. */
extern uint32_t __StackTop[];
extern uint32_t __data_load[], __data_start[], __data_end[];
extern uint32_t __ramfunc_load[], __ramfunc_start[], __ramfunc_end[];
extern uint32_t __bss_start[], __bss_end[];

using InitFunction = void (*)(void);
extern InitFunction __preinit_array_start[], __preinit_array_end[];
extern InitFunction __init_array_start[], __init_array_end[];

int main(void);

void Reset_Handler(void);
void Default_Handler(void);

#define NVVARS_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
NVVARS_WEAK_HANDLER(NMI_Handler);
NVVARS_WEAK_HANDLER(HardFault_Handler);
NVVARS_WEAK_HANDLER(SVC_Handler);
NVVARS_WEAK_HANDLER(PendSV_Handler);
NVVARS_WEAK_HANDLER(SysTick_Handler);
NVVARS_WEAK_HANDLER(DMA0_IRQHandler);
NVVARS_WEAK_HANDLER(DMA1_IRQHandler);
NVVARS_WEAK_HANDLER(DMA2_IRQHandler);
NVVARS_WEAK_HANDLER(DMA3_IRQHandler);
NVVARS_WEAK_HANDLER(Reserved20_IRQHandler);
NVVARS_WEAK_HANDLER(FTFA_IRQHandler);
NVVARS_WEAK_HANDLER(LVD_LVW_IRQHandler);
NVVARS_WEAK_HANDLER(LLWU_IRQHandler);
NVVARS_WEAK_HANDLER(I2C0_IRQHandler);
NVVARS_WEAK_HANDLER(I2C1_IRQHandler);
NVVARS_WEAK_HANDLER(SPI0_IRQHandler);
NVVARS_WEAK_HANDLER(SPI1_IRQHandler);
NVVARS_WEAK_HANDLER(UART0_IRQHandler);
NVVARS_WEAK_HANDLER(UART1_IRQHandler);
NVVARS_WEAK_HANDLER(UART2_IRQHandler);
NVVARS_WEAK_HANDLER(ADC0_IRQHandler);
NVVARS_WEAK_HANDLER(CMP0_IRQHandler);
NVVARS_WEAK_HANDLER(TPM0_IRQHandler);
NVVARS_WEAK_HANDLER(TPM1_IRQHandler);
NVVARS_WEAK_HANDLER(TPM2_IRQHandler);
NVVARS_WEAK_HANDLER(RTC_IRQHandler);
NVVARS_WEAK_HANDLER(RTC_Seconds_IRQHandler);
NVVARS_WEAK_HANDLER(PIT_IRQHandler);
NVVARS_WEAK_HANDLER(Reserved39_IRQHandler);
NVVARS_WEAK_HANDLER(USB0_IRQHandler);
NVVARS_WEAK_HANDLER(DAC0_IRQHandler);
NVVARS_WEAK_HANDLER(TSI0_IRQHandler);
NVVARS_WEAK_HANDLER(MCG_IRQHandler);
NVVARS_WEAK_HANDLER(LPTMR0_IRQHandler);
NVVARS_WEAK_HANDLER(Reserved45_IRQHandler);
NVVARS_WEAK_HANDLER(PORTA_IRQHandler);
NVVARS_WEAK_HANDLER(PORTD_IRQHandler);
#undef NVVARS_WEAK_HANDLER

} // extern "C"

#ifndef NVVARS_RAM_VECTORS
#define NVVARS_RAM_VECTORS 0
#endif
#if NVVARS_RAM_VECTORS != 0 && NVVARS_RAM_VECTORS != 1
#error "NVVARS_RAM_VECTORS must be 0 or 1"
#endif

namespace {

/* Cortex-M0+: 16 system entries (the stack pointer among them) and 32
 * interrupt requests. */
constexpr unsigned kSystemVectors = 16u;
constexpr unsigned kInterruptVectors = 32u;
constexpr unsigned kHandlerVectors = kSystemVectors + kInterruptVectors - 1u;

using Handler = void (*)(void);

struct VectorTable {
    void *initialStackPointer;
    Handler handlers[kHandlerVectors]; /* [0] is the reset entry */
};
static_assert(sizeof(VectorTable) == 48u * 4u, "48 vector entries");

/*
 * Flash configuration field. FSEC is built from its four fields so that a
 * value that secures the chip or locks out mass erase cannot be built by a
 * slip of a hex digit: a secured chip with mass erase disabled can never be
 * reprogrammed.
 */
constexpr uint8_t kFsecKeyen = 0b11;  /* backdoor key access disabled */
constexpr uint8_t kFsecMeen = 0b11;   /* mass erase enabled (0b10 disables it) */
constexpr uint8_t kFsecFslacc = 0b11; /* factory access granted */
constexpr uint8_t kFsecSec = 0b10;    /* unsecured (every other value secures) */
static_assert(kFsecSec == 0b10, "FSEC.SEC must leave the chip unsecured");
static_assert(kFsecMeen != 0b10, "FSEC.MEEN must leave mass erase enabled");
static_assert(kFsecKeyen <= 0b11 && kFsecMeen <= 0b11 && kFsecFslacc <= 0b11, "FSEC fields are two bits wide");

constexpr uint8_t kFsec = static_cast<uint8_t>(kFsecKeyen << 6 | kFsecMeen << 4 | kFsecFslacc << 2 | kFsecSec);
static_assert(kFsec == 0xFE);

constexpr uint8_t kFopt = 0xFF;        /* reset defaults of the boot options */
constexpr uint8_t kBackdoorKey = 0xFF; /* each of the 8 key bytes; unused */
constexpr uint8_t kFprotAll = 0xFF;    /* FPROT0..3: no region protected */

struct FlashConfig {
    uint8_t backdoorKey[8]; /* 0x400 */
    uint8_t fprot[4];       /* 0x408: FPROT3, FPROT2, FPROT1, FPROT0 */
    uint8_t fsec;           /* 0x40C */
    uint8_t fopt;           /* 0x40D */
    uint8_t reserved[2];    /* 0x40E: FEPROT, FDPROT (FlexNVM only) */
};
static_assert(sizeof(FlashConfig) == 16u);

void copyWords(uint32_t *to, uint32_t *end, const uint32_t *from)
{
    while (to < end) {
        *to++ = *from++;
    }
}

#if NVVARS_RAM_VECTORS
/* SCB VTOR: bits 31..7 of the table's address. */
volatile uint32_t &scbVtor() { return *reinterpret_cast<volatile uint32_t *>(0xE000ED08u); }
#endif

/* The table's NMI entry in flash: with the vectors in RAM, the one that
 * serves an NMI taken before the start-up has copied .ramfunc. */
#if NVVARS_RAM_VECTORS
extern "C" void NvvarsNmiBeforeCopy(void);
#define NVVARS_FLASH_NMI_ENTRY NvvarsNmiBeforeCopy
#else
#define NVVARS_FLASH_NMI_ENTRY NMI_Handler
#endif

void runInitArray(InitFunction *begin, InitFunction *end)
{
    for (InitFunction *f = begin; f < end; ++f) {
        (*f)();
    }
}

} // namespace

extern "C" {

/* Entries 1 to 15 are the core's exceptions (0: reserved), 16 to 47 IRQ 0
 * to 31 of the MKL25Z4. */
__attribute__((section(".isr_vector"), used)) const VectorTable gVectorTable = {
    __StackTop,
    {
        Reset_Handler,
        NVVARS_FLASH_NMI_ENTRY,
        HardFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        nullptr,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
        DMA0_IRQHandler,
        DMA1_IRQHandler,
        DMA2_IRQHandler,
        DMA3_IRQHandler,
        Reserved20_IRQHandler,
        FTFA_IRQHandler,
        LVD_LVW_IRQHandler,
        LLWU_IRQHandler,
        I2C0_IRQHandler,
        I2C1_IRQHandler,
        SPI0_IRQHandler,
        SPI1_IRQHandler,
        UART0_IRQHandler,
        UART1_IRQHandler,
        UART2_IRQHandler,
        ADC0_IRQHandler,
        CMP0_IRQHandler,
        TPM0_IRQHandler,
        TPM1_IRQHandler,
        TPM2_IRQHandler,
        RTC_IRQHandler,
        RTC_Seconds_IRQHandler,
        PIT_IRQHandler,
        Reserved39_IRQHandler,
        USB0_IRQHandler,
        DAC0_IRQHandler,
        TSI0_IRQHandler,
        MCG_IRQHandler,
        LPTMR0_IRQHandler,
        Reserved45_IRQHandler,
        PORTA_IRQHandler,
        PORTD_IRQHandler,
    },
};

#if NVVARS_RAM_VECTORS
/* VTOR needs a table aligned to its size rounded up to a power of two: 48
 * entries, 192 bytes, so 256. */
__attribute__((aligned(256))) VectorTable gRamVectorTable;
#endif

__attribute__((section(".flash_config"), used)) const FlashConfig gFlashConfig = {
    {kBackdoorKey, kBackdoorKey, kBackdoorKey, kBackdoorKey, kBackdoorKey, kBackdoorKey, kBackdoorKey, kBackdoorKey},
    {kFprotAll, kFprotAll, kFprotAll, kFprotAll},
    kFsec,
    kFopt,
    {0xFF, 0xFF},
};

void Default_Handler(void)
{
    for (;;) {
    }
}

#if NVVARS_RAM_VECTORS
/* Taken only through the flash table, that is before VTOR points at RAM. */
void NvvarsNmiBeforeCopy(void)
{
    copyWords(__ramfunc_start, __ramfunc_end, __ramfunc_load);
    NMI_Handler();
}
#endif

__attribute__((noreturn)) void Reset_Handler(void)
{
    SystemInit();
    copyWords(__data_start, __data_end, __data_load);
    /* Code that must run while the flash controller is busy. */
    copyWords(__ramfunc_start, __ramfunc_end, __ramfunc_load);
    for (uint32_t *p = __bss_start; p < __bss_end; ++p) {
        *p = 0u;
    }
#if NVVARS_RAM_VECTORS
    static_assert(sizeof(VectorTable) % 4u == 0u);
    auto *ramTable = reinterpret_cast<uint32_t *>(&gRamVectorTable);
    copyWords(ramTable, ramTable + sizeof(VectorTable) / 4u, reinterpret_cast<const uint32_t *>(&gVectorTable));
    gRamVectorTable.handlers[1] = NMI_Handler;
    scbVtor() = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&gRamVectorTable));
    /* The next exception must see the new table. */
    __asm__ volatile("dsb" ::: "memory");
#endif
    runInitArray(__preinit_array_start, __preinit_array_end);
    runInitArray(__init_array_start, __init_array_end);
    (void)main();
    for (;;) {
    }
}

} // extern "C"
