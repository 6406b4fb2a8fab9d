// SPDX-License-Identifier: MIT
// Which half Mount keeps when both read used (on-chip profile).
//
// The decision itself, over halves laid as bytes, one row per rule and
// each row's mirror (the halves swapped); then two cuts in a row on the
// simulated controller: a write cut in its header with cells in between
// seals the log, and the compaction that the application then runs is cut
// too. The sealed record never committed, so after the next Mount every id
// must read the value the sealing Mount read, whichever half the compaction
// reached.
#include "nvvars_recovery.h"
#include "store_fixture.h"

#include <algorithm>
#include <string>

namespace nvvars::test {
namespace {

// ---- The decision over halves laid as bytes ---------------------------------

// One half as bytes, with the bits that fail a check at the user margin (a
// cell left in between reads either way and fails the check whatever it
// reads).
struct BytesHalf {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kHalfSize, 0xFFu);
    std::vector<uint8_t> margin = std::vector<uint8_t>(kHalfSize, 0x00u);

    uint32_t Word(uint32_t offset) const
    {
        return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
               uint32_t{bytes[offset + 3]} << 24;
    }
    bool PassesUserMargin(uint32_t offset, uint32_t n) const
    {
        return std::all_of(margin.begin() + offset, margin.begin() + offset + n, [](uint8_t m) { return m == 0u; });
    }
};

using Records = std::vector<std::vector<uint8_t>>;

BytesHalf Log(const Records &records)
{
    BytesHalf half;
    uint32_t at = 0;
    for (const auto &r : records) {
        std::copy(r.begin(), r.end(), half.bytes.begin() + at);
        at += static_cast<uint32_t>(r.size());
    }
    return half;
}

// The header longword at offset with the bits `bits` set again, as a torn
// erase leaves it (only 1s are gained).
BytesHalf Gained(BytesHalf half, uint32_t offset, uint32_t bits)
{
    for (uint32_t b = 0; b < 4; ++b) {
        half.bytes[offset + b] |= static_cast<uint8_t>(bits >> (8 * b));
    }
    return half;
}

// The record at offset with cells in between in its header longword.
BytesHalf InBetween(BytesHalf half, uint32_t offset)
{
    half.margin[offset] = 0x01u;
    return half;
}

BytesHalf With(BytesHalf half, uint32_t offset, const std::vector<uint8_t> &bytes)
{
    std::copy(bytes.begin(), bytes.end(), half.bytes.begin() + offset);
    return half;
}

std::vector<uint8_t> Dword(uint16_t id, uint32_t v)
{
    return Record(id, 8,
                  {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                   static_cast<uint8_t>(v >> 24)});
}

// A log in write order, newest id 1 at +16, id 4 at +12, id 9 at +24, and
// what Defragment copies of it.
const Records kLog = {Record(4, 4, {0x41}), Record(9, 8, {0x09, 0x09}), Record(4, 4, {0x42}),
                      Record(1, 8, {1, 2, 3, 4}), Record(9, 8, {'n', 'i', 'n', 'e'})};
const Records kCopyOfLog = {kLog[3], kLog[2], kLog[4]};

// Six double words written once each, then a write of id 0 (its value's
// complement) cut in its header with cells in between: a sealed log, and
// the compaction after it cut once 4 records are copied.
BytesHalf SealedLog()
{
    Records records;
    for (uint16_t id = 0; id < 6; ++id) {
        records.push_back(Dword(id, 0x5A3C1200u + id));
    }
    records.push_back(Dword(0, ~0x5A3C1200u));
    return InBetween(Log(records), 48);
}
BytesHalf CopyOfTheSealedLog(uint16_t records)
{
    Records copy;
    for (uint16_t id = 0; id < records; ++id) {
        copy.push_back(Dword(id, 0x5A3C1200u + id));
    }
    return Log(copy);
}

enum class Kept { a, b, first };

struct DecisionCase {
    const char *name;
    BytesHalf a;
    BytesHalf b;
    NvvarsRecoveryRow row;
    Kept kept; // a or b; `first` where the rule keeps the first half whichever it is
};

TEST(Decision, EachRuleWithItsMirror)
{
    // The boot counter's old half after a complete copy, its erase torn:
    // gained bits turned a superseded record of id 0 into one of id 4 and cut
    // the log short at the next header (size 9), records behind it. The
    // copy's 0 bits all lie in the log's canonical copy (id 0, 1 and 4 at
    // 0), so it could be its copy in progress, and it lacks id 4.
    const BytesHalf tornOld =
        Gained(Gained(Log({Dword(0, 0), Dword(1, 0), Dword(0, 0), Dword(1, 0), Dword(0, 9), Dword(1, 9)}), 16, 1u << 2),
               24, 1u << 16);
    const DecisionCase cases[] = {
        {.name = "the first record of one half fails the user margin",
         .a = InBetween(Log(kCopyOfLog), 0),
         .b = Log(kLog),
         .row = NVVARS_ROW_CELLS_IN_BETWEEN,
         .kept = Kept::b},
        {.name = "a copy cut short",
         .a = Log(kLog),
         .b = Log({kCopyOfLog[0], kCopyOfLog[1]}),
         .row = NVVARS_ROW_COPY_IN_PROGRESS,
         .kept = Kept::a},
        {.name = "a copy whose last header was torn into another id the log lacks",
         .a = Log(kLog),
         .b = With(Log(kCopyOfLog), 12, {0x0B}), // id 9 read as 11
         .row = NVVARS_ROW_COPY_IN_PROGRESS,
         .kept = Kept::a},
        {.name = "a sealed log, then the compaction cut after 4 of its 6 ids",
         .a = SealedLog(),
         .b = CopyOfTheSealedLog(4),
         .row = NVVARS_ROW_COPY_IN_PROGRESS,
         .kept = Kept::a},
        {.name = "a complete copy beside an old half whose erase set a value longword",
         .a = Log(kCopyOfLog),
         .b = With(Log(kLog), 28, {0xFF, 0xFF, 0xFF, 0xFF}),
         .row = NVVARS_ROW_COMPLETE_COPY,
         .kept = Kept::a},
        {.name = "a complete copy beside its source",
         .a = Log(kLog),
         .b = Log(kCopyOfLog),
         .row = NVVARS_ROW_CANONICAL_COPY,
         .kept = Kept::a},
        {.name = "identical halves",
         .a = Log(kCopyOfLog),
         .b = Log(kCopyOfLog),
         .row = NVVARS_ROW_IDENTICAL,
         .kept = Kept::first},
        {.name = "a copy in progress one way only",
         .a = Log(kLog),
         .b = With(Log(kCopyOfLog), 11, {0x43}),
         .row = NVVARS_ROW_COPY_ONE_WAY,
         .kept = Kept::a},
        {.name = "an undecidable pair",
         .a = Log({Record(1, 4, {0x11})}),
         .b = Log({Record(1, 4, {0x22})}),
         .row = NVVARS_ROW_UNDECIDABLE,
         .kept = Kept::first},
        {.name = "the boot counter's torn old half beside its complete copy",
         .a = tornOld,
         .b = Log({Dword(0, 9), Dword(1, 9)}),
         .row = NVVARS_ROW_FLASH_PAST_THE_LOG,
         .kept = Kept::b},
        {.name = "an old half whose erase turned id 0 into id 4, beside its complete copy",
         .a = Log({Record(1, 4, {0x31}), Dword(4, 0x10)}),
         .b = Log({Dword(0, 0x10), Record(1, 4, {0x31})}),
         .row = NVVARS_ROW_LOG_LACKS_AN_ID_OF_THE_COPY,
         .kept = Kept::b},
        {.name = "a complete copy holding half of the other's ids, with a 0 bit its canonical copy lacks",
         .a = Log({Dword(9, 1), Dword(4, 1), Dword(1, 1), Dword(0, 1)}),
         .b = Log({Dword(1, 0), Dword(4, 0)}),
         .row = NVVARS_ROW_WHOLE_COPY,
         .kept = Kept::b},
        {.name = "a complete copy holding less than half of the other's ids",
         .a = Log({Dword(9, 1), Dword(1, 1), Dword(0, 1)}),
         .b = Log({Dword(1, 0)}),
         .row = NVVARS_ROW_UNEXPLAINED,
         .kept = Kept::a},
        {.name = "unrelated halves",
         .a = Log(kLog),
         .b = Log({Record(8, 4, {0x88}), Record(2, 4, {0x22})}),
         .row = NVVARS_ROW_UNEXPLAINED,
         .kept = Kept::a},
    };
    for (const DecisionCase &c : cases) {
        for (const bool mirrored : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (mirrored ? ", mirrored" : ""));
            uint32_t scratch[FLASH_MAXIMUM_VARIABLES];
            std::fill(std::begin(scratch), std::end(scratch), 0xFFFFFFFFu);
            const NvvarsRecoveryVerdict v =
                mirrored ? NvvarsDecideTwoUsedHalves(c.b, c.a, scratch) : NvvarsDecideTwoUsedHalves(c.a, c.b, scratch);
            EXPECT_EQ(int{v.row}, int{c.row}) << "decided by " << NvvarsRecoveryRowName(v.row);
            const bool keepsB = c.kept == Kept::b;
            EXPECT_EQ(v.keepSecond, c.kept != Kept::first && keepsB != mirrored);
        }
    }
}

// ---- Two cuts in a row on the simulated controller --------------------------

constexpr uint16_t kIds = 6; // double words, ids 0 to 5: 8-byte records

uint32_t Committed(uint16_t id) { return 0x5A3C0000u | (uint32_t{id} * 0x0101u + 0x1200u); }

// Where the compaction's cut falls in its copy into the second half.
enum class CopyCut {
    afterK,       // k records copied, the next one not begun
    inLastHeader, // k records copied, the k-th header's cells in between
};

struct SealedCase {
    uint16_t k;
    CopyCut cut;
};

// Marks the bits that programming `header` at `address` would clear weak,
// and makes each read as `reads` does (the bits of `header` that are 1 read
// 1 whatever). The check at the user margin fails there however they read.
void LayTornHeader(uint32_t address, uint32_t header, uint32_t reads)
{
    auto &sim = nvvars::sim::TheController();
    std::vector<uint8_t> mask(4);
    for (uint32_t b = 0; b < 4; ++b) {
        mask[b] = static_cast<uint8_t>(~header >> (8 * b));
        *FlashByte(address + b) = static_cast<uint8_t>((header | reads) >> (8 * b));
    }
    sim.loadWeak(address, mask);
}

// The index in the controller's log of the program of `address`.
uint32_t ProgramAt(const std::vector<nvvars::sim::Command> &log, uint32_t address)
{
    for (uint32_t i = 0; i < log.size(); ++i) {
        if (log[i].code == nvvars::sim::kProgramLongword && log[i].address == address) {
            return i;
        }
    }
    ADD_FAILURE() << "no program of 0x" << std::hex << address;
    return 0;
}

class SealedLogThenCutCompaction : public Store, public ::testing::WithParamInterface<SealedCase> {};

// Variants of each cut: the sealed id before the cut in id order (copied,
// from its committed record) or after it (not yet copied), and its torn
// header reading as the write meant it (a sound record whose check fails)
// or with its size byte erased (the log ends there).
TEST_P(SealedLogThenCutCompaction, EveryCommittedIdReadsBack)
{
    const SealedCase &c = GetParam();
    auto &sim = nvvars::sim::TheController();
    for (const uint16_t sealed : {uint16_t{0}, uint16_t{kIds - 1}}) {
        for (const bool sound : {true, false}) {
            SCOPED_TRACE("sealed id " + std::to_string(sealed) + (sound ? ", header reads sound" : ", size erased"));
            PowerOn();
            ASSERT_EQ(Mount(), LIBRARY_OK);
            for (uint16_t id = 0; id < kIds; ++id) {
                ASSERT_EQ(WriteDoubleWord(id, Committed(id)), LIBRARY_OK);
            }
            // The new value has a 1 wherever the committed one has a 0, so a
            // copy of the committed record is no copy in progress of a log
            // that reads the new one.
            const uint32_t at = gFlashWriteAddress;
            sim.cutAt(1); // the header, programmed after the value longword
            (void)WriteDoubleWord(sealed, ~Committed(sealed));
            ASSERT_TRUE(sim.cutHappened());
            Reset();
            const uint32_t header = NvvarsHeaderWord(sealed, 8, static_cast<uint8_t>(~Committed(sealed)));
            LayTornHeader(at, header, sound ? 0u : 0x00FF0000u);

            // The sealing Mount: the torn record stays out of the index.
            NvvarsHostReset();
            ASSERT_EQ(Mount(), LIBRARY_OK);
            ASSERT_EQ(ReadDoubleWord(sealed), Committed(sealed));
            ASSERT_EQ(WriteByte(kIds, 1), LIBRARY_FULL_MEMORY) << "the log is not sealed";

            // The compaction, once cleanly to find its commands, then cut.
            const auto before = sim.save(kStart, FLASH_REGION_SIZE);
            const auto weak = sim.saveWeak(kStart, FLASH_REGION_SIZE);
            sim.clearLog();
            ASSERT_EQ(Defragment(), LIBRARY_OK);
            const auto log = sim.log();
            const uint32_t record = kSecond + 8u * c.k;
            const uint32_t cutAt = c.cut == CopyCut::afterK ? ProgramAt(log, record + 4u) : ProgramAt(log, record - 8u);
            sim.load(kStart, before);
            sim.loadWeak(kStart, weak);
            NvvarsHostReset();
            ASSERT_EQ(Mount(), LIBRARY_OK);
            sim.clearLog();
            sim.cutAt(cutAt);
            (void)Defragment();
            ASSERT_TRUE(sim.cutHappened());
            Reset();
            if (c.cut == CopyCut::inLastHeader) {
                const uint16_t lastId = static_cast<uint16_t>(c.k - 1u);
                LayTornHeader(record - 8u, NvvarsHeaderWord(lastId, 8, static_cast<uint8_t>(Committed(lastId))), 0u);
            }
            // The sealed header reads as it did before the compaction.
            LayTornHeader(at, header, sound ? 0u : 0x00FF0000u);

            NvvarsHostReset();
            ASSERT_EQ(Mount(), LIBRARY_OK);
            for (uint16_t id = 0; id < kIds; ++id) {
                EXPECT_EQ(ReadDoubleWord(id), Committed(id)) << "id " << id;
            }
            if (WriteByte(kIds, 1) == LIBRARY_FULL_MEMORY) {
                ASSERT_EQ(Defragment(), LIBRARY_OK);
                EXPECT_EQ(WriteByte(kIds, 1), LIBRARY_OK);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, SealedLogThenCutCompaction,
                         ::testing::Values(SealedCase{1, CopyCut::afterK}, SealedCase{2, CopyCut::afterK},
                                           SealedCase{3, CopyCut::afterK}, SealedCase{4, CopyCut::afterK},
                                           SealedCase{5, CopyCut::afterK}, SealedCase{1, CopyCut::inLastHeader},
                                           SealedCase{3, CopyCut::inLastHeader}, SealedCase{4, CopyCut::inLastHeader},
                                           SealedCase{6, CopyCut::inLastHeader}),
                         [](const auto &p) {
                             return std::string(p.param.cut == CopyCut::afterK ? "After" : "InHeaderOfCopy") +
                                    std::to_string(p.param.k) + "Of6";
                         });

} // namespace
} // namespace nvvars::test
