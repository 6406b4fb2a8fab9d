# Warning set and the per-profile store library, shared by the host and the
# firmware builds.

set(NVVARS_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# Warnings are errors on both toolchains.
add_library(nvvars_warnings INTERFACE)
target_compile_options(nvvars_warnings INTERFACE -Wall -Wextra -Werror -Wshadow)

# Library and firmware code: no exceptions, no RTTI, and conversions checked.
add_library(nvvars_strict INTERFACE)
target_link_libraries(nvvars_strict INTERFACE nvvars_warnings)
target_compile_options(nvvars_strict INTERFACE
  -Wconversion -Wsign-conversion
  # memcpy is the only library call the store and its back-ends make: keep
  # the compiler from turning fill and copy loops into memset/memcpy calls.
  $<$<C_COMPILER_ID:GNU>:$<$<COMPILE_LANGUAGE:C>:-fno-tree-loop-distribute-patterns>>
  $<$<CXX_COMPILER_ID:GNU>:$<$<COMPILE_LANGUAGE:CXX>:-fno-tree-loop-distribute-patterns>>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# nvvars_add_flash(<name> PLATFORM <KL25|FIR>)
#
# The access layer and the back-end of one profile, every module compiled with
# the same PLATFORM. On the host the on-chip driver runs over the simulated
# FTFA controller (target nvvars_ftfa_sim).
function(nvvars_add_flash name)
  cmake_parse_arguments(ARG "" "PLATFORM" "" ${ARGN})
  if(NOT ARG_PLATFORM MATCHES "^(KL25|FIR)$")
    message(FATAL_ERROR "nvvars_add_flash: PLATFORM must be KL25 or FIR")
  endif()
  set(src ${NVVARS_ROOT}/Sources/flash_access.cpp)
  if(ARG_PLATFORM STREQUAL "KL25")
    list(APPEND src ${NVVARS_ROOT}/Sources/onchip_flash.cpp)
  else()
    list(APPEND src ${NVVARS_ROOT}/Sources/ram_backend.cpp)
  endif()
  add_library(${name} STATIC ${src})
  target_include_directories(${name} PUBLIC ${NVVARS_ROOT}/Sources ${NVVARS_ROOT}/Includes)
  target_compile_definitions(${name} PUBLIC PLATFORM=${ARG_PLATFORM})
  target_link_libraries(${name} PRIVATE nvvars_strict)
  if(NOT CMAKE_CROSSCOMPILING)
    # Host builds carry the seam through which tests and tools adopt images.
    target_compile_definitions(${name} PUBLIC NVVARS_HOST_SEAM=1)
  endif()
  if(NOT CMAKE_CROSSCOMPILING AND ARG_PLATFORM STREQUAL "KL25")
    target_link_libraries(${name} PUBLIC nvvars_ftfa_sim)
  endif()
endfunction()

# nvvars_add_store(<name> PLATFORM <KL25|FIR>)
#
# The variable store over the flash library of the same profile
# (<name>_flash). Host code reaches it through its public calls and the host
# seam (nvvars_internal.h); its file-local functions stay file-local.
function(nvvars_add_store name)
  cmake_parse_arguments(ARG "" "PLATFORM" "" ${ARGN})
  nvvars_add_flash(${name}_flash PLATFORM ${ARG_PLATFORM})
  add_library(${name} STATIC ${NVVARS_ROOT}/Sources/nvvars.cpp)
  target_link_libraries(${name} PUBLIC ${name}_flash PRIVATE nvvars_strict)
  # Transitional: tools/session.cpp still calls file-local functions until it
  # moves onto the host seam; no other target may see them.
  if(NOT CMAKE_CROSSCOMPILING AND name MATCHES "^nvvars_tool_store_")
    target_compile_definitions(${name} PUBLIC NVVARS_EXPOSE_INTERNALS=1)
  endif()
endfunction()
