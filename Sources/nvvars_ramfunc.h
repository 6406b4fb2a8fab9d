// SPDX-License-Identifier: MIT
/*
 * nvvars_ramfunc — NVVARS_RAMFUNC, which places a function in RAM.
 *
 * Contract: on the chip, a function declared NVVARS_RAMFUNC lies in the
 * .ramfunc section, which the start-up of nvvars::startup copies from flash
 * to RAM before main; it is never inlined into a caller in flash and is
 * called with a long call, so it runs from RAM wherever it is called from.
 * The KL25 cannot read its flash while a flash command runs, so the on-chip
 * driver's command sequence is NVVARS_RAMFUNC, and so must be an interrupt
 * handler that is to be served during store calls (with the vector table in
 * RAM: NVVARS_RAM_VECTORS), together with everything it calls. Mind what
 * the compiler calls on its own: division on the Cortex-M0+ is a library
 * call (__aeabi_uidiv) in flash, and constant tables, switch tables and
 * string literals are in flash too. The emulator runner names any such fetch.
 *
 * On the host (and in any build that is not for an ARM core) the macro is
 * empty. It can be defined on the command line instead.
 */
#ifndef NVVARS_RAMFUNC_H
#define NVVARS_RAMFUNC_H

#ifndef NVVARS_RAMFUNC
#if defined(__arm__) && !defined(NVVARS_FTFA_SIM)
#define NVVARS_RAMFUNC __attribute__((section(".ramfunc"), noinline, long_call)) /* Runs the function from RAM. */
#else
#define NVVARS_RAMFUNC /* Places the function in RAM on the chip; nothing on the host. */
#endif
#endif

#endif /* NVVARS_RAMFUNC_H */
