// SPDX-License-Identifier: MIT
/*
 * startup.c — boot_counter's own start-up, for BOOT_COUNTER_OWN_STARTUP: what
 * an application that does not link nvvars::startup provides itself, with
 * mkl25z64.ld.
 *
 * The store needs of a start-up: the COP watchdog off before main (the
 * store's erases busy-wait for up to tens of milliseconds and never service
 * it), .data copied (the flash driver's command sequence, .ramfunc, lies
 * inside .data in mkl25z64.ld, so the same copy brings it to RAM), .bss
 * cleared, and the flash configuration field at 0x400 leaving the part
 * unsecured and unprotected.
 */
#include <stdint.h>

extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];
extern uint32_t __StackTop[];

int main(void);
void Reset_Handler(void);

/* Every vector without a handler of the application's own loops here. */
void Default_Handler(void);
void Default_Handler(void)
{
    for (;;) {
    }
}

void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PIT_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

/* The 48 vectors of the Cortex-M0+ and the KL25's 32 interrupts: the
 * initial stack pointer, then the handlers. */
struct VectorTable {
    uint32_t *stack;
    void (*handler[47])(void);
};

#define D Default_Handler
__attribute__((used, section(".isr_vector")))
const struct VectorTable gVectors = {__StackTop,
                                     {Reset_Handler, NMI_Handler, HardFault_Handler, D, D, D, D, D, D, D, SVC_Handler,
                                      D, D, PendSV_Handler, SysTick_Handler,
                                      /* IRQ 0 to 21 */
                                      D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D,
                                      /* IRQ 22, then 23 to 31 */
                                      PIT_IRQHandler, D, D, D, D, D, D, D, D, D}};
#undef D

/* Flash configuration field, 0x400 to 0x40F: backdoor key and protection
 * bytes erased (nothing protected, the storage region included), FSEC 0xFE
 * (unsecured), FOPT 0xFF. */
__attribute__((used, section(".flash_config")))
const uint32_t gFlashConfig[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu};

#define SIM_COPC (*(volatile uint32_t *)0x40048100u)

void Reset_Handler(void)
{
    SIM_COPC = 0u; /* the watchdog off, before anything that may take long */
    const uint32_t *from = __data_load;
    for (uint32_t *to = __data_start; to < __data_end;) {
        *to++ = *from++;
    }
    for (uint32_t *to = __bss_start; to < __bss_end;) {
        *to++ = 0u;
    }
    (void)main();
    for (;;) {
    }
}
