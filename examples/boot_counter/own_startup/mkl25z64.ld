/* SPDX-License-Identifier: MIT */
/*
 * mkl25z64.ld — boot_counter's own memory map of the MKL25Z64 (64 KB flash,
 * 8 KB RAM), for BOOT_COUNTER_OWN_STARTUP with startup.c: a script written
 * for the part, as an application's own would be, and what it adds for the
 * store.
 *
 * For the store: .ramfunc inside .data (copied to RAM with it) and
 * __nvvars_ramfunc_in_ram, which tells the flash driver's link that it is;
 * __nvvars_flash_end, the end of the part's flash, and then the fragment
 * nvvars_region.ld, which the store's build writes for its region and puts on
 * the link's search path. The fragment reserves the region, gives its
 * symbols to the host tools, and fails the link when the region ends past
 * __nvvars_flash_end (a store built for another part).
 */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x1FFFF800, LENGTH = 8K
}

SECTIONS
{
  .isr_vector 0x00000000 : { KEEP(*(.isr_vector)) } > FLASH
  .flash_config 0x00000400 : { KEEP(*(.flash_config)) } > FLASH
  .text 0x00000410 :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    *(.ramfunc .ramfunc.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT> FLASH
  __data_load = LOADADDR(.data);
  __nvvars_ramfunc_in_ram = 1;

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM
  __StackTop = ORIGIN(RAM) + LENGTH(RAM);

  __nvvars_flash_end = ORIGIN(FLASH) + LENGTH(FLASH);
  INCLUDE nvvars_region.ld
}
