// SPDX-License-Identifier: MIT
/*
 * demo_sequence — the demonstration sequence: every store call the firmware's
 * main makes, in order, with what each returns in either profile. main.cpp,
 * the tool's demo image, the store tests, the emulator tests and the fuzz
 * corpus generator all read this one table.
 *
 * NVVARS_DEMO_SEQUENCE(STEP) expands STEP once per call, in call order:
 *
 *   STEP(kind, call, id, arg, on-chip result, on-chip at, RAM result, RAM at)
 *
 * kind  MOUNT; WRITE (arg: the value); WRITE_STRING (arg n: the string
 *       NVVARS_DEMO_STRING_n, terminator included); READ; READ_STRING (arg:
 *       the buffer length); DEFRAGMENT.
 * result  the status the call returns, or for READ the value read.
 * at    for a write that succeeds, the region offset of its record; for
 *       DEFRAGMENT, the region offset the next write goes to;
 *       NVVARS_DEMO_NONE otherwise.
 *
 * The figures are those of a run over an erased region. The RAM-backed
 * region's half (64 bytes) is full before the second series ends. Macros
 * only; C and C++.
 */
#ifndef NVVARS_DEMO_SEQUENCE_H
#define NVVARS_DEMO_SEQUENCE_H

#include "nvvars.h"

#define NVVARS_DEMO_STRING_1 "Hello world"
#define NVVARS_DEMO_STRING_2 "Hello world 2015"
#define NVVARS_DEMO_NONE 0xFFFFFFFFu

/* clang-format off */
#define NVVARS_DEMO_SEQUENCE(STEP)                                                                                   \
    STEP(MOUNT,        Mount,           0,  0,                   LIBRARY_OK, NVVARS_DEMO_NONE,                       \
                                                                 LIBRARY_OK, NVVARS_DEMO_NONE)                       \
    STEP(WRITE,        WriteByte,       2,  0x55,                LIBRARY_OK, 0x00u, LIBRARY_OK, 0x00u)               \
    STEP(WRITE,        WriteWord,       7,  0x1122,              LIBRARY_OK, 0x04u, LIBRARY_OK, 0x04u)               \
    STEP(WRITE,        WriteDoubleWord, 3,  0x885544AAu,         LIBRARY_OK, 0x0Cu, LIBRARY_OK, 0x0Cu)               \
    STEP(WRITE,        WriteDoubleLong, 12, 0x1122334455667788u, LIBRARY_OK, 0x14u, LIBRARY_OK, 0x14u)               \
    STEP(WRITE_STRING, WriteString,     15, 1,                   LIBRARY_OK, 0x20u, LIBRARY_OK, 0x20u)               \
    STEP(WRITE,        WriteByte,       2,  0x66,                LIBRARY_OK, 0x30u, LIBRARY_OK, 0x30u)               \
    STEP(WRITE,        WriteWord,       7,  0x7744,              LIBRARY_OK, 0x34u, LIBRARY_OK, 0x34u)               \
    STEP(WRITE,        WriteDoubleWord, 3,  0xAABBCCDDu,         LIBRARY_OK, 0x3Cu,                                  \
                                                                 LIBRARY_FULL_MEMORY, NVVARS_DEMO_NONE)              \
    STEP(WRITE,        WriteDoubleLong, 12, 0xAABBCCDD11223344u, LIBRARY_OK, 0x44u,                                  \
                                                                 LIBRARY_FULL_MEMORY, NVVARS_DEMO_NONE)              \
    STEP(WRITE_STRING, WriteString,     15, 2,                   LIBRARY_OK, 0x50u,                                  \
                                                                 LIBRARY_FULL_MEMORY, NVVARS_DEMO_NONE)              \
    STEP(READ,         ReadByte,        2,  0,                   0x66u, NVVARS_DEMO_NONE, 0x66u, NVVARS_DEMO_NONE)   \
    STEP(READ,         ReadWord,        7,  0,                   0x7744u, NVVARS_DEMO_NONE,                          \
                                                                 0x7744u, NVVARS_DEMO_NONE)                          \
    STEP(READ,         ReadDoubleWord,  3,  0,                   0xAABBCCDDu, NVVARS_DEMO_NONE,                      \
                                                                 0x885544AAu, NVVARS_DEMO_NONE)                      \
    STEP(READ,         ReadDoubleLong,  12, 0,                   0xAABBCCDD11223344u, NVVARS_DEMO_NONE,              \
                                                                 0x1122334455667788u, NVVARS_DEMO_NONE)              \
    STEP(READ_STRING,  ReadString,      15, 17,                  LIBRARY_OK, NVVARS_DEMO_NONE,                       \
                                                                 LIBRARY_OK, NVVARS_DEMO_NONE)                       \
    STEP(DEFRAGMENT,   Defragment,      0,  0,                   LIBRARY_OK, 0x834u, LIBRARY_OK, 0x70u)              \
    STEP(WRITE,        WriteByte,       2,  0xCC,                LIBRARY_OK, 0x834u, LIBRARY_OK, 0x70u)              \
    STEP(DEFRAGMENT,   Defragment,      0,  0,                   LIBRARY_OK, 0x34u, LIBRARY_OK, 0x30u)
/* clang-format on */

#endif /* NVVARS_DEMO_SEQUENCE_H */
