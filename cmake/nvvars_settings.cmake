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

# The interrupt settings: NVVARS_FLASH_INTERRUPTS from itself or from the old
# booleans (with a message), the resume time in microseconds from itself or
# converted from the old count of core clocks; a resume time without SUSPEND,
# or below the controller's 20 us, is refused.
function(_nvvars_interrupt_settings)
  foreach(var NVVARS_ERASE_RESUME_US NVVARS_CORE_HZ NVVARS_ERASE_RESUME_CYCLES)
    if(NOT "${${var}}" STREQUAL "" AND NOT "${${var}}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "nvvars: ${var}=${${var}} is not a decimal number")
    endif()
  endforeach()
  string(TOUPPER "${NVVARS_FLASH_INTERRUPTS}" mode)
  if(NOT mode MATCHES "^(|NONE|MASK|SUSPEND)$")
    message(FATAL_ERROR "nvvars: NVVARS_FLASH_INTERRUPTS=${NVVARS_FLASH_INTERRUPTS}: give NONE, MASK or SUSPEND")
  endif()
  set(old "")
  if(NVVARS_ERASE_SUSPEND)
    set(old SUSPEND)
    set(oldName NVVARS_ERASE_SUSPEND)
  elseif(NVVARS_MASK_INTERRUPTS)
    set(old MASK)
    set(oldName NVVARS_MASK_INTERRUPTS)
  endif()
  if(NOT old STREQUAL "")
    if(NOT mode STREQUAL "" AND NOT mode STREQUAL old)
      message(FATAL_ERROR "nvvars: ${oldName}=ON asks for NVVARS_FLASH_INTERRUPTS=${old}, but it is ${mode}")
    endif()
    message(NOTICE "nvvars: ${oldName}=ON is taken as NVVARS_FLASH_INTERRUPTS=${old}; set that instead")
    set(mode ${old})
  endif()
  if(mode STREQUAL "")
    set(mode NONE)
  endif()
  set(hz 20970000)
  if(NOT "${NVVARS_CORE_HZ}" STREQUAL "")
    set(hz ${NVVARS_CORE_HZ})
  endif()
  set(us "${NVVARS_ERASE_RESUME_US}")
  set(what "NVVARS_ERASE_RESUME_US=${us}")
  if(NOT "${NVVARS_ERASE_RESUME_CYCLES}" STREQUAL "")
    if(NOT us STREQUAL "")
      message(FATAL_ERROR "nvvars: give NVVARS_ERASE_RESUME_US alone, not with the old NVVARS_ERASE_RESUME_CYCLES")
    endif()
    math(EXPR us "(${NVVARS_ERASE_RESUME_CYCLES} * 1000000 + ${hz} - 1) / ${hz}")
    set(what "NVVARS_ERASE_RESUME_CYCLES=${NVVARS_ERASE_RESUME_CYCLES}")
    message(NOTICE "nvvars: ${what} is taken as NVVARS_ERASE_RESUME_US=${us} (core clocks at NVVARS_CORE_HZ=${hz}); "
                   "set that instead")
  endif()
  if(NOT us STREQUAL "" OR NOT "${NVVARS_CORE_HZ}" STREQUAL "")
    if(NOT mode STREQUAL "SUSPEND")
      if("${us}" STREQUAL "")
        set(what "NVVARS_CORE_HZ=${NVVARS_CORE_HZ}")
      endif()
      message(FATAL_ERROR "nvvars: ${what} without NVVARS_FLASH_INTERRUPTS=SUSPEND: the resume time and the core "
                          "clock it is counted at apply to erase suspend only")
    endif()
  endif()
  if(NOT us STREQUAL "" AND us LESS 20)
    message(FATAL_ERROR "nvvars: ${what} is ${us} us: at least 20 us must pass between a resume and the next "
                        "suspend, or an erase under a steady interrupt never completes")
  endif()
  set(_nvvars_interrupt_mode ${mode} PARENT_SCOPE)
  set(_nvvars_resume_us "${us}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  _nvvars_check_settings()
endif()
