// SPDX-License-Identifier: MIT
#include "powercut_oracle.h"

#include "mix.h"

#include "nvvars.h"
#include "nvvars_record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string_view>

namespace nvvars::host::powercut {

namespace {

using nvvars::sim::Tear;

/* The binary model at strength 1/2, the erase forms, the physical model's
 * two modes (cells left in between), and the binary model's other
 * strengths: a program cut late in its pulse (each bit cleared at p from 0.9
 * to 1) and an erase that set few bits (p = 1/1000). The other strengths are
 * first cuts only: the recoveries under them are cut at 1/2 and in the
 * physical model. Which command a mode acts on is the controller's fact
 * (nvvars::sim::TearActsOn). */
constexpr CutMode kModeTable[] = {
    {Tear::none, true},        {Tear::complete, true},   {Tear::partial, true},      {Tear::eraseUnchanged, true},
    {Tear::eraseBits, true},   {Tear::eraseWords, true}, {Tear::eraseLeading, true}, {Tear::eraseTrailing, true},
    {Tear::weakProgram, true}, {Tear::weakErase, true},  {Tear::programLate, false}, {Tear::eraseSparse, false},
};

/* Boots after the probe write over a state with weak cells, each reading
 * them afresh. */
constexpr int kWeakLaterBoots = 3;

/* The newest value of every id in one half of a region image, as a reader
 * gets it. */
Model HalfValues(const std::vector<uint8_t> &region, const Half &half)
{
    Model m(kIds);
    for (const Record &r : half.records) {
        if (r.id < kIds) {
            m[r.id] = Value(region.begin() + r.offset + kHeaderBytes, region.begin() + r.offset + r.size);
        }
    }
    return m;
}

/* The bytes a compaction of the half copies: its newest record of each id in
 * ascending id order, packed from the half's start. */
std::vector<uint8_t> CanonicalCopy(const std::vector<uint8_t> &region, const Half &half)
{
    std::vector<const Record *> newest(kIds, nullptr);
    for (const Record &r : half.records) {
        if (r.id < kIds) {
            newest[r.id] = &r;
        }
    }
    std::vector<uint8_t> out;
    for (const Record *r : newest) {
        if (r != nullptr) {
            out.insert(out.end(), region.begin() + r->offset, region.begin() + r->offset + r->size);
        }
    }
    return out;
}

/* Whether copy could be a copy of source in progress: it has no 0 bit
 * outside source's canonical copy (and erased flash past its end). */
bool CouldBeCopyOf(const std::vector<uint8_t> &region, const Half &copy, const Half &source)
{
    const std::vector<uint8_t> canonical = CanonicalCopy(region, source);
    for (uint32_t i = 0; i < copy.size; ++i) {
        const uint8_t s = i < canonical.size() ? canonical[i] : 0xFFu;
        if ((s & ~region[copy.start + i] & 0xFFu) != 0u) {
            return false;
        }
    }
    return true;
}

/* A pair of halves that no Mount can decide: each reads as a complete copy
 * (ids strictly ascending, nothing after the log), both hold the same ids,
 * and neither could be a copy in progress of the other (each has a 0 bit
 * where the other's log, erased past its end, has a 1). Either half can be
 * the compaction that was complete while the other is an old half whose
 * erase was torn so that only an older compaction at its start survived.
 * The Mount must keep one of them whole. */
std::vector<Model> UndecidablePair(const ClassInput &state)
{
    const std::vector<uint8_t> &region = state.region;
    const Layout layout = DecodeRegion(region);
    std::array<std::vector<uint16_t>, 2> ids;
    for (size_t h = 0; h < 2; ++h) {
        const Half &half = layout.halves[h];
        if (!half.used || half.end == LogEnd::damaged || half.leftover) {
            return {};
        }
        for (const Record &r : half.records) {
            if (r.id >= kIds || (!ids[h].empty() && r.id <= ids[h].back())) {
                return {};
            }
            ids[h].push_back(r.id);
        }
    }
    if (ids[0] != ids[1]) {
        return {};
    }
    /* Each half is a complete copy: its log is its canonical copy. */
    if (CouldBeCopyOf(region, layout.halves[0], layout.halves[1]) ||
        CouldBeCopyOf(region, layout.halves[1], layout.halves[0])) {
        return {};
    }
    return {HalfValues(region, layout.halves[0]), HalfValues(region, layout.halves[1])};
}

/* What a reader may find when the halves say nothing new: the committed
 * values, and those with the write under way done. */
std::vector<Model> Expected(const Expectation &e)
{
    std::vector<Model> out{e.committed};
    if (e.alternative) {
        out.push_back(e.committed);
        out.back()[e.alternative->id] = e.alternative->value;
    }
    return out;
}

/* A torn program of the longword that commits a record (the store programs
 * a record's header last), in the binary model, that reads as another sound
 * header: another id, another size or another first value byte. The bits
 * it cleared are a subset of the header's, and no check field tells such a
 * header from one a write of it would leave, so the log is read as it
 * stands (a changed size may make the following longwords records too);
 * the committed values are allowed as well. */
std::vector<Model> MistakenHeader(const ClassInput &state)
{
    const nvvars::sim::Command *c = state.cut;
    if (c == nullptr || c->code != nvvars::sim::kProgramLongword ||
        (state.tear != Tear::partial && state.tear != Tear::programLate) || c->address < state.regionStart ||
        c->address - state.regionStart + kHeaderBytes > state.region.size()) {
        return {};
    }
    const uint32_t offset = c->address - state.regionStart;
    if (HeaderAt(&state.region[offset]) == c->data) {
        return {};
    }
    const Layout layout = DecodeRegion(state.region);
    const int h = IndexedHalf(layout);
    if (h < 0) {
        return {};
    }
    const std::vector<Record> &records = layout.halves[h].records;
    if (std::none_of(records.begin(), records.end(), [&](const Record &r) { return r.offset == offset; })) {
        return {};
    }
    std::vector<Model> out = Expected(state.expectation);
    out.push_back(HalfValues(state.region, layout.halves[h]));
    return out;
}

/* A state a torn erase left in the binary model (bits set, the erase
 * neither undone nor done) with both halves used and no write under way,
 * the erased half E reading otherwise than the committed values and the
 * other half C reading exactly them: the halves, E's index and E's values;
 * nullopt for any other state. */
struct GainedBits {
    Layout layout;
    int erased;
    Model gained;
};
std::optional<GainedBits> TornEraseWithGainedBits(const ClassInput &state)
{
    const nvvars::sim::Command *c = state.cut;
    if (c == nullptr || c->code != nvvars::sim::kEraseSector || nvvars::sim::TearIsWeak(state.tear) ||
        state.tear == Tear::none || state.tear == Tear::complete || state.tear == Tear::eraseUnchanged ||
        c->address < state.regionStart || state.expectation.alternative) {
        return std::nullopt;
    }
    GainedBits g{DecodeRegion(state.region), 0, {}};
    if (!g.layout.halves[0].used || !g.layout.halves[1].used) {
        return std::nullopt;
    }
    g.erased = c->address - state.regionStart >= g.layout.halves[1].start ? 1 : 0;
    g.gained = HalfValues(state.region, g.layout.halves[g.erased]);
    const Model &committed = state.expectation.committed;
    if (HalfValues(state.region, g.layout.halves[1 - g.erased]) != committed || g.gained == committed) {
        return std::nullopt;
    }
    return g;
}

/* A torn erase, in the binary model, that set bits in a used half E while
 * the other half C holds every committed value and nothing else, so that C
 * has no 0 bit outside E's canonical copy: C reads as a copy of E in
 * progress. The set bits changed ids of E's records (a superseded record
 * into an id never written, or the newest record of an id into another, so
 * that an older record of that id is E's newest). Nothing tells this from
 * its mirror state: E the untouched source of a copy that was cut, and C that
 * copy, with bits set by a torn recovery erase of its own, which is how a
 * Mount keeps a source. A Mount may read C's values (the committed ones) or
 * E's. This is the state of a Defragment's erase of its old half, and of a
 * Mount's own erase of a copy. */
std::vector<Model> GainedBitsReadAsCutCopy(const ClassInput &state)
{
    const std::optional<GainedBits> g = TornEraseWithGainedBits(state);
    if (!g || !CouldBeCopyOf(state.region, g->layout.halves[1 - g->erased], g->layout.halves[g->erased])) {
        return {};
    }
    return {state.expectation.committed, g->gained};
}

/* A torn erase, in the binary model, that set bits in a used half E while
 * the other half C holds every committed value and nothing else, so that E
 * reads as a complete copy of C (ids strictly ascending, each once, erased
 * behind, holding every id of C): a set bit renamed a superseded record of
 * E into an id never written, so that the older record of its id is E's
 * only one. Nothing tells this from its mirror state: C an old half whose
 * erase was cut with only its leading records left (which may be old ones),
 * E the complete copy of what C held. A Mount may read C's values (the
 * committed ones) or E's, with an older value and a phantom id. */
std::vector<Model> GainedBitsReadAsCompleteCopy(const ClassInput &state)
{
    const std::optional<GainedBits> g = TornEraseWithGainedBits(state);
    if (!g) {
        return {};
    }
    const Half &erased = g->layout.halves[g->erased];
    if (erased.end != LogEnd::erased || erased.leftover) {
        return {};
    }
    for (size_t k = 0; k < erased.records.size(); ++k) {
        if (erased.records[k].id >= kIds || (k != 0 && erased.records[k].id <= erased.records[k - 1].id)) {
            return {};
        }
    }
    for (uint16_t id = 0; id < kIds; ++id) {
        if (state.expectation.committed[id] && !g->gained[id]) {
            return {};
        }
    }
    return {state.expectation.committed, g->gained};
}

constexpr NamedClass kClassTable[] = {
    {"undecidable pair", UndecidablePair},
    {"mistaken header", MistakenHeader},
    {"gained bits read as a cut copy", GainedBitsReadAsCutCopy},
    {"gained bits read as a complete copy", GainedBitsReadAsCompleteCopy},
};

/* The cuts in a row, by level; index 0 is the cut in the workload. */
constexpr const char *kLevelName[kLevels] = {"first", "second", "third"};

using nvvars::Mix;

std::string Hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

std::string Describe(const nvvars::sim::Command &c)
{
    return std::string(c.code == nvvars::sim::kEraseSector ? "erase" : "prog lw") + " @" + Hex(c.address);
}

std::string CutText(const nvvars::sim::Command &c, Tear tear, uint32_t seed)
{
    const std::string point =
        c.point == nvvars::sim::CutPoint::launch ? "" : std::string(" ") + nvvars::sim::CutPointName(c.point);
    return "(" + Describe(c) + point + ", " + nvvars::sim::TearName(tear) + ", cut seed " + std::to_string(seed) + ")";
}

std::string Shown(const std::optional<Value> &v)
{
    if (!v) {
        return "nothing";
    }
    std::string out;
    for (const uint8_t b : *v) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

/* The first records of both halves, and how each log ends. */
std::string Halves(const std::vector<uint8_t> &region, uint32_t regionStart)
{
    std::ostringstream out;
    const Layout layout = DecodeRegion(region);
    for (int h = 0; h < 2; ++h) {
        const Half &half = layout.halves[h];
        out << "\n    " << HalfName(h) << " half: " << half.records.size() << " records";
        for (size_t k = 0; k < half.records.size() && k < 4; ++k) {
            const Record &r = half.records[k];
            out << (k == 0 ? ": " : ", ") << "id " << r.id << " size " << int{r.size} << " @"
                << Hex(regionStart + r.offset);
        }
        if (half.end == LogEnd::damaged) {
            out << "; the log ends at a damaged header (id " << half.damagedId << ", size " << int{half.damagedSize}
                << ")";
        }
        if (half.leftover) {
            out << "; not erased after the log from " << Hex(regionStart + *half.leftover);
        }
    }
    return out.str();
}

/* Ids that read otherwise than expected: their count, and the first. */
uint32_t Differences(const Model &got, const Expectation &want, std::string *first)
{
    uint32_t n = 0;
    for (uint16_t id = 0; id < kIds; ++id) {
        const auto &alt = want.alternative;
        if (got[id] == want.committed[id] || (alt && alt->id == id && got[id] == alt->value)) {
            continue;
        }
        if (n++ == 0) {
            *first = "the first id that differs is " + std::to_string(id) + " (reads " + Shown(got[id]) +
                     ", committed " + Shown(want.committed[id]) +
                     (alt && alt->id == id ? ", or " + Shown(alt->value) + " from the write under way" : "") + ")";
        }
    }
    return n;
}

template <typename F> std::string Guarded(F f)
{
    try {
        return f();
    } catch (const std::exception &e) {
        return std::string("the device failed: ") + e.what();
    }
}

} // namespace

const std::span<const CutMode> kCutModes{kModeTable};
const std::span<const NamedClass> kClasses{kClassTable};

Value Payload(std::vector<uint8_t> valueBytes)
{
    valueBytes.resize(NvvarsRecordSize(static_cast<uint32_t>(valueBytes.size())) - kHeaderBytes, 0u);
    return valueBytes;
}

bool EveryModeNestedFromEnvironment()
{
    const char *v = std::getenv("NVVARS_POWERCUT_EVERY_MODE_NESTED");
    return v != nullptr && std::string_view(v) != "0" && !std::string_view(v).empty();
}

std::vector<Tear> ModesFor(uint8_t command, int level, bool everyModeNested)
{
    std::vector<Tear> out;
    for (const CutMode &m : kCutModes) {
        if (nvvars::sim::TearActsOn(m.tear, command) && (level == 1 || m.nested || everyModeNested)) {
            out.push_back(m.tear);
        }
    }
    return out;
}

uint32_t CutSeed(uint32_t parent, uint32_t index) { return Mix(parent * 0x9E3779B9u + index + 1u); }

Oracle::Oracle(Options options) : options_(std::move(options)) { tally_.classes.resize(kClasses.size()); }

void Oracle::sweep(Target &target, uint32_t seed, std::span<const Tear> firstTears)
{
    const std::vector<nvvars::sim::Command> commands = target.cleanRun();
    ++tally_.workloads;
    tally_.commands += commands.size();
    for (uint32_t k = 0; k < commands.size(); ++k) {
        for (const Tear tear : ModesFor(commands[k].code, 1)) {
            if (!firstTears.empty() && std::find(firstTears.begin(), firstTears.end(), tear) == firstTears.end()) {
                continue;
            }
            if (stopped()) {
                return;
            }
            const uint32_t cutSeed = CutSeed(seed, k);
            std::string where = "seed " + std::to_string(seed) + ", cut at command " + std::to_string(k) + " " +
                                CutText(commands[k], tear, cutSeed);
            CutRun run;
            const std::string failure = Guarded([&] {
                run = target.runToCut({k, tear, cutSeed});
                return run.failure;
            });
            where += run.context.empty() ? "" : " " + run.context;
            const State state = save(target);
            if (!failure.empty()) {
                fail(target, where, failure, state.bytes);
                continue;
            }
            ++tally_.cuts[0][tear];
            ++tally_.cutsByMode[tear];
            countPoint(commands[k].point, tear);
            seen_.clear();
            firstClass_ = nullptr;
            Expectation found;
            recover(target, state, run.expectation, 1, cutSeed, where, &commands[k], tear, &found);
            if (options_.compactAfterCutWrite && run.expectation.alternative &&
                commands[k].code == nvvars::sim::kProgramLongword && tally_.failures == 0) {
                cutTheCompaction(target, state, found, cutSeed, where);
            }
            restore(target, state); /* the cut's flash, its weak cells included */
            target.afterCut(state.bytes, where, firstClass_);
        }
    }
}

void Oracle::judge(Target &target, const std::vector<uint8_t> &region, const Expectation &expectation,
                   const std::string &where, const nvvars::sim::Command *cut, Tear tear)
{
    ++tally_.states;
    Expectation model;
    const std::string problem = Guarded([&] {
        restore(target, {region, std::vector<uint8_t>(region.size(), 0u)});
        const Boot boot = target.reboot(std::nullopt);
        return check(target, {region, target.regionStart(), cut, tear, expectation}, boot, where, &model);
    });
    if (!problem.empty()) {
        fail(target, where, problem, region);
    }
}

Oracle::State Oracle::save(Target &target)
{
    const nvvars::sim::Controller &ctl = target.controller();
    return {ctl.save(target.regionStart(), target.regionSize()),
            ctl.saveWeak(target.regionStart(), target.regionSize())};
}

void Oracle::restore(Target &target, const State &state)
{
    target.controller().load(target.regionStart(), state.bytes);
    target.controller().loadWeak(target.regionStart(), state.weak);
}

void Oracle::cutTheCompaction(Target &target, const State &state, const Expectation &found, uint32_t seed,
                              const std::string &where)
{
    nvvars::sim::Controller &ctl = target.controller();
    std::vector<nvvars::sim::Command> compaction;
    const std::string failure = Guarded([&] {
        restore(target, state);
        if (const Boot boot = target.reboot(std::nullopt); !boot.failure.empty()) {
            return boot.failure;
        }
        ctl.clearLog();
        /* A store with nothing to compact (both halves blank) refuses. */
        const uint32_t status = target.defragment();
        compaction = status == LIBRARY_OK ? ctl.log() : std::vector<nvvars::sim::Command>{};
        return status == LIBRARY_OK || status == LIBRARY_DEFRAGMENT_ERROR
                   ? std::string()
                   : "the compaction after the cut returned " + std::to_string(status);
    });
    if (!failure.empty()) {
        fail(target, where + "; the compaction after it", failure, state.bytes);
        return;
    }
    for (uint32_t j = 0; j < compaction.size(); ++j) {
        for (const Tear tear : ModesFor(compaction[j].code, 2, options_.everyModeNested)) {
            if (stopped()) {
                return;
            }
            const uint32_t cutSeed = CutSeed(seed ^ 0xC0C0C0C0u, j);
            const std::string at = where + "; then the compaction cut at command " + std::to_string(j) + " " +
                                   CutText(compaction[j], tear, cutSeed);
            bool cut = false;
            const std::string why = Guarded([&] {
                restore(target, state);
                if (const Boot boot = target.reboot(std::nullopt); !boot.failure.empty()) {
                    return boot.failure;
                }
                ctl.cutAt(j, tear, cutSeed);
                (void)target.defragment();
                cut = ctl.cutHappened();
                return std::string();
            });
            if (!why.empty()) {
                fail(target, at, why, state.bytes);
                continue;
            }
            if (cut) {
                ++tally_.compactions;
                ++tally_.cutsByMode[tear];
                recover(target, save(target), found, 2, cutSeed, at, &compaction[j], tear);
            }
        }
    }
}

void Oracle::recover(Target &target, const State &state, const Expectation &expectation, int level, uint32_t seed,
                     const std::string &where, const nvvars::sim::Command *lastCut, Tear lastTear, Expectation *found)
{
    const std::vector<uint8_t> &image = state.bytes;
    if (std::all_of(state.weak.begin(), state.weak.end(), [](uint8_t m) { return m == 0u; })) {
        std::vector<std::pair<Expectation, int>> &judged = seen_[image];
        for (const auto &[e, l] : judged) {
            if (l <= level && e == expectation) {
                ++tally_.repeats;
                return;
            }
        }
        judged.emplace_back(expectation, level);
    }
    ++tally_.states;
    nvvars::sim::Controller &ctl = target.controller();
    std::vector<nvvars::sim::Command> mount;
    Expectation model;
    const std::string problem = Guarded([&] {
        restore(target, state);
        const Boot boot = target.reboot(std::nullopt);
        mount = ctl.log();
        return check(target, {image, target.regionStart(), lastCut, lastTear, expectation}, boot, where, &model);
    });
    if (level == 1) {
        firstClass_ = lastClass_;
    }
    if (found != nullptr) {
        *found = model;
    }
    if (!problem.empty()) {
        fail(target, where, problem, image);
        return;
    }
    if (mount.empty() || level == kLevels) {
        return;
    }
    if (level == 1) {
        ++tally_.recovering;
    }
    for (uint32_t j = 0; j < mount.size(); ++j) {
        for (const Tear tear : ModesFor(mount[j].code, level + 1, options_.everyModeNested)) {
            if (stopped()) {
                return;
            }
            const uint32_t cutSeed = CutSeed(seed, j);
            const std::string at = where + "; " + kLevelName[level] + " cut at command " + std::to_string(j) + " " +
                                   CutText(mount[j], tear, cutSeed) + " of the recovering Mount";
            Boot cut;
            const bool weak = std::any_of(state.weak.begin(), state.weak.end(), [](uint8_t w) { return w != 0u; });
            const std::string failure = Guarded([&] {
                restore(target, state);
                cut = target.reboot(CutAt{j, tear, cutSeed});
                /* Over weak cells, which read afresh, the Mount may take
                 * another path and end before the cut: its state is judged. */
                return cut.failure.empty() && !cut.powerCut && !weak
                           ? "the recovering Mount issued fewer commands than before"
                           : cut.failure;
            });
            if (!failure.empty()) {
                fail(target, at, failure, image);
                continue;
            }
            if (cut.powerCut) {
                ++tally_.cuts[level][tear];
                ++tally_.cutsByMode[tear];
                countPoint(mount[j].point, tear);
            }
            recover(target, save(target), model, level + 1, cutSeed, at, &mount[j], tear);
        }
    }
}

std::string Oracle::check(Target &target, const ClassInput &state, const Boot &boot, const std::string &where,
                          Expectation *model)
{
    const Expectation &expectation = state.expectation;
    lastClass_ = nullptr;
    nvvars::sim::Controller &ctl = target.controller();
    const uint32_t start = target.regionStart();
    const uint32_t size = target.regionSize();

    /* Mount's result, the halves it left, and the commands since the boot. */
    auto mounted = [&](const Boot &b) -> std::string {
        if (!b.failure.empty()) {
            return "Mount did not return: " + b.failure;
        }
        if (b.status != LIBRARY_OK) {
            return "Mount returned " + std::to_string(b.status);
        }
        const Layout layout = DecodeRegion(ctl.save(start, size));
        if (layout.halves[0].used && layout.halves[1].used) {
            return "Mount left both halves used";
        }
        return "";
    };
    auto outside = [&]() -> std::string {
        for (const nvvars::sim::Command &c : ctl.log()) {
            if (c.address < start || c.address >= start + size) {
                return "a flash command at " + Hex(c.address) + " lies outside the region";
            }
        }
        return "";
    };
    /* Every id through ReadString; the value's length is the indexed
     * record's size less its header. */
    auto readAll = [&](Model *got) -> std::string {
        const std::vector<uint8_t> region = ctl.save(start, size);
        *got = Model(kIds);
        for (uint16_t id = 0; id < kIds; ++id) {
            const Read r = target.readString(id);
            if (r.status == LIBRARY_ID_DO_NOT_EXISTS) {
                continue;
            }
            if (r.status != LIBRARY_OK) {
                return "ReadString(" + std::to_string(id) + ") returned " + std::to_string(r.status);
            }
            const uint32_t offset = r.record - start;
            if (r.record < start || offset + 4u > size) {
                return "id " + std::to_string(id) + " is indexed at " + Hex(r.record) + ", outside the region";
            }
            const uint8_t recordSize = NvvarsHeaderSize(static_cast<uint32_t>(LittleEndian(&region[offset], 4)));
            if (recordSize <= kHeaderBytes || recordSize > kLargestRecord) {
                return "id " + std::to_string(id) + " is indexed at a record of size " + std::to_string(recordSize);
            }
            (*got)[id] = Value(r.bytes.begin(), r.bytes.begin() + (recordSize - kHeaderBytes));
        }
        return "";
    };

    std::string why = mounted(boot);
    if (!why.empty()) {
        return why;
    }
    if (why = outside(); !why.empty()) {
        return why;
    }
    Model got;
    if (why = readAll(&got); !why.empty()) {
        return why;
    }
    *model = expectation;
    bool inClass = false;
    for (size_t c = 0; c < kClasses.size() && !inClass; ++c) {
        const std::vector<Model> outcomes = kClasses[c].outcomes(state);
        if (outcomes.empty()) {
            continue;
        }
        inClass = true;
        lastClass_ = kClasses[c].name;
        ClassTally &t = tally_.classes[c];
        if (t.met++ == 0) {
            t.firstMet = where;
        }
        ++t.metBy[state.cut != nullptr ? state.tear : Tear::none];
        if (std::find(outcomes.begin(), outcomes.end(), got) == outcomes.end()) {
            return std::string("a state of the class \"") + kClasses[c].name + "\", and Mount read none of its " +
                   std::to_string(outcomes.size()) + " outcomes";
        }
        std::string first;
        if (Differences(got, expectation, &first) != 0) {
            if (t.other++ == 0) {
                t.firstOther = where;
            }
            bool phantom = false;
            bool changed = false;
            bool gone = false;
            for (uint16_t id = 0; id < kIds; ++id) {
                const std::optional<Value> &want = expectation.committed[id];
                phantom = phantom || (!want && got[id]);
                changed = changed || (want && got[id] && *want != *got[id]);
                gone = gone || (want && !got[id]);
            }
            t.phantom += phantom ? 1u : 0u;
            t.changed += changed ? 1u : 0u;
            t.gone += gone ? 1u : 0u;
        }
        *model = Expectation{got, std::nullopt};
    }
    if (!inClass) {
        std::string first;
        if (const uint32_t n = Differences(got, expectation, &first); n != 0) {
            tally_.lost += n;
            return std::to_string(n) + " values lost after Mount: " + first;
        }
    }

    /* From here on every id reads what this Mount found, the interrupted
     * write included, and the probe once it is written. */
    Expectation found{got, std::nullopt};
    found.committed[kProbeId] =
        Payload({static_cast<uint8_t>(kProbeValue), static_cast<uint8_t>(kProbeValue >> 8),
                 static_cast<uint8_t>(kProbeValue >> 16), static_cast<uint8_t>(kProbeValue >> 24)});
    uint32_t status = target.writeDoubleWord(kProbeId, kProbeValue);
    if (status == LIBRARY_FULL_MEMORY) {
        if (const uint32_t d = target.defragment(); d != LIBRARY_OK) {
            return "Defragment after a full write returned " + std::to_string(d);
        }
        status = target.writeDoubleWord(kProbeId, kProbeValue);
    }
    if (status != LIBRARY_OK) {
        return "the probe write after Mount returned " + std::to_string(status);
    }
    auto same = [&](const char *when) -> std::string {
        Model now;
        if (std::string e = readAll(&now); !e.empty()) {
            return e + " " + when;
        }
        std::string first;
        if (const uint32_t n = Differences(now, found, &first); n != 0) {
            tally_.lost += n;
            return std::to_string(n) + " values lost " + when + ": " + first;
        }
        return outside();
    };
    if (why = same("after the probe write"); !why.empty()) {
        return why;
    }
    const int laterBoots = target.controller().weakBits(target.regionStart(), target.regionSize()) != 0u
                               ? std::max(options_.laterBoots, kWeakLaterBoots)
                               : options_.laterBoots;
    for (int b = 1; b <= laterBoots; ++b) {
        ++tally_.laterBoots;
        const std::string when = "at boot " + std::to_string(b) + " after the probe write";
        if (why = mounted(target.reboot(std::nullopt)); !why.empty()) {
            return why.append(" ").append(when);
        }
        if (why = same(when.c_str()); !why.empty()) {
            return why;
        }
    }
    /* No longword may be programmed unless it read erased at the user
     * margin; the controller counts those that were not. */
    if (const uint32_t n = target.controller().unerasedPrograms(); n > unerasedSeen_) {
        tally_.unerased += n - unerasedSeen_;
        unerasedSeen_ = n;
        return "a program of a longword not erased at the user margin";
    }
    return "";
}

void Oracle::fail(Target &target, const std::string &where, const std::string &what, const std::vector<uint8_t> &image)
{
    if (++tally_.failures == 1 && !options_.dumpPath.empty()) {
        std::ofstream(options_.dumpPath, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    std::ostream &out = options_.out != nullptr ? *options_.out : std::cout;
    const uint32_t start = target.regionStart();
    out << "FAILED: " << where << ": " << what << "\n  halves before that Mount:" << Halves(image, start)
        << "\n  halves now:" << Halves(target.controller().save(start, target.regionSize()), start) << "\n";
}

void Oracle::report(std::ostream &out, const std::string &title, double seconds) const
{
    out << title << ": " << tally_.workloads << " workloads, " << tally_.commands
        << " flash commands in their clean runs\n";
    std::vector<Tear> tears;
    for (const CutMode &m : kCutModes) {
        if (std::find(tears.begin(), tears.end(), m.tear) == tears.end()) {
            tears.push_back(m.tear);
        }
    }
    auto column = [](Tear t) { return static_cast<int>(std::string_view(nvvars::sim::TearName(t)).size()) + 2; };
    out << std::left << std::setw(8) << "cuts" << std::right;
    for (const Tear t : tears) {
        out << std::setw(column(t)) << nvvars::sim::TearName(t);
    }
    out << std::setw(10) << "total"
        << "\n";
    for (int level = 0; level < kLevels; ++level) {
        out << std::left << std::setw(8) << kLevelName[level] << std::right;
        uint64_t total = 0;
        for (const Tear t : tears) {
            const auto it = tally_.cuts[level].find(t);
            const uint64_t n = it == tally_.cuts[level].end() ? 0 : it->second;
            total += n;
            out << std::setw(column(t)) << n;
        }
        out << std::setw(10) << total << "\n";
    }
    for (const auto &[key, n] : tally_.suspendCuts) {
        out << "cuts at \"" << nvvars::sim::CutPointName(key.first) << "\" in " << nvvars::sim::TearName(key.second)
            << ": " << n << "\n";
    }
    if (tally_.compactions != 0) {
        out << tally_.compactions << " cuts of the compaction after a cut write\n";
    }
    out << tally_.recovering << " first cuts needed a recovering Mount; " << tally_.states << " states judged, "
        << tally_.repeats << " reached again, " << tally_.laterBoots << " later boots; " << tally_.lost
        << " values lost, " << tally_.unerased << " programs over longwords not erased; " << tally_.failures
        << " failures\n";
    for (size_t c = 0; c < kClasses.size(); ++c) {
        const ClassTally &t = tally_.classes[c];
        out << "class \"" << kClasses[c].name << "\": met " << t.met << ", Mount read other than the model " << t.other
            << (t.met != 0 ? "; first met: " + t.firstMet : "")
            << (t.other != 0 ? "; first other: " + t.firstOther : "") << "\n";
        if (t.other != 0) {
            out << "  read other: " << t.phantom << " with a phantom id, " << t.changed << " with a value changed, "
                << t.gone << " with an id gone\n";
        }
        if (t.met != 0) {
            out << "  met per 1000 cuts in the mode of the cut that left it:";
            for (const auto &[tear, n] : t.metBy) {
                const auto cuts = tally_.cutsByMode.find(tear);
                const uint64_t of = cuts == tally_.cutsByMode.end() ? 0 : cuts->second;
                out << " " << nvvars::sim::TearName(tear) << " " << std::setprecision(2) << std::fixed
                    << (of != 0 ? 1000.0 * static_cast<double>(n) / static_cast<double>(of) : 0.0) << " (" << n
                    << " of " << of << ")";
            }
            out << "\n";
        }
    }
    out << std::fixed << std::setprecision(1) << seconds << " s\n";
}

} // namespace nvvars::host::powercut
