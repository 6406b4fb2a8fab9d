# SPDX-License-Identifier: MIT
#
# Tests of nvvars as another project uses it: the boot_counter application
# configured and built outside this tree against a copy of it (by
# add_subdirectory and by FetchContent, for three parts), then booted on the
# emulator runner. Scripts in examples/boot_counter/test/.

if(NVVARS_SANITIZE)
  return() # nothing here is host code; the plain host build runs them
endif()

set(_bc ${NVVARS_ROOT}/examples/boot_counter/test)
set(_work ${CMAKE_BINARY_DIR}/consumer)
set(_runner $<TARGET_FILE:nvvars-run>)
set(_tool $<TARGET_FILE:nvvars>)

add_test(NAME consumer_copy_tree COMMAND ${_bc}/consumer.sh copy ${NVVARS_ROOT} ${_work})
set_tests_properties(consumer_copy_tree PROPERTIES FIXTURES_SETUP consumer_tree)

# consumer_build(<name> <cmake settings>...)
function(consumer_build name)
  add_test(NAME consumer_build_${name} COMMAND ${_bc}/consumer.sh build ${_work} ${name} ${ARGN})
  set_tests_properties(consumer_build_${name} PROPERTIES
    FIXTURES_REQUIRED consumer_tree FIXTURES_SETUP consumer_${name} TIMEOUT 120)
endfunction()

set(_tree -DNVVARS_SOURCE_DIR=${_work}/nvvars)
consumer_build(subdir ${_tree})
consumer_build(fetch -DNVVARS_FETCH_URL=file://${_work}/nvvars.tar.gz)
# MKL25Z32 (32 KB flash, 4 KB RAM), region at its top; MKL25Z64 (64 KB, 8 KB).
# The 32 KB part takes its default region (its last four sectors: 28 to 31).
consumer_build(part32k ${_tree} -DNVVARS_PFLASH_SIZE=32768 -DNVVARS_RAM_SIZE=4096 -DNVVARS_HEAP_SIZE=0)
consumer_build(part64k ${_tree} -DNVVARS_PFLASH_SIZE=65536 -DNVVARS_RAM_SIZE=8192 -DNVVARS_FLASH_START_SECTOR=60)
consumer_build(own_store ${_tree} -DBOOT_COUNTER_STORE_SECTOR=90)
# An application with its own start-up and linker script for the MKL25Z64,
# with a region of 8 sectors at the part's top (56 to 63).
set(_own_startup -DBOOT_COUNTER_OWN_STARTUP=ON -DNVVARS_PFLASH_SIZE=65536 -DNVVARS_FLASH_COUNT_SECTOR=8)
consumer_build(own_startup64k ${_tree} ${_own_startup})
consumer_build(sectors6 ${_tree} -DNVVARS_FLASH_START_SECTOR=80 -DNVVARS_FLASH_COUNT_SECTOR=6)
consumer_build(systick ${_tree} -DBOOT_COUNTER_SYSTICK=ON)
consumer_build(systick_masked ${_tree} -DBOOT_COUNTER_SYSTICK=ON -DNVVARS_MASK_INTERRUPTS=ON)
consumer_build(systick_ramvec ${_tree} -DBOOT_COUNTER_SYSTICK=ON -DNVVARS_RAM_VECTORS=ON -DBOOT_COUNTER_RAM_HANDLERS=ON)
consumer_build(systick_suspend ${_tree} -DBOOT_COUNTER_SYSTICK=ON -DNVVARS_ERASE_SUSPEND=ON)
consumer_build(systick_suspmask ${_tree} -DBOOT_COUNTER_SYSTICK=ON -DNVVARS_ERASE_SUSPEND=ON
  -DBOOT_COUNTER_MASKED_DEFRAGMENT=ON)
consumer_build(systick_suspend16 ${_tree} -DBOOT_COUNTER_SYSTICK=ON -DNVVARS_ERASE_SUSPEND=ON
  -DNVVARS_FLASH_COUNT_SECTOR=16)

# boot_counter_test(<name> <build> <boots> [<first sector of the region>])
function(boot_counter_test name build boots)
  set(dump "")
  if(ARGN)
    set(dump ${_tool} ${ARGN})
  endif()
  add_test(NAME boot_counter_${name}
    COMMAND ${_bc}/runs.sh ${_runner} ${_work}/build-${build}/boot_counter.elf ${_work}/run-${name} ${boots} ${dump})
  set_tests_properties(boot_counter_${name} PROPERTIES FIXTURES_REQUIRED consumer_${build} TIMEOUT 120)
endfunction()

boot_counter_test(fetch_three_boots fetch 3)
# About 250 counter records fill a half: 520 boots compact it twice.
boot_counter_test(subdir_compacts_twice subdir 520 100)
boot_counter_test(part32k part32k 3 28)
boot_counter_test(own_store own_store 3 90)
boot_counter_test(sectors6 sectors6 3 80)
boot_counter_test(part64k_compacts part64k 300 60)
boot_counter_test(own_startup64k own_startup64k 3 56)

add_test(NAME consumer_link_guards COMMAND ${_bc}/consumer.sh guards ${_work} subdir)
set_tests_properties(consumer_link_guards PROPERTIES FIXTURES_REQUIRED consumer_subdir)
add_test(NAME consumer_own_startup_guards
  COMMAND ${_bc}/consumer.sh own-guards ${_work} own_startup64k ${_tool} ${_tree} ${_own_startup})
set_tests_properties(consumer_own_startup_guards PROPERTIES FIXTURES_REQUIRED consumer_own_startup64k TIMEOUT 120)

# An existing project's habits: its own device and main headers, its own
# linker script with code or data in the region, provisioning its images.
add_test(NAME consumer_vendor_sdk_headers COMMAND ${_bc}/integration.sh headers ${_work})
set_tests_properties(consumer_vendor_sdk_headers PROPERTIES FIXTURES_REQUIRED consumer_tree TIMEOUT 120)
add_test(NAME consumer_code_in_region COMMAND ${_bc}/integration.sh region ${_work} subdir ${_tool} ${_runner})
add_test(NAME consumer_ramfunc_not_copied COMMAND ${_bc}/integration.sh ramfunc ${_work} subdir ${_runner})
set_tests_properties(consumer_ramfunc_not_copied PROPERTIES FIXTURES_REQUIRED consumer_subdir)
add_test(NAME consumer_provision_hex_and_bin
  COMMAND ${_bc}/integration.sh provision ${_work} part32k ${_tool} ${_runner})
set_tests_properties(consumer_code_in_region consumer_provision_hex_and_bin PROPERTIES
  FIXTURES_REQUIRED "consumer_subdir;consumer_part32k")
# A consumer that sets no build type gets the store at -Os, as MinSizeRel.
consumer_build(no_build_type ${_tree} -DCMAKE_BUILD_TYPE=)
add_test(NAME consumer_store_optimised_without_build_type
  COMMAND ${_bc}/consumer.sh same-store ${_work} subdir no_build_type)
set_tests_properties(consumer_store_optimised_without_build_type PROPERTIES
  FIXTURES_REQUIRED "consumer_subdir;consumer_no_build_type")

# The demonstration's calls as a consumer builds them at its defaults (no
# build type, no link-time optimisation) cost what the project's image costs:
# the budgets hold, and each compared call is within 5% of the image's.
add_test(NAME consumer_demo_build COMMAND ${_bc}/consumer.sh demo ${_work})
set_tests_properties(consumer_demo_build PROPERTIES FIXTURES_REQUIRED consumer_tree FIXTURES_SETUP consumer_demo
  TIMEOUT 120)
add_test(NAME consumer_demo_costs_as_the_image
  COMMAND $<TARGET_FILE:nvvars-bench> --check --firmware-dir ${_work}/build-demo --reference ${NVVARS_FIRMWARE_DIR})
set_tests_properties(consumer_demo_costs_as_the_image PROPERTIES FIXTURES_REQUIRED consumer_demo TIMEOUT 120
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${NVVARS_ROOT}/emu/lsan.supp")

# The interrupt modes: handlers in flash, masked commands, RAM vectors, erase
# suspend (and erase suspend under a caller's PRIMASK).
set(_irq_images ${_work}/build-systick/boot_counter.elf ${_work}/build-systick_masked/boot_counter.elf
  ${_work}/build-systick_ramvec/boot_counter.elf ${_work}/build-systick_suspend/boot_counter.elf)
add_test(NAME irq_mode_images COMMAND ${_bc}/irq.sh image ${_irq_images})
add_test(NAME irq_modes_on_emulator
  COMMAND ${_bc}/irq.sh run ${_runner} ${_irq_images} ${_work}/build-systick_suspmask/boot_counter.elf ${_work}/irq)
set_tests_properties(irq_mode_images irq_modes_on_emulator PROPERTIES FIXTURES_REQUIRED
  "consumer_systick;consumer_systick_masked;consumer_systick_ramvec;consumer_systick_suspend;consumer_systick_suspmask")
# Checks split per sector: a half of eight sectors keeps every wait of
# Mount and Defragment within 200 µs.
add_test(NAME irq_suspend_checks_split
  COMMAND ${_bc}/irq.sh checks ${_runner} ${_work}/build-systick_suspend16/boot_counter.elf ${_work}/irq-checks)
set_tests_properties(irq_suspend_checks_split PROPERTIES FIXTURES_REQUIRED consumer_systick_suspend16)

# The same application inside this tree's firmware build.
add_test(NAME boot_counter_in_tree_three_boots
  COMMAND ${_bc}/runs.sh ${_runner} ${NVVARS_FIRMWARE_DIR}/examples/boot_counter/boot_counter.elf
          ${CMAKE_BINARY_DIR}/boot_counter_in_tree 3)

# The configure step refuses a bad setting and names its cache variable, and
# takes an old interrupt setting with a message naming the new one.
foreach(entry "refuses|NVVARS_FLASH_START_SECTOR=1|NVVARS_FLASH_START_SECTOR=1: the region must start at sector 2"
              "refuses|NVVARS_PFLASH_SIZE=1000|NVVARS_PFLASH_SIZE=1000 is not a whole number"
              "refuses|NVVARS_FLASH_COUNT_SECTOR=3|NVVARS_FLASH_COUNT_SECTOR=3 must be even"
              "refuses|NVVARS_FLASH_START_SECTOR=126|past the 131072-byte program flash"
              "refuses|NVVARS_FLASH_INTERRUPTS=MASK NVVARS_ERASE_RESUME_US=50|NVVARS_ERASE_RESUME_US=50 without NVVARS_FLASH_INTERRUPTS=SUSPEND"
              "refuses|NVVARS_ERASE_RESUME_CYCLES=1000|NVVARS_ERASE_RESUME_CYCLES=1000 without NVVARS_FLASH_INTERRUPTS=SUSPEND"
              "refuses|NVVARS_FLASH_INTERRUPTS=SUSPEND NVVARS_ERASE_RESUME_US=19|is 19 us: at least 20 us"
              "refuses|NVVARS_ERASE_SUSPEND=ON NVVARS_ERASE_RESUME_CYCLES=40|is 2 us: at least 20 us"
              "refuses|NVVARS_FLASH_INTERRUPTS=SOMETIMES|give NONE, MASK or SUSPEND"
              "takes|NVVARS_MASK_INTERRUPTS=ON|NVVARS_MASK_INTERRUPTS=ON is taken as NVVARS_FLASH_INTERRUPTS=MASK"
              "takes|NVVARS_ERASE_SUSPEND=ON NVVARS_ERASE_RESUME_CYCLES=1000|NVVARS_ERASE_RESUME_CYCLES=1000 is taken as NVVARS_ERASE_RESUME_US=48")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 verb)
  list(GET entry 1 settings)
  list(GET entry 2 expected)
  # CMake wraps a long message at spaces.
  string(REPLACE " " "[ \n]+" expected "${expected}")
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" name "${settings}")
  separate_arguments(settings UNIX_COMMAND "${settings}")
  list(TRANSFORM settings PREPEND -D)
  add_test(NAME consumer_configure_${verb}_${name}
    COMMAND ${CMAKE_COMMAND} -S ${_work}/app -B ${_work}/configure-${name} -G Ninja -DNVVARS_SOURCE_DIR=${_work}/nvvars
            -DCMAKE_TOOLCHAIN_FILE=${_work}/app/cmake/arm-none-eabi.cmake ${settings})
  set_tests_properties(consumer_configure_${verb}_${name} PROPERTIES FIXTURES_REQUIRED consumer_tree
    PASS_REGULAR_EXPRESSION "${expected}")
endforeach()

# The compacting boot cut at each of its flash commands in every tear mode of
# the simulator that acts on it, 25 seeds each, each cut followed by five
# boots that read the old or the new count; the tool calls every saved region
# sound. A soak: more seeds (tally, to count the failures by kind).
add_test(NAME boot_counter_cut_in_every_command
  COMMAND ${_bc}/cuts.sh ${_runner} ${NVVARS_FIRMWARE_DIR}/examples/boot_counter/boot_counter.elf
          ${_tool} ${CMAKE_BINARY_DIR}/boot_counter_cuts every 25)
