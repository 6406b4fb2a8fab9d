# SPDX-License-Identifier: MIT
# Host build: the libraries of both profiles (the on-chip one over the
# simulated controller), the tests, and the tools that read firmware images.

option(NVVARS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
set(NVVARS_FIRMWARE_DIR "${NVVARS_ROOT}/build/fw" CACHE PATH "Build folder of the firmware preset")

if(NVVARS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(GTest REQUIRED)
include(GoogleTest)

# Each folder brings its own targets; they are added in dependency order.
foreach(dir host tests emu tools bench fuzz)
  if(EXISTS ${NVVARS_ROOT}/${dir}/CMakeLists.txt)
    add_subdirectory(${NVVARS_ROOT}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endif()
endforeach()

# The library as other projects consume it, and the C example.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_tests.cmake)
