// SPDX-License-Identifier: MIT
/*
 * powercut_oracle — the judge of the power-cut sweeps: the store in process
 * over the simulated controller (tests/powercut_test.cpp) and the firmware
 * on the emulated core (emu/powercut_sweep.cpp). Each sweep is an adapter
 * (a Target) that runs its workload and drives its store; everything that
 * decides what is tried and what is right lives here.
 *
 * Contract: sweep() takes the flash commands of a clean run of the target's
 * workload and, for each command index and each mode of kCutModes that acts
 * on its command, has the target run the workload again from blank flash with the
 * power cut there. The flash the cut left is then judged:
 *  - a reset and Mount returns LIBRARY_OK and leaves at most one half used;
 *  - every id reads its committed value (Expectation), except the write the
 *    cut interrupted, which may read its other value;
 *  - a probe write succeeds, at the latest after one Defragment, and every
 *    value reads back as the Mount found it (the interrupted write included)
 *    before a reset and after each of Options::laterBoots more boots (at
 *    least three over weak cells, which read afresh at every boot);
 *  - no longword was programmed unless it read erased at the user margin;
 *  - no flash command leaves the storage region.
 * Where that Mount issued flash commands (it repaired the region), its
 * recovery is cut at each of them in every mode that kCutModes tries inside
 * recoveries, each followed by the same judgement, and so on until kLevels
 * cuts lie in a row. Every cut's seed comes from CutSeed. A state is the
 * region's bytes and its weak bits, restored before each boot. The store's
 * Mount is a function of the flash it finds, so a state without weak bits
 * that a cut of the same first cut has already reached, with the same
 * expectation and as many cuts left, is counted and not judged again: its
 * judgement and its cuts would repeat (a cut that leaves its command undone
 * reaches the state before it). Weak bits read afresh at every boot, so a
 * state that has them is judged each time.
 *
 * Some states hold too little to decide which values were committed. Each
 * such class (kClasses) is recognised from the flash before the Mount and
 * the cut that left it, and names the value sets a Mount may read instead; a state in a class is
 * counted apart, with its first example, and what Mount read becomes the
 * model for the cuts that follow.
 *
 * Failures are printed as they come (the seed, every cut point and mode, the
 * halves before and after the Mount, the first id that differs); the report
 * sums what was tried per level and mode. Host code; a target reports a
 * failure of its own machinery (an emulated core that faults) by throwing
 * std::exception, which fails the state being judged.
 */
#ifndef NVVARS_HOST_POWERCUT_ORACLE_H
#define NVVARS_HOST_POWERCUT_ORACLE_H

#include "ftfa_sim.h"
#include "layout.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nvvars::host::powercut {

/* A value as ReadString returns it: the value bytes, zero-padded to the
 * record's size less its header. */
using Value = std::vector<uint8_t>;
/* What every id reads (kIds entries); nullopt where the id does not exist. */
using Model = std::vector<std::optional<Value>>;

/* The value a write of these bytes leaves in its record, as a reader gets it. */
Value Payload(std::vector<uint8_t> valueBytes);

/* Never written by a workload: the judgement's own write. */
inline constexpr uint16_t kProbeId = 99;
inline constexpr uint32_t kProbeValue = 0x5A5A5A5Au;

/* Cuts in a row: the one in the workload, then inside the recoveries. */
inline constexpr int kLevels = 3;

/* What a reader may find after a cut. */
struct Expectation {
    Model committed = Model(kIds);
    /* The write the cut interrupted: its id may read this value instead. */
    struct Alternative {
        uint16_t id;
        std::optional<Value> value;
        bool operator==(const Alternative &) const = default;
    };
    std::optional<Alternative> alternative;
    bool operator==(const Expectation &) const = default;
};

/* One way to leave a cut command. The sweeps take the modes from this table
 * alone, each on the commands it acts on (nvvars::sim::TearActsOn). */
struct CutMode {
    nvvars::sim::Tear tear;
    bool nested; /* also tried at the cuts inside recoveries */
};
extern const std::span<const CutMode> kCutModes;

/* The tears tried on a command of this code at a level (1: the workload's
 * cut), in table order; with everyModeNested, a soak's, every mode at every
 * level. */
std::vector<nvvars::sim::Tear> ModesFor(uint8_t command, int level, bool everyModeNested = false);

/* The seed of the cut at command `index` under the cut (or the workload)
 * seeded `parent`: one formula for every level and both sweeps. */
uint32_t CutSeed(uint32_t parent, uint32_t index);

struct CutAt {
    uint32_t command; /* counted from the start of the run or the Mount */
    nvvars::sim::Tear tear;
    uint32_t seed;
};

/* A run of the workload that ended at its armed cut. */
struct CutRun {
    std::string failure; /* empty unless the run failed or did not reach the cut */
    std::string context; /* where in the workload the cut fell, for reports */
    Expectation expectation;
};

struct Boot {
    std::string failure;   /* empty unless the device did not reach Mount's return */
    uint32_t status = 0;   /* Mount's result */
    bool powerCut = false; /* the armed cut happened */
};

/* One id as ReadString found it. */
struct Read {
    uint8_t status = 0;
    std::array<uint8_t, kLargestString> bytes{};
    uint32_t record = 0; /* the indexed record's address, when status is LIBRARY_OK */
};

/* A sweep's device and workload. Flash is reached through the controller:
 * the oracle loads and saves the storage region there and reads its log,
 * which restarts at every Reboot. */
class Target {
  public:
    virtual ~Target() = default;

    /* The storage region: first address and size. */
    virtual uint32_t regionStart() const = 0;
    virtual uint32_t regionSize() const = 0;
    virtual nvvars::sim::Controller &controller() = 0;

    /* The flash commands of the workload run once, cleanly, from blank. */
    virtual std::vector<nvvars::sim::Command> cleanRun() = 0;
    /* The workload from blank flash with the power cut at `cut`; the flash
     * stays as the cut left it. */
    virtual CutRun runToCut(const CutAt &cut) = 0;

    /* A reset (RAM to its start-up values, flash kept) and Mount; with a cut,
     * the power fails at that command of the Mount. */
    virtual Boot reboot(const std::optional<CutAt> &cut) = 0;
    virtual Read readString(uint16_t id) = 0;
    virtual uint32_t writeDoubleWord(uint16_t id, uint32_t value) = 0;
    virtual uint32_t defragment() = 0;

    /* After the judgement of each cut in the workload, with the flash
     * restored to what that cut left (its weak cells included; image is
     * what its bytes read then): a place for checks of the adapter's own.
     * namedClass names the class the cut's state fell in (null if none):
     * its Mount may have read values the workload never wrote. */
    virtual void afterCut(const std::vector<uint8_t> &image, const std::string &where, const char *namedClass)
    {
        (void)image;
        (void)where;
        (void)namedClass;
    }
};

/* What a class sees of a state: the region image before the Mount, the cut
 * that left it (its command as the workload or the recovering Mount issued
 * it, and how it was left), and what a reader may find. */
struct ClassInput {
    const std::vector<uint8_t> &region;
    uint32_t regionStart;
    const nvvars::sim::Command *cut; /* null for a state judged without a cut */
    nvvars::sim::Tear tear;
    const Expectation &expectation;
};

/* A class of states whose halves hold too little to decide. */
struct NamedClass {
    const char *name;
    /* The value sets a Mount may read over this state, when it is in the
     * class; empty otherwise. */
    std::vector<Model> (*outcomes)(const ClassInput &state);
};
extern const std::span<const NamedClass> kClasses;

/* Whether NVVARS_POWERCUT_EVERY_MODE_NESTED is set to other than 0. */
bool EveryModeNestedFromEnvironment();

struct Options {
    /* Boots after the probe write, each followed by a read of every id. */
    int laterBoots = 1;
    /* Every mode of kCutModes at the nested levels too: a soak's setting,
     * NVVARS_POWERCUT_EVERY_MODE_NESTED=1 in the environment of either sweep. */
    bool everyModeNested = EveryModeNestedFromEnvironment();
    /* After a first cut in a write, the compaction the application then
     * runs (writes report full over a sealed log) is cut too: after an
     * uncut Mount, at each command of its Defragment in each mode tried
     * inside recoveries, each state judged and its recovery cut as any
     * other's. */
    bool compactAfterCutWrite = false;
    /* The sweep stops after this many failures. */
    uint64_t maxFailures = 20;
    /* Where the region image before the first failing Mount is saved, if set. */
    std::string dumpPath;
    std::ostream *out = nullptr; /* failures as they come; std::cout if null */
};

class Oracle {
  public:
    explicit Oracle(Options options = {});

    /* Every first cut of the target's workload whose tear is in `firstTears`
     * (every mode when empty), each judged with its nested cuts. */
    void sweep(Target &target, uint32_t seed, std::span<const nvvars::sim::Tear> firstTears = {});
    /* One judgement, without further cuts, of the region image given; cut
     * and tear are the command whose cut left it, if any. */
    void judge(Target &target, const std::vector<uint8_t> &region, const Expectation &expectation,
               const std::string &where, const nvvars::sim::Command *cut = nullptr,
               nvvars::sim::Tear tear = nvvars::sim::Tear::none);

    /* A failure an adapter found by checks of its own, reported with the
     * oracle's: where, what, and the region image it started from. */
    void fail(Target &target, const std::string &where, const std::string &what, const std::vector<uint8_t> &image);

    uint64_t failures() const { return tally_.failures; }
    bool stopped() const { return tally_.failures >= options_.maxFailures; }
    /* The sums: cuts per level and mode, states, later boots, values lost,
     * failures and the named classes with an example each. */
    void report(std::ostream &out, const std::string &title, double seconds) const;

  private:
    struct ClassTally {
        uint64_t met = 0;
        uint64_t other = 0; /* Mount read an outcome other than the model */
        std::string firstMet;
        std::string firstOther;
        /* States met, by the mode of the cut that left them. */
        std::map<nvvars::sim::Tear, uint64_t> metBy;
        /* Of the states read other than the model, those where an id the
         * model lacks read a value, where an id read another value, and
         * where an id the model holds read none. */
        uint64_t phantom = 0;
        uint64_t changed = 0;
        uint64_t gone = 0;
    };
    struct Tally {
        uint64_t workloads = 0;
        uint64_t commands = 0;
        std::array<std::map<nvvars::sim::Tear, uint64_t>, kLevels> cuts;
        std::map<nvvars::sim::Tear, uint64_t> cutsByMode; /* every level, and the compactions after a cut write */
        uint64_t recovering = 0;                          /* first cuts whose Mount issued commands */
        uint64_t compactions = 0;                         /* cuts of the compaction after a cut write */
        uint64_t states = 0;
        uint64_t repeats = 0; /* states reached again under one first cut */
        uint64_t laterBoots = 0;
        uint64_t lost = 0;
        uint64_t unerased = 0; /* programs of longwords not erased at the user margin */
        uint64_t failures = 0;
        std::vector<ClassTally> classes;
        /* Cuts at the suspend points of erases, every level. */
        std::map<std::pair<nvvars::sim::CutPoint, nvvars::sim::Tear>, uint64_t> suspendCuts;
    };
    void countPoint(nvvars::sim::CutPoint point, nvvars::sim::Tear tear)
    {
        if (point != nvvars::sim::CutPoint::launch) {
            ++tally_.suspendCuts[{point, tear}];
        }
    }

    /* The storage region as a cut left it: what each byte reads now, and
     * which bits are weak (they read afresh at every boot). */
    struct State {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> weak;
    };
    static State save(Target &target);
    static void restore(Target &target, const State &state);

    /* Judges the state, then cuts the Mount it needed (level counts the
     * cuts so far). */
    void recover(Target &target, const State &state, const Expectation &expectation, int level, uint32_t seed,
                 const std::string &where, const nvvars::sim::Command *lastCut, nvvars::sim::Tear lastTear,
                 Expectation *found = nullptr);
    /* The compaction after a cut write, cut at each of its commands. */
    void cutTheCompaction(Target &target, const State &state, const Expectation &found, uint32_t seed,
                          const std::string &where);
    /* The judgement of one Mount, already made over the state's region
     * image; returns what is wrong ("" if nothing) and sets *model to what
     * the cuts that follow must find. */
    std::string check(Target &target, const ClassInput &state, const Boot &boot, const std::string &where,
                      Expectation *model);

    Options options_;
    Tally tally_;
    /* The states without weak bits judged under the current first cut: the
     * bytes, with each expectation and the level it was judged at. */
    std::map<std::vector<uint8_t>, std::vector<std::pair<Expectation, int>>> seen_;
    /* The class the state of the last check() fell in, and that of the
     * current first cut's state (null if none). */
    const char *lastClass_ = nullptr;
    const char *firstClass_ = nullptr;
    /* The controller's count of programs over longwords not erased, as far
     * as the judgements so far have seen it. */
    uint32_t unerasedSeen_ = 0;
};

} // namespace nvvars::host::powercut

#endif /* NVVARS_HOST_POWERCUT_ORACLE_H */
