// SPDX-License-Identifier: MIT
/*
 * emulator — runs an MKL25Z4 firmware image on an emulated Cortex-M0+ and
 * watches what it does to the variable store and to the flash.
 *
 * Contract: a Machine holds 128 KB of program flash at 0 (read and execute
 * only: a store to flash is a failure), 16 KB of RAM at 0x1FFFF000, the
 * flash controller (FTFA and MCM PLACR: an nvvars::sim::Controller, the same
 * model as the host tests', with its power cuts, tears and forced flags;
 * FPVIOL for the sectors that the flash configuration field protects) and
 * the COP watchdog control SIM_COPC, and the core's SysTick, NVIC and
 * system control registers (exceptions.cpp). Every other peripheral address
 * reads as zero and ignores writes; each such address is logged once. Time
 * is core clocks at Options::coreMhz, one per instruction; a command takes
 * its time from ftfa_times.h (Options::flashTiming), or, with Timing::zero
 * (the default), completes at the FSTAT read that follows the launch after
 * Options::commandPolls busy reads. A power cut armed on the
 * controller (Machine::afterNextReset) stops the core when the cut command
 * completes, as a brown-out would; the next reset keeps the flash as the cut
 * left it.
 *
 * A run fails, with what happened, the PC and the address, on: a CPU
 * exception (fault, undefined instruction, bkpt, svc: the emulated core does
 * not vector them), an access outside the memory map, a store to flash, a
 * flash command launched while the watchdog is on, an instruction fetch,
 * data read or vector read from flash while a command runs (from the launch
 * write to the command's completion), and the instruction limit. A run ends
 * well when main is idle: it loops at one place, or sleeps (WFI, WFE) with
 * nothing left that could wake it.
 *
 * Program flash outlives reset(): the image is programmed once at
 * construction (and again over a loaded flash file); RAM is filled with a
 * pattern at every reset, so nothing that relies on uninitialised RAM passes
 * by chance. The store's state (variablesList, gFlashWriteAddress and, in the
 * RAM-backed image, arrayFlashInRam) is read by symbol.
 *
 * Host code: throws std::runtime_error for an image or file that cannot be
 * used; emulation failures come back in the results.
 */
#ifndef NVVARS_EMU_EMULATOR_H
#define NVVARS_EMU_EMULATOR_H

/* The emulator's parts, by job: the firmware file (elf_image.h), what a run
 * records (call_trace.h), the storage region as records (region.h) and the
 * machine itself (machine.h). */
#include "call_trace.h"
#include "elf_image.h"
#include "machine.h"

#endif /* NVVARS_EMU_EMULATOR_H */
