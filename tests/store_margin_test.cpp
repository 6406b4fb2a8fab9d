// SPDX-License-Identifier: MIT
// The store over cells that a cut command left in between (on-chip profile):
// what Mount checks at the user margin, the sealed log and its end at
// Defragment, and the guarantee over later boots, on each of which the weak
// cells read afresh.
#include "store_fixture.h"

#include <functional>
#include <string>

namespace nvvars::test {
namespace {

using nvvars::sim::Tear;

nvvars::sim::Controller &Sim() { return nvvars::sim::TheController(); }

// A reset and a Mount, the weak cells reading afresh.
void Boot()
{
    Reset();
    ASSERT_EQ(MountStore(), LIBRARY_OK);
}

// Runs `work` with a cut at its k-th flash command (counted from the call),
// then boots `boots` times: every boot must give the same values, each of
// them one of `allowed`, and no program may land on a longword that is not
// erased at the user margin. Returns the values of the first boot.
nvvars::host::check::Values CutAndBoot(const std::function<void()> &work, uint32_t k, Tear tear, uint32_t seed,
                                       uint32_t boots = 5)
{
    Sim().cutAt(k, tear, seed);
    work();
    EXPECT_TRUE(Sim().cutHappened());
    nvvars::host::check::Values first;
    for (uint32_t boot = 0; boot < boots; ++boot) {
        SCOPED_TRACE("boot " + std::to_string(boot));
        Boot();
        const nvvars::host::check::Values values = Values();
        if (boot == 0) {
            first = values;
        }
        EXPECT_EQ(values, first) << "a value changed between boots";
        ExpectSaneIndex();
    }
    EXPECT_EQ(Sim().unerasedPrograms(), 0u);
    return first;
}

// After the boots: writes report full until Defragment, which then leaves a
// log that takes writes and keeps every value over a reset.
void ExpectWritableAfterDefragment(const nvvars::host::check::Values &values)
{
    if (WriteByte(90, 0x5A) == LIBRARY_FULL_MEMORY) {
        EXPECT_EQ(GetFreeSpace(), 0u);
        ASSERT_EQ(Defragment(), LIBRARY_OK);
        EXPECT_EQ(Values(), values);
        ASSERT_EQ(WriteByte(90, 0x5A), LIBRARY_OK);
    }
    Boot();
    EXPECT_EQ(ReadByte(90), 0x5A);
    nvvars::host::check::Values withProbe = values;
    withProbe[90] = nvvars::host::check::Value{0x5A};
    EXPECT_EQ(Values(), withProbe);
    EXPECT_EQ(Sim().unerasedPrograms(), 0u);
}

// A write cut in the physical model at each of its commands: the body
// longwords first, the header last. The id reads its old value or its new
// one, the same on every boot; a cut that left cells in between seals the log
// until Defragment.
TEST_F(Store, WriteCutWithCellsInBetweenReadsTheSameOnEveryBoot)
{
    for (uint32_t k = 0; k < 3; ++k) {
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE("cut at command " + std::to_string(k) + ", seed " + std::to_string(seed));
            PowerOn();
            Sim().seedWeakReads(seed * 977u);
            Mounted();
            ASSERT_EQ(WriteDoubleWord(3, 0x11111111u), LIBRARY_OK);
            ASSERT_EQ(WriteDoubleLong(12, 0x2222222222222222ull), LIBRARY_OK);
            const nvvars::host::check::Values old = Values();
            const nvvars::host::check::Values values =
                CutAndBoot([] { (void)WriteDoubleLong(12, 0x3333333333333333ull); }, k, Tear::weakProgram, seed);
            EXPECT_EQ(values.at(3), old.at(3));
            const bool isOld = values.at(12) == old.at(12);
            EXPECT_TRUE(isOld || ReadDoubleLong(12) == 0x3333333333333333ull);
            EXPECT_TRUE(k == 2 || isOld) << "a record whose header was never programmed is not committed";
            ExpectWritableAfterDefragment(values);
        }
    }
}

// An empty store whose first write was cut: no half reads used, the free
// run fails its check, writes report full until Defragment erases it.
TEST_F(Store, FirstWriteCutSealsTheEmptyStoreUntilDefragment)
{
    Mounted();
    const nvvars::host::check::Values values =
        CutAndBoot([] { (void)WriteDoubleLong(12, 1u); }, 0, Tear::weakProgram, 3u);
    for (const auto &value : values) {
        EXPECT_FALSE(value.has_value());
    }
    EXPECT_EQ(WriteByte(1, 1), LIBRARY_FULL_MEMORY);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(WriteByte(1, 1), LIBRARY_OK);
    Boot();
    EXPECT_EQ(ReadByte(1), 1);
}

// A single cell left in between, where the next write would program: at the
// log's end, in the next header's longword, and in an empty store's first
// half. Whichever way it reads at the normal level, Mount seals the log:
// writes report full until Defragment, and no program lands on a longword
// that is not erased at the user margin. A cell that reads 1 looks erased to
// every read but the margin's, so at least one seed must read it that way.
TEST_F(Store, SingleWeakCellWhereWritesGoSealsTheLog)
{
    struct Case {
        const char *name;
        bool log;        // three records in the first half, or none
        uint32_t offset; // of the weak cell's byte, from the log's end
        uint8_t bit;
    };
    const Case cases[] = {
        {"at the log's end, in the next header's id", true, 0, 0x01},
        {"at the log's end, in the next header's size", true, 2, 0x10},
        {"at the log's end, in the next header's value byte", true, 3, 0x80},
        {"in an empty store, in the first header", false, 0, 0x01},
        {"in an empty store, deep in the first half", false, 1000, 0x04},
    };
    for (const Case &c : cases) {
        uint32_t readAsOne = 0;
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            PowerOn();
            Mounted();
            if (c.log) {
                ASSERT_EQ(WriteByte(4, 0x44), LIBRARY_OK);
                ASSERT_EQ(WriteDoubleLong(5, 0x5555555555555555ull), LIBRARY_OK);
                ASSERT_EQ(WriteWord(4, 0x4646), LIBRARY_OK);
            }
            const nvvars::host::check::Values values = Values();
            const uint32_t cell = (c.log ? gFlashWriteAddress : kStart) + c.offset;
            Sim().makeWeak(cell, {c.bit});
            Sim().seedWeakReads(seed * 0x9E3779B9u);
            Reset();
            readAsOne += (*FlashByte(cell) & c.bit) != 0u ? 1u : 0u;
            ASSERT_EQ(MountStore(), LIBRARY_OK);
            EXPECT_EQ(Values(), values);
            EXPECT_EQ(WriteByte(90, 0x5A), LIBRARY_FULL_MEMORY);
            EXPECT_EQ(WriteDoubleWord(91, 1u), LIBRARY_FULL_MEMORY);
            ExpectWritableAfterDefragment(values);
        }
        EXPECT_NE(readAsOne, 0u) << c.name << ": no seed read the weak cell as 1";
    }
}

// A compaction cut in the physical model at each of its commands, the erase
// of the old half included: each id reads the one committed value on every
// later boot.
TEST_F(Store, CompactionCutWithCellsInBetweenKeepsEveryValue)
{
    const auto fill = [] {
        ASSERT_EQ(WriteByte(1, 0x11), LIBRARY_OK);
        ASSERT_EQ(WriteWord(2, 0x2222), LIBRARY_OK);
        ASSERT_EQ(WriteByte(1, 0x33), LIBRARY_OK);
        ASSERT_EQ(WriteDoubleLong(66, 0x4444444444444444ull), LIBRARY_OK);
        ASSERT_EQ(WriteWord(2, 0x5555), LIBRARY_OK);
    };
    PowerOn();
    Mounted();
    fill();
    const nvvars::host::check::Values committed = Values();
    Sim().clearLog();
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    const uint32_t commands = static_cast<uint32_t>(Sim().log().size());
    for (const Tear tear : {Tear::weakProgram, Tear::weakErase}) {
        for (uint32_t k = 0; k < commands; ++k) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                SCOPED_TRACE(std::string(nvvars::sim::TearName(tear)) + " at command " + std::to_string(k) + ", seed " +
                             std::to_string(seed));
                PowerOn();
                Sim().seedWeakReads(seed);
                Mounted();
                fill();
                const nvvars::host::check::Values values = CutAndBoot([] { (void)Defragment(); }, k, tear, seed);
                EXPECT_EQ(values, committed);
                ExpectWritableAfterDefragment(values);
            }
        }
    }
}

// The two used halves of a compaction whose erase of the old half was cut
// just after it started: it set bit 1 of the newest header (the old record of
// id 1 reads as id 3) and left every other 0 bit of the sector in between.
// Whatever those cells read on a boot (as before the erase, the worst case,
// or afresh from a seed), the first header of the old half fails its check
// and marks the half the erase was working on.
TEST_F(Store, TornEraseOfTheOldHalfIsToldByItsFirstHeader)
{
    Mounted();
    ASSERT_EQ(WriteWord(1, 0x1111), LIBRARY_OK);
    ASSERT_EQ(WriteWord(1, 0x2222), LIBRARY_OK);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    ASSERT_EQ(WriteWord(1, 0x3333), LIBRARY_OK);
    auto source = Bytes(kSecond, kHalfSize);
    ASSERT_EQ(Defragment(), LIBRARY_OK); // the copy in the first half
    const auto copy = Bytes(kStart, kHalfSize);
    source[8] |= 0x02;
    std::vector<uint8_t> weak(FLASH_SECTOR_SIZE, 0u);
    for (uint32_t b = 0; b < FLASH_SECTOR_SIZE; ++b) {
        weak[b] = static_cast<uint8_t>(~source[b]);
    }
    for (uint32_t seed = 0; seed <= 8; ++seed) {
        SCOPED_TRACE(seed == 0 ? std::string("cells read as before the erase") : "seed " + std::to_string(seed));
        PowerOn();
        Lay(kStart, copy);
        Lay(kSecond, source);
        Sim().makeWeak(kSecond, weak);
        Sim().seedWeakReads(seed);
        for (int boot = 0; boot < 3; ++boot) {
            Reset();
            if (seed == 0 && Sim().weakBits(kSecond, FLASH_SECTOR_SIZE) != 0u) { // not yet erased
                Lay(kSecond, std::vector<uint8_t>(source.begin(), source.begin() + FLASH_SECTOR_SIZE));
            }
            ASSERT_EQ(MountStore(), LIBRARY_OK);
            EXPECT_EQ(ReadWord(1), 0x3333);
            uint16_t v = 0;
            EXPECT_EQ(TryReadWord(3, &v), LIBRARY_ID_DO_NOT_EXISTS);
        }
        ASSERT_EQ(Defragment(), LIBRARY_OK);
        EXPECT_EQ(ReadWord(1), 0x3333);
        EXPECT_EQ(Sim().unerasedPrograms(), 0u);
    }
}

// Defragment verifies the old half after erasing it, and erases once more
// when it does not verify; a half that never verifies ends it with
// FLASH_ERROR_CMDFAILED.
TEST_F(Store, DefragmentVerifiesTheOldHalfAfterItsErase)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> failing; // the verifies of the old half that fail, from 0
        uint32_t status;
        uint32_t erases;
    };
    const Case cases[] = {
        {"verifies", {}, LIBRARY_OK, 2},
        {"verifies after a second erase", {0}, LIBRARY_OK, 4},
        {"never verifies", {0, 1}, FLASH_ERROR_CMDFAILED, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PowerOn();
        Mounted();
        ASSERT_EQ(WriteByte(1, 0x11), LIBRARY_OK);
        Sim().clearLog();
        // Commands: verify the spare, program the copy (1 longword), erase
        // the old half (2), verify it, and so on.
        const uint32_t base = Sim().commandsLaunched();
        for (const uint32_t n : c.failing) {
            Sim().forceFlags(base + 4 + 3 * n, nvvars::sim::kMGSTAT0);
        }
        EXPECT_EQ(Defragment(), c.status);
        uint32_t erases = 0;
        for (const auto &command : Sim().log()) {
            erases += command.code == nvvars::sim::kEraseSector ? 1u : 0u;
        }
        EXPECT_EQ(erases, c.erases);
        EXPECT_EQ(ReadByte(1), 0x11);
        EXPECT_EQ(variablesList[1], kSecond);
    }
}

} // namespace
} // namespace nvvars::test
