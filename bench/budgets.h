// SPDX-License-Identifier: MIT
/*
 * budgets — the chip figures and the budgets every verdict of nvvars-bench
 * depends on, in one place.
 *
 * Contract: the time model (core clock, program and erase times), the limits
 * of the on-chip image, the overruns the store is known to stand at with the
 * reason for each, and the modules the code and RAM budgets count. Besides
 * these figures, every reader must cost the same instructions over a half of
 * 5 records and over one of 500.
 */
#ifndef NVVARS_BENCH_BUDGETS_H
#define NVVARS_BENCH_BUDGETS_H

#include <cstdint>
#include <string>
#include <vector>

namespace nvvars_bench {

inline constexpr double kCoreMHz = 20.97;          /* start-up clock: FLL on the internal reference */
inline constexpr double kLongwordProgramUs = 65.0; /* typical, this flash family */
inline constexpr double kSectorEraseUs = 14000.0;  /* typical, this flash family */
inline constexpr double kEraseCyclesPerSector = 50000.0;

struct Budgets {
    /* CPU time of a cached-address WriteWord / WriteDoubleWord, as a share of
     * the time the flash takes to program its record. */
    double writerCpuShareOfProgramming = 0.10;
    uint64_t readWordInstructions = 120;
    double mountInstructionsPerRecord = 32.0; /* slope between 64 and 512 records */
    uint32_t codeBytes = 1638;                /* .text of nvvars + flash_access + onchip_flash */
    uint32_t staticRamBytes = 420;            /* .data + .bss of the same */
    uint32_t stackBytes = 152;                /* deepest stack of any public call */
    /* A GetFreeSpace right after another, or after a write: the remembered
     * run spares it the read of the free part of the half. */
    uint64_t freeSpaceAgainInstructions = 116; /* 104 before the re-entry guard */
};
inline constexpr Budgets kBudgets;

/* Budgets the store does not meet, each at the figure it stands at and why.
 * Over its budget but not over this ceiling such a row reads OVER and does
 * not fail the check; past the ceiling (a regression) it fails like any
 * other. The ceiling is in the row's counted unit: instructions for the
 * writers, bytes for the code. */
struct KnownOverrun {
    const char *budget;
    double ceiling;
    const char *why;
};
inline constexpr KnownOverrun kKnownOverruns[] = {
    {"WriteWord CPU, cached address", 310,
     "power-loss safety: header programmed last (2 program calls) and the next longwords checked erased; the "
     "re-entry guard (13 instructions)"},
    {"WriteDoubleWord CPU, cached address", 324,
     "power-loss safety: header programmed last (2 program calls) and the next longwords checked erased; the "
     "re-entry guard (13 instructions)"},
    /* A ceiling with room for small changes, not the size of the day: a slip
     * in the code is for the behaviour tests to catch. */
    {".text of nvvars + flash_access + onchip_flash", 3440,
     "power-loss and damage mends (commit order, leftover checks, the decision between two used halves and its rows, "
     "the free-run memo), the checks at the user margin (Mount's, Defragment's, the driver's two verify operations), "
     "the inlined read path and the re-entry guard inlined at each of its six places"},
};

/* The store modules the code and RAM budgets count, per image. */
inline const std::vector<std::string> kStoreModulesOnchip = {"nvvars", "nvvars_recovery", "flash_access",
                                                             "onchip_flash"};
inline const std::vector<std::string> kStoreModulesRam = {"nvvars", "flash_access", "ram_backend"};

} // namespace nvvars_bench

#endif /* NVVARS_BENCH_BUDGETS_H */
