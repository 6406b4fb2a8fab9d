# SPDX-License-Identifier: MIT
# The region cases of region_cases.txt put to config.h and to the
# configure-time check; region_cases_test.cpp puts the same cases to the host
# programs' check. An accepted case must also get the first sector the table
# names, from config.h (FLASH_START_SECTOR and the addresses derived from it).

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/region_cases.txt _region_cases REGEX "^[^#]")
foreach(line IN LISTS _region_cases)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 pflash)
  list(GET fields 2 start)
  list(GET fields 3 count)
  list(GET fields 4 verdict)
  set(defs "")
  set(settings -DNVVARS_PLATFORM=KL25)
  foreach(pair "FLASH_PFLASH_SIZE|NVVARS_PFLASH_SIZE|${pflash}" "FLASH_START_SECTOR|NVVARS_FLASH_START_SECTOR|${start}"
               "FLASH_COUNT_SECTOR|NVVARS_FLASH_COUNT_SECTOR|${count}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 macro)
    list(GET pair 1 cache)
    list(GET pair 2 value)
    if(NOT value STREQUAL "-")
      list(APPEND defs -D${macro}=${value})
      list(APPEND settings -D${cache}=${value})
    endif()
  endforeach()
  if(verdict STREQUAL "ok")
    list(GET fields 5 first)
    if(count STREQUAL "-")
      set(count 4)
    endif()
    list(APPEND defs -DEXPECT_FIRST_SECTOR=${first} -DEXPECT_COUNT_SECTOR=${count})
  endif()
  add_test(NAME config_region_${verdict}_${name}
    COMMAND ${CMAKE_C_COMPILER} -fsyntax-only -Werror -DPLATFORM=KL25 ${defs} -I${NVVARS_ROOT}/Sources
            -x c ${CMAKE_CURRENT_LIST_DIR}/config_region_check.c)
  add_test(NAME configure_region_${verdict}_${name}
    COMMAND ${CMAKE_COMMAND} ${settings} -P ${NVVARS_ROOT}/cmake/nvvars_settings.cmake)
  if(verdict STREQUAL "refused")
    # Refused by the check's own messages, not by anything else.
    set_tests_properties(config_region_${verdict}_${name} PROPERTIES PASS_REGULAR_EXPRESSION "error: #error")
    set_tests_properties(configure_region_${verdict}_${name} PROPERTIES PASS_REGULAR_EXPRESSION "nvvars: ")
  endif()
endforeach()
