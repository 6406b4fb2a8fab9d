# SPDX-License-Identifier: MIT
# cmake -DSOURCES=<Sources dir> -DCHECK=<c_api_check.c> -P c_api_headers.cmake
#
# Fails unless the C check includes nvvars.h first and every header of
# Sources/ that is not internal, so that a new public header cannot miss the
# C11 compile.

cmake_minimum_required(VERSION 3.25)

# Headers that are not part of the C interface: the store's host-side state
# (C++ only in part), the recovery of two used halves and its half reader
# (C++ only), and the on-chip driver's port to the device registers.
set(internal nvvars_internal.h nvvars_recovery.h nvvars_half.h ftfa_port.h)

file(STRINGS ${CHECK} includes REGEX "^#include \"")
list(TRANSFORM includes REPLACE "^#include \"([^\"]+)\".*" "\\1")
list(GET includes 0 first)
if(NOT first STREQUAL "nvvars.h")
  message(FATAL_ERROR "c_api_check.c: the first include is ${first}, not nvvars.h")
endif()

file(GLOB headers RELATIVE ${SOURCES} ${SOURCES}/*.h)
foreach(h ${headers})
  if(NOT h IN_LIST internal AND NOT h IN_LIST includes)
    message(FATAL_ERROR "c_api_check.c does not include the public header ${h}")
  endif()
endforeach()
