// SPDX-License-Identifier: MIT
// The firmware power-cut sweep: the shipped on-chip store, cross-compiled
// with its start-up code (build/fw/powercut_workload.elf), on the emulated
// core over the simulated controller.
//
// A clean run of the seeded workload gives its store calls and flash
// commands. Then, for every command index k and every tear mode, the image
// runs from the same start with the power cut at command k (the core stops
// there), and a reset and a checking pass follow: Mount, read every id,
// compare with the model of committed values, write a probe (after one
// Defragment at the latest), read every id again, and after one more reset
// and Mount find the probe and every value once more. The model lives here,
// fed by the traced calls of the clean run and their results: every write
// that returned LIBRARY_OK before the cut call holds, and the write the cut
// interrupted may read old or new. Mount must never leave both halves used
// and no command may leave the storage region. Where the recovering Mount
// issues commands, it is cut again at each of them in every mode, and the
// recovery of that recovery once more (in the same mode), each followed by
// the checking pass. Every few cuts the workload also resumes from the flash
// the cut left and must end with the clean run's values.
//
// The guarantee is the host sweep's (tests/powercut_test.cpp), for every
// mode: any difference is a failure, printed with the seed, the cut points
// and modes, the halves' first records and the first id that differs.
//
// usage: emu_powercut_sweep IMAGE.elf [--modes a,b,..] [--seed S] [--seeds N]
//                           [--steps N] [--resume-every N]
// NVVARS_FW_SWEEP_SEEDS=N (a soak) sweeps N seeds from S instead of --seeds.
// Exit status 0 when every check held.

#include "emulator.h"
#include "layout.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace nvvars_emu;
using ftfa_sim::Tear;

namespace {

constexpr uint32_t kRegionStart = 0x19000u;
constexpr uint32_t kRegionSize = 0x1000u;
constexpr uint16_t kIds = 100;
constexpr uint16_t kProbeId = 99; /* never written by the workload */
constexpr uint32_t kProbe = 0x5A5A5A5Au;
constexpr uint8_t kIdDoesNotExist = 14u;
constexpr uint8_t kFullMemory = 11u;

using Value = std::vector<uint8_t>; /* the payload as ReadString returns it */
using Model = std::vector<std::optional<Value>>;

/* The record of n value bytes takes (3 + n) bytes rounded up to a multiple
 * of 4; a reader returns the value zero-padded to the record less its
 * header. Written from the record format, not from the store's code. */
Value payload(std::vector<uint8_t> bytes)
{
    bytes.resize(((3u + bytes.size() + 3u) & ~size_t{3}) - 3u, 0u);
    return bytes;
}

std::vector<uint8_t> little(uint64_t v, unsigned n)
{
    std::vector<uint8_t> b(n);
    for (unsigned k = 0; k < n; ++k) {
        b[k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
}

/* The id and payload a writer call stores. */
std::optional<std::pair<uint16_t, Value>> written(const StoreCall &c)
{
    const auto id = static_cast<uint16_t>(c.args[0] & 0xFFFFu);
    if (c.name == "WriteByte")
        return std::pair{id, payload(little(c.args[1], 1))};
    if (c.name == "WriteWord")
        return std::pair{id, payload(little(c.args[1], 2))};
    if (c.name == "WriteDoubleWord")
        return std::pair{id, payload(little(c.args[1], 4))};
    if (c.name == "WriteDoubleLong")
        return std::pair{id, payload(little(uint64_t{c.args[3]} << 32 | c.args[2], 8))};
    if (c.name == "WriteString")
        return std::pair{id, payload(c.data)};
    return std::nullopt;
}

struct Call {
    const StoreCall *call;
    uint32_t first; /* index of its first flash command in the run */
    uint32_t end;
    Model before;                /* committed values when it starts */
    std::vector<uint32_t> heads; /* longwords whose program commits a record */
};

struct Tally {
    uint64_t cuts = 0;
    uint64_t second = 0;
    uint64_t runs = 0; /* runs and checking passes of the emulated core */
    uint64_t resumed = 0;
    uint64_t third = 0;
    uint64_t lost = 0;
    uint64_t failures = 0;
    uint64_t laterBoots = 0; /* boots after a checking pass over weak cells */
    uint64_t unerased = 0;   /* programs of longwords not erased at the user margin */
    double seconds = 0;
};

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

template <typename Command> std::string describe(const Command &c)
{
    return std::string(c.code == kCmdEraseSector ? "erase" : "prog lw") + " @" + hex(c.address);
}

/* The first records of both halves, for a failure report. */
std::string firstRecords(const std::vector<uint8_t> &region)
{
    std::ostringstream out;
    const nvtool::Layout layout = nvtool::DecodeRegion(region);
    for (int h = 0; h < 2; ++h) {
        const nvtool::Half &half = layout.halves[h];
        out << "\n    " << nvtool::HalfName(h) << " half: " << half.records.size() << " records";
        for (size_t k = 0; k < half.records.size() && k < 4; ++k) {
            const nvtool::Record &r = half.records[k];
            out << (k == 0 ? ": " : ", ") << "id " << r.id << " size " << int{r.size} << " @"
                << hex(kRegionStart + r.offset);
        }
        if (half.end == nvtool::LogEnd::damaged) {
            out << "; log ends at a damaged header (id " << half.damagedId << ", size " << int{half.damagedSize} << ")";
        }
    }
    return out.str();
}

/* The modes of the binary model at strength 1/2, the erase forms and the
 * physical model's modes: the default of the first cut and every mode of the
 * nested ones. */
constexpr Tear kNestedTears[] = {Tear::none,         Tear::complete,    Tear::partial,       Tear::erase_unchanged,
                                 Tear::erase_bits,   Tear::erase_words, Tear::erase_leading, Tear::erase_trailing,
                                 Tear::weak_program, Tear::weak_erase};

class Sweep {
  public:
    /* The region with its weak cells, so that a checking pass starts from
     * the cut's cells in between, not from what they read once. */
    struct Saved {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> weak;
    };
    Saved saved() const { return {region(), m_.controller().save_weak(kRegionStart, kRegionSize)}; }
    void restore(const Saved &s)
    {
        m_.controller().load(kRegionStart, s.bytes);
        m_.controller().load_weak(kRegionStart, s.weak);
    }

    Sweep(const ElfImage &image, uint32_t seed, uint32_t steps) : image_(image), m_(image), seed_(seed)
    {
        for (const auto &[name, value] : {std::pair{"gWorkloadSeed", seed}, std::pair{"gWorkloadSteps", steps}}) {
            const auto s = image.symbol(name);
            if (!s) {
                throw std::runtime_error(image.path() + ": no symbol " + name);
            }
            m_.controller().load(s->address, little(value, 4));
        }
        erased_ = std::vector<uint8_t>(kRegionSize, 0xFF);
        m_.controller().load(kRegionStart, erased_);
        clean_ = m_.run();
        if (!clean_.ok() || clean_.powerCut) {
            throw std::runtime_error("the clean run failed: " + clean_.failure.message());
        }
        if (const uint32_t st = symbol32("gWorkloadStatus"); st != 0) {
            throw std::runtime_error("the clean run saw status " + std::to_string(st));
        }
        commands_ = m_.controller().log();
        Model committed(kIds);
        uint32_t at = 0;
        for (const StoreCall &c : clean_.calls) {
            Call call{&c, at, at + static_cast<uint32_t>(c.effects.commands.size()), committed, {}};
            at = call.end;
            const auto w = written(c);
            if (w && c.result == 0) {
                committed[w->first] = w->second;
                call.heads.push_back(c.indexAfter[w->first]);
            }
            if (c.name == "Defragment" && c.result == 0) {
                for (uint32_t a : c.indexAfter) {
                    if (a != 0xFFFFFFFFu) {
                        call.heads.push_back(a);
                    }
                }
            }
            calls_.push_back(std::move(call));
        }
        final_ = committed;
        if (at != commands_.size()) {
            throw std::runtime_error("flash commands outside the traced store calls");
        }
        defragments_ = static_cast<uint32_t>(std::count_if(clean_.calls.begin(), clean_.calls.end(),
                                                           [](const StoreCall &c) { return c.name == "Defragment"; }));
        /* The model itself: the clean end state reads back whole. */
        const std::vector<uint8_t> end = region();
        std::ostringstream why;
        uint32_t lost = 0;
        check(final_, std::nullopt, why, lost);
        if (!why.str().empty()) {
            throw std::runtime_error("the clean end state does not match the model: " + why.str() + firstRecords(end));
        }
    }

    uint32_t commands() const { return static_cast<uint32_t>(commands_.size()); }
    uint32_t calls() const { return static_cast<uint32_t>(clean_.calls.size()); }
    uint32_t defragments() const { return defragments_; }
    uint8_t code(uint32_t k) const { return commands_[k].code; }
    uint32_t unerasedPrograms() const { return m_.controller().unerased_programs(); }

    /* Cut at command k in one mode, check, second cuts, maybe resume. */
    void cutAt(uint32_t k, Tear tear, bool resume, Tally &t)
    {
        const uint32_t cutSeed = seed_ * 7919u + k;
        m_.controller().load(kRegionStart, erased_);
        m_.afterNextReset([&](ftfa_sim::Controller &ctl) { ctl.cut_at(k, tear, cutSeed); });
        const RunResult cut = m_.run();
        ++t.runs;
        ++t.cuts;
        const Call &c = callOf(k);
        std::string where = "seed " + std::to_string(seed_) + ", cut at command " + std::to_string(k) + " (" +
                            describe(commands_[k]) + ", " + ftfa_sim::TearName(tear) + ", cut seed " +
                            std::to_string(cutSeed) + ", in call " + std::to_string(&c - calls_.data() + 1) + " " +
                            c.call->name + ")";
        if (!cut.ok() || !cut.powerCut) {
            report(t, where,
                   "the cut run " + (cut.ok() ? std::string("did not stop at the cut") : cut.failure.message()),
                   region());
            return;
        }
        const Saved afterCut = saved();
        recover(t, where, c, afterCut, tear, cutSeed, 1);

        if (resume) {
            /* From the checking pass's flash: the workload resumes and ends
             * with the clean run's values (the probe aside). */
            restore(afterCut);
            const RunResult again = m_.run();
            ++t.runs;
            ++t.resumed;
            std::ostringstream why;
            uint32_t lost = 0;
            if (!again.ok() || again.powerCut) {
                why << "the resumed run failed: " << again.failure.message();
            } else if (const uint32_t st = symbol32("gWorkloadStatus"); st != 0) {
                why << "the resumed run saw status " << st << "; ";
            } else {
                ++t.runs;
                check(final_, std::nullopt, why, lost);
            }
            if (!why.str().empty()) {
                t.lost += lost;
                report(t, where + ", resumed to the end", why.str(), afterCut.bytes);
            }
        }
    }

  private:
    /* The checking pass over the flash a cut left (level 1: the cut in the
     * workload, 2 and 3: cuts in the recovering Mount), then the cuts of
     * the next level at every command that Mount issued. */
    void recover(Tally &t, const std::string &where, const Call &c, const Saved &before, Tear tear, uint32_t cutSeed,
                 int level)
    {
        std::ostringstream why;
        uint32_t lost = 0;
        std::vector<FlashCommand> mountCommands;
        ++t.runs;
        restore(before);
        check(c.before, written(*c.call), why, lost, &mountCommands, &t);
        if (!why.str().empty()) {
            t.lost += lost;
            report(t, where, why.str(), before.bytes);
            return;
        }
        if (level == 3) {
            return;
        }
        for (uint32_t j = 0; j < mountCommands.size(); ++j) {
            for (const Tear next : kNestedTears) {
                /* Every mode after the first cut; the same mode after that;
                 * on each command only the modes that differ there. */
                if ((level == 2 && next != tear) || !ftfa_sim::TearActsOn(next, mountCommands[j].code)) {
                    continue;
                }
                const uint32_t seed = cutSeed * 31u + 1000003u * (j + 1);
                const std::string at = where + (level == 1 ? ", second" : ", third") + " cut at command " +
                                       std::to_string(j) + " (" + describe(mountCommands[j]) + ", " +
                                       ftfa_sim::TearName(next) + ") of the recovering Mount";
                ++t.runs;
                ++(level == 1 ? t.second : t.third);
                restore(before);
                m_.afterNextReset([&](ftfa_sim::Controller &ctl) { ctl.cut_at(j, next, seed); });
                if (const Failure f = m_.runToMain()) {
                    report(t, at, "start-up: " + f.message(), before.bytes);
                    continue;
                }
                const CallResult mount = m_.call("Mount");
                const bool weak = std::any_of(before.weak.begin(), before.weak.end(), [](uint8_t w) { return w != 0; });
                if (!mount.powerCut && mount.ok() && weak) {
                    /* Cells in between read afresh: this Mount took another
                     * path and finished before the cut; check what it left. */
                    recover(t, at, c, saved(), next, seed, level + 1);
                    continue;
                }
                if (!mount.powerCut) {
                    report(t, at,
                           mount.ok() ? "the recovering Mount issued fewer commands than before"
                                      : mount.failure.message(),
                           before.bytes);
                    continue;
                }
                recover(t, at, c, saved(), next, seed, level + 1);
            }
        }
    }

    void report(Tally &t, const std::string &where, const std::string &what, const std::vector<uint8_t> &region)
    {
        ++t.failures;
        if (t.failures <= 20) {
            std::printf("FAILED: %s: %s\n  halves before the checking pass:%s\n", where.c_str(), what.c_str(),
                        firstRecords(region).c_str());
        }
    }

    const Call &callOf(uint32_t k) const
    {
        auto it =
            std::upper_bound(calls_.begin(), calls_.end(), k, [](uint32_t v, const Call &c) { return v < c.end; });
        return *it;
    }

    std::vector<uint8_t> region() const { return m_.controller().save(kRegionStart, kRegionSize); }

    uint32_t symbol32(const char *name) const
    {
        const auto s = image_.symbol(name);
        return s ? m_.read32(s->address) : 0u;
    }

    /* Reads every id after a reset and a Mount; appends to `why` what is
     * wrong ("lost" for values, "FAIL" for the rest), first difference
     * first, and counts the values lost. */
    void check(const Model &want, const std::optional<std::pair<uint16_t, Value>> &underWay, std::ostringstream &why,
               uint32_t &lost, std::vector<FlashCommand> *mountCommands = nullptr, Tally *tally = nullptr)
    {
        if (const Failure f = m_.runToMain()) {
            why << "FAIL start-up: " << f.message() << "; ";
            return;
        }
        const CallResult mount = m_.call("Mount");
        if (mountCommands != nullptr) {
            *mountCommands = mount.effects.commands;
        }
        if (!mount.ok() || mount.r0 != 0) {
            why << "FAIL Mount returned " << mount.r0 << " " << mount.failure.message() << "; ";
            return;
        }
        const nvtool::Layout layout = nvtool::DecodeRegion(region());
        if (layout.halves[0].used && layout.halves[1].used) {
            why << "FAIL Mount left both halves used; ";
        }
        uint32_t buffer = m_.pushBytes(std::vector<uint8_t>(20, 0));
        std::vector<std::optional<Value>> reads(kIds);
        auto compare = [&](const char *when, bool skipProbe, bool same = false) {
            uint32_t n = 0;
            for (uint16_t id = 0; id < kIds; ++id) {
                if (skipProbe && id == kProbeId) {
                    continue;
                }
                const CallResult r = m_.call("ReadString", {id, buffer, 17});
                std::optional<Value> got;
                const auto status = static_cast<uint8_t>(r.r0);
                if (!r.ok()) {
                    why << "FAIL ReadString(" << id << "): " << r.failure.message() << "; ";
                    return n;
                }
                if (status == 0) {
                    const uint32_t at = m_.index()[id];
                    const uint8_t size = m_.read(at + 2u, 1)[0];
                    got = m_.read(buffer, size - 3u);
                } else if (status != kIdDoesNotExist) {
                    why << "FAIL ReadString(" << id << ") returned " << int{status} << "; ";
                }
                bool ok = got == want[id] || (underWay && underWay->first == id && got == underWay->second);
                if (same) {
                    ok = ok && got == reads[id]; /* the one value of the first boot */
                } else {
                    reads[id] = got;
                }
                if (!ok && n++ == 0) {
                    why << "lost " << when << ": first id that differs is " << id << " (reads "
                        << (got ? std::to_string(got->size()) + " bytes" : "nothing") << ", committed "
                        << (want[id] ? std::to_string(want[id]->size()) + " bytes" : "nothing") << "); ";
                }
            }
            return n;
        };
        lost = compare("after Mount", false);
        if (lost == 0 && m_.controller().weak_bits(kRegionStart, kRegionSize) != 0u) {
            /* Cells in between read afresh at every boot: three more boots
             * read every id the same. */
            for (int boot = 0; boot < 3 && lost == 0 && why.str().empty(); ++boot) {
                if (const Failure f = m_.runToMain()) {
                    why << "FAIL start-up: " << f.message() << "; ";
                    return;
                }
                buffer = m_.pushBytes(std::vector<uint8_t>(20, 0));
                if (m_.call("Mount").r0 != 0) {
                    why << "FAIL Mount of a later boot; ";
                }
                lost = compare("on a later boot", false, true);
                if (tally != nullptr) {
                    ++tally->laterBoots;
                }
            }
        }
        /* The store keeps working: a write succeeds, at the latest after one
         * Defragment, and reads back. */
        uint32_t st = m_.call("WriteDoubleWord", {kProbeId, kProbe}).r0 & 0xFFu;
        if (st == kFullMemory) {
            const CallResult d = m_.call("Defragment");
            if (d.r0 != 0) {
                why << "FAIL Defragment after a full write returned " << d.r0 << "; ";
            }
            st = m_.call("WriteDoubleWord", {kProbeId, kProbe}).r0 & 0xFFu;
        }
        if (st != 0) {
            why << "FAIL the write after recovery returned " << st << "; ";
        } else if (m_.call("ReadDoubleWord", {kProbeId}).r0 != kProbe) {
            why << "FAIL the probe does not read back; ";
        }
        if (lost == 0) {
            lost = compare("after a write and Defragment", true);
        }
        /* What reads back also reads back after the next reset. */
        if (lost == 0 && why.str().empty()) {
            checkCommands(why);
            if (const Failure f = m_.runToMain()) {
                why << "FAIL start-up: " << f.message() << "; ";
                return;
            }
            buffer = m_.pushBytes(std::vector<uint8_t>(20, 0));
            if (m_.call("Mount").r0 != 0 || m_.call("ReadDoubleWord", {kProbeId}).r0 != kProbe) {
                why << "FAIL the probe is lost by the next reset; ";
            }
            lost = compare("after the next reset", true);
        }
        checkCommands(why);
    }

    void checkCommands(std::ostringstream &why)
    {
        for (const ftfa_sim::Command &c : m_.controller().log()) {
            if (c.address < kRegionStart || c.address >= kRegionStart + kRegionSize) {
                why << "FAIL a flash command at " << hex(c.address) << " outside the region; ";
                break;
            }
        }
    }

    const ElfImage &image_;
    Machine m_;
    uint32_t seed_;
    std::vector<uint8_t> erased_;
    RunResult clean_;
    std::vector<ftfa_sim::Command> commands_;
    std::vector<Call> calls_;
    Model final_;
    uint32_t defragments_ = 0;
};

std::vector<Tear> parseModes(const std::string &list)
{
    std::vector<Tear> out;
    std::stringstream in(list);
    std::string name;
    while (std::getline(in, name, ',')) {
        bool found = false;
        for (const Tear t : ftfa_sim::kAllTears) {
            if (name == ftfa_sim::TearName(t)) {
                out.push_back(t);
                found = true;
            }
        }
        if (!found) {
            throw std::runtime_error("unknown tear mode '" + name + "'");
        }
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        std::string elf;
        std::vector<Tear> modes(std::begin(kNestedTears), std::end(kNestedTears));
        uint32_t seed = 1;
        uint32_t seeds = 1;
        uint32_t steps = 300;
        uint32_t resumeEvery = 16;
        for (int k = 1; k < argc; ++k) {
            const std::string opt = argv[k];
            auto number = [&] {
                if (k + 1 >= argc) {
                    throw std::runtime_error(opt + " needs a value");
                }
                return static_cast<uint32_t>(std::strtoul(argv[++k], nullptr, 0));
            };
            if (opt == "--modes" && k + 1 < argc) {
                modes = parseModes(argv[++k]);
            } else if (opt == "--seed") {
                seed = number();
            } else if (opt == "--seeds") {
                seeds = number();
            } else if (opt == "--steps") {
                steps = number();
            } else if (opt == "--resume-every") {
                resumeEvery = number();
            } else if (!opt.starts_with("-") && elf.empty()) {
                elf = opt;
            } else {
                throw std::runtime_error("bad argument '" + opt + "'");
            }
        }
        if (elf.empty()) {
            throw std::runtime_error("no image given");
        }
        if (const char *s = std::getenv("NVVARS_FW_SWEEP_SEEDS")) {
            seeds = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
        }
        const ElfImage image = ElfImage::load(elf);

        std::map<Tear, Tally> tallies;
        Tally all;
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t s = seed; s < seed + seeds; ++s) {
            Sweep sweep(image, s, steps);
            std::printf("seed %u: %u steps, %u store calls, %u flash commands, %u Defragment calls\n", s, steps,
                        sweep.calls(), sweep.commands(), sweep.defragments());
            uint32_t n = 0;
            for (const Tear tear : modes) {
                const auto t0 = std::chrono::steady_clock::now();
                Tally &t = tallies[tear];
                for (uint32_t k = 0; k < sweep.commands(); ++k) {
                    /* A mode that leaves this command as another mode does
                     * is not run again. */
                    if (!ftfa_sim::TearActsOn(tear, sweep.code(k))) {
                        continue;
                    }
                    sweep.cutAt(k, tear, resumeEvery != 0 && n++ % resumeEvery == 0, t);
                }
                t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            all.unerased += sweep.unerasedPrograms();
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-16s %7s %7s %7s %7s %7s %5s %8s\n", "mode", "cuts", "second", "third", "runs", "resumed", "lost",
                    "seconds");
        for (const auto &[tear, t] : tallies) {
            std::printf("%-16s %7llu %7llu %7llu %7llu %7llu %5llu %8.1f\n", ftfa_sim::TearName(tear),
                        static_cast<unsigned long long>(t.cuts), static_cast<unsigned long long>(t.second),
                        static_cast<unsigned long long>(t.third), static_cast<unsigned long long>(t.runs),
                        static_cast<unsigned long long>(t.resumed), static_cast<unsigned long long>(t.lost), t.seconds);
            all.cuts += t.cuts;
            all.second += t.second;
            all.third += t.third;
            all.runs += t.runs;
            all.resumed += t.resumed;
            all.lost += t.lost;
            all.failures += t.failures;
            all.laterBoots += t.laterBoots;
        }
        std::printf("total: %llu cuts, %llu second cuts, %llu third cuts, %llu runs, %llu resumed to the end, "
                    "%llu later boots over weak cells, %llu values lost, %llu programs over longwords not erased, "
                    "%llu failures; %.1f s\n",
                    static_cast<unsigned long long>(all.cuts), static_cast<unsigned long long>(all.second),
                    static_cast<unsigned long long>(all.third), static_cast<unsigned long long>(all.runs),
                    static_cast<unsigned long long>(all.resumed), static_cast<unsigned long long>(all.laterBoots),
                    static_cast<unsigned long long>(all.lost), static_cast<unsigned long long>(all.unerased),
                    static_cast<unsigned long long>(all.failures), wall);
        return all.failures == 0 && all.unerased == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "emu_powercut_sweep: %s\n", e.what());
        return 2;
    }
}
