// SPDX-License-Identifier: MIT
// The firmware power-cut sweep: the shipped on-chip store, cross-compiled
// with its start-up code (build/fw/powercut_workload.elf), on the emulated
// core over the simulated controller, as a target of the power-cut oracle
// (host/powercut_oracle.h), which tries every mode at every command, cuts
// the recovering Mounts in turn and judges each state.
//
// This file runs the image and keeps its model. A clean run of the seeded
// workload gives its store calls and flash commands; a run cut at command k
// stops the core there. The model comes from the traced calls of the clean
// run and their results: every write that returned LIBRARY_OK before the cut
// call holds, and the write the cut interrupted may read old or new. Every
// few cuts the workload also resumes from the flash the cut left and must
// end with the clean run's values.
//
// usage: emu_powercut_sweep IMAGE.elf [--workload NAME] [--modes a,b,..]
//                           [--seed S] [--seeds N] [--steps N]
//                           [--resume-every N] [--later-boots N]
//                           [--dump FILE] [--suspend]
// --workload picks a row of kWorkloads (by default "seeded").
// --modes limits the tears of the first cut (the nested cuts try every
// mode). --suspend is for the workload built with erase suspend
// (powercut_workload_suspend.elf): the interrupt it names (gWorkloadInterrupt)
// is raised every kSuspendIrqPeriodUs and each command stays busy for
// kSuspendPolls reads, so that every erase meets it pending and suspends;
// the ERSSUSP write, the suspension and the resume are then cut points of
// their own; the clean run must have suspended every erase, and each point
// must be cut in every mode that acts on an erase. NVVARS_FW_SWEEP_SEEDS=N (a soak) sweeps N seeds from S instead of
// --seeds. Exit status 0 when every check held.

#include "cli_args.h"
#include "emulator.h"
#include "mix.h"
#include "powercut_oracle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nvvars::emu;
namespace pc = nvvars::host::powercut;
using nvvars::sim::Tear;

namespace {

/* Busy reads per command and the interrupt's period in the suspend mode.
 * An erase is open to a suspend from its launch to its last busy read,
 * about 100 core clocks (5 us) with the store's short resume wait, so an
 * interrupt every 2 us is pending at each; a resume leaves fewer busy reads
 * than the resume wait, so each erase suspends once. */
constexpr unsigned kSuspendPolls = 16;
constexpr double kSuspendIrqPeriodUs = 5.0;

/* What the runner patches into the workload image before it runs. */
struct Params {
    uint32_t steps;
    uint32_t ids;     /* data ids 1..ids */
    uint32_t compact; /* not 0: a Defragment after the last step */
};

/* The sweep's workloads, one row each. */
struct Workload {
    const char *name;
    const char *about;
    /* Ids and steps drawn from the seed (1 to 4 ids, 1 to 8 writes) and a
     * Defragment at the end; otherwise --steps writes over 40 ids. */
    bool small;
    /* The compaction after a cut write is cut too (Options::compactAfterCutWrite). */
    bool compactAfterCutWrite;
};

constexpr Workload kWorkloads[] = {
    {"seeded", "--steps writes over 40 ids, Defragment when full", false, false},
    {"small", "small stores: 1 to 4 ids, 1 to 8 writes, then Defragment", true, false},
    {"small-second-cut", "small stores, the compaction after a cut write cut too", true, true},
};

constexpr uint32_t kSeededIds = 40u;

Params ParamsFor(const Workload &w, uint32_t seed, uint32_t steps)
{
    if (!w.small) {
        return {steps, kSeededIds, 0u};
    }
    const uint32_t h = nvvars::Mix(seed ^ 0x51A11u);
    return {1u + nvvars::Mix(h) % 8u, 1u + h % 4u, 1u};
}

const Workload &WorkloadNamed(const std::string &name)
{
    const auto w = std::find_if(std::begin(kWorkloads), std::end(kWorkloads),
                                [&](const Workload &row) { return name == row.name; });
    if (w == std::end(kWorkloads)) {
        std::string known;
        for (const Workload &row : kWorkloads) {
            known += std::string(known.empty() ? "" : ", ") + row.name;
        }
        throw std::runtime_error("unknown workload '" + name + "' (known: " + known + ")");
    }
    return *w;
}

/* A word of the image's loadable contents. */
std::optional<uint32_t> ImageWord(const ElfImage &image, uint32_t address)
{
    for (const ElfImage::Segment &seg : image.segments()) {
        if (address >= seg.address && address - seg.address + 4u <= seg.bytes.size()) {
            const uint8_t *b = &seg.bytes[address - seg.address];
            return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        }
    }
    return std::nullopt;
}

/* The machine of the sweep: instant commands, or in the suspend mode the
 * busy reads and the interrupt above. */
Options SweepOptions(const ElfImage &image, bool suspend)
{
    Options o;
    if (!suspend) {
        return o;
    }
    const auto irq = image.symbol("gWorkloadInterrupt");
    const auto number = irq ? ImageWord(image, irq->address) : std::nullopt;
    if (!number || *number > 31u) {
        throw std::runtime_error(image.path() + ": --suspend needs the workload built to serve an interrupt "
                                                "(gWorkloadInterrupt)");
    }
    o.commandPolls = kSuspendPolls;
    o.interrupts.push_back({16u + *number, kSuspendIrqPeriodUs, kSuspendIrqPeriodUs});
    return o;
}

std::vector<uint8_t> LittleEndianBytes(uint64_t v, unsigned n)
{
    std::vector<uint8_t> b(n);
    for (unsigned k = 0; k < n; ++k) {
        b[k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
}

/* The id and value a writer call stores. */
std::optional<std::pair<uint16_t, pc::Value>> WrittenValue(const StoreCall &c)
{
    const auto id = static_cast<uint16_t>(c.args[0] & 0xFFFFu);
    if (c.name == "WriteByte")
        return std::pair{id, pc::Payload(LittleEndianBytes(c.args[1], 1))};
    if (c.name == "WriteWord")
        return std::pair{id, pc::Payload(LittleEndianBytes(c.args[1], 2))};
    if (c.name == "WriteDoubleWord")
        return std::pair{id, pc::Payload(LittleEndianBytes(c.args[1], 4))};
    if (c.name == "WriteDoubleLong")
        return std::pair{id, pc::Payload(LittleEndianBytes(uint64_t{c.args[3]} << 32 | c.args[2], 8))};
    if (c.name == "WriteString")
        return std::pair{id, pc::Payload(c.data)};
    return std::nullopt;
}

/* One store call of the clean run. */
struct Call {
    const StoreCall *call;
    uint32_t end;     /* index after its last flash command in the run */
    pc::Model before; /* committed values when it starts */
};

class Firmware : public pc::Target {
  public:
    Firmware(const ElfImage &image, uint32_t seed, const Params &params, pc::Oracle &oracle, uint32_t resumeEvery,
             bool suspend)
        : image_(image), m_(image, SweepOptions(image, suspend)), seed_(seed), oracle_(oracle),
          resumeEvery_(resumeEvery)
    {
        m_.controller().setSuspendCutPoints(suspend);
        for (const auto &[name, value] :
             {std::pair{"gWorkloadSeed", seed}, std::pair{"gWorkloadSteps", params.steps},
              std::pair{"gWorkloadIds", params.ids}, std::pair{"gWorkloadCompact", params.compact}}) {
            const auto s = image.symbol(name);
            if (!s) {
                throw std::runtime_error(image.path() + ": no symbol " + name);
            }
            m_.controller().load(s->address, LittleEndianBytes(value, 4));
        }
        erased_ = std::vector<uint8_t>(m_.regionSize(), 0xFF);
        m_.controller().load(m_.regionStart(), erased_);
        clean_ = m_.run();
        if (!clean_.ok() || clean_.powerCut) {
            throw std::runtime_error("the clean run failed: " + clean_.failure.message());
        }
        if (const uint32_t st = symbol32("gWorkloadStatus"); st != 0) {
            throw std::runtime_error("the clean run saw status " + std::to_string(st));
        }
        commands_ = m_.controller().log();
        /* With cut points on, an erase logs its launch and one "suspended"
         * entry per suspension. */
        for (const nvvars::sim::Command &c : commands_) {
            if (c.code == nvvars::sim::kEraseSector && c.point == nvvars::sim::CutPoint::launch) {
                ++erases_;
            } else if (c.code == nvvars::sim::kEraseSector && c.point == nvvars::sim::CutPoint::suspended) {
                ++suspends_;
            }
        }
        if (suspend && suspends_ < erases_) {
            throw std::runtime_error("the clean run suspended " + std::to_string(suspends_) + " of its " +
                                     std::to_string(erases_) + " erases: is the image built with erase suspend?");
        }
        pc::Model committed(nvvars::host::kIds);
        /* A call's commands in the log: each launch, with the suspend
         * points of an erase after it. */
        uint32_t at = 0;
        const auto launchAt = [&](uint32_t k) {
            return k < commands_.size() && commands_[k].point == nvvars::sim::CutPoint::launch;
        };
        for (const StoreCall &c : clean_.calls) {
            for (size_t n = 0; n < c.effects.commands.size() && launchAt(at); ++n) {
                ++at;
                while (at < commands_.size() && !launchAt(at)) {
                    ++at;
                }
            }
            calls_.push_back({&c, at, committed});
            if (const auto w = WrittenValue(c); w && c.result == 0) {
                committed[w->first] = w->second;
            }
        }
        final_.committed = committed;
        if (at != commands_.size()) {
            throw std::runtime_error("flash commands outside the traced store calls");
        }
        cleanEnd_ = m_.controller().save(m_.regionStart(), m_.regionSize());
    }

    uint32_t calls() const { return static_cast<uint32_t>(clean_.calls.size()); }
    uint32_t defragments() const
    {
        return static_cast<uint32_t>(std::count_if(clean_.calls.begin(), clean_.calls.end(),
                                                   [](const StoreCall &c) { return c.name == "Defragment"; }));
    }
    uint32_t resumed() const { return resumed_; }
    /* Of those, cuts whose state fell in a named class: run to the end,
     * their values not compared. */
    uint32_t resumedInClass() const { return resumedInClass_; }
    uint32_t erases() const { return erases_; }
    uint32_t suspends() const { return suspends_; }

    /* The model itself: the clean end state reads back whole. */
    void judgeCleanEnd() { oracle_.judge(*this, cleanEnd_, final_, "seed " + std::to_string(seed_) + ", clean end"); }

    uint32_t regionStart() const override { return m_.regionStart(); }
    uint32_t regionSize() const override { return m_.regionSize(); }
    nvvars::sim::Controller &controller() override { return m_.controller(); }

    std::vector<nvvars::sim::Command> cleanRun() override { return commands_; }

    pc::CutRun runToCut(const pc::CutAt &at) override
    {
        m_.controller().load(regionStart(), erased_);
        m_.afterNextReset([at](nvvars::sim::Controller &ctl) { ctl.cutAt(at.command, at.tear, at.seed); });
        const RunResult cut = m_.run();
        const auto c = std::upper_bound(calls_.begin(), calls_.end(), at.command,
                                        [](uint32_t v, const Call &call) { return v < call.end; });
        pc::CutRun out;
        out.context = "in call " + std::to_string(c - calls_.begin() + 1) + " " + c->call->name;
        if (!cut.ok() || !cut.powerCut) {
            out.failure = "the cut run " + (cut.ok() ? std::string("did not stop at the cut") : cut.failure.message());
        }
        out.expectation.committed = c->before;
        if (const auto w = WrittenValue(*c->call)) {
            out.expectation.alternative = {w->first, w->second};
        }
        return out;
    }

    pc::Boot reboot(const std::optional<pc::CutAt> &cut) override
    {
        if (cut) {
            m_.afterNextReset([at = *cut](nvvars::sim::Controller &ctl) { ctl.cutAt(at.command, at.tear, at.seed); });
        }
        pc::Boot boot;
        if (const Failure f = m_.runToMain()) {
            boot.failure = "start-up: " + f.message();
            return boot;
        }
        buffer_ = m_.pushBytes(std::vector<uint8_t>(nvvars::host::kLargestString, 0));
        const CallResult mount = m_.call("Mount");
        boot.powerCut = mount.powerCut;
        boot.status = mount.r0;
        if (!mount.ok()) {
            boot.failure = mount.failure.message();
        }
        return boot;
    }

    pc::Read readString(uint16_t id) override
    {
        const CallResult r = checked("ReadString", {id, buffer_, nvvars::host::kLargestString});
        pc::Read out;
        out.status = static_cast<uint8_t>(r.r0);
        const std::vector<uint8_t> bytes = m_.read(buffer_, nvvars::host::kLargestString);
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
        if (out.status == 0) {
            out.record = m_.index()[id];
        }
        return out;
    }
    uint32_t writeDoubleWord(uint16_t id, uint32_t value) override
    {
        return checked("WriteDoubleWord", {id, value}).r0 & 0xFFu;
    }
    uint32_t defragment() override { return checked("Defragment").r0; }

    /* Every few cuts, from the flash the cut left: the workload resumes
     * and ends with the clean run's values. */
    void afterCut(const std::vector<uint8_t> &image, const std::string &where, const char *namedClass) override
    {
        if (resumeEvery_ == 0 || cuts_++ % resumeEvery_ != 0) {
            return;
        }
        ++resumed_;
        const std::string at = where + ", resumed to the end";
        const RunResult again = m_.run(); /* over the flash the oracle restored */
        if (!again.ok() || again.powerCut) {
            oracle_.fail(*this, at, "the resumed run failed: " + again.failure.message(), image);
        } else if (const uint32_t st = symbol32("gWorkloadStatus"); st != 0) {
            oracle_.fail(*this, at, "the resumed run saw status " + std::to_string(st), image);
        } else if (namedClass != nullptr) {
            /* Its Mount may have read a value never written (a mistaken
             * header's id), which the rest of the workload need not
             * overwrite: the end holds no known values to compare. */
            ++resumedInClass_;
        } else {
            oracle_.judge(*this, m_.controller().save(regionStart(), regionSize()), final_, at);
        }
    }

  private:
    /* A call the emulated core must complete; its failure fails the state. */
    CallResult checked(std::string_view name, std::array<uint32_t, 4> args = {})
    {
        CallResult r = m_.call(name, args);
        if (!r.ok()) {
            throw std::runtime_error(std::string(name) + ": " + r.failure.message());
        }
        return r;
    }

    uint32_t symbol32(const char *name) const
    {
        const auto s = image_.symbol(name);
        return s ? m_.read32(s->address) : 0u;
    }

    const ElfImage &image_;
    Machine m_;
    uint32_t seed_;
    pc::Oracle &oracle_;
    uint32_t resumeEvery_;
    uint32_t cuts_ = 0;
    uint32_t resumed_ = 0;
    uint32_t resumedInClass_ = 0;
    uint32_t erases_ = 0;   /* erase commands of the clean run */
    uint32_t suspends_ = 0; /* of them suspended */
    uint32_t buffer_ = 0;   /* ReadString's buffer, pushed at each boot */
    std::vector<uint8_t> erased_;
    std::vector<uint8_t> cleanEnd_;
    RunResult clean_;
    std::vector<nvvars::sim::Command> commands_;
    std::vector<Call> calls_;
    pc::Expectation final_;
};

std::vector<Tear> ParseModes(const std::string &list)
{
    std::vector<Tear> out;
    std::stringstream in(list);
    std::string name;
    while (std::getline(in, name, ',')) {
        const auto m = std::find_if(pc::kCutModes.begin(), pc::kCutModes.end(),
                                    [&](const pc::CutMode &mode) { return name == nvvars::sim::TearName(mode.tear); });
        if (m == pc::kCutModes.end()) {
            throw std::runtime_error("unknown tear mode '" + name + "'");
        }
        out.push_back(m->tear);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        std::string elf;
        std::vector<Tear> modes;
        pc::Options options;
        uint32_t seed = 1;
        uint32_t seeds = 1;
        uint32_t steps = 300;
        uint32_t resumeEvery = 16;
        bool suspend = false;
        std::string modeList;
        std::string workloadName = kWorkloads[0].name;
        int laterBoots = options.laterBoots;
        CLI::App app{"The power-cut sweep over a firmware workload image on the emulated core."};
        app.name("emu_powercut_sweep");
        app.add_option("IMAGE", elf, "the workload image (powercut_workload.elf)")->required();
        app.add_option("--workload", workloadName, "the workload: seeded, small or small-second-cut");
        app.add_option("--modes", modeList, "the tears of the first cut, a,b,...; the nested cuts try every mode");
        nvvars::host::AddNumberOption(app, "--seed", seed, "the first seed");
        nvvars::host::AddNumberOption(app, "--seeds", seeds, "seeds to sweep (NVVARS_FW_SWEEP_SEEDS overrides)");
        nvvars::host::AddNumberOption(app, "--steps", steps, "workload steps");
        nvvars::host::AddNumberOption(app, "--resume-every", resumeEvery,
                                      "resume the workload from every Nth first cut");
        app.add_option("--later-boots", laterBoots, "boots after each judgement");
        app.add_option("--dump", options.dumpPath, "write the states judged to FILE");
        app.add_flag("--suspend", suspend, "the workload built with erase suspend: raise its interrupt");
        if (const std::optional<int> exit = nvvars::host::ParseArguments(app, argc, argv)) {
            return *exit;
        }
        options.laterBoots = laterBoots;
        const Workload &workload = WorkloadNamed(workloadName);
        options.compactAfterCutWrite = workload.compactAfterCutWrite;
        if (!modeList.empty()) {
            modes = ParseModes(modeList);
        }
        if (const char *s = std::getenv("NVVARS_FW_SWEEP_SEEDS")) {
            const auto n = nvvars::host::ParseNumber(s, UINT32_MAX);
            if (!n) {
                throw std::runtime_error(std::string("NVVARS_FW_SWEEP_SEEDS: '") + s + "' is not a number");
            }
            seeds = static_cast<uint32_t>(*n);
        }
        const ElfImage image = ElfImage::load(elf);

        pc::Oracle oracle(options);
        uint32_t resumed = 0;
        uint32_t resumedInClass = 0;
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t s = seed; s < seed + seeds && !oracle.stopped(); ++s) {
            const Params params = ParamsFor(workload, s, steps);
            Firmware firmware(image, s, params, oracle, resumeEvery, suspend);
            std::printf("seed %u: %u steps over %u ids, %u store calls, %zu flash commands, %u Defragment calls", s,
                        params.steps, params.ids, firmware.calls(), firmware.cleanRun().size(), firmware.defragments());
            if (suspend) {
                std::printf(", %u erases, %u suspended", firmware.erases(), firmware.suspends());
            }
            std::printf("\n");
            std::fflush(stdout);
            firmware.judgeCleanEnd();
            oracle.sweep(firmware, s, modes);
            resumed += firmware.resumed();
            resumedInClass += firmware.resumedInClass();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ostringstream report;
        oracle.report(report, std::string("firmware sweep, ") + workload.about, seconds);
        std::cout << report.str() << resumed << " cut runs resumed to the end (" << resumedInClass
                  << " from a state in a named class, run without a comparison of their end)\n";
        /* In the suspend mode every suspend point must have been cut in
         * every mode that acts on an erase, at some level. */
        uint32_t missing = 0;
        for (const nvvars::sim::CutPoint point :
             {nvvars::sim::CutPoint::suspendAsked, nvvars::sim::CutPoint::suspended, nvvars::sim::CutPoint::resumed}) {
            for (const pc::CutMode &mode : pc::kCutModes) {
                const std::string line = std::string("cuts at \"") + nvvars::sim::CutPointName(point) + "\" in " +
                                         nvvars::sim::TearName(mode.tear) + ": ";
                if (suspend && mode.nested && nvvars::sim::TearActsOn(mode.tear, nvvars::sim::kEraseSector) &&
                    report.str().find(line) == std::string::npos) {
                    std::cout << "no cut at \"" << nvvars::sim::CutPointName(point) << "\" in "
                              << nvvars::sim::TearName(mode.tear) << "\n";
                    ++missing;
                }
            }
        }
        return oracle.failures() == 0 && missing == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "emu_powercut_sweep: %s\n", e.what());
        return 2;
    }
}
