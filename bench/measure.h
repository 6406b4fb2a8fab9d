// SPDX-License-Identifier: MIT
/*
 * measure — the store's cost on one firmware image, run on the emulated
 * MKL25Z4 with every flash command done at its first poll.
 *
 * Contract: Measure() stops the image at main, calls the store's entry points
 * by symbol over storage regions it lays out itself, checks every status and
 * every value read back, and returns one Row per measured call, the wear of a
 * long write run (on-chip image, full runs only), the deepest stack of every
 * entry point and the image's footprint. Throws std::runtime_error when a
 * call fails or returns what the store must not; a missing footprint tool is
 * recorded in Footprint::error instead.
 */
#ifndef NVVARS_BENCH_MEASURE_H
#define NVVARS_BENCH_MEASURE_H

#include "budgets.h"
#include "emulator.h"
#include "footprint.h"
#include "layout.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nvvars::bench {

/* Bytes of the record a payload of n bytes takes, header included: the
 * record format's rounding, written out here as an oracle independent of the
 * store's own. */
inline constexpr uint32_t RecordBytes(uint32_t payload) { return NvvarsRecordSize(payload); }

inline constexpr unsigned kWearIds = 10; /* the wear run writes ids 0..kWearIds-1 in turn */

/* One measured call, as a row of the table. */
struct Row {
    std::string label;
    std::string call;
    uint64_t instructions = 0;
    unsigned longwords = 0;
    unsigned erases = 0;
    unsigned checks = 0;     /* Program Check and Read 1s Section commands */
    unsigned checkBytes = 0; /* bytes those checks covered */
    /* Every flash command of the call, checks included, at the data sheet's
     * typical and maximum times (sim/ftfa_times.h). */
    double flashTypicalUs = 0.0;
    double flashMaximumUs = 0.0;
    unsigned payload = 0; /* writers: payload bytes */
    std::optional<uint64_t> flashReads;
    uint64_t regionBytes = 0;
    uint32_t stack = 0;
    std::string note;

    double cpuUs() const { return static_cast<double>(instructions) / kCoreMHz; }
    double flashUs() const { return longwords * kLongwordProgramUs + erases * kSectorEraseUs; }
};

/* The deepest stack each entry point reached, over every call made. */
struct StackLog {
    std::map<std::string, std::pair<uint32_t, std::string>> deepest; /* call -> bytes, where */
    void note(const std::string &call, uint32_t bytes, const std::string &where)
    {
        auto &d = deepest[call];
        if (bytes > d.first || d.second.empty()) {
            d = {bytes, where};
        }
    }
};

/* Readers over a half holding only the records they read, and over one
 * holding 495 other records before them (500 in all). */
struct ReadRows {
    std::vector<Row> few;
    std::vector<Row> many;
    unsigned fewRecords = 5;
    unsigned manyRecords = 500;
};

struct MountRows {
    std::vector<unsigned> records;
    std::vector<Row> mount;
    std::vector<Row> firstWrite;
};

struct Wear {
    unsigned writes = 0;
    unsigned defragments = 0;
    std::vector<unsigned> erasesPerSector;
    unsigned totalErases() const
    {
        unsigned n = 0;
        for (const unsigned e : erasesPerSector) {
            n += e;
        }
        return n;
    }
    unsigned worstSector() const { return *std::max_element(erasesPerSector.begin(), erasesPerSector.end()); }
};

struct Footprint {
    bool available = false;
    std::string error;
    nvvars::bench::ImageFacts facts;
    nvvars::bench::ModuleBytes store; /* the store modules together */
    nvvars::bench::ModuleBytes rest;  /* everything else with a module */
};

/* Everything measured on one image. */
struct Results {
    std::vector<Row> writers;
    ReadRows reads;
    MountRows mount;
    std::vector<Row> defragment;
    std::vector<Row> recovery;
    std::vector<Row> space; /* from an image that keeps the space figures */
    std::optional<Wear> wear;
    uint32_t halfSize = 0;
    std::vector<std::string> absentEntries;
    Footprint footprint;
    StackLog stacks;
    /* The same image built in each interrupt option, by option name. */
    std::vector<std::pair<std::string, Footprint>> options;
};

/* Footprints of the image's builds in the interrupt options that exist in
 * firmwareDir (<image>_masked.elf, _ramvec.elf, _suspend.elf), after the image
 * itself as "default", and of the image that keeps every public call
 * (<image>_entries.elf) as "entries". */
std::vector<std::pair<std::string, Footprint>> MeasureOptions(const std::string &elf, const std::string &firmwareDir,
                                                              const std::vector<std::string> &storeModules);

/* full: the wear run as well. storeModules: the modules the footprint counts
 * as the store. scratch: a file the on-chip image's flash is staged in. */
Results Measure(const nvvars::emu::ElfImage &image, const std::string &firmwareDir, bool full,
                const std::vector<std::string> &storeModules, const std::filesystem::path &scratch);

/* GetFreeSpace and GetReclaimableSpace on an image that keeps them. */
std::vector<Row> MeasureSpaceFigures(const nvvars::emu::ElfImage &image, const std::filesystem::path &scratch,
                                     StackLog &stacks);

} // namespace nvvars::bench

#endif /* NVVARS_BENCH_MEASURE_H */
