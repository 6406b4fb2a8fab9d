// SPDX-License-Identifier: MIT
// Power cuts at every flash command of seeded random workloads, on-chip
// profile over the simulated controller: the store in process as a target of
// the power-cut oracle (host/powercut_oracle.h), which tries every mode at
// every command, cuts the recovering Mounts in turn and judges each state.
// This file holds the workloads and runs them: each from a blank device, as
// its caller would, compacting when a write reports full.
//
// NVVARS_POWERCUT_DUMP=FILE saves the region image before the first failing
// Mount. NVVARS_POWERCUT_SEEDS=N runs N long workloads instead of the CI
// budget, from seed NVVARS_POWERCUT_FIRST_SEED (100 by default), so that a
// soak can be split over several processes.
//
// Built with NVVARS_ERASE_SUSPEND (powercut_suspend_test), every erase meets
// a pending interrupt and is suspended and resumed, and the suspend, the
// suspension and the resume are cut points of their own.
#include "nvvars_recovery.h"
#include "powercut_oracle.h"
#include "store_fixture.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <map>
#include <cstdlib>
#include <iostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

namespace nvvars::test {
namespace {

namespace pc = nvvars::host::powercut;
using pc::Model;
using pc::Value;

constexpr uint16_t kWorkloadIds = 40;
#if NVVARS_ERASE_SUSPEND
// Busy reads of each command: more than the driver's passes before a
// suspend (its resume cycles, built small), fewer than twice as many, so
// that every erase is suspended once.
constexpr uint32_t kSuspendLatency = 16;
#endif

enum class OpKind { write, defragment, remount };

struct Op {
    OpKind kind;
    uint16_t id = 0;
    uint8_t type = 0; // 0 byte, 1 word, 2 double word, 3 double long, 4 string
    uint64_t number = 0;
    std::array<uint8_t, 17> text{};
    uint8_t length = 0;
};

// The value a reader gets back for a write.
Value PayloadOf(const Op &op)
{
    static constexpr uint8_t kSizes[] = {1, 2, 4, 8};
    if (op.type == 4) {
        return pc::Payload(Value(op.text.begin(), op.text.begin() + op.length));
    }
    Value bytes(kSizes[op.type]);
    std::memcpy(bytes.data(), &op.number, bytes.size());
    return pc::Payload(bytes);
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

// Mostly long records, so that halves fill and compaction is cut often; now
// and then a remount, and a compaction of a half that is far from full.
std::vector<Op> MakeWorkload(uint32_t seed, size_t writes)
{
    std::mt19937 rng(seed);
    std::vector<Op> ops;
    for (size_t i = 0; i < writes; ++i) {
        if (rng() % 40 == 0) {
            ops.push_back({OpKind::remount});
        }
        if (rng() % 50 == 0) {
            ops.push_back({OpKind::defragment});
        }
        Op op{OpKind::write};
        op.id = static_cast<uint16_t>(rng() % kWorkloadIds);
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

// A small store (1 to 4 ids, 1 to 8 writes of every kind) and then its
// first compaction: what an application with few ids does most.
std::vector<Op> SmallWorkload(uint32_t seed)
{
    std::mt19937 rng(seed);
    const uint32_t ids = 1u + rng() % 4u;
    const uint32_t writes = 1u + rng() % 8u;
    std::vector<Op> ops;
    for (uint32_t i = 0; i < writes; ++i) {
        Op op{OpKind::write};
        op.id = static_cast<uint16_t>(rng() % ids);
        op.type = static_cast<uint8_t>(rng() % 5u);
        op.number = (static_cast<uint64_t>(rng()) << 32) | rng();
        op.length = static_cast<uint8_t>(rng() % 18u);
        for (uint8_t &t : op.text) {
            t = static_cast<uint8_t>(rng());
        }
        ops.push_back(op);
    }
    ops.push_back({OpKind::defragment});
    return ops;
}

// The steps run until the armed cut, and the committed values before and
// after the last of them.
struct Run {
    Op last{OpKind::remount};
    size_t steps = 0;
    Model committed = Model(nvvars::host::kIds);
    Model before = Model(nvvars::host::kIds);
};

// Runs the workload from a blank device, as its caller would: compacts when
// a write reports full and tries that write once more. Stops after the step
// in which the armed cut happened.
Run Execute(const std::vector<Op> &workload, bool stopAtCut)
{
    auto &sim = nvvars::sim::TheController();
    Run run;
    EXPECT_EQ(Mount(), LIBRARY_OK);
    auto step = [&](const Op &op) {
        run.before = run.committed;
        run.last = op;
        ++run.steps;
        const uint32_t status = Apply(op);
        if (op.kind == OpKind::write && status == LIBRARY_OK) {
            run.committed[op.id] = PayloadOf(op);
        }
        return status;
    };
    for (const Op &op : workload) {
        uint32_t status = step(op);
        if (stopAtCut && sim.cutHappened()) {
            break;
        }
        if (op.kind == OpKind::write && status == LIBRARY_FULL_MEMORY) {
            status = step({OpKind::defragment});
            if (stopAtCut && sim.cutHappened()) {
                break;
            }
            EXPECT_EQ(status, LIBRARY_OK);
            (void)step(op);
            if (stopAtCut && sim.cutHappened()) {
                break;
            }
        }
    }
    return run;
}

// The store in process over the simulated controller, running one workload.
class InProcess : public pc::Target {
  public:
    explicit InProcess(std::vector<Op> workload) : workload_(std::move(workload)) {}

    uint32_t regionStart() const override { return kStart; }
    uint32_t regionSize() const override { return FLASH_REGION_SIZE; }
    nvvars::sim::Controller &controller() override { return nvvars::sim::TheController(); }

    std::vector<nvvars::sim::Command> cleanRun() override
    {
        powerOnForSweep();
        (void)Execute(workload_, false);
        return controller().log();
    }

    pc::CutRun runToCut(const pc::CutAt &cut) override
    {
        powerOnForSweep();
        controller().cutAt(cut.command, cut.tear, cut.seed);
        const Run run = Execute(workload_, true);
        pc::CutRun out;
        if (!controller().cutHappened()) {
            out.failure = "the workload ended before the cut";
        }
        out.context = "in step " + std::to_string(run.steps);
        out.expectation.committed = run.committed;
        if (run.last.kind == OpKind::write) {
            out.expectation.alternative = {run.last.id, run.before[run.last.id]};
        }
        return out;
    }

    pc::Boot reboot(const std::optional<pc::CutAt> &cut) override
    {
        NvvarsHostReset();
        controller().rearm();
        controller().clearLog();
        if (cut) {
            controller().cutAt(cut->command, cut->tear, cut->seed);
        }
        pc::Boot boot;
        boot.status = Mount();
        boot.powerCut = controller().cutHappened();
        return boot;
    }

    pc::Read readString(uint16_t id) override
    {
        pc::Read r;
        r.status = ::ReadString(id, r.bytes.data(), static_cast<uint8_t>(r.bytes.size()));
        r.record = r.status == LIBRARY_OK ? variablesList[id] : 0u;
        return r;
    }
    uint32_t writeDoubleWord(uint16_t id, uint32_t value) override { return ::WriteDoubleWord(id, value); }
    uint32_t defragment() override { return ::Defragment(); }

  private:
    // A blank device; in the suspend build, with the interrupts and the busy
    // reads that make each erase suspend once (the controller keeps them
    // across the sweep's reboots).
    static void powerOnForSweep()
    {
        PowerOn();
#if NVVARS_ERASE_SUSPEND
        auto &sim = nvvars::sim::TheController();
        sim.setLatency(kSuspendLatency);
        sim.setInterruptStorm(true);
        sim.setSuspendCutPoints(true);
#endif
    }

    std::vector<Op> workload_;
};

uint32_t FromEnv(const char *name, uint32_t otherwise)
{
    if (const char *s = std::getenv(name)) {
        return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    }
    return otherwise;
}

// The sweep's workloads, one row each: seeded workloads from a blank device.
struct Workload {
    const char *name;
    uint32_t firstSeed;
    uint32_t seeds;
    std::vector<Op> (*make)(uint32_t seed);
    // The compaction after a cut write is cut too (Options::compactAfterCutWrite).
    bool compactAfterCutWrite = false;
};

[[maybe_unused]] const Workload kWorkloads[] = {
    {"short sequences", 1, 30, [](uint32_t seed) { return MakeWorkload(seed, 12); }},
    {"long workloads", 100, 4, [](uint32_t seed) { return MakeWorkload(seed, 260); }},
    {"small stores", 1, 100, SmallWorkload},
    {"small stores, the compaction after a cut write cut too", 1, 10, SmallWorkload, true},
};

[[maybe_unused]] const Workload &WorkloadNamed(std::string_view name)
{
    return *std::find_if(std::begin(kWorkloads), std::end(kWorkloads),
                         [&](const Workload &w) { return w.name == name; });
}

// Returns the report it printed.
std::string Sweep(const Workload &w, uint32_t firstSeed, uint32_t seeds,
                  std::span<const nvvars::sim::Tear> firstTears = {})
{
    const char *dump = std::getenv("NVVARS_POWERCUT_DUMP");
    pc::Options options;
    options.dumpPath = dump != nullptr ? dump : "";
    options.compactAfterCutWrite = w.compactAfterCutWrite;
    pc::Oracle oracle(options);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t seed = firstSeed; seed < firstSeed + seeds && !oracle.stopped(); ++seed) {
        InProcess target(w.make(seed));
        oracle.sweep(target, seed, firstTears);
    }
    std::ostringstream report;
    oracle.report(report, w.name, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::cout << report.str();
    EXPECT_EQ(oracle.failures(), 0u);
    return report.str();
}

// A record of one value byte (or of another size, for a damaged header)
// laid into a region image, `at` bytes from the region's start.
struct Laid {
    uint32_t at;
    uint16_t id;
    uint8_t value;
    uint8_t size = 4;
};

// One judgement, without further cuts, of an erased region with these
// records laid in it: the failures, and the failures' text with the report.
std::pair<uint64_t, std::string> JudgeLaid(const std::vector<Laid> &records, const pc::Expectation &want,
                                           const nvvars::sim::Command *cut, nvvars::sim::Tear tear, const char *name)
{
    std::vector<uint8_t> region(FLASH_REGION_SIZE, 0xFFu);
    for (const Laid &r : records) {
        const uint32_t header = NvvarsHeaderWord(r.id, r.size, r.value);
        for (uint32_t k = 0; k < 4; ++k) {
            region[r.at + k] = static_cast<uint8_t>(header >> (8 * k));
        }
    }
    std::ostringstream out;
    pc::Options options;
    options.out = &out;
    pc::Oracle oracle(options);
    PowerOn();
    InProcess target({});
    oracle.judge(target, region, want, name, cut, tear);
    oracle.report(out, name, 0);
    return {oracle.failures(), out.str()};
}

// The oracle's own rules over hand-laid regions: one record of id 1 in the
// first half, and after it a record (the cut's or an older one), or in the
// second half a record that makes the pair undecidable (each half a
// complete copy of the other's ids, neither a copy of the other). The named
// classes need the cut that left the state: the same flash without it is a
// value lost.
TEST(PowerCut, OracleJudgesValuesAlternativesAndTheNamedClasses)
{
    using nvvars::sim::Tear;
    struct Case {
        const char *name;
        std::vector<Laid> records; // after id 1 = 0x11 at the region's start
        uint8_t committed;
        uint8_t alternative; // 0 for none
        std::optional<nvvars::sim::Command> cut;
        Tear tear;
        uint64_t failures;
        const char *classLine;
    };
    // The header of id 1 = 0x22 torn so that its value byte reads 0x23, as a
    // program cut late in its pulse may leave it.
    const nvvars::sim::Command tornHeader{
        nvvars::sim::kProgramLongword, kStart + 4, NvvarsHeaderWord(1, 4, 0x22), 0, false, true};
    // Defragment copied id 1 = 0x11 out of the second half (id 1 = 0x10,
    // then 0x11); the erase of that half, cut, set the bit that makes the
    // superseded record one of id 3.
    const nvvars::sim::Command tornErase{nvvars::sim::kEraseSector, kStart + kHalfSize, 0, 0, false, true};
    const std::vector<Laid> gained{{kHalfSize, 3, 0x10}, {kHalfSize + 4, 1, 0x11}};
    // The same erase turned the newest record of id 1 into one of id 3: the
    // older id 1 = 0x10 is the newest of the second half, and the first half
    // reads as its copy in progress (0x11 has no 0 bit that 0x10 lacks).
    const std::vector<Laid> gainedNewest{{kHalfSize, 1, 0x10}, {kHalfSize + 4, 3, 0x11}};
    // The erase of the first half after a copy of its newest id 1 = 0x12
    // into the second, cut with a bit set that renamed that newest record
    // to id 3: the first half reads as a complete copy of the second, with
    // id 1's older value and a phantom id 3.
    const nvvars::sim::Command tornFirstErase{nvvars::sim::kEraseSector, kStart, 0, 0, false, true};
    const std::vector<Laid> renamedNewest{{4, 3, 0x12}, {kHalfSize, 1, 0x12}};
    const char *none = "\"undecidable pair\": met 0";
    const Case cases[] = {
        {"the committed value", {}, 0x11, 0, {}, Tear::none, 0, none},
        {"a value lost", {}, 0x33, 0, {}, Tear::none, 1, none},
        {"the old value of the write under way", {}, 0x33, 0x11, {}, Tear::none, 0, none},
        {"an undecidable pair, the model's half kept",
         {{kHalfSize, 1, 0x22}},
         0x11,
         0,
         {},
         Tear::none,
         0,
         "\"undecidable pair\": met 1, Mount read other than the model 0"},
        {"an undecidable pair, the other half kept",
         {{kHalfSize, 1, 0x22}},
         0x22,
         0,
         {},
         Tear::none,
         0,
         "\"undecidable pair\": met 1, Mount read other than the model 1"},
        {"a mistaken header",
         {{4, 1, 0x23}},
         0x11,
         0x22,
         tornHeader,
         Tear::programLate,
         0,
         "\"mistaken header\": met 1, Mount read other than the model 1"},
        {"the same header, not left by a torn program",
         {{4, 1, 0x23}},
         0x11,
         0x22,
         {},
         Tear::none,
         1,
         "\"mistaken header\": met 0"},
        {"a header that reads as programmed",
         {{4, 1, 0x22}},
         0x11,
         0x22,
         tornHeader,
         Tear::programLate,
         0,
         "\"mistaken header\": met 0"},
        {"gained bits read as a cut copy", gained, 0x11, 0, tornErase, Tear::eraseBits, 0,
         "\"gained bits read as a cut copy\": met 1, Mount read other than the model 1"},
        {"the same halves, no erase cut",
         gained,
         0x11,
         0,
         {},
         Tear::none,
         1,
         "\"gained bits read as a cut copy\": met 0"},
        {"gained bits in the newest record", gainedNewest, 0x11, 0, tornErase, Tear::eraseSparse, 0,
         "\"gained bits read as a cut copy\": met 1, Mount read other than the model 1"},
        // The second half reads as a complete copy of the first (its newest
        // id 1 = 0x11 renamed to id 3, its older one left): no cut copy, but
        // the state of the class that follows.
        {"a copy with a 0 bit the source's canonical copy lacks",
         {{kHalfSize, 1, 0x12}, {kHalfSize + 4, 3, 0x11}},
         0x11,
         0,
         tornErase,
         Tear::eraseSparse,
         0,
         "\"gained bits read as a cut copy\": met 0"},
        {"gained bits read as a complete copy", renamedNewest, 0x12, 0, tornFirstErase, Tear::eraseSparse, 0,
         "\"gained bits read as a complete copy\": met 1, Mount read other than the model 1"},
        {"the same halves, no erase cut",
         renamedNewest,
         0x12,
         0,
         {},
         Tear::none,
         1,
         "\"gained bits read as a complete copy\": met 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Laid> records{{0, 1, 0x11}};
        records.insert(records.end(), c.records.begin(), c.records.end());
        pc::Expectation want;
        want.committed[1] = Value{c.committed};
        if (c.alternative != 0) {
            want.alternative = {1, Value{c.alternative}};
        }
        const auto [failures, report] = JudgeLaid(records, want, c.cut ? &*c.cut : nullptr, c.tear, c.name);
        EXPECT_EQ(failures, c.failures) << report;
        EXPECT_NE(report.find(c.classLine), std::string::npos) << report;
    }
}

// Each condition of a named class, and the rule of the write under way,
// failing alone: the state is a loss, and no class excuses it. Each row is
// one condition away from a state that the class does excuse (the first row
// of its group), and the committed values are ones no half holds, so that
// whichever half the Mount keeps, only the class can excuse what it reads.
TEST(PowerCut, OracleClassesHoldOnlyWhileEveryConditionHolds)
{
    using nvvars::sim::Tear;
    struct Case {
        const char *name;
        std::vector<Laid> records;
        std::vector<std::pair<uint16_t, uint8_t>> committed;
        std::optional<std::pair<uint16_t, uint8_t>> alternative = std::nullopt;
        std::optional<nvvars::sim::Command> cut = std::nullopt;
        Tear tear = Tear::none;
        const char *className = nullptr; // the class one condition away; null for none
        bool excused = false;
    };
    const nvvars::sim::Command tornHeader{
        nvvars::sim::kProgramLongword, kStart + 4, NvvarsHeaderWord(1, 4, 0x22), 0, false, true};
    const nvvars::sim::Command tornPastTheLog{
        nvvars::sim::kProgramLongword, kStart + 8, NvvarsHeaderWord(1, 4, 0x22), 0, false, true};
    const nvvars::sim::Command tornErase{nvvars::sim::kEraseSector, kStart + kHalfSize, 0, 0, false, true};
    const std::vector<Laid> gained{{0, 1, 0x11}, {kHalfSize, 3, 0x10}, {kHalfSize + 4, 1, 0x11}};
    const char *pair = "undecidable pair";
    const char *mistaken = "mistaken header";
    const char *bits = "gained bits read as a cut copy";
    const Case cases[] = {
        {.name = "a pair of complete copies",
         .records = {{0, 1, 0x11}, {kHalfSize, 1, 0x22}},
         .committed = {{1, 0x33}},
         .className = pair,
         .excused = true},
        {.name = "a pair with different ids",
         .records = {{0, 1, 0x11}, {kHalfSize, 2, 0x22}},
         .committed = {{1, 0x33}},
         .className = pair},
        {.name = "a pair where the first half could be a copy of the second",
         .records = {{0, 1, 0x11}, {kHalfSize, 1, 0x10}},
         .committed = {{1, 0x33}},
         .className = pair},
        {.name = "a pair with leftovers after the first half's log",
         .records = {{0, 1, 0x11}, {12, 7, 0x00}, {kHalfSize, 1, 0x22}},
         .committed = {{1, 0x33}},
         .className = pair},
        {.name = "a pair whose first log ends at a damaged header",
         .records = {{0, 1, 0x11}, {4, 2, 0x00, 6}, {kHalfSize, 1, 0x22}},
         .committed = {{1, 0x33}},
         .className = pair},
        {.name = "a pair whose ids are not strictly ascending",
         .records = {{0, 1, 0x11}, {4, 1, 0x13}, {kHalfSize, 1, 0x22}, {kHalfSize + 4, 1, 0x26}},
         .committed = {{1, 0x33}},
         .className = pair},
        {.name = "a mistaken header",
         .records = {{0, 1, 0x11}, {4, 1, 0x23}},
         .committed = {{1, 0x11}},
         .alternative = std::pair<uint16_t, uint8_t>{1, 0x22},
         .cut = tornHeader,
         .tear = Tear::programLate,
         .className = mistaken,
         .excused = true},
        {.name = "the same header, torn weak",
         .records = {{0, 1, 0x11}, {4, 1, 0x23}},
         .committed = {{1, 0x11}},
         .alternative = std::pair<uint16_t, uint8_t>{1, 0x22},
         .cut = tornHeader,
         .tear = Tear::weakProgram,
         .className = mistaken},
        {.name = "the same header, its program complete",
         .records = {{0, 1, 0x11}, {4, 1, 0x23}},
         .committed = {{1, 0x11}},
         .alternative = std::pair<uint16_t, uint8_t>{1, 0x22},
         .cut = tornHeader,
         .tear = Tear::complete,
         .className = mistaken},
        {.name = "a torn longword that is no header the log reads",
         .records = {{0, 1, 0x11}, {4, 1, 0x23}},
         .committed = {{1, 0x11}},
         .alternative = std::pair<uint16_t, uint8_t>{1, 0x22},
         .cut = tornPastTheLog,
         .tear = Tear::programLate,
         .className = mistaken},
        {.name = "gained bits",
         .records = gained,
         .committed = {{1, 0x11}},
         .cut = tornErase,
         .tear = Tear::eraseBits,
         .className = bits,
         .excused = true},
        {.name = "a weak erase offered as gained bits",
         .records = gained,
         .committed = {{1, 0x11}},
         .cut = tornErase,
         .tear = Tear::weakErase,
         .className = bits},
        {.name = "a copy half that lacks a committed value",
         .records = gained,
         .committed = {{1, 0x11}, {5, 0x44}},
         .cut = tornErase,
         .tear = Tear::eraseBits,
         .className = bits},
        {.name = "the write under way's value read for another id",
         .records = {{0, 1, 0x11}, {4, 2, 0x22}},
         .committed = {{1, 0x11}},
         .alternative = std::pair<uint16_t, uint8_t>{1, 0x22}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::Expectation want;
        for (const auto &[id, value] : c.committed) {
            want.committed[id] = Value{value};
        }
        if (c.alternative) {
            want.alternative = {c.alternative->first, Value{c.alternative->second}};
        }
        const auto [failures, report] = JudgeLaid(c.records, want, c.cut ? &*c.cut : nullptr, c.tear, c.name);
        EXPECT_EQ(failures, c.excused ? 0u : 1u) << report;
        if (c.className != nullptr) {
            const std::string met = std::string("\"") + c.className + "\": met " + (c.excused ? "1" : "0");
            EXPECT_NE(report.find(met), std::string::npos) << report;
        } else {
            EXPECT_EQ(report.find(": met 1"), std::string::npos) << report;
        }
    }
}

#if !NVVARS_ERASE_SUSPEND
// The erase of the old half's first sector at the end of a small store's
// first compaction, torn with few bits set (erase_sparse), one seed per
// cut: the states a small store meets most often after a complete copy.
// Each is judged by the oracle; the states outside its named classes where
// Mount read other than the committed values are counted by the rule that
// decided and what they did (an id lost, a value changed, a phantom id).
// NVVARS_SMALL_STORE_CUTS=N sets the number of cuts (200 000 for the figure
// the power-loss docs give), from seed NVVARS_SMALL_STORE_FIRST_SEED (1).
TEST(PowerCut, SmallStoresAtTheirFirstCompactionsErase)
{
    const uint32_t cuts = FromEnv("NVVARS_SMALL_STORE_CUTS", 4000);
    const uint32_t firstSeed = FromEnv("NVVARS_SMALL_STORE_FIRST_SEED", 1);
    std::ostringstream failures;
    pc::Options options;
    options.maxFailures = ~uint64_t{0};
    options.out = &failures;
    if (const char *dump = std::getenv("NVVARS_POWERCUT_DUMP")) {
        options.dumpPath = dump;
    }
    pc::Oracle oracle(options);
    std::map<std::string, std::pair<uint64_t, uint32_t>> outside; // count, first seed
    std::vector<uint64_t> met(pc::kClasses.size());
    uint64_t outsideStates = 0;
    auto &sim = nvvars::sim::TheController();
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t seed = firstSeed; seed < firstSeed + cuts; ++seed) {
        const std::vector<Op> workload = SmallWorkload(seed);
        PowerOn();
        (void)Execute(workload, false);
        const auto clean = sim.log();
        const auto erase = std::find_if(clean.begin(), clean.end(), [](const nvvars::sim::Command &c) {
            return c.code == nvvars::sim::kEraseSector && c.address == kStart;
        });
        ASSERT_NE(erase, clean.end());
        const nvvars::sim::Command cut = *erase;
        PowerOn();
        sim.cutAt(static_cast<uint32_t>(erase - clean.begin()), nvvars::sim::Tear::eraseSparse, seed);
        const auto run = Execute(workload, true);
        ASSERT_TRUE(sim.cutHappened());
        const std::vector<uint8_t> region = sim.save(kStart, FLASH_REGION_SIZE);
        pc::Expectation want;
        want.committed = run.committed;

        const pc::ClassInput input{region, kStart, &cut, nvvars::sim::Tear::eraseSparse, want};
        bool inClass = false;
        for (size_t c = 0; c < pc::kClasses.size() && !inClass; ++c) {
            inClass = !pc::kClasses[c].outcomes(input).empty();
            met[c] += inClass ? 1u : 0u;
        }
        Reset();
        const uint8_t row = NvvarsHostRecoveryRow();
        ASSERT_EQ(Mount(), LIBRARY_OK);
        const char *effect = nullptr;
        for (uint16_t id = 0; id < nvvars::host::kIds && effect == nullptr; ++id) {
            uint8_t bytes[17] = {};
            const bool reads = ::ReadString(id, bytes, sizeof bytes) == LIBRARY_OK;
            const uint8_t size = reads ? NvvarsHeaderSize(nvvars::host::HeaderAt(FlashByte(variablesList[id]))) : 0u;
            const std::optional<Value> got =
                reads ? std::optional<Value>(Value(bytes, bytes + (size - STORAGE_RECORD_HEAD))) : std::nullopt;
            if (got == want.committed[id]) {
                continue;
            }
            effect = !got ? "an id lost" : !want.committed[id] ? "a phantom id" : "a value changed";
        }
        if (!inClass && effect != nullptr) {
            ++outsideStates;
            auto &[n, first] = outside[std::to_string(row) + " " + NvvarsRecoveryRowName(row) + ": " + effect];
            first = n++ == 0 ? seed : first;
        }
        InProcess target({});
        oracle.judge(target, region, want, "small store, seed " + std::to_string(seed), &cut,
                     nvvars::sim::Tear::eraseSparse);
    }
    std::cout << "small stores: " << cuts << " cuts of the first compaction's erase (erase_sparse); " << outsideStates
              << " states outside the named classes read other than committed\n";
    for (const auto &[what, count] : outside) {
        std::cout << "  decided by rule " << what << ": " << count.first << " (first: seed " << count.second << ")\n";
    }
    for (size_t c = 0; c < pc::kClasses.size(); ++c) {
        std::cout << "  class \"" << pc::kClasses[c].name << "\": met " << met[c] << "\n";
    }
    std::cout << std::fixed << std::setprecision(1)
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
    EXPECT_EQ(outsideStates, 0u);
    EXPECT_EQ(oracle.failures(), 0u) << failures.str().substr(0, 4000);
}
#endif

#if NVVARS_ERASE_SUSPEND
// First cuts at every launch, suspend, suspension and resume of every erase
// in each mode of its own for an erase (the recoveries below are cut in
// every mode); the points must all have been reached and tried.
TEST(PowerCutSuspend, SuspendPointsInEveryMode)
{
    using nvvars::sim::Tear;
    static constexpr Tear kEraseTears[] = {Tear::eraseUnchanged, Tear::eraseBits,     Tear::eraseWords,
                                           Tear::eraseLeading,   Tear::eraseTrailing, Tear::eraseSparse,
                                           Tear::weakErase};
    static const Workload kSuspendPoints{"suspend points", 1, 1, [](uint32_t seed) { return MakeWorkload(seed, 80); }};
    const std::string report = Sweep(kSuspendPoints, 1, FromEnv("NVVARS_POWERCUT_SUSPEND_SEEDS", 1), kEraseTears);
    for (const char *point : {"suspend asked", "suspended", "resumed"}) {
        EXPECT_NE(report.find(std::string("cuts at \"") + point + "\""), std::string::npos) << point;
    }
}
#else
// One row of kWorkloads at its seeds; `hostOnly` rows are skipped under the
// sanitizers, where the short sequences run the sweep's code.
void SweepRow(std::string_view name, bool hostOnly)
{
#if defined(NVVARS_POWERCUT_SHORT_ONLY)
    if (hostOnly) {
        GTEST_SKIP() << "under the sanitizers the short sequences run the sweep; the host build runs this row";
    }
#else
    (void)hostOnly;
#endif
    const Workload &w = WorkloadNamed(name);
    Sweep(w, w.firstSeed, w.seeds);
}

TEST(PowerCut, ShortSequencesInEveryMode) { SweepRow("short sequences", false); }

TEST(PowerCut, SmallStoresInEveryMode) { SweepRow("small stores", true); }

TEST(PowerCut, SmallStoresThenTheCompactionAfterACutWrite)
{
    SweepRow("small stores, the compaction after a cut write cut too", true);
}

TEST(PowerCut, LongWorkloadsWithCompactionInEveryMode)
{
#if defined(NVVARS_POWERCUT_SHORT_ONLY)
    if (std::getenv("NVVARS_POWERCUT_SEEDS") == nullptr) {
        GTEST_SKIP() << "under the sanitizers the short sequences run the sweep; the host build runs these";
    }
#endif
    const Workload &w = WorkloadNamed("long workloads");
    Sweep(w, FromEnv("NVVARS_POWERCUT_FIRST_SEED", w.firstSeed), FromEnv("NVVARS_POWERCUT_SEEDS", w.seeds));
}

#endif

} // namespace
} // namespace nvvars::test
