# SPDX-License-Identifier: MIT
# Warning set, the per-profile store library functions, and the targets other
# builds consume: nvvars::store (and, for the chip, nvvars::startup).
#
# Every path below is taken from this file's own folder, so the functions work
# when they are called from a consumer's CMakeLists.txt (add_subdirectory or
# FetchContent), not only from this tree.

set(NVVARS_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH NVVARS_ROOT)

# The store's build-time settings. The region values are empty by default,
# which keeps the defaults of Sources/config.h (KL25: sectors 100 to 103 of a
# 128 KB part); config.h checks whatever is given.
set(NVVARS_PLATFORM "KL25" CACHE STRING "Profile of nvvars::store: KL25 (on-chip flash) or FIR (RAM-backed)")
set_property(CACHE NVVARS_PLATFORM PROPERTY STRINGS KL25 FIR)
set(NVVARS_FLASH_START_SECTOR "" CACHE STRING "First sector of the storage region (empty: config.h default)")
set(NVVARS_FLASH_COUNT_SECTOR "" CACHE STRING "Sectors of the storage region, even (empty: config.h default)")
set(NVVARS_PFLASH_SIZE "" CACHE STRING "Program-flash bytes of the part (empty: config.h default, 128 KB)")
set(NVVARS_RAM_SIZE "" CACHE STRING "RAM bytes of the part, for the linker script (empty: 16 KB)")
option(NVVARS_MASK_INTERRUPTS
  "Mask interrupts (PRIMASK) while each flash command is in flight, for handlers or vectors in flash" OFF)

# Warnings are errors on both toolchains.
if(NOT TARGET nvvars_warnings)
  add_library(nvvars_warnings INTERFACE)
  target_compile_options(nvvars_warnings INTERFACE -Wall -Wextra -Werror -Wshadow)
endif()

# Library and firmware code: no exceptions, no RTTI, and conversions checked.
# The flags travel with the targets, so a consumer's own toolchain file or
# flags need none of them.
if(NOT TARGET nvvars_strict)
  add_library(nvvars_strict INTERFACE)
  target_link_libraries(nvvars_strict INTERFACE nvvars_warnings)
  target_compile_options(nvvars_strict INTERFACE
    -Wconversion -Wsign-conversion
    # memcpy is the only library call the store and its back-ends make: keep
    # the compiler from turning fill and copy loops into memset/memcpy calls.
    $<$<C_COMPILER_ID:GNU>:$<$<COMPILE_LANGUAGE:C>:-fno-tree-loop-distribute-patterns>>
    $<$<CXX_COMPILER_ID:GNU>:$<$<COMPILE_LANGUAGE:CXX>:-fno-tree-loop-distribute-patterns>>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  if(CMAKE_CROSSCOMPILING)
    # No C++ run-time: no unwind tables, guards or atexit registrations, and
    # one section per function so that the link keeps only what is called.
    target_compile_options(nvvars_strict INTERFACE
      -ffunction-sections -fdata-sections
      $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics -fno-use-cxa-atexit>)
  endif()
endif()

# The store and start-up sources are C++, and CMake enables languages per
# folder: a function of this file called from a folder without C++ says so
# rather than failing on compiler features.
function(_nvvars_need_cxx caller)
  if(NOT CMAKE_CXX_COMPILER_LOADED)
    message(FATAL_ERROR "${caller}: the store is C++; enable_language(CXX) in ${CMAKE_CURRENT_SOURCE_DIR} "
                        "first (no C++ run-time is linked), or link the targets nvvars::store and nvvars::startup")
  endif()
endfunction()

# Compile definitions of the region settings given (all of them optional).
function(_nvvars_region_definitions out start count pflash)
  set(defs "")
  if(NOT "${start}" STREQUAL "")
    list(APPEND defs FLASH_START_SECTOR=${start})
  endif()
  if(NOT "${count}" STREQUAL "")
    list(APPEND defs FLASH_COUNT_SECTOR=${count})
  endif()
  if(NOT "${pflash}" STREQUAL "")
    list(APPEND defs FLASH_PFLASH_SIZE=${pflash})
  endif()
  set(${out} ${defs} PARENT_SCOPE)
endfunction()

# nvvars_add_flash(<name> PLATFORM <KL25|FIR> [START_SECTOR n] [COUNT_SECTOR n]
#                  [PFLASH_SIZE n] [MASK_INTERRUPTS])
#
# The access layer and the back-end of one profile, every module compiled with
# the same PLATFORM. On the host the on-chip driver runs over the simulated
# FTFA controller (target nvvars_ftfa_sim). MASK_INTERRUPTS builds the on-chip
# driver with NVVARS_MASK_INTERRUPTS=1.
function(nvvars_add_flash name)
  cmake_parse_arguments(ARG "MASK_INTERRUPTS" "PLATFORM;START_SECTOR;COUNT_SECTOR;PFLASH_SIZE" "" ${ARGN})
  if(NOT ARG_PLATFORM MATCHES "^(KL25|FIR)$")
    message(FATAL_ERROR "nvvars_add_flash: PLATFORM must be KL25 or FIR")
  endif()
  _nvvars_need_cxx(nvvars_add_flash)
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  set(src ${root}/Sources/flash_access.cpp)
  if(ARG_PLATFORM STREQUAL "KL25")
    list(APPEND src ${root}/Sources/onchip_flash.cpp)
  else()
    list(APPEND src ${root}/Sources/ram_backend.cpp)
  endif()
  add_library(${name} STATIC ${src})
  target_include_directories(${name} PUBLIC ${root}/Sources ${root}/Includes)
  _nvvars_region_definitions(region "${ARG_START_SECTOR}" "${ARG_COUNT_SECTOR}" "${ARG_PFLASH_SIZE}")
  target_compile_definitions(${name} PUBLIC PLATFORM=${ARG_PLATFORM} ${region})
  if(ARG_MASK_INTERRUPTS)
    target_compile_definitions(${name} PUBLIC NVVARS_MASK_INTERRUPTS=1)
  endif()
  target_link_libraries(${name} PRIVATE nvvars_strict)
  if(NOT CMAKE_CROSSCOMPILING)
    # Host builds carry the seam through which tests and tools adopt images.
    target_compile_definitions(${name} PUBLIC NVVARS_HOST_SEAM=1)
  endif()
  target_compile_features(${name} PUBLIC c_std_11 PRIVATE cxx_std_20)
  if(NOT CMAKE_CROSSCOMPILING AND ARG_PLATFORM STREQUAL "KL25")
    target_link_libraries(${name} PUBLIC nvvars_ftfa_sim)
  endif()
endfunction()

# nvvars_add_store(<name> PLATFORM <KL25|FIR> [region and MASK_INTERRUPTS as
#                  for nvvars_add_flash])
#
# The variable store over the flash library of the same profile
# (<name>_flash), and nvvars_version(). Host code reaches it through its
# public calls and the host seam (nvvars_internal.h). The on-chip profile
# adds the recovery of two used halves (nvvars_recovery).
function(nvvars_add_store name)
  cmake_parse_arguments(ARG "" "PLATFORM" "" ${ARGN})
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  nvvars_add_flash(${name}_flash PLATFORM ${ARG_PLATFORM} ${ARG_UNPARSED_ARGUMENTS})
  set(src ${root}/Sources/nvvars.cpp ${root}/Sources/nvvars_version.cpp)
  if(ARG_PLATFORM STREQUAL "KL25")
    list(APPEND src ${root}/Sources/nvvars_recovery.cpp)
  endif()
  add_library(${name} STATIC ${src})
  target_link_libraries(${name} PUBLIC ${name}_flash PRIVATE nvvars_strict)
  target_compile_features(${name} PRIVATE cxx_std_20)
endfunction()

# The host build of the on-chip profile runs over the simulated controller.
if(NOT CMAKE_CROSSCOMPILING AND NOT TARGET nvvars_ftfa_sim)
  add_subdirectory(${NVVARS_ROOT}/sim ${CMAKE_CURRENT_BINARY_DIR}/sim)
endif()

# nvvars::store: the store of NVVARS_PLATFORM with the region settings above.
set(_nvvars_store_options PLATFORM ${NVVARS_PLATFORM}
  START_SECTOR "${NVVARS_FLASH_START_SECTOR}" COUNT_SECTOR "${NVVARS_FLASH_COUNT_SECTOR}"
  PFLASH_SIZE "${NVVARS_PFLASH_SIZE}")
if(NVVARS_MASK_INTERRUPTS)
  list(APPEND _nvvars_store_options MASK_INTERRUPTS)
endif()
nvvars_add_store(nvvars_store ${_nvvars_store_options})
add_library(nvvars::store ALIAS nvvars_store)

if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/startup.cmake)
endif()
