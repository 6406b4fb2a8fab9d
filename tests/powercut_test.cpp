// Power cuts at every flash command of seeded random workloads, on-chip
// profile over the simulated controller. Each workload runs once cleanly to
// learn its commands, then once per command index with the cut there; after
// the cut comes a reset (RAM back to start-up values) and Mount, and the
// store must hold every value whose write returned LIBRARY_OK, except that
// the one write under way may read old or new; it must keep working (at the
// latest after one Defragment) and never command flash outside its region.
//
// A second pass tears the cut command instead (a longword only partly
// programmed, a sector only partly erased): the store must still never crash,
// hang or leave its region, and loses nothing but the value under way unless
// the torn longword is the one that commits a record.
//
// NVVARS_POWERCUT_SEEDS=N runs N seeds per model instead of the CI budget.
#include "store_fixture.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace store_test {
namespace {

using Value = std::vector<uint8_t>;  // the payload as ReadString returns it
using Model = std::vector<std::optional<Value>>;

constexpr uint16_t kProbeId = 99;  // never used by the workloads
constexpr uint16_t kIds = 40;

enum class OpKind { write, defragment, remount };

struct Op {
    OpKind kind;
    uint16_t id = 0;
    uint8_t type = 0;  // 0 byte, 1 word, 2 double word, 3 double long, 4 string
    uint64_t number = 0;
    std::array<uint8_t, 17> text{};
    uint8_t length = 0;
};

// The payload a reader gets back for a write: value bytes, zero-padded to
// the record's size less the header.
Value PayloadOf(const Op &op)
{
    static constexpr uint8_t kSizes[] = {1, 2, 4, 8};
    const uint32_t bytes = op.type == 4 ? op.length : kSizes[op.type];
    Value v((bytes + 3u + 3u) / 4u * 4u - 3u, 0u);
    if (op.type == 4) {
        std::copy(op.text.begin(), op.text.begin() + op.length, v.begin());
    } else {
        std::memcpy(v.data(), &op.number, bytes);
    }
    return v;
}

uint32_t Apply(const Op &op)
{
    switch (op.kind) {
    case OpKind::defragment:
        return Defragment();
    case OpKind::remount:
        NvvarsHostReset();
        return Mount();
    case OpKind::write:
        break;
    }
    switch (op.type) {
    case 0:
        return WriteByte(op.id, static_cast<uint8_t>(op.number));
    case 1:
        return WriteWord(op.id, static_cast<uint16_t>(op.number));
    case 2:
        return WriteDoubleWord(op.id, static_cast<uint32_t>(op.number));
    case 3:
        return WriteDoubleLong(op.id, op.number);
    default: {
        std::array<uint8_t, 17> text = op.text;
        return WriteString(op.id, text.data(), op.length);
    }
    }
}

std::vector<Op> MakeWorkload(uint32_t seed, size_t writes)
{
    std::mt19937 rng(seed);
    std::vector<Op> ops;
    for (size_t i = 0; i < writes; ++i) {
        if (rng() % 40 == 0) {
            ops.push_back({OpKind::remount});
        }
        Op op{OpKind::write};
        op.id = static_cast<uint16_t>(rng() % kIds);
        // Mostly long records, so that halves fill and compaction is cut often.
        op.type = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 4 : 4);
        op.number = (static_cast<uint64_t>(rng()) << 32) | rng();
        op.length = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 18 : 13 + rng() % 5);
        for (uint8_t &t : op.text) {
            t = static_cast<uint8_t>(rng());
        }
        ops.push_back(op);
    }
    return ops;
}

// What the caller of the store does: compacts when a write reports full and
// tries that write once more.
struct Step {
    Op op;
    uint32_t firstCommand;
    uint32_t endCommand;
    std::set<uint32_t> headers;  // longwords whose program commits a record
};

Model ReadAll(std::ostringstream *why = nullptr)
{
    Model m(100);
    for (uint16_t id = 0; id < 100; ++id) {
        uint8_t data[17];
        const uint8_t status = ReadString(id, data, 17);
        if (status == LIBRARY_OK) {
            uint8_t size = 0;
            std::memcpy(&size, FlashByte(variablesList[id] + 2), 1);
            m[id] = Value(data, data + size - 3);
        } else if (status != LIBRARY_ID_DO_NOT_EXISTS && why) {
            *why << "id " << id << " read status " << int(status) << "; ";
        }
    }
    return m;
}

// Runs the workload from a blank device; stops after the step in which the
// armed cut happened. Returns the steps run and the model of committed values
// before that step.
struct Run {
    std::vector<Step> steps;
    Model committed = Model(100);
    Model before = Model(100);  // committed values before the last step
};

Run Execute(const std::vector<Op> &workload, bool stopAtCut)
{
    auto &sim = ftfa_sim::controller();
    Run run;
    EXPECT_EQ(Mount(), LIBRARY_OK);
    auto step = [&](const Op &op) {
        Step s{op, sim.commands_launched(), 0, {}};
        run.before = run.committed;
        const uint32_t status = Apply(op);
        s.endCommand = sim.commands_launched();
        if (op.kind == OpKind::write && status == LIBRARY_OK) {
            run.committed[op.id] = PayloadOf(op);
            s.headers.insert(variablesList[op.id]);
        }
        if (op.kind == OpKind::defragment && status == LIBRARY_OK) {
            for (uint32_t address : variablesList) {
                if (address != kNone) {
                    s.headers.insert(address);
                }
            }
        }
        run.steps.push_back(s);
        return status;
    };
    for (const Op &op : workload) {
        uint32_t status = step(op);
        if (stopAtCut && sim.cut_happened()) {
            break;
        }
        if (op.kind == OpKind::write && status == LIBRARY_FULL_MEMORY) {
            status = step({OpKind::defragment});
            if (stopAtCut && sim.cut_happened()) {
                break;
            }
            EXPECT_EQ(status, LIBRARY_OK);
            (void)step(op);
            if (stopAtCut && sim.cut_happened()) {
                break;
            }
        }
    }
    return run;
}

struct Tally {
    uint64_t sequences = 0;
    uint64_t cuts = 0;
    uint64_t torn = 0;
    uint64_t lost = 0;          // values lost where the guarantee holds
    uint64_t tornCommitLost = 0;  // values lost to a torn commit longword (allowed)
    uint64_t tornEraseLost = 0;   // values lost to a torn sector erase (allowed)
};

Tally gTally;

// After a cut: reset, Mount, then check confinement (always), and where the
// guarantee applies the values and that the store keeps working. Returns an
// empty string or what went wrong, first difference first.
std::string CheckAfterCut(const Run &run, bool guaranteeApplies, bool tornErase)
{
    auto &sim = ftfa_sim::controller();
    std::ostringstream safety;
    std::ostringstream why;
    Reset();
    if (Mount() != LIBRARY_OK) {
        return "Mount failed";
    }
    const Step &last = run.steps.back();
    const bool writeUnderWay = last.op.kind == OpKind::write;
    auto lostIn = [&](const Model &got, const char *when) {
        uint32_t lost = 0;
        for (uint16_t id = 0; id < 100; ++id) {
            const bool matches = got[id] == run.committed[id] ||
                                 (writeUnderWay && id == last.op.id && got[id] == run.before[id]);
            if (!matches && lost++ == 0) {
                why << when << ": first id that differs is " << id << "; ";
            }
        }
        return lost;
    };
    uint32_t lost = lostIn(ReadAll(&why), "after Mount");

    // Keeps working: a write succeeds, at the latest after one Defragment.
    uint8_t status = WriteDoubleWord(kProbeId, 0x5A5A5A5Au);
    if (status == LIBRARY_FULL_MEMORY) {
        const uint32_t d = Defragment();
        if (d != LIBRARY_OK) {
            why << "Defragment after a full write returned " << d << "; ";
        }
        status = WriteDoubleWord(kProbeId, 0x5A5A5A5Au);
    }
    if (status != LIBRARY_OK) {
        why << "write after recovery returned " << int(status) << "; ";
    } else if (ReadDoubleWord(kProbeId) != 0x5A5A5A5Au) {
        why << "probe value not read back; ";
    }
    if (lost == 0) {
        Model afterWork = ReadAll(&why);
        afterWork[kProbeId].reset();
        lost = lostIn(afterWork, "after a write and Defragment");
    }
    for (const auto &command : sim.log()) {
        if (command.address < FLASH_START_ADDRESS || command.address > FLASH_END_ADDRESS) {
            safety << "flash command at 0x" << std::hex << command.address << std::dec << " outside the region; ";
            break;
        }
    }
    if (!guaranteeApplies) {
        (tornErase ? gTally.tornEraseLost : gTally.tornCommitLost) += lost;
        return safety.str();
    }
    gTally.lost += lost;
    return safety.str() + why.str();
}

void PrintTally(const char *what)
{
    std::cout << what << ": " << gTally.sequences << " sequences, " << gTally.cuts << " cut points, " << gTally.torn
              << " torn cuts, " << gTally.lost << " values lost where the guarantee holds; allowed losses: "
              << gTally.tornCommitLost << " to torn commit longwords, " << gTally.tornEraseLost << " to torn erases\n";
}

uint32_t SeedsFromEnv(uint32_t ciSeeds)
{
    if (const char *s = std::getenv("NVVARS_POWERCUT_SEEDS")) {
        return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    }
    return ciSeeds;
}

void SweepCuts(uint32_t seed, size_t writes, ftfa_sim::Tear tear)
{
    auto &sim = ftfa_sim::controller();
    const std::vector<Op> workload = MakeWorkload(seed, writes);
    PowerOn();
    const Run clean = Execute(workload, false);
    const uint32_t total = sim.commands_launched();
    ASSERT_GT(total, 0u);
    ++gTally.sequences;
    for (uint32_t k = 0; k < total; ++k) {
        PowerOn();
        sim.cut_at(k, tear, seed * 7919u + k);
        const Run run = Execute(workload, true);
        ASSERT_TRUE(sim.cut_happened()) << "seed " << seed << " cut " << k;
        const Step &last = run.steps.back();
        ASSERT_GE(k, last.firstCommand);
        ASSERT_LT(k, last.endCommand);
        // Whether the cut command commits a record in the clean run.
        const auto &cmd = sim.log()[k];
        const Step &cleanStep = clean.steps[run.steps.size() - 1];
        const bool commit = cmd.code == ftfa_sim::kProgramLongword && cleanStep.headers.count(cmd.address) != 0;
        const bool guarantee = tear == ftfa_sim::Tear::none || !(commit || cmd.code == ftfa_sim::kEraseSector);
        tear == ftfa_sim::Tear::none ? ++gTally.cuts : ++gTally.torn;
        const std::string problem = CheckAfterCut(run, guarantee, cmd.code == ftfa_sim::kEraseSector);
        ASSERT_TRUE(problem.empty()) << "seed " << seed << ", cut at command " << k << " (op " << run.steps.size() - 1
                                     << ", code 0x" << std::hex << int(cmd.code) << " @0x" << cmd.address << std::dec
                                     << (tear == ftfa_sim::Tear::none ? "" : ", torn") << "): " << problem;
    }
}

TEST(PowerCut, ShortSequencesAtEveryCommand)
{
    gTally = {};
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SweepCuts(seed, 12, ftfa_sim::Tear::none);
    }
    PrintTally("short sequences");
    EXPECT_EQ(gTally.lost, 0u);
}

TEST(PowerCut, LongWorkloadsWithCompactionAtEveryCommand)
{
    gTally = {};
    const uint32_t seeds = SeedsFromEnv(4);
    for (uint32_t seed = 100; seed < 100 + seeds; ++seed) {
        SweepCuts(seed, 260, ftfa_sim::Tear::none);
    }
    PrintTally("long workloads");
    EXPECT_EQ(gTally.lost, 0u);
}

TEST(PowerCut, TornCommandsAtEveryCommand)
{
    gTally = {};
    const uint32_t seeds = SeedsFromEnv(3);
    for (uint32_t seed = 500; seed < 500 + seeds; ++seed) {
        SweepCuts(seed, 260, ftfa_sim::Tear::partial);
    }
    PrintTally("torn cuts");
    EXPECT_EQ(gTally.lost, 0u);
}

}  // namespace
}  // namespace store_test
