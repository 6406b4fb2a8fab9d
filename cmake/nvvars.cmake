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
set(NVVARS_FLASH_COUNT_SECTOR "" CACHE STRING "Sectors of the storage region, even, 2 to 16 (empty: config.h default)")
set(NVVARS_PFLASH_SIZE "" CACHE STRING "Program-flash bytes of the part (empty: config.h default, 128 KB)")
set(NVVARS_RAM_SIZE "" CACHE STRING "RAM bytes of the part, for the linker script (empty: 16 KB)")
set(NVVARS_HEAP_SIZE "" CACHE STRING "Heap bytes in the linker script (empty: 0x400; the store uses none)")
set(NVVARS_STACK_SIZE "" CACHE STRING "Stack bytes in the linker script (empty: 0x400)")
set(NVVARS_FLASH_INTERRUPTS "" CACHE STRING
  "Interrupts during a flash command: NONE (default: not held off), MASK (PRIMASK while each command is in \
flight) or SUSPEND (MASK, but a sector erase is suspended to serve a pending interrupt)")
set_property(CACHE NVVARS_FLASH_INTERRUPTS PROPERTY STRINGS NONE MASK SUSPEND)
set(NVVARS_ERASE_RESUME_US "" CACHE STRING
  "SUSPEND: least microseconds between an erase resume and the next suspend, at least 20 (empty: 30)")
set(NVVARS_CORE_HZ "" CACHE STRING
  "SUSPEND: the core clock in Hz that NVVARS_ERASE_RESUME_US is counted at (empty: 20970000, the reset clock)")
# The settings NVVARS_FLASH_INTERRUPTS and NVVARS_ERASE_RESUME_US replace;
# still taken, with a message naming the new one.
option(NVVARS_MASK_INTERRUPTS "Old form of NVVARS_FLASH_INTERRUPTS=MASK" OFF)
option(NVVARS_ERASE_SUSPEND "Old form of NVVARS_FLASH_INTERRUPTS=SUSPEND" OFF)
set(NVVARS_ERASE_RESUME_CYCLES "" CACHE STRING "Old form of NVVARS_ERASE_RESUME_US, in core clocks")

# Warnings are errors on both toolchains in this tree's own build; a consumer
# compiling the store with another compiler gets the warnings, not a failed
# build (NVVARS_WERROR=ON makes them errors there too).
option(NVVARS_WERROR "Treat warnings in the store's sources as errors" ${PROJECT_IS_TOP_LEVEL})
if(NOT TARGET nvvars_warnings)
  add_library(nvvars_warnings INTERFACE)
  target_compile_options(nvvars_warnings INTERFACE -Wall -Wextra -Wshadow $<$<BOOL:${NVVARS_WERROR}>:-Werror>)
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
  # A consumer that sets no build type would build the store without
  # optimisation (Mount about three times the instructions): -Os then, as
  # MinSizeRel does.
  if(NOT PROJECT_IS_TOP_LEVEL AND NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    target_compile_options(nvvars_strict INTERFACE -Os)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # No C++ run-time: no unwind tables, guards or atexit registrations, and
    # one section per function so that the link keeps only what is called.
    # (The store's one translation unit keeps its data together: see
    # nvvars_add_store.)
    target_compile_options(nvvars_strict INTERFACE
      -ffunction-sections $<$<NOT:$<BOOL:$<TARGET_PROPERTY:NVVARS_ONE_UNIT>>>:-fdata-sections>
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

# The headers a consumer of the store includes, staged into a folder of their
# own: the store's other headers, the device header and the start-up's stay
# private to the targets that compile them, so that an application's own
# MKL25Z4.h, main.h or system_MKL25Z4.h is the one it gets. The copies follow
# the sources (configure_file reruns when a header changes).
set(_nvvars_public_include ${CMAKE_CURRENT_BINARY_DIR}/nvvars_include)
foreach(header nvvars.h config.h flash_status.h nvvars_ramfunc.h)
  if(EXISTS ${NVVARS_ROOT}/Sources/${header})
    configure_file(${NVVARS_ROOT}/Sources/${header} ${_nvvars_public_include}/${header} COPYONLY)
  endif()
endforeach()
set_property(GLOBAL PROPERTY NVVARS_PUBLIC_INCLUDE ${_nvvars_public_include})

# Every header of the tree, for this tree's own tests, tools and firmware,
# which reach inside the store.
if(NOT TARGET nvvars_internal_headers)
  add_library(nvvars_internal_headers INTERFACE)
  target_include_directories(nvvars_internal_headers INTERFACE ${NVVARS_ROOT}/Sources ${NVVARS_ROOT}/Includes)
endif()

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
#                  [PFLASH_SIZE n] [MASK_INTERRUPTS] [ERASE_SUSPEND]
#                  [RESUME_US n] [CORE_HZ n] [RESUME_CYCLES n])
#
# The access layer and the back-end of one profile, every module compiled with
# the same PLATFORM. On the host the on-chip driver runs over the simulated
# FTFA controller (target nvvars_ftfa_sim). MASK_INTERRUPTS builds the on-chip
# driver with NVVARS_MASK_INTERRUPTS=1, ERASE_SUSPEND with
# NVVARS_ERASE_SUSPEND=1, and RESUME_US and CORE_HZ as NVVARS_ERASE_RESUME_US
# and NVVARS_CORE_HZ. RESUME_CYCLES (NVVARS_ERASE_RESUME_CYCLES, core clocks)
# takes the place of RESUME_US below its floor, for the test images whose
# commands complete after a few polls.
function(nvvars_add_flash name)
  cmake_parse_arguments(ARG "" "PLATFORM" "" ${ARGN})
  _nvvars_need_cxx(nvvars_add_flash)
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  set(src ${root}/Sources/flash_access.cpp)
  if(ARG_PLATFORM STREQUAL "KL25")
    list(APPEND src ${root}/Sources/onchip_flash.cpp)
  else()
    list(APPEND src ${root}/Sources/ram_backend.cpp)
  endif()
  add_library(${name} STATIC ${src})
  _nvvars_flash_settings(${name} ${ARGN})
endfunction()

# The settings of the access layer and the back-end of one profile, on a
# target that compiles them: include folders, PLATFORM, region and interrupt
# definitions, the strict flags and, on the host, the simulated controller.
function(_nvvars_flash_settings name)
  cmake_parse_arguments(ARG "MASK_INTERRUPTS;ERASE_SUSPEND"
    "PLATFORM;START_SECTOR;COUNT_SECTOR;PFLASH_SIZE;RESUME_US;CORE_HZ;RESUME_CYCLES" "" ${ARGN})
  if(NOT ARG_PLATFORM MATCHES "^(KL25|FIR)$")
    message(FATAL_ERROR "nvvars: PLATFORM must be KL25 or FIR")
  endif()
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  get_property(public GLOBAL PROPERTY NVVARS_PUBLIC_INCLUDE)
  target_include_directories(${name} PUBLIC ${public} PRIVATE ${root}/Sources ${root}/Includes)
  _nvvars_region_definitions(region "${ARG_START_SECTOR}" "${ARG_COUNT_SECTOR}" "${ARG_PFLASH_SIZE}")
  target_compile_definitions(${name} PUBLIC PLATFORM=${ARG_PLATFORM} ${region})
  if(ARG_MASK_INTERRUPTS)
    target_compile_definitions(${name} PUBLIC NVVARS_MASK_INTERRUPTS=1)
  endif()
  if(ARG_ERASE_SUSPEND)
    target_compile_definitions(${name} PUBLIC NVVARS_ERASE_SUSPEND=1)
  endif()
  foreach(setting RESUME_US:NVVARS_ERASE_RESUME_US CORE_HZ:NVVARS_CORE_HZ RESUME_CYCLES:NVVARS_ERASE_RESUME_CYCLES)
    string(REPLACE ":" ";" setting ${setting})
    list(GET setting 0 arg)
    list(GET setting 1 macro)
    if(NOT "${ARG_${arg}}" STREQUAL "")
      target_compile_definitions(${name} PUBLIC ${macro}=${ARG_${arg}}u)
    endif()
  endforeach()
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

# nvvars_add_store(<name> PLATFORM <KL25|FIR> [SEPARATE_UNITS] [region and
#                  interrupt options as for nvvars_add_flash])
#
# The variable store with the access layer and the back-end of the same
# profile, and nvvars_version(). The on-chip profile adds the recovery of two
# used halves (nvvars_recovery). For the chip the library is one translation
# unit (Sources/nvvars_unit.cpp), so that whatever flags a consumer builds it
# with, the code and the costs are those of the project's images. On the host,
# and with SEPARATE_UNITS, each module is compiled on its own, the access
# layer and the back-end into the flash library <name>_flash that the store
# links. Host code reaches the store through its public calls and the host
# seam (nvvars_internal.h).
function(nvvars_add_store name)
  cmake_parse_arguments(ARG "SEPARATE_UNITS" "PLATFORM" "" ${ARGN})
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  if(CMAKE_CROSSCOMPILING AND NOT ARG_SEPARATE_UNITS)
    _nvvars_need_cxx(nvvars_add_store)
    add_library(${name} STATIC ${root}/Sources/nvvars_unit.cpp)
    _nvvars_flash_settings(${name} PLATFORM ${ARG_PLATFORM} ${ARG_UNPARSED_ARGUMENTS})
    # The unit is the whole store: everything in it but the public calls
    # (NVVARS_ENTRY) is its own, as under link-time optimisation, so the
    # flash path inlines into the store and nothing else is kept. Compiled
    # to code, not to the link-time form, since -fwhole-program is for a
    # compile that emits code; the entry points are never inlined anyway.
    # Its data share one section, so that a function reaches them all from
    # one address (section anchors); the compiler drops what is unused.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-lto -fwhole-program> -fno-data-sections)
    set_target_properties(${name} PROPERTIES NVVARS_ONE_UNIT ON)
  else()
    nvvars_add_flash(${name}_flash PLATFORM ${ARG_PLATFORM} ${ARG_UNPARSED_ARGUMENTS})
    set(src ${root}/Sources/nvvars.cpp ${root}/Sources/nvvars_version.cpp)
    if(ARG_PLATFORM STREQUAL "KL25")
      list(APPEND src ${root}/Sources/nvvars_recovery.cpp)
    endif()
    add_library(${name} STATIC ${src})
    target_link_libraries(${name} PUBLIC ${name}_flash PRIVATE nvvars_strict)
    target_include_directories(${name} PRIVATE ${root}/Sources)
  endif()
  target_compile_features(${name} PRIVATE cxx_std_20)
  if(CMAKE_CROSSCOMPILING AND ARG_PLATFORM STREQUAL "KL25")
    _nvvars_region_fragment(${name} ${ARG_UNPARSED_ARGUMENTS})
  endif()
endfunction()

# The linker fragment nvvars_region.ld of a store's region, preprocessed into
# <binary dir>/<name>_ld/ and put on the search path of whatever links the
# store, so that a linker script of the consumer's own can INCLUDE it.
function(_nvvars_region_fragment name)
  cmake_parse_arguments(ARG "MASK_INTERRUPTS;ERASE_SUSPEND"
    "PLATFORM;START_SECTOR;COUNT_SECTOR;PFLASH_SIZE;RESUME_US;CORE_HZ;RESUME_CYCLES" "" ${ARGN})
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  set(in ${root}/Project_Settings/Startup_Code/nvvars_region.ld)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_ld)
  _nvvars_region_definitions(defs "${ARG_START_SECTOR}" "${ARG_COUNT_SECTOR}" "${ARG_PFLASH_SIZE}")
  list(TRANSFORM defs PREPEND -D)
  add_custom_command(OUTPUT ${dir}/nvvars_region.ld
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -DPLATFORM=KL25 ${defs} -I${root}/Sources ${in} -o ${dir}/nvvars_region.ld
    DEPENDS ${in} ${root}/Sources/config.h
    COMMENT "Linker fragment of the storage region: ${dir}/nvvars_region.ld"
    VERBATIM)
  add_custom_target(${name}_region_ld DEPENDS ${dir}/nvvars_region.ld)
  add_dependencies(${name} ${name}_region_ld)
  target_link_directories(${name} INTERFACE ${dir})
  set_target_properties(${name} PROPERTIES NVVARS_REGION_FRAGMENT ${dir}/nvvars_region.ld)
endfunction()

# The host build of the on-chip profile runs over the simulated controller.
if(NOT CMAKE_CROSSCOMPILING AND NOT TARGET nvvars_ftfa_sim)
  add_subdirectory(${NVVARS_ROOT}/sim ${CMAKE_CURRENT_BINARY_DIR}/sim)
endif()

# The settings checked at configure time, each message naming its cache
# variable (config.h checks the same again for builds without CMake).
include(${CMAKE_CURRENT_LIST_DIR}/nvvars_settings.cmake)
_nvvars_check_settings()

_nvvars_interrupt_settings()

# nvvars::store: the store of NVVARS_PLATFORM with the region settings above.
set(_nvvars_store_options PLATFORM ${NVVARS_PLATFORM}
  START_SECTOR "${NVVARS_FLASH_START_SECTOR}" COUNT_SECTOR "${NVVARS_FLASH_COUNT_SECTOR}"
  PFLASH_SIZE "${NVVARS_PFLASH_SIZE}")
if(_nvvars_interrupt_mode STREQUAL "MASK")
  list(APPEND _nvvars_store_options MASK_INTERRUPTS)
elseif(_nvvars_interrupt_mode STREQUAL "SUSPEND")
  list(APPEND _nvvars_store_options ERASE_SUSPEND RESUME_US "${_nvvars_resume_us}" CORE_HZ "${NVVARS_CORE_HZ}")
endif()
nvvars_add_store(nvvars_store ${_nvvars_store_options})
add_library(nvvars::store ALIAS nvvars_store)

if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/startup.cmake)
endif()
