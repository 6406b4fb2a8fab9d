// SPDX-License-Identifier: MIT
/*
 * ftfa_times — how long each FTFA command of the KL25 takes: the one table
 * of command times, read by the simulated controller (ftfa_sim), the
 * emulator runner and the bench.
 *
 * Contract: kCommandTimes lists every command the part has a figure for,
 * with its data-sheet typical and maximum time in microseconds. Where the
 * data sheet gives a maximum only (the check commands, Read Resource), the
 * typical time is that maximum: a model that runs them faster than the
 * chip can would hide a wait. Read 1s Section is timed per 1 KB sector of
 * the range (a partial sector counts whole). command_ns() gives the time of
 * one command in nanoseconds for a timing setting; Timing::zero is an
 * instant command (the power-cut sweeps and the unit tests use it).
 */
#ifndef NVVARS_FTFA_TIMES_H
#define NVVARS_FTFA_TIMES_H

#include <cstdint>

namespace nvvars::sim {

enum class Timing {
    zero,    /* every command completes at once (or after the set latency) */
    typical, /* the data sheet's typical time */
    maximum, /* the data sheet's maximum time */
};

struct CommandTime {
    uint8_t code;
    const char *name;
    uint32_t typicalUs;
    uint32_t maximumUs;
    bool perSector; /* the figure is for each 1 KB sector of the range */
};

inline constexpr CommandTime kCommandTimes[] = {
    {0x01u, "Read 1s Section", 60u, 60u, true},
    {0x02u, "Program Check", 45u, 45u, false},
    {0x03u, "Read Resource", 30u, 30u, false},
    {0x06u, "Program Longword", 65u, 145u, false},
    {0x09u, "Erase Flash Sector", 14000u, 114000u, false},
};

/* The 20.97 MHz the core runs at after reset (FEI mode). */
inline constexpr double kResetCoreMhz = 20.97;

/* Time of one command; longwords is the count of a Read 1s Section. A code
 * without an entry takes no time (the controller refuses it at once). */
constexpr uint64_t CommandNs(uint8_t code, Timing timing, uint32_t longwords = 0u)
{
    if (timing == Timing::zero) {
        return 0u;
    }
    for (const CommandTime &t : kCommandTimes) {
        if (t.code == code) {
            const uint64_t us = timing == Timing::typical ? t.typicalUs : t.maximumUs;
            const uint64_t units = t.perSector ? (uint64_t{longwords} + 255u) / 256u : 1u;
            return us * 1000u * (units == 0u ? 1u : units);
        }
    }
    return 0u;
}

const char *TimingName(Timing timing);

} // namespace nvvars::sim

#endif /* NVVARS_FTFA_TIMES_H */
