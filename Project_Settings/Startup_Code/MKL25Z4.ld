/* SPDX-License-Identifier: MIT */
/*
 * MKL25Z4.ld — memory map of the firmware images (default: MKL25Z128, 128 KB
 * flash, 16 KB RAM).
 *
 * This file is run through the C preprocessor with Sources/config.h and the
 * same region settings as the store (cmake/startup.cmake does that), so the
 * region values exist in one place. NVVARS_RAM_SIZE (bytes, default 16 KB)
 * selects the RAM of smaller parts: a quarter of it lies below 0x20000000.
 *
 * Flash: vector table at 0, flash configuration field at exactly 0x400 to
 * 0x40F, code and constants from 0x410, then the load images of .data and
 * .ramfunc. The FLASH region is the part's whole program flash
 * (FLASH_PFLASH_SIZE), which __nvvars_flash_end hands to nvvars_region.ld,
 * included at the end: it checks that the storage region lies inside,
 * gives the region's symbols and reserves it, so that code that grows into
 * it, or a section placed there by address, fails the link; the assertion
 * after it refuses a flash image that reaches the region's start. Nothing
 * is placed above the region.
 *
 * RAM: .data, .ramfunc (code copied from flash by the start-up, run while the
 * flash controller is busy), .bss and a heap of NVVARS_HEAP_SIZE bytes from
 * the bottom; a stack of NVVARS_STACK_SIZE bytes at the top (0x400 each by
 * default; the store itself uses no heap).
 *
 * __nvvars_ramfunc_in_ram tells the on-chip driver's link that this script
 * places .ramfunc in RAM with a load image in flash that the start-up
 * copies: a script that does not define it cannot link the driver.
 */
#include "config.h"

#ifndef NVVARS_RAM_SIZE
#define NVVARS_RAM_SIZE 0x4000
#endif

ENTRY(Reset_Handler)

#ifndef NVVARS_HEAP_SIZE
#define NVVARS_HEAP_SIZE 0x400
#endif
#ifndef NVVARS_STACK_SIZE
#define NVVARS_STACK_SIZE 0x400
#endif
__heap_size = NVVARS_HEAP_SIZE;
__stack_size = NVVARS_STACK_SIZE;

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = FLASH_PFLASH_SIZE
  RAM   (rwx) : ORIGIN = 0x20000000 - NVVARS_RAM_SIZE / 4, LENGTH = NVVARS_RAM_SIZE
}

SECTIONS
{
  .isr_vector 0x00000000 :
  {
    KEEP(*(.isr_vector))
  } > FLASH
  ASSERT(SIZEOF(.isr_vector) == 48 * 4, "vector table must have 48 entries")

  .flash_config 0x00000400 :
  {
    KEEP(*(.flash_config))
  } > FLASH
  ASSERT(SIZEOF(.flash_config) == 16, "flash configuration field must be 16 bytes")

  .text 0x00000410 :
  {
    *(.text.Reset_Handler)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab :
  {
    *(.ARM.extab* .gnu.linkonce.armextab.*)
  } > FLASH

  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .preinit_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > FLASH

  .fini_array :
  {
    . = ALIGN(4);
    __fini_array_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    __fini_array_end = .;
    . = ALIGN(4);
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT> FLASH
  __data_load = LOADADDR(.data);

  .ramfunc :
  {
    . = ALIGN(4);
    __ramfunc_start = .;
    *(.ramfunc .ramfunc.*)
    . = ALIGN(4);
    __ramfunc_end = .;
  } > RAM AT> FLASH
  __ramfunc_load = LOADADDR(.ramfunc);
  __nvvars_ramfunc_in_ram = 1;
  __flash_image_end = LOADADDR(.ramfunc) + SIZEOF(.ramfunc);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start = .;
    __bss_start__ = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
    __bss_end__ = .;
  } > RAM

  .heap (NOLOAD) : ALIGN(8)
  {
    __HeapBase = .;
    end = .;
    _end = .;
    . += __heap_size;
    __HeapLimit = .;
  } > RAM

  /* The stack takes the top of RAM and grows down towards the heap. */
  .stack ORIGIN(RAM) + LENGTH(RAM) - __stack_size (NOLOAD) :
  {
    __StackLimit = .;
    . += __stack_size;
    __StackTop = .;
  } > RAM

  ASSERT(__HeapLimit <= __StackLimit, "data, heap and stack do not fit in RAM")
  __nvvars_flash_end = ORIGIN(FLASH) + LENGTH(FLASH);
#include "nvvars_region.ld"
  ASSERT(__flash_image_end <= __storage_region_start,
         "nvvars: the flash image reaches into the storage region")

  /* Debug information stays in the ELF; nothing else is kept. */
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }
}
