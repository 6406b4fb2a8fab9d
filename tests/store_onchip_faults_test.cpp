// SPDX-License-Identifier: MIT
// The variable store, built once per profile: flash-controller failures and the order of
// flash commands, on the simulated controller (on-chip profile only). Region addresses are
// symbolic, so the same cases run over the RAM back-end and over the
// simulated flash controller.
#include "store_fixture.h"

namespace store_test {
namespace {

// ---- Flash failures and power-loss ordering (on-chip controller only) -------

std::vector<ftfa_sim::Command> Programs()
{
    std::vector<ftfa_sim::Command> programs;
    for (const auto &command : ftfa_sim::controller().log()) {
        if (command.code == ftfa_sim::kProgramLongword) {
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
    auto &sim = ftfa_sim::controller();
    sim.force_flags(sim.commands_launched() + 1, GetParam().flags); // the header of the next record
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
                         ::testing::Values(FlashFailureCase{ftfa_sim::kACCERR, FLASH_ERROR_ACCESS},
                                           FlashFailureCase{ftfa_sim::kFPVIOL, FLASH_ERROR_PROTECTION},
                                           FlashFailureCase{ftfa_sim::kMGSTAT0, FLASH_ERROR_CMDFAILED}));

TEST_F(Store, RejectedCompactionCopyKeepsTheOldHalf)
{
    Mounted();
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
    const auto image = Bytes(kStart, kHalfSize);
    const auto index = std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList));
    const uint32_t cached = gFlashWriteAddress;
    auto &sim = ftfa_sim::controller();
    sim.force_flags(sim.commands_launched() + 1, ftfa_sim::kFPVIOL); // the tail of id 7's copy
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
        {"second sector refuses", {2}, ftfa_sim::kFPVIOL, FLASH_ERROR_PROTECTION, 2},
        {"never verifies", {3, 6}, ftfa_sim::kMGSTAT0, FLASH_ERROR_CMDFAILED, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        ftfa_sim::controller().reset();
        Lay(kStart, Record(1, 4, {1}));
        Lay(kSecond + FLASH_SECTOR_SIZE, Record(9, 4, {9})); // leftovers in the spare's second sector
        AdoptImage();
        const auto before = Bytes(kStart, FLASH_REGION_SIZE);
        auto &sim = ftfa_sim::controller();
        sim.clear_log();
        for (const uint32_t k : c.forced) {
            sim.force_flags(sim.commands_launched() + k, c.flags);
        }
        EXPECT_EQ(Defragment(), c.status);
        EXPECT_TRUE(Erased(kSecond, FLASH_SECTOR_SIZE));
        if (c.flags == ftfa_sim::kFPVIOL) {
            EXPECT_EQ(Bytes(kSecond + FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE),
                      std::vector<uint8_t>(before.begin() + kHalfSize + FLASH_SECTOR_SIZE, before.end()));
        }
        EXPECT_EQ(Bytes(kStart, kHalfSize), std::vector<uint8_t>(before.begin(), before.begin() + kHalfSize));
        uint32_t erases = 0;
        for (const auto &command : sim.log()) {
            EXPECT_NE(command.code, ftfa_sim::kProgramLongword) << "copied at 0x" << std::hex << command.address;
            erases += command.code == ftfa_sim::kEraseSector ? 1u : 0u;
        }
        EXPECT_EQ(erases, c.erases);
        EXPECT_EQ(ReadByte(1), 1);
    }
}

} // namespace
} // namespace store_test
