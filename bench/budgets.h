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

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nvvars::bench {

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
    /* kCodeBudget: flash bytes of the store's modules, at the size they
     * reached; a change that adds code raises it, with the reason here. 3324
     * as one translation unit; 3590 with the re-entry guard at each entry and
     * the decision's two rules for a half an erase worked on; 3458 with one
     * RAM-resident command sequence that loads, launches and waits, and every
     * verdict on FSTAT in flash; 3438 with the erase's end test on the sector
     * base and FSTAT read by one ldrb; 3286 with the decision's readings over
     * one walk and a two-lane index; 3086 with the free-space search's fit
     * test folded into its walk, one inlined program path for a record's
     * longwords, one out-of-line longword read for the walks off the hot paths
     * and the numeric values in longword slots; 3026 with the index rebuild
     * clearing the index itself, the tail verify skipped once the newest
     * record fails, the scanned half picked inside the index build and no
     * erase flag for the compaction's own verifies; 3014 with the log-tail
     * check handed the scanned half's start; 3006 with the decision's index
     * filled by the store's own index reset and the user-margin check's loop
     * bound held in one register; 2980 with the half readers passed by value;
     * 2932 with the half reader's longword read the store's own out-of-line
     * one; 2890 with the log walk's header reads stated in range, the index
     * reset before the decision done by the index build over an empty range,
     * the used-half test without a literal and the erase retries counted down;
     * 2880 with the half that the recovery drops picked without a branch and
     * the erase verify's answer taken as a failure; 2720 with, besides, one
     * guarded call for writers and readers, one end test for both halves in
     * the free-space search, the alignment of the copy and of the program
     * address known to the compiler, the decision's rules at the bits of their
     * rows, its index lanes as halfwords and one user-margin check on
     * addresses, one cache clear on every path out of the program loop, and a
     * refused read of a whole record reported instead of ignored; 2716 with
     * the index build over an unused first half scanning that half, whose
     * erased first id ends it; 2700 with the refused header read sharing the
     * readers' size tests, a write's header stored as one longword and the
     * program path's size taken as a longword; 2642 with the driver's range
     * test, command test and check verdict inlined (a one-longword range
     * tested by alignment and a shift), failures never OK to the compiler and
     * FSTAT's flags tested by a shift into the sign; 2616 with the decision's
     * lacked ids counted by the copy's reading and its walk's three results
     * returned in two registers. */
    uint32_t codeBytes = 2616;
    uint32_t staticRamBytes = 420; /* .data + .bss of the same */
    uint32_t stackBytes = 152;     /* deepest stack of any public call */
    /* A GetFreeSpace right after another, or after a write: the remembered
     * run spares it the read of the free part of the half. */
    uint64_t freeSpaceAgainInstructions = 116; /* 104 before the re-entry guard */
    /* A consumer's build of the demonstration's calls (nvvars-bench
     * --reference) costs at most this share more instructions than the
     * project's image, in each of kReferenceCalls. */
    double consumerInstructionShare = 0.05;
};
inline constexpr Budgets kBudgets;

/* The code budget's row: every module it counts, and the sections. */
inline constexpr const char *kCodeBudget =
    "code of nvvars, nvvars_recovery, nvvars_half, nvvars_record, flash_access, onchip_flash";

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
/* None today: the writers came within their budget once the free-space
 * search stopped reading both halves' headers for a cached address and a
 * record's longwords went through one program path. */
inline constexpr std::array<KnownOverrun, 0> kKnownOverruns{};

/* The rows a consumer's build is compared on with the project's image. */
inline const std::vector<std::string> kReferenceCalls = {"WriteWord", "WriteDoubleWord", "Mount over 0 records",
                                                         "Mount over 512 records", "Mount over a cut compaction"};

/* The store modules the code and RAM budgets count, per image: the sources
 * and the headers whose functions the store's code holds (the half reader,
 * the record format). */
inline const std::vector<std::string> kStoreModulesOnchip = {"nvvars",        "nvvars_recovery", "nvvars_half",
                                                             "nvvars_record", "flash_access",    "onchip_flash"};
inline const std::vector<std::string> kStoreModulesRam = {"nvvars", "nvvars_record", "flash_access", "ram_backend"};

} // namespace nvvars::bench

#endif /* NVVARS_BENCH_BUDGETS_H */
