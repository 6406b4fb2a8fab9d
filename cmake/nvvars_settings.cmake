# SPDX-License-Identifier: MIT
# The store's settings checked at configure time, each message naming its
# cache variable (config.h checks the same again for builds without CMake).
# nvvars.cmake includes this file and calls _nvvars_check_settings(); run as
# a script, `cmake -DNVVARS_PLATFORM=KL25 [-DNVVARS_FLASH_START_SECTOR=n ...]
# -P nvvars_settings.cmake` checks the settings given and nothing else, which
# is how the tests put the region cases to it.

# The most sectors a region may have, read from config.h so that this check
# and the tool's stores (tools/CMakeLists.txt) take the same bound as the
# compiler's.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../Sources/config.h _nvvars_max_line
  REGEX "^#define NVVARS_MAX_COUNT_SECTOR [0-9]+")
string(REGEX MATCH "[0-9]+$" NVVARS_MAX_COUNT_SECTOR "${_nvvars_max_line}")
if(NOT NVVARS_MAX_COUNT_SECTOR)
  message(FATAL_ERROR "nvvars: no NVVARS_MAX_COUNT_SECTOR in ${CMAKE_CURRENT_LIST_DIR}/../Sources/config.h")
endif()

function(_nvvars_check_settings)
  foreach(var NVVARS_FLASH_START_SECTOR NVVARS_FLASH_COUNT_SECTOR NVVARS_PFLASH_SIZE NVVARS_RAM_SIZE
              NVVARS_HEAP_SIZE NVVARS_STACK_SIZE)
    if(NOT "${${var}}" STREQUAL "" AND NOT "${${var}}" MATCHES "^(0x[0-9a-fA-F]+|[0-9]+)$")
      message(FATAL_ERROR "nvvars: ${var}=${${var}} is not a number (decimal or 0x hex)")
    endif()
  endforeach()
  if(NOT NVVARS_PLATFORM STREQUAL "KL25")
    return()
  endif()
  set(pflash 131072)
  if(NOT "${NVVARS_PFLASH_SIZE}" STREQUAL "")
    math(EXPR pflash "${NVVARS_PFLASH_SIZE}")
    math(EXPR rest "${pflash} % 1024")
    if(pflash LESS_EQUAL 0 OR NOT rest EQUAL 0)
      message(FATAL_ERROR "nvvars: NVVARS_PFLASH_SIZE=${NVVARS_PFLASH_SIZE} is not a whole number of 1024-byte "
                          "sectors (the MKL25Z32, 64 and 128 have 32768, 65536 and 131072 bytes)")
    endif()
  endif()
  set(count 4)
  if(NOT "${NVVARS_FLASH_COUNT_SECTOR}" STREQUAL "")
    math(EXPR count "${NVVARS_FLASH_COUNT_SECTOR}")
    math(EXPR rest "${count} % 2")
    if(count LESS 2 OR count GREATER NVVARS_MAX_COUNT_SECTOR OR NOT rest EQUAL 0)
      message(FATAL_ERROR "nvvars: NVVARS_FLASH_COUNT_SECTOR=${NVVARS_FLASH_COUNT_SECTOR} must be even, 2 to "
                          "${NVVARS_MAX_COUNT_SECTOR} (each half of the region is whole sectors)")
    endif()
  endif()
  if("${NVVARS_FLASH_START_SECTOR}" STREQUAL "")
    # config.h's default: sector 100 of the 128 KB part, else the last sectors.
    if(pflash EQUAL 131072)
      set(start 100)
    else()
      math(EXPR start "${pflash} / 1024 - ${count}")
    endif()
    set(what "the default start sector ${start} (NVVARS_FLASH_START_SECTOR not set)")
  else()
    math(EXPR start "${NVVARS_FLASH_START_SECTOR}")
    set(what "NVVARS_FLASH_START_SECTOR=${NVVARS_FLASH_START_SECTOR}")
  endif()
  if(start LESS 2)
    message(FATAL_ERROR "nvvars: ${what}: the region must start at sector 2 or later (sector 0 holds the vector "
                        "table, sector 1 the flash configuration field, whose erase secures the part)")
  endif()
  math(EXPR end "(${start} + ${count}) * 1024")
  if(end GREATER pflash)
    message(FATAL_ERROR "nvvars: ${what} with ${count} sectors ends at byte ${end}, past the ${pflash}-byte "
                        "program flash (NVVARS_PFLASH_SIZE)")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  _nvvars_check_settings()
endif()
