// SPDX-License-Identifier: MIT
/*
 * MKL25Z4 — the few peripheral registers of the KL25Z that this system
 * touches, written for this project: the flash memory module (FTFA), the
 * Miscellaneous Control Module's platform control register (PLACR) and the
 * System Integration Module's COP watchdog control (SIM_COPC), the
 * Cortex-M0+ core's interrupt pending and enable registers that the erase
 * suspend watches, and the core's SysTick timer and NVIC priorities that the
 * firmware probes drive. Register and bit names follow the chip's reference
 * manual and the core's architecture manual.
 */
#ifndef NVVARS_MKL25Z4_H
#define NVVARS_MKL25Z4_H

#include <stdint.h>

/* Flash memory module, base 0x40020000. FCCOB bytes are laid out so that a
 * 32-bit store at FCCOB3 puts bits 7..0 in FCCOB3 and bits 31..24 in FCCOB0. */
typedef struct {
    volatile uint8_t FSTAT;  /* 0x00 */
    volatile uint8_t FCNFG;  /* 0x01 */
    volatile uint8_t FSEC;   /* 0x02 */
    volatile uint8_t FOPT;   /* 0x03 */
    volatile uint8_t FCCOB3; /* 0x04 */
    volatile uint8_t FCCOB2; /* 0x05 */
    volatile uint8_t FCCOB1; /* 0x06 */
    volatile uint8_t FCCOB0; /* 0x07 */
    volatile uint8_t FCCOB7; /* 0x08 */
    volatile uint8_t FCCOB6; /* 0x09 */
    volatile uint8_t FCCOB5; /* 0x0A */
    volatile uint8_t FCCOB4; /* 0x0B */
    volatile uint8_t FCCOBB; /* 0x0C */
    volatile uint8_t FCCOBA; /* 0x0D */
    volatile uint8_t FCCOB9; /* 0x0E */
    volatile uint8_t FCCOB8; /* 0x0F */
    volatile uint8_t FPROT3; /* 0x10 */
    volatile uint8_t FPROT2; /* 0x11 */
    volatile uint8_t FPROT1; /* 0x12 */
    volatile uint8_t FPROT0; /* 0x13 */
} FTFA_Type;

#define FTFA_BASE 0x40020000u
#define FTFA ((FTFA_Type *)FTFA_BASE)
#define FTFA_FCCOB3_ADDRESS (FTFA_BASE + 0x04u) /* command address word */
#define FTFA_FCCOB7_ADDRESS (FTFA_BASE + 0x08u) /* program data word */
#define FTFA_FCCOBB_ADDRESS (FTFA_BASE + 0x0Cu) /* Program Check's expected word */

#define FTFA_FSTAT_CCIF_MASK 0x80u
#define FTFA_FSTAT_RDCOLERR_MASK 0x40u
#define FTFA_FSTAT_ACCERR_MASK 0x20u
#define FTFA_FSTAT_FPVIOL_MASK 0x10u
#define FTFA_FSTAT_MGSTAT0_MASK 0x01u
#define FTFA_FCNFG_ERSSUSP_MASK 0x10u

/* Miscellaneous Control Module, base 0xF0003000. */
typedef struct {
    uint8_t RESERVED_0[8];
    volatile uint16_t PLASC; /* 0x08 */
    volatile uint16_t PLAMC; /* 0x0A */
    volatile uint32_t PLACR; /* 0x0C */
} MCM_Type;

#define MCM_BASE 0xF0003000u
#define MCM ((MCM_Type *)MCM_BASE)
#define MCM_PLACR_CFCC_MASK 0x400u

/* System Integration Module: COP (watchdog) control, 0x40048100. Writing 0
 * to COPT disables the watchdog; the register is write-once after reset. */
#define SIM_COPC_ADDRESS 0x40048100u
#define SIM_COPC (*(volatile uint32_t *)SIM_COPC_ADDRESS)
#define SIM_COPC_COPT_MASK 0x0Cu

/* The core's NVIC set-enable, clear-enable and set-pending registers (IRQ n
 * is bit n), the first priority register (IRQs 0 to 3, one byte each, the
 * top two bits used) and the system control block's ICSR (PENDSTSET:
 * SysTick pending; PENDSVSET: PendSV pending). */
#define NVIC_ISER (*(volatile uint32_t *)0xE000E100u)
#define NVIC_ICER (*(volatile uint32_t *)0xE000E180u)
#define NVIC_ISPR (*(volatile uint32_t *)0xE000E200u)
#define NVIC_IPR0 (*(volatile uint32_t *)0xE000E400u)
#define SCB_ICSR (*(volatile uint32_t *)0xE000ED04u)
#define SCB_ICSR_PENDSTSET_MASK (1u << 26)
#define SCB_ICSR_PENDSVSET_MASK (1u << 28)

/* The core's SysTick timer: control and status (ENABLE, TICKINT: raise the
 * exception at zero, CLKSOURCE: the core clock, COUNTFLAG: reached zero
 * since the last read), reload value and current value (a write clears it). */
#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
#define SYST_CSR_ENABLE_MASK (1u << 0)
#define SYST_CSR_TICKINT_MASK (1u << 1)
#define SYST_CSR_CLKSOURCE_MASK (1u << 2)
#define SYST_CSR_COUNTFLAG_MASK (1u << 16)

#endif /* NVVARS_MKL25Z4_H */
