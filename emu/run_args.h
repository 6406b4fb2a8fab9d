// SPDX-License-Identifier: MIT
/*
 * run_args — nvvars-run's command line.
 *
 * Contract: ParseRunArgs reads argv (CLI11; the options and their forms are
 * those of --help) into Args. It returns nullopt when the run goes on, else
 * the exit status: 0 after --help, 2 after a bad command line, whose reason,
 * naming the option, it prints on stderr.
 */
#ifndef NVVARS_EMU_RUN_ARGS_H
#define NVVARS_EMU_RUN_ARGS_H

#include "emulator.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nvvars::emu {

struct Args {
    std::string elf;
    unsigned runs = 1;
    std::string flashIn;
    std::string flashOut;
    unsigned polls = 0;
    uint64_t limit = 0;
    int verbosity = 1; /* 0 quiet, 1 normal, 2 verbose */
    std::optional<uint32_t> cutAt;
    nvvars::sim::Tear tear = nvvars::sim::Tear::none;
    uint32_t seed = 1;
    bool countCommands = false;
    std::optional<std::pair<uint32_t, uint32_t>> region;
    std::optional<uint16_t> gdbPort;
    nvvars::sim::Timing flashTiming = nvvars::sim::Timing::typical;
    double coreMhz = nvvars::sim::kResetCoreMhz;
    std::vector<Options::Interrupt> interrupts;
    bool stopOnFault = false;
};

std::optional<int> ParseRunArgs(int argc, char **argv, Args &a);

} // namespace nvvars::emu

#endif /* NVVARS_EMU_RUN_ARGS_H */
