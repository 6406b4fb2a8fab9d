# SPDX-License-Identifier: MIT
#
# nvvars::startup — the MKL25Z4's vector table (weak handlers for every
# vector), flash configuration field, reset path (which copies .data and
# .ramfunc to RAM) and the linker script, for firmware that uses the store.
#
#   target_link_libraries(app PRIVATE nvvars::store nvvars::startup)
#   nvvars_firmware_image(app)   # optional: .elf suffix, .map, .bin and .hex
#
# Linking nvvars::startup adds the start-up objects to the executable and the
# link options -T<script> -nostartfiles -Wl,--gc-sections. The script is
# Project_Settings/Startup_Code/MKL25Z4.ld run through the C preprocessor with
# Sources/config.h and the region settings of nvvars::store, so the end of
# code is the start of the storage region the store was built for.

set(_nvvars_startup_dir ${NVVARS_ROOT}/Project_Settings/Startup_Code)

# nvvars_linker_script(<target> <output> [START_SECTOR n] [COUNT_SECTOR n]
#                      [PFLASH_SIZE n] [RAM_SIZE n] [HEAP_SIZE n] [STACK_SIZE n])
#
# A custom target that writes the preprocessed linker script to <output>.
function(nvvars_linker_script target output)
  cmake_parse_arguments(ARG "" "START_SECTOR;COUNT_SECTOR;PFLASH_SIZE;RAM_SIZE;HEAP_SIZE;STACK_SIZE" "" ${ARGN})
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  set(dir ${root}/Project_Settings/Startup_Code)
  _nvvars_region_definitions(defs "${ARG_START_SECTOR}" "${ARG_COUNT_SECTOR}" "${ARG_PFLASH_SIZE}")
  foreach(setting RAM_SIZE HEAP_SIZE STACK_SIZE)
    if(NOT "${ARG_${setting}}" STREQUAL "")
      list(APPEND defs NVVARS_${setting}=${ARG_${setting}})
    endif()
  endforeach()
  list(TRANSFORM defs PREPEND -D)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -DPLATFORM=KL25 ${defs} -I${root}/Sources -I${dir} ${dir}/MKL25Z4.ld
            -o ${output}
    DEPENDS ${dir}/MKL25Z4.ld ${dir}/nvvars_region.ld ${root}/Sources/config.h
    COMMENT "Linker script for the storage region: ${output}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()

option(NVVARS_RAM_VECTORS
  "nvvars::startup copies the vector table to RAM and points VTOR at it, for handlers in RAM (NVVARS_RAMFUNC)" OFF)

# nvvars_add_startup(<name> [START_SECTOR n] [COUNT_SECTOR n] [PFLASH_SIZE n]
#                    [RAM_SIZE n] [HEAP_SIZE n] [STACK_SIZE n] [RAM_VECTORS])
#
# An object library with the start-up code and, as its link interface, the
# linker script of the given region (the config.h default when none is given).
# RAM_VECTORS builds the start-up with NVVARS_RAM_VECTORS=1.
function(nvvars_add_startup name)
  _nvvars_need_cxx(nvvars_add_startup)
  cmake_parse_arguments(SU "RAM_VECTORS" "" "" ${ARGN})
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  set(dir ${root}/Project_Settings/Startup_Code)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.ld)
  nvvars_linker_script(${name}_ld ${script} ${SU_UNPARSED_ARGUMENTS})
  add_library(${name} OBJECT ${dir}/startup_MKL25Z4.cpp ${dir}/system_MKL25Z4.cpp)
  if(SU_RAM_VECTORS)
    target_compile_definitions(${name} PRIVATE NVVARS_RAM_VECTORS=1)
  endif()
  add_dependencies(${name} ${name}_ld)
  # The start-up's header and the device header are its own: a consumer's
  # SDK brings its own.
  target_include_directories(${name} PRIVATE ${dir} ${root}/Includes)
  target_link_libraries(${name} PRIVATE nvvars_strict)
  target_compile_features(${name} PRIVATE cxx_std_20)
  # The reset path runs before memcpy and memset may be called.
  set_source_files_properties(${dir}/startup_MKL25Z4.cpp TARGET_DIRECTORY ${name}
    PROPERTIES COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
  target_link_options(${name} INTERFACE -T${script} -nostartfiles -Wl,--gc-sections -Wl,--no-warn-rwx-segments)
  set_target_properties(${name} PROPERTIES NVVARS_LINKER_SCRIPT ${script})
endfunction()

# NVVARS_RAM_VECTORS is a setting of nvvars::startup's code: an application
# with a start-up of its own gets nothing from it. Checked once the whole
# project is configured, since the targets that link nvvars::startup may come
# after this file.
function(_nvvars_targets_of dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _nvvars_targets_of(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
function(_nvvars_check_ram_vectors)
  if(NOT NVVARS_RAM_VECTORS)
    return()
  endif()
  _nvvars_targets_of(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libs ${target} ${property})
      if(libs AND "${libs}" MATCHES "(^|;)(nvvars::startup|nvvars_startup)(;|$)")
        return()
      endif()
    endforeach()
  endforeach()
  message(WARNING "nvvars: NVVARS_RAM_VECTORS=ON, but no target links nvvars::startup, whose start-up it sets up: "
                  "a start-up of your own must copy the vector table (48 words) to a 256-byte-aligned block of RAM "
                  "and write that block's address to VTOR (0xE000ED08) before it enables an interrupt whose handler "
                  "runs during flash commands")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _nvvars_check_ram_vectors)

set(_nvvars_startup_options "")
if(NVVARS_RAM_VECTORS)
  list(APPEND _nvvars_startup_options RAM_VECTORS)
endif()
nvvars_add_startup(nvvars_startup ${_nvvars_startup_options}
  START_SECTOR "${NVVARS_FLASH_START_SECTOR}" COUNT_SECTOR "${NVVARS_FLASH_COUNT_SECTOR}"
  PFLASH_SIZE "${NVVARS_PFLASH_SIZE}" RAM_SIZE "${NVVARS_RAM_SIZE}"
  HEAP_SIZE "${NVVARS_HEAP_SIZE}" STACK_SIZE "${NVVARS_STACK_SIZE}")
add_library(nvvars::startup ALIAS nvvars_startup)

# nvvars_firmware_image(<target> [STARTUP <startup library>])
#
# Names the executable <target>.elf, relinks it when the linker script
# changes, and writes <target>.map, .bin and .hex next to it.
function(nvvars_firmware_image target)
  cmake_parse_arguments(ARG "" "STARTUP" "" ${ARGN})
  if(NOT ARG_STARTUP)
    set(ARG_STARTUP nvvars_startup)
  endif()
  get_target_property(script ${ARG_STARTUP} NVVARS_LINKER_SCRIPT)
  set(out $<TARGET_FILE_DIR:${target}>/${target})
  set_target_properties(${target} PROPERTIES SUFFIX .elf LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE -Wl,-Map=$<TARGET_FILE_DIR:${target}>/${target}.map)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${out}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> ${out}.hex
    VERBATIM)
endfunction()
