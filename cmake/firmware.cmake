# SPDX-License-Identifier: MIT
# Firmware build for the MKL25Z4: the libraries of both profiles compiled for
# Cortex-M0+ at -Os.

# Link-time optimisation of the images' own code (main, the start-up, the
# workloads). The store library is one translation unit compiled on its own
# (nvvars_add_store), the same with and without it, as a consumer gets it.
# The store's entry points and main are noipa, so every call main makes
# stays a real call of the out-of-line function, visible by symbol.
option(NVVARS_LTO "Link-time optimisation of the firmware images" ON)
if(NVVARS_LTO)
  add_compile_options(-flto)
  add_link_options(-flto)
endif()

# Stack frame of every function (.su files, read by the bench): next to each
# object, or <image>.elf.ltrans*.su from the link step under LTO.
add_compile_options(-fstack-usage)
add_link_options(-fstack-usage)

nvvars_add_flash(fw_flash_fir PLATFORM FIR)
nvvars_add_flash(fw_flash_kl25 PLATFORM KL25)

# ---------------------------------------------------------------------------
# Firmware images: the demonstration program over the store of one profile,
# with nvvars::startup (start-up code and the linker script of the default
# region). Each image is <name>.elf (symbols kept), .bin, .hex and .map; the
# build prints its size per output section and per module.

# nvvars_add_firmware(<name> STORE <store library> [MAIN <source of main>]
#                     [STARTUP <start-up library>])
# MAIN defaults to the demonstration program, Sources/main.cpp, STARTUP to
# nvvars::startup.
function(nvvars_add_firmware name)
  cmake_parse_arguments(ARG "" "STORE;MAIN;STARTUP" "" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN ${NVVARS_ROOT}/Sources/main.cpp)
  endif()
  if(NOT ARG_STARTUP)
    set(ARG_STARTUP nvvars_startup)
  endif()
  add_executable(${name} ${ARG_MAIN})
  target_link_libraries(${name} PRIVATE ${ARG_STORE} ${ARG_STARTUP} nvvars_strict nvvars_internal_headers)
  nvvars_firmware_image(${name} STARTUP ${ARG_STARTUP})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${NVVARS_ROOT}/scripts/fw_sizes.sh $<TARGET_FILE:${name}> ${out}.map ${out}.bin
    VERBATIM)
endfunction()

nvvars_add_store(fw_store_kl25 PLATFORM KL25)
nvvars_add_store(fw_store_fir PLATFORM FIR)
nvvars_add_firmware(demo_onchip STORE fw_store_kl25)
nvvars_add_firmware(demo_ramflash STORE fw_store_fir)

# Not a deliverable: the on-chip image with the flash command sequence left
# in flash, which must fail on the emulator (flash read while it is busy).
nvvars_add_store(fw_store_kl25_flashcmd PLATFORM KL25 SEPARATE_UNITS)
target_compile_definitions(fw_store_kl25_flashcmd_flash PRIVATE "NVVARS_RAMFUNC=")
# Built without link-time optimisation, so that the driver's functions keep
# their symbols and a test can call flash_erase before the start-up has run.
foreach(t fw_store_kl25_flashcmd fw_store_kl25_flashcmd_flash)
  target_compile_options(${t} PRIVATE -fno-lto)
endforeach()
nvvars_add_firmware(demo_onchip_flashcmd STORE fw_store_kl25_flashcmd)

# Not a deliverable: the on-chip image with the store and its flash layer
# compiled apart and without link-time optimisation, so that FlashRead stays
# a function and the benchmark can count its calls per store call.
nvvars_add_store(fw_store_kl25_calls PLATFORM KL25 SEPARATE_UNITS)
foreach(t fw_store_kl25_calls fw_store_kl25_calls_flash)
  target_compile_options(${t} PRIVATE -fno-lto)
endforeach()
nvvars_add_firmware(demo_onchip_calls STORE fw_store_kl25_calls)

# The on-chip demonstration with every public entry point kept, for the
# benchmark's figures of the calls main does not make (the space figures).
nvvars_add_firmware(demo_onchip_entries STORE fw_store_kl25)
foreach(entry GetFreeSpace GetReclaimableSpace TryReadByte TryReadWord TryReadDoubleWord TryReadDoubleLong Unmount)
  target_link_options(demo_onchip_entries PRIVATE -Wl,--undefined=${entry})
endforeach()

# The demonstration in the interrupt options, for the benchmark's code and
# .ramfunc figures: the store built with NVVARS_MASK_INTERRUPTS, and the
# start-up with NVVARS_RAM_VECTORS, the store with NVVARS_ERASE_SUSPEND.
nvvars_add_store(fw_store_kl25_masked PLATFORM KL25 MASK_INTERRUPTS)
nvvars_add_firmware(demo_onchip_masked STORE fw_store_kl25_masked)
nvvars_add_store(fw_store_kl25_suspend PLATFORM KL25 ERASE_SUSPEND)
nvvars_add_firmware(demo_onchip_suspend STORE fw_store_kl25_suspend)
nvvars_add_startup(fw_startup_ramvec RAM_VECTORS)
nvvars_add_firmware(demo_onchip_ramvec STORE fw_store_kl25 STARTUP fw_startup_ramvec)

# The power-cut workload of the firmware sweep (firmware/powercut_workload.cpp): the shipped
# on-chip store, start-up and link options, with a seeded workload as main.
nvvars_add_firmware(powercut_workload STORE fw_store_kl25 MAIN ${NVVARS_ROOT}/firmware/powercut_workload.cpp)
# The same over the store built with erase suspend, serving the PIT's
# interrupt (IRQ 22) from flash, for the sweep's suspend mode (--suspend).
# Its resume wait is short, so that an erase suspends within the few busy
# reads the sweep gives each command.
nvvars_add_store(fw_store_kl25_suspend_sweep PLATFORM KL25 ERASE_SUSPEND RESUME_CYCLES 40)
nvvars_add_firmware(powercut_workload_suspend STORE fw_store_kl25_suspend_sweep
  MAIN ${NVVARS_ROOT}/firmware/powercut_workload.cpp)
target_compile_definitions(powercut_workload_suspend PRIVATE WORKLOAD_INTERRUPT=22)
# The emulated core's SysTick exception: stacking, alignment, PRIMASK.
nvvars_add_firmware(systick_probe STORE fw_store_kl25 MAIN ${NVVARS_ROOT}/firmware/systick_probe.cpp)
# The NVIC, priorities and nesting, NMI, WFI and WFE.
nvvars_add_firmware(irq_probe STORE fw_store_kl25 MAIN ${NVVARS_ROOT}/firmware/irq_probe.cpp)
# CPU faults taken to the image's HardFault handler, and an IRQ enabled that
# nothing raises.
nvvars_add_firmware(fault_probe STORE fw_store_kl25 MAIN ${NVVARS_ROOT}/firmware/fault_probe.cpp)
# A store write entered with PRIMASK set and clear, and SysTick with a handler
# in RAM: over the store built to mask interrupts (fw_store_kl25_masked,
# above), and over the plain one.
nvvars_add_firmware(primask_probe STORE fw_store_kl25_masked MAIN ${NVVARS_ROOT}/firmware/primask_probe.cpp)
nvvars_add_firmware(primask_probe_unmasked STORE fw_store_kl25 MAIN ${NVVARS_ROOT}/firmware/primask_probe.cpp)
# The same over the store built with erase suspend at its default resume
# wait, for an erase under a steady stream of SysTick interrupts.
nvvars_add_firmware(primask_probe_suspend STORE fw_store_kl25_suspend MAIN ${NVVARS_ROOT}/firmware/primask_probe.cpp)
foreach(image primask_probe primask_probe_unmasked primask_probe_suspend)
  foreach(entry ProbeSysTickStart ProbeSysTickSpinAndStop ProbeWrite ProbeMask)
    target_link_options(${image} PRIVATE -Wl,--undefined=${entry})
  endforeach()
endforeach()
target_link_options(primask_probe_suspend PRIVATE -Wl,--undefined=Defragment -Wl,--undefined=ReadByte)

# The interrupt-driven application (firmware/irq_writer.cpp), whose PIT
# handler writes to the store, over the masked store and the suspending one;
# and over the suspending store with the vector table and an NMI handler in
# RAM and a handler that only counts, for the NMI tests.
set(_irq_writer ${NVVARS_ROOT}/firmware/irq_writer.cpp)
nvvars_add_firmware(irq_writer_masked STORE fw_store_kl25_masked MAIN ${_irq_writer})
nvvars_add_firmware(irq_writer_suspend STORE fw_store_kl25_suspend MAIN ${_irq_writer})
nvvars_add_firmware(irq_writer_nmi STORE fw_store_kl25_suspend STARTUP fw_startup_ramvec MAIN ${_irq_writer})
target_compile_definitions(irq_writer_nmi PRIVATE IRQ_WRITER_HANDLER_WRITES=0 IRQ_WRITER_NMI=1)
# The same with a handler that only counts, one image per way of serving
# interrupts during flash commands, for scripts/irq_table.sh: handler and
# vectors in RAM over the default store, the masked store, the suspending one.
nvvars_add_firmware(irq_count_ramvec STORE fw_store_kl25 STARTUP fw_startup_ramvec MAIN ${_irq_writer})
target_compile_definitions(irq_count_ramvec PRIVATE IRQ_WRITER_HANDLER_WRITES=0 IRQ_WRITER_RAM_HANDLER=1)
nvvars_add_firmware(irq_count_masked STORE fw_store_kl25_masked MAIN ${_irq_writer})
nvvars_add_firmware(irq_count_suspend STORE fw_store_kl25_suspend MAIN ${_irq_writer})
foreach(image irq_count_masked irq_count_suspend)
  target_compile_definitions(${image} PRIVATE IRQ_WRITER_HANDLER_WRITES=0)
endforeach()

# The C example, built with the consumer targets as another project would.
add_subdirectory(${NVVARS_ROOT}/examples/boot_counter ${CMAKE_BINARY_DIR}/examples/boot_counter)
