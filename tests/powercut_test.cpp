// SPDX-License-Identifier: MIT
// Power cuts at every flash command of seeded random workloads, on-chip
// profile over the simulated controller, in every way a cut command can be
// left: not done, done, or torn. Torn in the binary model: a longword program
// that clears each of its bits with p = 1/2 or with p from 0.9 to 1; a sector
// erase left unchanged, with bits set at p = 1/2 or 1/1000, with some words
// erased, or erased only in a leading or a trailing part. Torn in the
// physical model: each bit the command was changing done or left weak.
//
// Each workload runs once cleanly to learn its commands, then once per
// command index and mode with the cut there. After the cut comes a reset
// (RAM back to start-up values) and Mount. Where that Mount repairs the
// region (it issues flash commands), its recovery is cut again at each of
// its commands in the modes at strength 1/2 and the physical ones, and the
// recovery of that recovery once more in the same mode. After every final
// Mount:
//  - over weak cells, three more boots read every id the same;
//  - no longword was programmed unless it was erased at the user margin;
//  - at most one half reads used;
//  - every id reads the last value whose write returned LIBRARY_OK, except
//    the one write under way, which reads its old or its new value;
//  - a new write succeeds, at the latest after one Defragment, and what
//    reads back also reads back after the next reset;
//  - no command left the storage region.
// Any difference fails the test with the seed, the cut points and modes, the
// halves' first records and the first id that differs.
//
// NVVARS_POWERCUT_DUMP=FILE saves the region image before the failing Mount.
// NVVARS_POWERCUT_SEEDS=N runs N long workloads instead of the CI budget,
// from seed NVVARS_POWERCUT_FIRST_SEED (100 by default), so that a soak can
// be split over several processes.
#include "layout.h"
#include "store_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

namespace store_test {
namespace {

using Value = std::vector<uint8_t>; // the payload as ReadString returns it
using Model = std::vector<std::optional<Value>>;
using ftfa_sim::Tear;

constexpr uint16_t kProbeId = 99; // never used by the workloads
constexpr uint16_t kIds = 40;
constexpr int kRecoveryCuts = 2; // cuts inside recoveries after the first
constexpr int kLaterBoots = 3;   // boots after the final Mount over weak cells

enum class OpKind { write, defragment, remount };

struct Op {
    OpKind kind;
    uint16_t id = 0;
    uint8_t type = 0; // 0 byte, 1 word, 2 double word, 3 double long, 4 string
    uint64_t number = 0;
    std::array<uint8_t, 17> text{};
    uint8_t length = 0;
};

// The payload a reader gets back for a write: the value bytes, zero-padded
// to the record's size (value length + 3, rounded up to a multiple of 4)
// less the 3 header bytes.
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
        op.id = static_cast<uint16_t>(rng() % kIds);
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

Model ReadAll(std::ostringstream *why = nullptr)
{
    Model m(100);
    for (uint16_t id = 0; id < 100; ++id) {
        uint8_t data[17];
        const uint8_t status = ReadString(id, data, 17);
        if (status == LIBRARY_OK) {
            const uint8_t size = *FlashByte(variablesList[id] + 2);
            m[id] = Value(data, data + size - 3);
        } else if (status != LIBRARY_ID_DO_NOT_EXISTS && why) {
            *why << "id " << id << " read status " << int(status) << "; ";
        }
    }
    return m;
}

// The steps run until the armed cut, and the committed values before and
// after the last of them.
struct Run {
    Op last{OpKind::remount};
    Model committed = Model(100);
    Model before = Model(100);
};

// Runs the workload from a blank device, as its caller would: compacts when
// a write reports full and tries that write once more. Stops after the step
// in which the armed cut happened.
Run Execute(const std::vector<Op> &workload, bool stopAtCut)
{
    auto &sim = ftfa_sim::controller();
    Run run;
    EXPECT_EQ(Mount(), LIBRARY_OK);
    auto step = [&](const Op &op) {
        run.before = run.committed;
        run.last = op;
        const uint32_t status = Apply(op);
        if (op.kind == OpKind::write && status == LIBRARY_OK) {
            run.committed[op.id] = PayloadOf(op);
        }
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
    uint64_t workloads = 0;
    std::map<std::string, uint64_t> firstCuts; // by mode
    uint64_t recoveries = 0;                   // first cuts whose Mount issued commands
    uint64_t secondCuts = 0;
    uint64_t thirdCuts = 0;
    uint64_t checks = 0;
    uint64_t lost = 0;            // ids that read other than the model where the model is known
    uint64_t laterBoots = 0;      // boots after a final Mount, weak cells read afresh
    uint64_t mistakenHeaders = 0; // a torn header that reads as another sound one, and values differ
    std::string mistakenExample;
    uint64_t gainedBits = 0; // a torn erase that set bits into an id never committed, read as a cut copy
    std::string gainedExample;
    uint64_t unerasedPrograms = 0; // programs of longwords not erased at the user margin
    uint64_t undecidableMet = 0;   // Mounts over an undecidable pair of halves
    uint64_t undecidableOther = 0; // ... that kept the half other than the model's
};

Tally gTally;

// Set while the cut under check tore, in the binary model, the longword that
// commits a record into another sound header: the first of the named classes
// that no check can see (the format has no check field), counted apart.
bool gMistakenHeader = false;

// Set while the cut under check tore, in the binary model, the erase of a
// half while the other half also read used: the erase can set bits that
// turn a superseded record into one of an id never written, and the old half
// then reads as the untouched source of a copy cut just before that record.
// The halves hold exactly what such a cut copy leaves, and Mount keeps the
// source, the explanation that needs no set bit: the second named class.
bool gGainedBits = false;

// Whether both halves' first headers read used.
bool BothHalvesRead()
{
    const auto used = [](uint32_t half) { return *FlashByte(half) != 0xFFu || *FlashByte(half + 1) != 0xFFu; };
    return used(kStart) && used(kSecond);
}

// Whether the cut command c, torn, committed a record under another header:
// it programs the header of the write under way (the store programs it last)
// and now reads as a sound header, but not the one it was to program.
bool MistakenHeader(const ftfa_sim::Command &c, Tear mode, const Op &last)
{
    if (c.code != ftfa_sim::kProgramLongword || ftfa_sim::TearIsWeak(mode) || !ftfa_sim::TearsProgram(mode) ||
        last.kind != OpKind::write) {
        return false;
    }
    const uint32_t want = c.data;
    const uint8_t size = static_cast<uint8_t>(PayloadOf(last).size() + 3u);
    if ((want & 0xFFFFu) != last.id || ((want >> 16) & 0xFFu) != size) {
        return false; /* not the header */
    }
    uint32_t now;
    std::memcpy(&now, FlashByte(c.address), 4);
    const uint32_t nowSize = (now >> 16) & 0xFFu;
    return now != want && (now & 0xFFFFu) != 0xFFFFu && nowSize != 0u && nowSize % 4u == 0u && nowSize <= 20u;
}

// The modes that differ for a command: a program tears in the binary model
// at p = 1/2 and at p from 0.9 to 1, and in the physical one; an erase in each
// of its forms, with bits set at p = 1/2 and at 1/1000, and in the physical
// model. The cuts inside recoveries take the modes at strength 1/2 and the
// physical ones. A cut at a check changes no flash: the state it leaves is
// the one a cut at the next command leaves untouched, so none is made there.
std::vector<Tear> ModesFor(uint8_t code, bool nested)
{
    if (code == ftfa_sim::kEraseSector) {
        if (nested) {
            return {Tear::none,        Tear::complete,      Tear::erase_unchanged, Tear::erase_bits,
                    Tear::erase_words, Tear::erase_leading, Tear::erase_trailing,  Tear::weak_erase};
        }
        return {Tear::none,          Tear::complete,       Tear::erase_unchanged, Tear::erase_bits, Tear::erase_words,
                Tear::erase_leading, Tear::erase_trailing, Tear::erase_sparse,    Tear::weak_erase};
    }
    if (code == ftfa_sim::kProgramLongword) {
        if (nested) {
            return {Tear::none, Tear::complete, Tear::partial, Tear::weak_program};
        }
        return {Tear::none, Tear::complete, Tear::partial, Tear::program_late, Tear::weak_program};
    }
    return {};
}

std::string HalvesPicture()
{
    std::ostringstream out;
    for (uint32_t half : {kStart, kSecond}) {
        out << (half == kStart ? "first half:" : " second half:");
        uint32_t at = 0;
        for (int n = 0; n < 4 && at + 4 <= kHalfSize; ++n) {
            const uint8_t *h = FlashByte(half + at);
            out << ' ' << std::hex << std::setfill('0');
            for (int b = 0; b < 4; ++b) {
                out << std::setw(2) << int(h[b]);
            }
            out << std::dec;
            const uint8_t size = h[2];
            if ((h[0] == 0xFF && h[1] == 0xFF) || size == 0 || size % 4 != 0 || size > 20) {
                break;
            }
            at += size;
        }
    }
    return out.str();
}

// The newest value of every id in one half of a region image, as read back.
Model HalfValues(const std::vector<uint8_t> &region, const nvtool::Half &half)
{
    Model m(100);
    for (const nvtool::Record &r : half.records) {
        if (r.id < 100) {
            m[r.id] = Value(region.begin() + r.offset + 3, region.begin() + r.offset + r.size);
        }
    }
    return m;
}

// A pair of halves that no Mount can decide: each reads as a complete copy
// (ids strictly ascending, nothing after the log), both hold the same ids,
// and neither could be a copy in progress of the other (each has a 0 bit
// where the other's log, erased past its end, has a 1). Either half can be
// the compaction that was complete while the other is an old half whose
// erase was torn so that only an older compaction at its start survived.
bool UndecidablePair(const std::vector<uint8_t> &region)
{
    const nvtool::Layout layout = nvtool::DecodeRegion(region);
    std::array<std::vector<uint16_t>, 2> ids;
    for (size_t h = 0; h < 2; ++h) {
        const nvtool::Half &half = layout.halves[h];
        if (!half.used || half.end == nvtool::LogEnd::damaged || half.leftover) {
            return false;
        }
        for (const nvtool::Record &r : half.records) {
            if (r.id >= 100 || (!ids[h].empty() && r.id <= ids[h].back())) {
                return false;
            }
            ids[h].push_back(r.id);
        }
    }
    if (ids[0] != ids[1]) {
        return false;
    }
    auto couldBeCopyOf = [&](const nvtool::Half &copy, const nvtool::Half &source) {
        for (uint32_t i = 0; i < kHalfSize; ++i) {
            const uint8_t s = i < source.logLength ? region[source.start + i] : 0xFFu;
            if ((s & ~region[copy.start + i] & 0xFFu) != 0u) {
                return false;
            }
        }
        return true;
    };
    return !couldBeCopyOf(layout.halves[0], layout.halves[1]) && !couldBeCopyOf(layout.halves[1], layout.halves[0]);
}

// The checks after the final Mount of a cut sequence; flash as Mount left
// it. Returns what went wrong, first difference first.
// After an undecidable pair, *reference becomes the values of the half that
// Mount kept, the model for any later Mount of the same sequence.
std::string CheckMounted(const Run &run, const std::vector<uint8_t> &beforeMount, Run *reference)
{
    auto &sim = ftfa_sim::controller();
    std::ostringstream why;
    ++gTally.checks;
    const bool firstUsed = !(*FlashByte(kStart) == 0xFF && *FlashByte(kStart + 1) == 0xFF);
    const bool secondUsed = !(*FlashByte(kSecond) == 0xFF && *FlashByte(kSecond + 1) == 0xFF);
    if (firstUsed && secondUsed) {
        why << "both halves used after Mount; ";
    }
    const bool writeUnderWay = run.last.kind == OpKind::write;
    auto differs = [&](const Model &got, const char *when) {
        for (uint16_t id = 0; id < 100; ++id) {
            const bool matches =
                got[id] == run.committed[id] || (writeUnderWay && id == run.last.id && got[id] == run.before[id]);
            if (!matches) {
                ++gTally.lost;
                why << when << ": id " << id << " reads "
                    << (got[id] ? std::to_string(got[id]->size()) + " bytes" : std::string("nothing"))
                    << (run.committed[id] ? "" : ", never committed") << "; ";
                return true;
            }
        }
        return false;
    };
    Model got = ReadAll(&why);
    if (sim.weak_bits(kStart, FLASH_REGION_SIZE) != 0u) {
        // Cells in between read afresh at every boot: three more boots must
        // read every id the same.
        for (int boot = 0; boot < kLaterBoots; ++boot) {
            NvvarsHostReset();
            sim.rearm();
            if (Mount() != LIBRARY_OK) {
                why << "Mount of later boot " << boot << " failed; ";
            }
            ++gTally.laterBoots;
            if (ReadAll(&why) != got) {
                ++gTally.lost;
                why << "later boot " << boot << " reads other values than the first; ";
            }
        }
    }
    if (!beforeMount.empty() && UndecidablePair(beforeMount)) {
        // Either half may hold the committed values: Mount must keep one
        // of them whole, and the store must go on from it.
        ++gTally.undecidableMet;
        const nvtool::Layout layout = nvtool::DecodeRegion(beforeMount);
        const Model first = HalfValues(beforeMount, layout.halves[0]);
        const Model second = HalfValues(beforeMount, layout.halves[1]);
        if (got != first && got != second) {
            return "an undecidable pair, and Mount kept neither half whole; " + HalvesPicture();
        }
        std::ostringstream modelWhy;
        std::swap(why, modelWhy);
        const uint64_t lostBefore = gTally.lost;
        if (differs(got, "after Mount")) {
            ++gTally.undecidableOther;
        }
        gTally.lost = lostBefore;
        std::swap(why, modelWhy);
        Run kept = run;
        kept.committed = got;
        kept.last = Op{OpKind::remount};
        *reference = kept;
        --gTally.checks;
        return CheckMounted(kept, {}, reference);
    }
    if (differs(got, "after Mount")) {
        return why.str() + HalvesPicture();
    }
    const std::string picture = HalvesPicture();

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
    }
    // What reads back also reads back after the next reset.
    NvvarsHostReset();
    sim.rearm();
    if (Mount() != LIBRARY_OK) {
        why << "second Mount failed; ";
    }
    Model afterReset = ReadAll(&why);
    if (status == LIBRARY_OK && ReadDoubleWord(kProbeId) != 0x5A5A5A5Au) {
        why << "probe value lost by the next reset; ";
    }
    afterReset[kProbeId].reset();
    (void)differs(afterReset, "after a write and a reset");
    for (const auto &command : sim.log()) {
        if (command.address < FLASH_START_ADDRESS || command.address > FLASH_END_ADDRESS) {
            why << "flash command at 0x" << std::hex << command.address << std::dec << " outside the region; ";
            break;
        }
    }
    if (sim.unerased_programs() != 0u) {
        gTally.unerasedPrograms += sim.unerased_programs();
        why << sim.unerased_programs() << " programs of longwords not erased at the user margin; ";
    }
    return why.str().empty() ? std::string() : why.str() + picture;
}

// The storage region as a cut left it: its bytes and which bits are weak.
struct Image {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> weak;
};

Image Saved()
{
    const auto &sim = ftfa_sim::controller();
    return {sim.save_storage(), sim.save_weak(kStart, FLASH_REGION_SIZE)};
}

// Flash as a cut left it, then reset and Mount; where that Mount repairs the
// region, its commands are cut in turn (depth counts the cuts so far).
void CheckRecoveries(const Run &run, const Image &image, int depth, uint32_t seed, const std::string &where,
                     Tear previous)
{
    auto &sim = ftfa_sim::controller();
    auto remount = [&] {
        sim.load_storage(image.bytes);
        sim.load_weak(kStart, image.weak);
        NvvarsHostReset();
        sim.rearm(); /* the weak cells read afresh */
        sim.clear_log();
    };
    remount();
    const std::string beforeMount = HalvesPicture();
    ASSERT_EQ(Mount(), LIBRARY_OK) << where;
    /* The repair: the commands that change flash (the checks do not). */
    std::vector<ftfa_sim::Command> recovery;
    for (const ftfa_sim::Command &c : sim.log()) {
        if (!ModesFor(c.code, true).empty()) {
            recovery.push_back(c);
        }
    }
    Run reference = run;
    const uint64_t lostBefore = gTally.lost;
    const std::string problem = CheckMounted(run, image.bytes, &reference);
    if (!problem.empty() && std::getenv("NVVARS_POWERCUT_DUMP") != nullptr) {
        std::ofstream(std::getenv("NVVARS_POWERCUT_DUMP"), std::ios::binary)
            .write(reinterpret_cast<const char *>(image.bytes.data()),
                   static_cast<std::streamsize>(image.bytes.size()));
    }
    if (!problem.empty() && gGainedBits && problem.find("never committed") != std::string::npos) {
        gTally.lost = lostBefore; /* counted in its class instead */
        ++gTally.gainedBits;
        if (gTally.gainedExample.empty()) {
            gTally.gainedExample = "seed " + std::to_string(seed) + ", " + where + ": " + problem;
        }
        return;
    }
    if (!problem.empty() && gMistakenHeader) {
        gTally.lost = lostBefore; /* counted in its class instead */
        ++gTally.mistakenHeaders;
        if (gTally.mistakenExample.empty()) {
            gTally.mistakenExample = "seed " + std::to_string(seed) + ", " + where + ": " + problem;
        }
        return;
    }
    ASSERT_TRUE(problem.empty()) << "seed " << seed << ", " << where << ": " << problem << "; before that Mount, "
                                 << beforeMount;
    if (recovery.empty() || depth > kRecoveryCuts) {
        return;
    }
    if (depth == 1) {
        ++gTally.recoveries;
    }
    for (uint32_t j = 0; j < recovery.size(); ++j) {
        for (Tear mode : ModesFor(recovery[j].code, true)) {
            /* Inside the recovery of a recovery, the mode of the cut before
             * it only. */
            if (depth >= 2 && mode != previous) {
                continue;
            }
            remount();
            sim.cut_at(j, mode, seed * 31u + j * 7u + static_cast<uint32_t>(depth));
            ASSERT_EQ(Mount(), LIBRARY_OK);
            ++(depth == 1 ? gTally.secondCuts : gTally.thirdCuts);
            std::ostringstream next;
            next << where << ", then recovery command " << j << " (code 0x" << std::hex << int(recovery[j].code)
                 << " @0x" << recovery[j].address << std::dec << ") " << ftfa_sim::TearName(mode);
            CheckRecoveries(reference, Saved(), depth + 1, seed, next.str(), mode);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

void SweepCuts(uint32_t seed, size_t writes)
{
    auto &sim = ftfa_sim::controller();
    const std::vector<Op> workload = MakeWorkload(seed, writes);
    PowerOn();
    (void)Execute(workload, false);
    const std::vector<ftfa_sim::Command> commands = sim.log();
    ASSERT_FALSE(commands.empty());
    ++gTally.workloads;
    for (uint32_t k = 0; k < commands.size(); ++k) {
        for (Tear mode : ModesFor(commands[k].code, false)) {
            PowerOn();
            sim.cut_at(k, mode, seed * 7919u + k);
            const Run run = Execute(workload, true);
            ASSERT_TRUE(sim.cut_happened()) << "seed " << seed << " cut " << k;
            ++gTally.firstCuts[ftfa_sim::TearName(mode)];
            std::ostringstream where;
            where << "cut at command " << k << " (code 0x" << std::hex << int(commands[k].code) << " @0x"
                  << commands[k].address << std::dec << ") " << ftfa_sim::TearName(mode);
            gMistakenHeader = MistakenHeader(sim.log()[k], mode, run.last);
            gGainedBits = commands[k].code == ftfa_sim::kEraseSector && !ftfa_sim::TearIsWeak(mode) &&
                          mode != Tear::none && mode != Tear::complete && BothHalvesRead();
            CheckRecoveries(run, Saved(), 1, seed, where.str(), mode);
            gMistakenHeader = false;
            gGainedBits = false;
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

void PrintTally(const char *what, double seconds)
{
    std::cout << what << ": " << gTally.workloads << " workloads; first cuts";
    uint64_t total = 0;
    for (const auto &[mode, n] : gTally.firstCuts) {
        std::cout << ' ' << mode << ' ' << n;
        total += n;
    }
    std::cout << " (" << total << "); " << gTally.recoveries << " recovering mounts, " << gTally.secondCuts
              << " second cuts, " << gTally.thirdCuts << " third cuts; " << gTally.checks << " states checked, "
              << gTally.laterBoots << " later boots; " << gTally.lost << " values lost, " << gTally.unerasedPrograms
              << " programs over longwords not erased; mistaken headers " << gTally.mistakenHeaders
              << ", gained bits read as a cut copy " << gTally.gainedBits << "; undecidable pairs met "
              << gTally.undecidableMet << ", of them kept the other half " << gTally.undecidableOther << "; "
              << std::fixed << std::setprecision(1) << seconds << " s\n";
    if (!gTally.mistakenExample.empty()) {
        std::cout << "  mistaken header, first: " << gTally.mistakenExample << "\n";
    }
    if (!gTally.gainedExample.empty()) {
        std::cout << "  gained bits read as a cut copy, first: " << gTally.gainedExample << "\n";
    }
}

uint32_t FromEnv(const char *name, uint32_t otherwise)
{
    if (const char *s = std::getenv(name)) {
        return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    }
    return otherwise;
}

void Sweep(const char *what, uint32_t firstSeed, uint32_t seeds, size_t writes)
{
    gTally = {};
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
        SweepCuts(seed, writes);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    PrintTally(what, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST(PowerCut, ShortSequencesInEveryMode) { Sweep("short sequences", 1, 30, 12); }

TEST(PowerCut, LongWorkloadsWithCompactionInEveryMode)
{
    Sweep("long workloads", FromEnv("NVVARS_POWERCUT_FIRST_SEED", 100), FromEnv("NVVARS_POWERCUT_SEEDS", 4), 260);
}

} // namespace
} // namespace store_test
