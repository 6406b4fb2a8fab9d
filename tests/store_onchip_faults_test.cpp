// SPDX-License-Identifier: MIT
// The variable store, built once per profile: flash-controller failures and the order of
// flash commands, on the simulated controller (on-chip profile only). Region addresses are
// symbolic, so the same cases run over the RAM back-end and over the
// simulated flash controller.
#include "store_fixture.h"

namespace nvvars::test {
namespace {

// ---- Flash failures and power-loss ordering (on-chip controller only) -------

std::vector<nvvars::sim::Command> Programs()
{
    std::vector<nvvars::sim::Command> programs;
    for (const auto &command : nvvars::sim::TheController().log()) {
        if (command.code == nvvars::sim::kProgramLongword) {
            programs.push_back(command);
        }
    }
    return programs;
}

TEST_F(Store, RecordIsCommittedByItsHeaderLast)
{
    Mounted();
    ASSERT_EQ(WriteDoubleLong(12, 0x1122334455667788ull), LIBRARY_OK);
    const auto programs = Programs();
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[0].address, kStart + 4);
    EXPECT_EQ(programs[1].address, kStart + 8);
    EXPECT_EQ(programs[2].address, kStart); // id and size: the record appears only now
    EXPECT_EQ(Bytes(kStart, 12), Record(12, 12, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

struct FlashFailureCase {
    uint8_t flags;
    uint8_t status;
};

class WriterFlashFailure : public Store, public ::testing::WithParamInterface<FlashFailureCase> {};

TEST_P(WriterFlashFailure, PassesTheStatusThroughAndKeepsTheIndex)
{
    Mounted();
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    ASSERT_EQ(GetFreeSpace(), kHalfSize - 4);
    const uint32_t at = gFlashWriteAddress;
    auto &sim = nvvars::sim::TheController();
    sim.forceFlags(sim.commandsLaunched() + 1, GetParam().flags); // the header of the next record
    EXPECT_EQ(WriteWord(2, 0x7777), GetParam().status);
    EXPECT_EQ(GetFreeSpace(), 0u) << "the free run read before the failed write was trusted";
    EXPECT_EQ(variablesList[2], kStart);
    EXPECT_EQ(gFlashWriteAddress, at) << "the failed attempt's address stays cached";
    EXPECT_EQ(ReadByte(2), 0x55);
    // The tail longword was programmed behind an erased header: writes report
    // full until compaction reclaims the half.
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_FULL_MEMORY);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_OK);
    EXPECT_EQ(ReadByte(2), 0x55);
}

INSTANTIATE_TEST_SUITE_P(Statuses, WriterFlashFailure,
                         ::testing::Values(FlashFailureCase{nvvars::sim::kACCERR, FLASH_ERROR_ACCESS},
                                           FlashFailureCase{nvvars::sim::kFPVIOL, FLASH_ERROR_PROTECTION},
                                           FlashFailureCase{nvvars::sim::kMGSTAT0, FLASH_ERROR_CMDFAILED}));

TEST_F(Store, RejectedCompactionCopyKeepsTheOldHalf)
{
    Mounted();
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
    const auto image = Bytes(kStart, kHalfSize);
    const auto index = std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList));
    const uint32_t cached = gFlashWriteAddress;
    auto &sim = nvvars::sim::TheController();
    sim.forceFlags(sim.commandsLaunched() + 1, nvvars::sim::kFPVIOL); // the tail of id 7's copy
    EXPECT_EQ(Defragment(), FLASH_ERROR_PROTECTION);
    EXPECT_EQ(Bytes(kStart, kHalfSize), image) << "the old half was touched";
    EXPECT_TRUE(Erased(kSecond, kHalfSize)) << "the partial copy was left behind";
    EXPECT_EQ(std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList)), index);
    EXPECT_EQ(gFlashWriteAddress, cached);
    EXPECT_EQ(ReadByte(2), 0x66);
    EXPECT_EQ(ReadWord(7), 0x1122);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(ReadWord(7), 0x1122);
}

// A compaction that copied but could not erase the old half leaves both halves
// used, with the write address in the copy: no write may land beside the old
// log until a Mount has decided between the two.
TEST_F(Store, CompactionWhoseOldHalfDoesNotEraseTakesNoWrite)
{
    Mounted();
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    auto &sim = nvvars::sim::TheController();
    // Commands: 0 verify the spare, 1 program the copy, 2 erase the old half's first sector.
    sim.forceFlags(sim.commandsLaunched() + 2, nvvars::sim::kFPVIOL);
    EXPECT_EQ(Defragment(), FLASH_ERROR_PROTECTION);
    ASSERT_FALSE(Erased(kStart, 4)) << "the old half's first header was erased";
    ASSERT_EQ(gFlashWriteAddress, kSecond + 4);
    sim.clearLog();
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_FULL_MEMORY);
    EXPECT_TRUE(sim.log().empty()) << "a write was programmed beside two used halves";
    EXPECT_EQ(ReadByte(2), 0x55);
    Reset();
    AdoptImage();
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_OK);
    EXPECT_EQ(ReadByte(2), 0x55);
    EXPECT_EQ(ReadByte(3), 3);
}

// The spare half does not erase: nothing may be copied onto what it holds.
// An erase refused by the controller ends Defragment with its status; an
// erase that reports success but does not verify is tried once more, and
// then FLASH_ERROR_CMDFAILED ends it.
TEST_F(Store, CompactionOntoASpareHalfThatDoesNotEraseCopiesNothing)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> forced; // command numbers from the Defragment, counted from 0
        uint8_t flags;
        uint32_t status;
        uint32_t erases; // erase commands issued
    };
    // Commands: 0 verify the spare, 1-2 erase it, 3 verify, 4-5 erase, 6 verify.
    const Case cases[] = {
        {"second sector refuses", {2}, nvvars::sim::kFPVIOL, FLASH_ERROR_PROTECTION, 2},
        {"never verifies", {3, 6}, nvvars::sim::kMGSTAT0, FLASH_ERROR_CMDFAILED, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        nvvars::sim::TheController().reset();
        Lay(kStart, Record(1, 4, {1}));
        Lay(kSecond + FLASH_SECTOR_SIZE, Record(9, 4, {9})); // leftovers in the spare's second sector
        AdoptImage();
        const auto before = Bytes(kStart, FLASH_REGION_SIZE);
        auto &sim = nvvars::sim::TheController();
        sim.clearLog();
        for (const uint32_t k : c.forced) {
            sim.forceFlags(sim.commandsLaunched() + k, c.flags);
        }
        EXPECT_EQ(Defragment(), c.status);
        EXPECT_TRUE(Erased(kSecond, FLASH_SECTOR_SIZE));
        if (c.flags == nvvars::sim::kFPVIOL) {
            EXPECT_EQ(Bytes(kSecond + FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE),
                      std::vector<uint8_t>(before.begin() + kHalfSize + FLASH_SECTOR_SIZE, before.end()));
        }
        EXPECT_EQ(Bytes(kStart, kHalfSize), std::vector<uint8_t>(before.begin(), before.begin() + kHalfSize));
        uint32_t erases = 0;
        for (const auto &command : sim.log()) {
            EXPECT_NE(command.code, nvvars::sim::kProgramLongword) << "copied at 0x" << std::hex << command.address;
            erases += command.code == nvvars::sim::kEraseSector ? 1u : 0u;
        }
        EXPECT_EQ(erases, c.erases);
        EXPECT_EQ(ReadByte(1), 1);
    }
}

// ---- The free-space memo after each path that forgets it -------------------

// GetFreeSpace is what writes can really use: byte records fill exactly that
// many bytes, then the next is refused; what they wrote survives a reset.
void ExpectFreeSpaceIsWhatWritesUse(uint32_t expected)
{
    const uint32_t free = GetFreeSpace();
    EXPECT_EQ(free, expected);
    uint32_t written = 0;
    while (WriteByte(static_cast<uint16_t>(60u + written / 4u % 20u), static_cast<uint8_t>(written)) == LIBRARY_OK) {
        written += 4u;
        ASSERT_LE(written, kHalfSize);
    }
    EXPECT_EQ(written, free) << "GetFreeSpace said " << free;
    const auto values = Values();
    Reset();
    AdoptImage();
    EXPECT_EQ(Values(), values) << "writes landed where Mount does not find them";
}

struct ForgettingPath {
    const char *name;
    void (*run)(); // ends with the path taken; GetFreeSpace was called before it
    uint32_t freeAfter;
};

void PrintTo(const ForgettingPath &p, std::ostream *os) { *os << p.name; }

class FreeSpaceAfter : public Store, public ::testing::WithParamInterface<ForgettingPath> {};

TEST_P(FreeSpaceAfter, IsWhatWritesUse)
{
    GetParam().run();
    ExpectFreeSpaceIsWhatWritesUse(GetParam().freeAfter);
}

INSTANTIATE_TEST_SUITE_P(Paths, FreeSpaceAfter,
                         ::testing::Values(
                             // A second Mount that repairs: the first half's last record was torn
                             // back to erased, and the second holds a complete copy that Mount
                             // keeps. The free run and the write address read before it were of
                             // the first half's log end.
                             ForgettingPath{"RepairingMount",
                                            [] {
                                                ASSERT_EQ(MountStore(), LIBRARY_OK);
                                                ASSERT_EQ(WriteByte(3, 0x33), LIBRARY_OK);
                                                ASSERT_EQ(WriteByte(1, 0x01), LIBRARY_OK);
                                                ASSERT_EQ(WriteByte(1, 0x02), LIBRARY_OK);
                                                ASSERT_EQ(GetFreeSpace(), kHalfSize - 12);
                                                Lay(kStart + 8, {0xFF, 0xFF, 0xFF, 0xFF});
                                                Lay(kSecond, Record(1, 4, {0x02}));
                                                Lay(kSecond + 4, Record(3, 4, {0x33}));
                                                ASSERT_EQ(MountStore(), LIBRARY_OK);
                                                ASSERT_TRUE(Erased(kStart, kHalfSize));
                                            },
                                            kHalfSize - 8},
                             // The first write of an empty store failed at its header, its tail
                             // programmed; Defragment erases the leftovers.
                             ForgettingPath{"LeftoverErase",
                                            [] {
                                                ASSERT_EQ(MountStore(), LIBRARY_OK);
                                                auto &sim = nvvars::sim::TheController();
                                                sim.forceFlags(sim.commandsLaunched() + 1, nvvars::sim::kFPVIOL);
                                                ASSERT_EQ(WriteWord(5, 0x5555), FLASH_ERROR_PROTECTION);
                                                ASSERT_EQ(GetFreeSpace(), 0u);
                                                ASSERT_EQ(Defragment(), LIBRARY_OK);
                                            },
                                            kHalfSize},
                             // A write whose header failed after its tail was programmed: the run
                             // read before it no longer reads erased.
                             ForgettingPath{"FailedWrite",
                                            [] {
                                                ASSERT_EQ(MountStore(), LIBRARY_OK);
                                                ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
                                                ASSERT_EQ(GetFreeSpace(), kHalfSize - 4);
                                                auto &sim = nvvars::sim::TheController();
                                                sim.forceFlags(sim.commandsLaunched() + 1, nvvars::sim::kMGSTAT0);
                                                ASSERT_EQ(WriteWord(2, 0x7777), FLASH_ERROR_CMDFAILED);
                                            },
                                            0u},
                             // A compaction whose copy failed: the old half is kept, the partial
                             // copy erased.
                             ForgettingPath{"FailedDefragment",
                                            [] {
                                                ASSERT_EQ(MountStore(), LIBRARY_OK);
                                                ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
                                                ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
                                                ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
                                                ASSERT_EQ(GetFreeSpace(), kHalfSize - 16);
                                                auto &sim = nvvars::sim::TheController();
                                                sim.forceFlags(sim.commandsLaunched() + 1, nvvars::sim::kFPVIOL);
                                                ASSERT_EQ(Defragment(), FLASH_ERROR_PROTECTION);
                                            },
                                            kHalfSize - 16}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- A boot cut at the same command, again and again -----------------------

// The first half filled with 20-byte records of `ids` ids, as flash.
std::vector<uint8_t> FullHalfOf(uint16_t ids)
{
    PowerOn();
    EXPECT_EQ(MountStore(), LIBRARY_OK);
    uint8_t text[17] = {1};
    for (uint16_t w = 0; WriteString(static_cast<uint16_t>(w % ids), text, 17) == LIBRARY_OK; ++w) {
    }
    return Bytes(kStart, FLASH_REGION_SIZE);
}

// Boots (reset, Mount, Defragment) each cut at command k until one completes
// the compaction (the old half's first header erased, the copy in use), at
// most `boots` of them; returns whether one did.
bool CompactsWhenEveryBootIsCutAt(uint32_t k, int boots)
{
    auto &sim = nvvars::sim::TheController();
    for (int boot = 0; boot < boots; ++boot) {
        Reset();
        sim.cutAt(k);
        (void)MountStore();
        if (!sim.cutHappened()) {
            (void)Defragment();
        }
        const bool oldHalfUsed = *FlashByte(kStart) != 0xFF || *FlashByte(kStart + 1) != 0xFF;
        const bool copyUsed = *FlashByte(kSecond) != 0xFF || *FlashByte(kSecond + 1) != 0xFF;
        if (!oldHalfUsed && copyUsed) {
            return true;
        }
    }
    return false;
}

// The commands a boot (Mount, then Defragment) issues over the flash as it
// stands before the first program of its copy: Mount's checks at the user
// margin (and its repair of a cut copy), Defragment's check of the spare.
// The flash is put back.
uint32_t CommandsBeforeTheCopy()
{
    auto &sim = nvvars::sim::TheController();
    const auto image = Bytes(kStart, FLASH_REGION_SIZE);
    Reset();
    sim.clearLog();
    (void)MountStore();
    (void)Defragment();
    uint32_t n = 0;
    while (n < sim.log().size() && sim.log()[n].code != nvvars::sim::kProgramLongword) {
        ++n;
    }
    Lay(kStart, image);
    return n;
}

// A compaction takes effect once its copy (5 longwords per 20-byte record)
// and the first erase of the old half are done in one boot, after the
// commands before the copy; a boot that first repairs a copy cut short
// spends 2 erases on it. Fewer commands per boot never compact, however
// many boots.
TEST_F(Store, CompactionNeedsItsCopyAndOneEraseInOneBoot)
{
    for (const uint16_t ids : {10, 40}) {
        SCOPED_TRACE(ids);
        const auto full = FullHalfOf(ids);
        Lay(kStart, full);
        const uint32_t lead = CommandsBeforeTheCopy();
        EXPECT_EQ(lead, 7u) << "the newest record (5 longwords) and the free run at Mount, the spare at Defragment";
        const uint32_t inARow = lead + 5u * ids + 1u;
        for (const auto &[k, completes] : {std::pair{inARow - 1u, false}, std::pair{inARow, true}}) {
            Lay(kStart, full);
            EXPECT_EQ(CompactsWhenEveryBootIsCutAt(k, 4), completes) << "every boot cut at command " << k;
        }
        // A copy cut short first: its erase at Mount costs 2 commands more,
        // and Mount reads the two halves at the user margin first.
        Lay(kStart, full);
        ASSERT_FALSE(CompactsWhenEveryBootIsCutAt(20u, 1));
        const uint32_t afterCut = CommandsBeforeTheCopy();
        EXPECT_GE(afterCut, lead + 2u);
        for (const auto &[k, completes] :
             {std::pair{afterCut + 5u * ids, false}, std::pair{afterCut + 5u * ids + 1u, true}}) {
            Lay(kStart, full);
            ASSERT_FALSE(CompactsWhenEveryBootIsCutAt(20u, 1));
            EXPECT_EQ(CompactsWhenEveryBootIsCutAt(k, 4), completes) << "after a cut copy, every boot cut at " << k;
        }
        const auto values = [&] {
            Reset();
            nvvars::sim::TheController().rearm();
            EXPECT_EQ(MountStore(), LIBRARY_OK);
            return Values();
        };
        Lay(kStart, full);
        const auto before = values();
        ASSERT_FALSE(CompactsWhenEveryBootIsCutAt(inARow - 1u, 4));
        EXPECT_EQ(values(), before) << "a value was lost to the cuts";
    }
}

// Boots of an application that writes one value and compacts when the
// write reports full (Mount, the write; on LIBRARY_FULL_MEMORY Defragment
// and the write again), each boot cut at command k, `boots` of them; returns
// whether the value committed (a Mount with no cut reads it).
bool CommitsWhenEveryBootIsCutAt(uint32_t k, int boots)
{
    auto &sim = nvvars::sim::TheController();
    const uint8_t value[17] = {0x5A, 0xA5};
    for (int boot = 0; boot < boots; ++boot) {
        Reset();
        sim.cutAt(k);
        (void)MountStore();
        if (!sim.cutHappened() && WriteString(0, value, 17) == LIBRARY_FULL_MEMORY && !sim.cutHappened()) {
            (void)Defragment();
            if (!sim.cutHappened()) {
                (void)WriteString(0, value, 17);
            }
        }
    }
    Reset();
    EXPECT_EQ(MountStore(), LIBRARY_OK);
    uint8_t back[17] = {};
    return ReadString(0, back, 17) == LIBRARY_OK && std::equal(std::begin(back), std::end(back), std::begin(value));
}

// Cut at the same command every boot, a write over a full half commits once
// a boot gets through the compaction and the write after it, with one
// exception: just past the commands the compaction needs in a row, the boot
// completes the compaction and is cut in the write after it, once some of
// the record's longwords are programmed and before its header (programmed
// last). The next Mount finds programmed flash past the log's end and seals
// the log (writes report full until a compaction), so every boot compacts
// again, spends its commands on it, and is cut at the same place of the
// write: the value never commits, however many boots. The window is the
// record's longwords but its header: four for a 20-byte record. Nothing is
// lost; the old value still reads.
TEST_F(Store, SameCutEveryBootJustPastTheCompactionNeverCommits)
{
    for (const uint16_t ids : {10, 100}) {
        SCOPED_TRACE(ids);
        const auto full = FullHalfOf(ids);
        Lay(kStart, full);
        const uint32_t inARow = CommandsBeforeTheCopy() + 5u * ids + 1u;
        // Offsets from inARow of the cuts at which the value never commits:
        // one short of the compaction, and the window of four just past it.
        std::vector<int> never;
        for (int d = -1; d <= 12; ++d) {
            Lay(kStart, full);
            if (!CommitsWhenEveryBootIsCutAt(inARow + static_cast<uint32_t>(d), 6)) {
                never.push_back(d);
            }
        }
        EXPECT_EQ(never, (std::vector<int>{-1, 3, 4, 5, 6})) << "the compaction needs " << inARow << " in a row";
        const auto values = [&] {
            Reset();
            EXPECT_EQ(MountStore(), LIBRARY_OK);
            return Values();
        };
        Lay(kStart, full);
        const auto before = values();
        ASSERT_FALSE(CommitsWhenEveryBootIsCutAt(inARow + 4u, 6));
        EXPECT_EQ(values(), before) << "a value was lost to the cuts";
    }
}

} // namespace
} // namespace nvvars::test
