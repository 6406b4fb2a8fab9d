// SPDX-License-Identifier: MIT
/*
 * demo_image — the storage region the demonstration program leaves behind,
 * made by running its sequence through the store over the host back-end.
 *
 * Usage: demo_image OUTPUT
 * On-chip profile: three runs (mount, two series of writes, read back,
 * compact, one write, compact), each after a reset that keeps the flash;
 * OUTPUT is the whole 128 KB program flash. RAM-backed profile: one run
 * (every mount erases the region); OUTPUT is the lent array. Exits non-zero
 * when a step returns another result than the demonstration table gives.
 */
#include "nvvars_internal.h"

#include "demo_steps.h"

#if PLATFORM == KL25
#include "ftfa_sim.h"
#endif

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

#if PLATFORM == KL25
constexpr nvvars::host::demo::Profile kProfile = nvvars::host::demo::kOnChip;
#else
constexpr nvvars::host::demo::Profile kProfile = nvvars::host::demo::kRamBacked;
alignas(4) uint32_t arrayFlashInRam[80];
#endif

bool failed = false;

/* The demonstration table's calls in order, each result checked against the
 * profile's column. */
void RunSequence()
{
    uint8_t string3[17] = {};
    nvvars::host::demo::RunContext ctx;
#if PLATFORM == FIR
    ctx.ramArray = arrayFlashInRam;
#endif
    ctx.readBuffer = string3;
    for (size_t k = 0; k < nvvars::host::demo::kStepCount; ++k) {
        const uint64_t got = nvvars::host::demo::RunStep(k, ctx);
        const uint64_t expected = nvvars::host::demo::kSteps[k].result[kProfile];
        if (got != expected) {
            std::fprintf(stderr, "demo_image: step %zu (%s) returned 0x%llX, expected 0x%llX\n", k + 1,
                         nvvars::host::demo::kSteps[k].call, static_cast<unsigned long long>(got),
                         static_cast<unsigned long long>(expected));
            failed = true;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_image OUTPUT\n");
        return 2;
    }
    std::vector<uint8_t> image;
#if PLATFORM == KL25
    nvvars::sim::TheController().reset();
    for (int run = 0; run < 3; ++run) {
        NvvarsHostReset();
        nvvars::sim::TheController().rearm();
        RunSequence();
    }
    image = nvvars::sim::TheController().save();
#else
    NvvarsHostReset();
    RunSequence();
    const auto *bytes = reinterpret_cast<const uint8_t *>(arrayFlashInRam);
    image.assign(bytes, bytes + sizeof arrayFlashInRam);
#endif
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "demo_image: cannot write %s\n", argv[1]);
        return 2;
    }
    return failed ? 1 : 0;
}
