// SPDX-License-Identifier: MIT
// The on-chip flash driver and the access layer of the on-chip profile, run
// against the simulated FTFA controller; and the simulator's own physics and
// fault hooks, which the power-loss tests build on.
#include "flash_access.h"
#include "onchip_flash.h"
#include "ftfa_port.h"
#include "ftfa_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using nvvars::sim::Tear;

// The addresses used below put the region at 0x19000 to 0x19FFF: four sectors of 1024 bytes,
// numbers 100 to 103, since 0x19000 / 1024 = 100.
constexpr uint32_t kRegion = FLASH_START_ADDRESS;
constexpr uint32_t kRegionEnd = FLASH_END_ADDRESS + 1u; // one past the last byte

// The driver and the tests act on this same controller, so its state carries over from test to
// test until reset() is called.
nvvars::sim::Controller &sim() { return nvvars::sim::TheController(); }

// Reads the simulated array directly, so looking at a result launches no command and does not
// disturb the register access count. The copy goes through memcpy, which has no alignment or
// aliasing requirement.
uint32_t FlashWord(uint32_t address)
{
    uint32_t w;
    std::memcpy(&w, sim().flash() + address, 4);
    return w;
}

// Fills the storage region directly (no bus access).
void FillRegion(uint8_t value) { std::memset(sim().flash() + kRegion, value, kRegionEnd - kRegion); }

class OnchipFlash : public ::testing::Test {
  protected:
    void SetUp() override { sim().reset(); }
    // Makes each driver test a check of register discipline as well. Loading a register while a
    // command runs, or launching with ACCERR still set, counts as a violation, as the FtfaSim
    // tests show.
    void TearDown() override { EXPECT_EQ(sim().protocolViolations(), 0u); }

    // Lists the logged commands in launch order. A command that was launched and then failed is
    // included, which lets the tests below see exactly where the driver stopped.
    static std::vector<uint32_t> commandAddresses()
    {
        std::vector<uint32_t> out;
        for (const auto &c : sim().log()) {
            out.push_back(c.address);
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Range and alignment: the same test guards all three data operations, and a
// refused request touches no register at all.

struct RangeCase {
    uint32_t start;
    uint32_t len;
    // One expected status serves write, erase and read alike, because all three must judge a
    // request the same way.
    uint32_t expected;
};

// The wrapping rows catch a check that looks at the end address alone. 0x19FFC + 0xFFFFFFFC gives
// 0x19FF8 in 32 bits, which lies inside the region, yet the request must be refused.
const RangeCase kRangeCases[] = {
    {0x18FFEu, 4u, FLASH_ERROR_ALIGNMENT}, // alignment is tested before the range
    {0x18FFCu, 4u, FLASH_ERROR_ADDRESS},
    {0x19000u, 4u, FLASH_ERROR_OK},
    {0x19FFCu, 4u, FLASH_ERROR_OK},
    {0x19FFCu, 8u, FLASH_ERROR_ADDRESS},
    {0x19000u, 4096u, FLASH_ERROR_OK},
    {0x19000u, 4100u, FLASH_ERROR_ADDRESS},
    {0x1A000u, 0u, FLASH_ERROR_OK}, // empty range at the end passes
    {0x1A004u, 0u, FLASH_ERROR_ADDRESS},
    {0x18FFCu, 0u, FLASH_ERROR_ADDRESS},
    {0x00000u, 0u, FLASH_ERROR_ADDRESS},
    {0x19000u, 6u, FLASH_ERROR_ALIGNMENT},
    {0x19002u, 0u, FLASH_ERROR_ALIGNMENT},
    {0x19000u, 0xFFFFF000u, FLASH_ERROR_ADDRESS}, // end wraps to 0x18000
    {0x19FFCu, 0xFFFFFFFCu, FLASH_ERROR_ADDRESS}, // end wraps into the region
    {0xFFFFFFFCu, 8u, FLASH_ERROR_ADDRESS},       // end wraps to 4
};

TEST_F(OnchipFlash, RangeAndAlignmentForEveryOperation)
{
    // Holds the largest accepted length, 4096 bytes. The rows with longer lengths must be refused
    // before the buffer is touched, or the copy would run past its end.
    std::vector<uint32_t> buffer(4096 / 4, 0u);
    for (const auto &c : kRangeCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << c.start << " len 0x" << c.len);
        for (int op = 0; op < 3; ++op) {
            // Each operation starts from a fresh controller, so the access count checked below
            // belongs to that one call.
            sim().reset();
            // 0x5A differs from both the erased value 0xFF and the zeros in the buffer, so a stray
            // program or erase would change the saved image.
            FillRegion(0x5A);
            const auto before = sim().save(FLASH_START_ADDRESS, FLASH_REGION_SIZE);
            uint32_t status = 0;
            switch (op) {
            case 0:
                status = flash_write(c.start, buffer.data(), c.len);
                break;
            case 1:
                status = flash_erase(c.start, c.len);
                break;
            default:
                status = flash_read(c.start, buffer.data(), c.len);
                break;
            }
            EXPECT_EQ(status, c.expected) << "op " << op;
            // Accepted requests are checked for their status alone here. What they do to flash is
            // covered by the tests further down.
            if (c.expected != FLASH_ERROR_OK) {
                EXPECT_EQ(sim().registerAccesses(), 0u) << "op " << op;
                EXPECT_EQ(sim().save(FLASH_START_ADDRESS, FLASH_REGION_SIZE), before) << "op " << op;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Status decoding: ACCERR before FPVIOL before MGSTAT0; RDCOLERR is ignored.
// A command that fails changes nothing; one with RDCOLERR alone happens.

struct FlagCase {
    uint8_t flags;
    uint32_t expected;
};

// Single flags come first, then combinations that fix the priority. ACCERR with FPVIOL must give
// the access error, and RDCOLERR must not hide an MGSTAT0 set beside it.
const FlagCase kFlagCases[] = {
    {0u, FLASH_ERROR_OK},
    {nvvars::sim::kACCERR, FLASH_ERROR_ACCESS},
    {nvvars::sim::kFPVIOL, FLASH_ERROR_PROTECTION},
    {nvvars::sim::kMGSTAT0, FLASH_ERROR_CMDFAILED},
    {nvvars::sim::kRDCOLERR, FLASH_ERROR_OK},
    {nvvars::sim::kACCERR | nvvars::sim::kMGSTAT0, FLASH_ERROR_ACCESS},
    {nvvars::sim::kFPVIOL | nvvars::sim::kMGSTAT0, FLASH_ERROR_PROTECTION},
    {nvvars::sim::kACCERR | nvvars::sim::kFPVIOL, FLASH_ERROR_ACCESS},
    {nvvars::sim::kRDCOLERR | nvvars::sim::kMGSTAT0, FLASH_ERROR_CMDFAILED},
    {nvvars::sim::kRDCOLERR | nvvars::sim::kACCERR | nvvars::sim::kFPVIOL | nvvars::sim::kMGSTAT0, FLASH_ERROR_ACCESS},
};

TEST_F(OnchipFlash, StatusDecodingOfWriteAndErase)
{
    for (const auto &c : kFlagCases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << unsigned{c.flags});
        sim().reset();
        // The first argument is the index of the command, counted from 0 since the reset, whose
        // verdict gets these flags.
        sim().forceFlags(0, c.flags);
        uint32_t word = 0x12345678u;
        EXPECT_EQ(flash_write(kRegion, &word, 4), c.expected);
        // Flash is all ones after a reset, so a write that had no effect reads back as 0xFFFFFFFF.
        EXPECT_EQ(FlashWord(kRegion), c.expected == FLASH_ERROR_OK ? 0x12345678u : 0xFFFFFFFFu);
        // The cache is cleared once for the failing rows too, not just after success.
        EXPECT_EQ(sim().cacheClears(), 1u);

        sim().reset();
        // Starting from zeros makes an erase visible. On the blank flash left by the reset, a
        // failed erase and a successful one would look alike.
        FillRegion(0x00);
        sim().forceFlags(0, c.flags);
        EXPECT_EQ(flash_erase(kRegion, 1024), c.expected);
        EXPECT_EQ(FlashWord(kRegion), c.expected == FLASH_ERROR_OK ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(sim().cacheClears(), 1u);
    }
}

TEST_F(OnchipFlash, FlagsOfAFailedCommandDoNotLeakIntoTheNext)
{
    // The controller refuses to launch while ACCERR or FPVIOL is still set, so
    // the next command only runs if the driver clears the flags first.
    uint32_t words[2] = {0x11111111u, 0x22222222u};
    sim().forceFlags(0, nvvars::sim::kACCERR);
    EXPECT_EQ(flash_write(kRegion, &words[0], 4), FLASH_ERROR_ACCESS);
    EXPECT_EQ(flash_write(kRegion + 4, &words[1], 4), FLASH_ERROR_OK);
    // Index 2 is the erase below, because the two writes above were commands 0 and 1. The write
    // that follows it must then start with FPVIOL cleared.
    sim().forceFlags(2, nvvars::sim::kFPVIOL | nvvars::sim::kRDCOLERR);
    EXPECT_EQ(flash_erase(kRegion + 1024, 1024), FLASH_ERROR_PROTECTION);
    EXPECT_EQ(flash_write(kRegion + 8, &words[0], 4), FLASH_ERROR_OK);
    EXPECT_EQ(FlashWord(kRegion), 0xFFFFFFFFu);
    EXPECT_EQ(FlashWord(kRegion + 4), 0x22222222u);
    EXPECT_EQ(FlashWord(kRegion + 8), 0x11111111u);
    // Three writes and one erase were launched. The two that failed count as well.
    EXPECT_EQ(sim().commandsLaunched(), 4u);
}

TEST_F(OnchipFlash, WriteStopsAtTheFailingCommand)
{
    uint32_t data[5] = {0x03020100u, 0x07060504u, 0x0B0A0908u, 0x0F0E0D0Cu, 0x13121110u};
    // Commands 0 and 1 program the words at offsets 0x20 and 0x24, so the failure hits the third
    // word, at 0x28.
    sim().forceFlags(2, nvvars::sim::kFPVIOL);
    EXPECT_EQ(flash_write(kRegion + 0x20, data, 20), FLASH_ERROR_PROTECTION);
    // The failing address is the last one logged. The words for 0x2C and 0x30 must not be launched
    // at all.
    EXPECT_EQ(commandAddresses(), (std::vector<uint32_t>{kRegion + 0x20, kRegion + 0x24, kRegion + 0x28}));
    EXPECT_EQ(FlashWord(kRegion + 0x20), data[0]);
    EXPECT_EQ(FlashWord(kRegion + 0x24), data[1]);
    for (uint32_t a = kRegion + 0x28; a < kRegion + 0x34; a += 4) {
        EXPECT_EQ(FlashWord(a), 0xFFFFFFFFu) << std::hex << a;
    }
    EXPECT_EQ(sim().cacheClears(), 1u);
}

TEST_F(OnchipFlash, EraseStopsAtTheFailingCommand)
{
    FillRegion(0x00);
    // Sector 100 begins at kRegion. Here the protection error comes from the controller's own
    // sector check instead of a forced flag.
    sim().protectSector(100);
    EXPECT_EQ(flash_erase(kRegion, 2048), FLASH_ERROR_PROTECTION);
    // The second sector is not protected, so it would have been erased if the driver had carried
    // on after the error.
    EXPECT_EQ(commandAddresses(), std::vector<uint32_t>{kRegion});
    EXPECT_EQ(sim().save(kRegion, 2048), std::vector<uint8_t>(2048, 0x00));
    EXPECT_EQ(sim().cacheClears(), 1u);

    // A failure on the second sector leaves the first erased.
    sim().reset();
    FillRegion(0x00);
    // The reset restarted the command index, so 1 is the erase of the second sector, at kRegion +
    // 1024.
    sim().forceFlags(1, nvvars::sim::kMGSTAT0);
    EXPECT_EQ(flash_erase(kRegion, 2048), FLASH_ERROR_CMDFAILED);
    EXPECT_EQ(sim().save(kRegion, 1024), std::vector<uint8_t>(1024, 0xFF));
    EXPECT_EQ(sim().save(kRegion + 1024, 1024), std::vector<uint8_t>(1024, 0x00));
}

// ---------------------------------------------------------------------------
// Erase: one command per sector from the start up to the sector holding the
// last byte, one cache clear per call, none for a refused request.

struct EraseCase {
    uint32_t start;
    uint32_t len;
    std::vector<uint32_t> commands;
};

TEST_F(OnchipFlash, EraseIssuesOneCommandPerSector)
{
    // The driver steps by 1024 from the start as given, without rounding it down. For 0x193FC with
    // length 8 the last byte is 0x19403, in sector 101. The second command therefore goes to
    // 0x193FC + 0x400 = 0x197FC, which is also in sector 101.
    const EraseCase cases[] = {
        {0x19000u, 2048u, {0x19000u, 0x19400u}},
        {0x19800u, 2048u, {0x19800u, 0x19C00u}},
        {0x19000u, 4096u, {0x19000u, 0x19400u, 0x19800u, 0x19C00u}},
        {0x19000u, 4u, {0x19000u}},           // a short length erases its whole sector
        {0x19FFCu, 4u, {0x19FFCu}},           // the controller erases the sector holding it
        {0x193FCu, 8u, {0x193FCu, 0x197FCu}}, // unaligned start spanning two sectors
        {0x19000u, 0u, {}},
        {0x19004u, 0u, {}}, // empty range at an unaligned start erases nothing
        {0x1A000u, 0u, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << c.start << " len 0x" << c.len);
        sim().reset();
        FillRegion(0x00);
        EXPECT_EQ(flash_erase(c.start, c.len), FLASH_ERROR_OK);
        EXPECT_EQ(commandAddresses(), c.commands);
        EXPECT_EQ(sim().eraseCommands(), c.commands.size());
        // Holds for the empty requests too: they launch nothing but still clear the cache, because
        // they were accepted.
        EXPECT_EQ(sim().cacheClears(), 1u);
        for (uint32_t s = 100; s < 104; ++s) {
            bool expectedErased = false;
            for (uint32_t a : c.commands) {
                // Maps a command address to its sector number, for example 0x197FC / 1024 = 101.
                // The division and the comparison bind before the |=.
                expectedErased |= a / 1024 == s;
            }
            // Compares all 1024 bytes of each sector in the region, so both an incomplete erase
            // and an erase of a neighbour would show.
            EXPECT_EQ(sim().save(s * 1024, 1024), std::vector<uint8_t>(1024, expectedErased ? 0xFF : 0x00))
                << "sector " << std::dec << s;
        }
    }
}

TEST_F(OnchipFlash, ZeroLengthRequests)
{
    // A value that is neither zero nor erased flash, so the check after the empty read can tell
    // that nothing was copied over it.
    uint32_t word = 0xA5A5A5A5u;
    EXPECT_EQ(flash_write(kRegion, &word, 0), FLASH_ERROR_OK);
    EXPECT_EQ(sim().commandsLaunched(), 0u);
    EXPECT_EQ(sim().cacheClears(), 1u);
    EXPECT_EQ(flash_read(kRegion, &word, 0), FLASH_ERROR_OK);
    EXPECT_EQ(word, 0xA5A5A5A5u);
    EXPECT_EQ(sim().cacheClears(), 1u); // a read never clears the cache
    EXPECT_EQ(sim().commandsLaunched(), 0u);
}

TEST_F(OnchipFlash, ProgramDataLandsInMemoryByteOrder)
{
    // The four bytes all differ, so any swap between the buffer, the data registers and the flash
    // array would show up below.
    alignas(4) uint8_t bytes[4] = {0x02, 0x00, 0x04, 0x55};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    ASSERT_EQ(flash_write(kRegion, &word, 4), FLASH_ERROR_OK);
    EXPECT_EQ(sim().flash()[kRegion + 0], 0x02);
    EXPECT_EQ(sim().flash()[kRegion + 1], 0x00);
    EXPECT_EQ(sim().flash()[kRegion + 2], 0x04);
    EXPECT_EQ(sim().flash()[kRegion + 3], 0x55);
    alignas(4) uint8_t back[4] = {};
    uint32_t backWord = 0;
    ASSERT_EQ(flash_read(kRegion, &backWord, 4), FLASH_ERROR_OK);
    std::memcpy(back, &backWord, 4);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(bytes, bytes + 4));
    EXPECT_EQ(ftfa_read_flash_word(kRegion), word);
}

TEST_F(OnchipFlash, ReadCopiesIntoAlignedAndUnalignedBuffers)
{
    for (uint32_t i = 0; i < 12; ++i) {
        sim().flash()[kRegion + 16 + i] = static_cast<uint8_t>(0x30 + i);
    }
    for (uint32_t offset : {0u, 1u, 2u, 3u}) {
        // Twelve bytes of data at an offset of at most 3 end by index 15, so at least five guard
        // bytes always follow them in the 20-byte buffer.
        alignas(4) uint8_t buffer[20];
        std::memset(buffer, 0xEE, sizeof buffer);
        ASSERT_EQ(flash_read(kRegion + 16, reinterpret_cast<uint32_t *>(buffer + offset), 12), FLASH_ERROR_OK);
        for (uint32_t i = 0; i < sizeof buffer; ++i) {
            // Bytes on both sides of the copied range must keep 0xEE. An unaligned copy that
            // worked in whole aligned words would overwrite some of them.
            const bool inside = i >= offset && i < offset + 12;
            EXPECT_EQ(buffer[i], inside ? 0x30 + (i - offset) : 0xEE) << "offset " << offset << " byte " << i;
        }
    }
}

TEST_F(OnchipFlash, ProgrammingOnlyClearsBits)
{
    uint32_t first = 0xF0F0F0F0u;
    // Has ones where the first value has zeros. Programming ANDs the new value into the old one:
    // 0xF0F0F0F0 & 0x0F0F0FFF = 0x000000F0.
    uint32_t second = 0x0F0F0FFFu;
    ASSERT_EQ(flash_write(kRegion, &first, 4), FLASH_ERROR_OK);
    ASSERT_EQ(flash_write(kRegion, &second, 4), FLASH_ERROR_OK);
    EXPECT_EQ(FlashWord(kRegion), 0x000000F0u);
    // Bits return to 1 only through an erase, and the four-byte length is enough because the whole
    // sector is erased.
    ASSERT_EQ(flash_erase(kRegion, 4), FLASH_ERROR_OK);
    EXPECT_EQ(FlashWord(kRegion), 0xFFFFFFFFu);
}

TEST_F(OnchipFlash, WritesAndReadsAcrossTheRegionWithSlowCommands)
{
    // CCIF stays 0 for a while after each launch: the driver must wait for
    // every command before reading its verdict or loading the next one.
    sim().setLatency(7);
    std::vector<uint32_t> data(64);
    for (uint32_t i = 0; i < data.size(); ++i) {
        // Gives each word a different value, so a word stored at the wrong address is noticed. For
        // i = 2 it is 0x02020202 ^ 0xC3000000 = 0xC1020202.
        data[i] = 0x01010101u * i ^ 0xC3000000u;
    }
    // Offset 0xC00 is the last sector of the region, which holds the 256 bytes written next.
    ASSERT_EQ(flash_erase(kRegion + 0xC00, 1024), FLASH_ERROR_OK);
    ASSERT_EQ(flash_write(kRegionEnd - 256, data.data(), 256), FLASH_ERROR_OK);
    std::vector<uint32_t> back(64, 0u);
    ASSERT_EQ(flash_read(kRegionEnd - 256, back.data(), 256), FLASH_ERROR_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(sim().programCommands(), 64u);
    // One clear for the erase and one for the 64-word write, not one per command. The read adds
    // none.
    EXPECT_EQ(sim().cacheClears(), 2u);
}

TEST_F(OnchipFlash, CacheClearKeepsTheOtherPlacrBits)
{
    sim().writePlacr(0x0001A0F0u);
    uint32_t word = 0;
    ASSERT_EQ(flash_write(kRegion, &word, 4), FLASH_ERROR_OK);
    EXPECT_EQ(sim().cacheClears(), 1u);
    // The clear must be a read-modify-write: storing just the clear request would lose the bits
    // set above. The request itself does not read back.
    EXPECT_EQ(sim().readPlacr(), 0x0001A0F0u);
}

// ---------------------------------------------------------------------------
// The access layer of the on-chip profile: sector conversion, statuses passed
// through unchanged, and no FlashInitialize needed (the fixture never calls it).

TEST_F(OnchipFlash, AccessLayerWorksWithoutInitialize)
{
    FillRegion(0x00);
    // The arguments are a first sector and a sector count. Sector 100 becomes address 0x19000 and
    // four sectors become 4096 bytes.
    EXPECT_EQ(FlashErase(100, 4), FLASH_ERROR_OK);
    EXPECT_EQ(commandAddresses(), (std::vector<uint32_t>{0x19000u, 0x19400u, 0x19800u, 0x19C00u}));
    EXPECT_EQ(sim().save(FLASH_START_ADDRESS, FLASH_REGION_SIZE), std::vector<uint8_t>(4096, 0xFF));

    uint32_t record[2] = {0x22080007u, 0x00000011u};
    EXPECT_EQ(FlashWrite(0x19800u, record, 8), FLASH_ERROR_OK);
    uint32_t back[2] = {};
    EXPECT_EQ(FlashRead(0x19800u, back, 8), FLASH_ERROR_OK);
    EXPECT_EQ(back[0], record[0]);
    EXPECT_EQ(back[1], record[1]);
    EXPECT_EQ(sim().cacheClears(), 2u);

    sim().reset();
    EXPECT_EQ(FlashErase(99, 1), FLASH_ERROR_ADDRESS);
    // Sector 103 is the last one of the region, so a count of 2 reaches past its end.
    EXPECT_EQ(FlashErase(103, 2), FLASH_ERROR_ADDRESS);
    // The low 32 bits of the product look like a valid request, so the overflow has to be caught
    // before the address check of the driver sees the result.
    EXPECT_EQ(FlashErase(0x40000064u, 2), FLASH_ERROR_ADDRESS); // 0x40000064 * 1024 wraps to 0x19000
    EXPECT_EQ(sim().registerAccesses(), 0u);
}

TEST_F(OnchipFlash, AccessLayerPassesControllerStatusesThrough)
{
    const FlagCase cases[] = {
        {nvvars::sim::kACCERR, FLASH_ERROR_ACCESS},
        {nvvars::sim::kFPVIOL, FLASH_ERROR_PROTECTION},
        {nvvars::sim::kMGSTAT0, FLASH_ERROR_CMDFAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        sim().reset();
        sim().forceFlags(0, c.flags);
        EXPECT_EQ(FlashErase(102, 2), c.expected);
        // The failed erase stopped after command 0 without trying sector 103. The write to 0x19000
        // is thus command 1, and the one to 0x19004 is command 2.
        sim().forceFlags(2, c.flags);
        uint32_t word = 0;
        EXPECT_EQ(FlashWrite(0x19000u, &word, 4), FLASH_ERROR_OK);
        EXPECT_EQ(FlashWrite(0x19004u, &word, 4), c.expected);
    }
}

// ---------------------------------------------------------------------------
// The simulator itself, driven through the bus operations as the chip would
// be. Later power-loss tests rely on these behaviours.

class FtfaSim : public ::testing::Test {
  protected:
    // There is no violation check at teardown here, unlike in the other fixture, because several
    // of these tests break the protocol on purpose and check the count themselves.
    void SetUp() override { sim().reset(); }

    // One command through the registers; returns the FSTAT verdict.
    static uint8_t run(uint8_t code, uint32_t address, uint32_t data = 0xFFFFFFFFu)
    {
        ftfa_load_address(address);
        ftfa_load_data(data);
        ftfa_load_command(code);
        ftfa_clear_errors();
        ftfa_launch();
        while ((ftfa_status() & nvvars::sim::kCCIF) == 0u) {
        }
        return ftfa_status();
    }
};

TEST_F(FtfaSim, VerdictsAndPhysics)
{
    constexpr uint8_t kIdle = nvvars::sim::kCCIF;
    EXPECT_EQ(ftfa_status(), kIdle);
    EXPECT_EQ(run(nvvars::sim::kProgramLongword, 0x19002u, 0u), kIdle | nvvars::sim::kACCERR);
    // 0x20000 is the first address past the 128 sectors of 1024 bytes.
    EXPECT_EQ(run(nvvars::sim::kProgramLongword, 0x20000u, 0u), kIdle | nvvars::sim::kACCERR);
    EXPECT_EQ(run(0x07u, 0x19000u, 0u), kIdle | nvvars::sim::kACCERR); // no such command here
    EXPECT_EQ(FlashWord(0x19000u), 0xFFFFFFFFu);

    // The simulator accepts commands outside the storage region. Address 0x1FFFC is the last
    // longword of sector 127, the last sector.
    EXPECT_EQ(run(nvvars::sim::kProgramLongword, 0x1FFFCu, 0x12345678u), kIdle);
    EXPECT_EQ(FlashWord(0x1FFFCu), 0x12345678u);

    sim().protectSector(127);
    EXPECT_EQ(run(nvvars::sim::kEraseSector, 0x1FC10u), kIdle | nvvars::sim::kFPVIOL);
    EXPECT_EQ(run(nvvars::sim::kProgramLongword, 0x1FC00u, 0u), kIdle | nvvars::sim::kFPVIOL);
    EXPECT_EQ(FlashWord(0x1FFFCu), 0x12345678u);
    EXPECT_EQ(FlashWord(0x1FC00u), 0xFFFFFFFFu);
    sim().protectSector(127, false);
    EXPECT_EQ(run(nvvars::sim::kEraseSector, 0x1FC10u), kIdle); // any address in the sector
    EXPECT_EQ(FlashWord(0x1FFFCu), 0xFFFFFFFFu);
    // The erase refused by protection is not counted.
    EXPECT_EQ(sim().sectorErases(127), 1u);
    EXPECT_EQ(sim().protocolViolations(), 0u);

    // A launch with ACCERR still set does not start the command.
    EXPECT_EQ(run(nvvars::sim::kProgramLongword, 0x19002u, 0u), kIdle | nvvars::sim::kACCERR);
    // Done by hand because run() would clear ACCERR before launching, and that flag has to stay
    // set here.
    ftfa_load_address(0x19000u);
    ftfa_load_data(0u);
    ftfa_load_command(nvvars::sim::kProgramLongword);
    ftfa_launch();
    EXPECT_EQ(ftfa_status(), kIdle | nvvars::sim::kACCERR);
    EXPECT_EQ(FlashWord(0x19000u), 0xFFFFFFFFu);
    EXPECT_EQ(sim().protocolViolations(), 1u);
}

TEST_F(FtfaSim, LatencyHoldsCcifAndTheEffect)
{
    sim().setLatency(3);
    ftfa_load_address(0x19000u);
    ftfa_load_data(0u);
    ftfa_load_command(nvvars::sim::kProgramLongword);
    ftfa_clear_errors();
    ftfa_launch();
    // Counts as the one violation expected below. The zero still lands at 0x19000, so the running
    // command kept its own address.
    ftfa_load_address(0x19400u); // ignored while busy
    // A latency of 3 means three status reads show CCIF at 0, and the fourth finds the command
    // done and its effect in flash.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ftfa_status(), 0u);
        EXPECT_EQ(FlashWord(0x19000u), 0xFFFFFFFFu);
    }
    EXPECT_EQ(ftfa_status(), nvvars::sim::kCCIF);
    EXPECT_EQ(FlashWord(0x19000u), 0u);
    EXPECT_EQ(sim().protocolViolations(), 1u);
}

TEST_F(FtfaSim, TimedCommandCompletesWhenItsTimeIsUp)
{
    // A timed command ignores busy reads: only the clock completes it, at
    // its launch time plus the data sheet's time, and flash changes then.
    struct Case {
        nvvars::sim::Timing timing;
        uint8_t code;
        uint32_t address;
        uint64_t ns;
    };
    const Case cases[] = {
        {nvvars::sim::Timing::typical, nvvars::sim::kProgramLongword, 0x19000u, 65'000u},
        {nvvars::sim::Timing::maximum, nvvars::sim::kProgramLongword, 0x19004u, 145'000u},
        {nvvars::sim::Timing::typical, nvvars::sim::kEraseSector, 0x19000u, 14'000'000u},
        {nvvars::sim::Timing::maximum, nvvars::sim::kEraseSector, 0x19400u, 114'000'000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(nvvars::sim::TimingName(c.timing)) + " command " + std::to_string(c.code));
        sim().reset();
        if (c.code == nvvars::sim::kEraseSector) {
            sim().load(c.address, std::vector<uint8_t>(4, 0x00u)); // something to erase
        }
        sim().setTiming(c.timing);
        // A launch time other than 0 shows that completion is counted from the launch and not from
        // the start of the clock.
        sim().setTimeNs(1000u);
        ftfa_load_address(c.address);
        ftfa_load_data(0u);
        ftfa_load_command(c.code);
        ftfa_clear_errors();
        ftfa_launch();
        EXPECT_EQ(sim().doneAtNs(), 1000u + c.ns);
        const uint32_t before = FlashWord(c.address);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(ftfa_status(), 0u);
        }
        // One nanosecond short of the end, the command is still busy and flash is unchanged.
        sim().setTimeNs(1000u + c.ns - 1u);
        EXPECT_EQ(ftfa_status(), 0u);
        EXPECT_EQ(FlashWord(c.address), before);
        sim().setTimeNs(1000u + c.ns);
        EXPECT_EQ(ftfa_status(), nvvars::sim::kCCIF);
        EXPECT_EQ(FlashWord(c.address), c.code == nvvars::sim::kEraseSector ? 0xFFFFFFFFu : 0u);
    }
    // The check commands have a maximum only, which both settings take; a
    // Read 1s Section is timed per 1 KB sector of its range.
    using nvvars::sim::CommandNs;
    EXPECT_EQ(CommandNs(0x02u, nvvars::sim::Timing::typical), 45'000u);
    EXPECT_EQ(CommandNs(0x01u, nvvars::sim::Timing::maximum, 256u), 60'000u);
    // Partial sectors are rounded up: a length of 256 fills one sector and takes 60,000 ns, while
    // 257 reaches into a second and takes 120,000 ns.
    EXPECT_EQ(CommandNs(0x01u, nvvars::sim::Timing::typical, 257u), 120'000u);
    EXPECT_EQ(CommandNs(nvvars::sim::kEraseSector, nvvars::sim::Timing::zero), 0u);
}

TEST_F(FtfaSim, EraseSuspendsBetweenStepsAndResumes)
{
    using nvvars::sim::kERSSUSP;
    const uint64_t step = 14'000'000u / nvvars::sim::kEraseSteps;
    const uint32_t steps = nvvars::sim::kEraseSteps;
    sim().setTiming(nvvars::sim::Timing::typical);
    sim().load(0x19000u, std::vector<uint8_t>(4, 0x00u));
    ftfa_load_address(0x19000u);
    ftfa_load_command(nvvars::sim::kEraseSector);
    ftfa_clear_errors();
    ftfa_launch();

    // Asked after the least resume time: suspended at the end of the step.
    sim().setTimeNs(nvvars::sim::kMinResumeNs);
    sim().writeFcnfg(kERSSUSP);
    sim().setTimeNs(step - 1u);
    EXPECT_EQ(ftfa_status(), 0u);
    sim().setTimeNs(step);
    EXPECT_TRUE(sim().suspended());
    // CCIF reads 1 for a suspended erase as for a finished one. ERSSUSP tells them apart: it stays
    // set on a suspend and is cleared when the erase ends.
    EXPECT_EQ(ftfa_status(), nvvars::sim::kCCIF);
    EXPECT_EQ(sim().readFcnfg(), kERSSUSP);
    EXPECT_EQ(sim().eraseStepsLeft(), steps - 1u);
    EXPECT_EQ(FlashWord(0x19000u), 0u) << "the sector is erased only when the erase ends";
    ftfa_load_address(0x19400u); // ignored while suspended
    ftfa_launch();               // ignored: ERSSUSP still set
    EXPECT_TRUE(sim().suspended());
    EXPECT_EQ(sim().ignoredWrites(), 1u);
    EXPECT_EQ(sim().protocolViolations(), 1u);

    // Resumed, then asked again too soon: suspended at once, the step lost.
    sim().writeFcnfg(0u);
    // ERSSUSP has to be cleared before the launch, or the launch is ignored as above. Time spent
    // suspended adds no progress.
    sim().setTimeNs(2 * step);
    ftfa_launch();
    EXPECT_FALSE(sim().suspended());
    EXPECT_EQ(ftfa_status(), 0u);
    sim().setTimeNs(2 * step + nvvars::sim::kMinResumeNs - 1u);
    sim().writeFcnfg(kERSSUSP);
    EXPECT_TRUE(sim().suspended());
    // The short run between resume and request earned nothing, so the count is the same as at the
    // first suspend.
    EXPECT_EQ(sim().eraseStepsLeft(), steps - 1u);

    // Resumed for good: asked in the last step, the erase ends first and
    // clears ERSSUSP.
    sim().writeFcnfg(0u);
    const uint64_t resumed = 3 * step;
    sim().setTimeNs(resumed);
    ftfa_launch();
    // One step was completed before the first suspend, so steps - 1 full steps remain from the
    // moment of this resume.
    const uint64_t done = resumed + (steps - 1u) * step;
    EXPECT_EQ(sim().doneAtNs(), done);
    sim().setTimeNs(done - 1u);
    EXPECT_EQ(sim().eraseStepsLeft(), 1u);
    sim().writeFcnfg(kERSSUSP);
    sim().setTimeNs(done);
    EXPECT_FALSE(sim().suspended());
    EXPECT_EQ(ftfa_status(), nvvars::sim::kCCIF);
    EXPECT_EQ(sim().readFcnfg(), 0u);
    EXPECT_EQ(FlashWord(0x19000u), 0xFFFFFFFFu);
    // The request made in the last step does not count, because the erase finished instead of
    // suspending.
    EXPECT_EQ(sim().suspends(), 2u);
}

TEST_F(FtfaSim, CutEraseEndsWhereItWouldSuspend)
{
    // ERSSUSP set on the cut erase: the power is gone at that first CCIF, so
    // the erase ends there, torn as armed, instead of suspending.
    for (const Tear tear : nvvars::sim::kAllTears) {
        SCOPED_TRACE(nvvars::sim::TearName(tear));
        sim().reset();
        // Keeps the erase busy for two status reads, so that ERSSUSP is written while it is still
        // running.
        sim().setLatency(2);
        // With no least resume time, the request right after the launch is not treated as coming
        // too soon.
        sim().setMinResumeNs(0);
        sim().load(0x19000u, std::vector<uint8_t>(1024, 0x00u));
        sim().cutAt(0, tear, 7u);
        ftfa_load_address(0x19000u);
        ftfa_load_command(nvvars::sim::kEraseSector);
        ftfa_clear_errors();
        ftfa_launch();
        sim().writeFcnfg(nvvars::sim::kERSSUSP);
        while ((ftfa_status() & nvvars::sim::kCCIF) == 0u) {
        }
        EXPECT_FALSE(sim().suspended());
        EXPECT_EQ(sim().suspends(), 0u);
        EXPECT_TRUE(sim().cutHappened());
        EXPECT_EQ(sim().readFcnfg(), 0u);
        // Looks at the first and the last word of the sector, so a tear that erased just the
        // leading part is not taken for a full erase.
        const bool erased = FlashWord(0x19000u) == 0xFFFFFFFFu && FlashWord(0x193FCu) == 0xFFFFFFFFu;
        EXPECT_EQ(erased, tear == Tear::complete);
        // Tear::none leaves flash as it was and Tear::complete applies the whole command. Neither
        // is logged as torn.
        EXPECT_EQ(sim().log().back().torn, tear != Tear::none && tear != Tear::complete);
    }
}

TEST_F(FtfaSim, CutStopsCommandKAndEveryLaterOne)
{
    std::vector<uint32_t> data = {1u, 2u, 3u, 4u, 5u};
    sim().cutAt(2);
    // The status stays OK although words 2 to 4 were lost. A power cut shows in the flash contents
    // and the log, not in return values.
    EXPECT_EQ(flash_write(kRegion, data.data(), 20), FLASH_ERROR_OK); // runs to its end
    EXPECT_TRUE(sim().cutHappened());
    EXPECT_EQ(sim().commandsLaunched(), 5u);
    EXPECT_EQ(FlashWord(kRegion + 4), 2u);
    EXPECT_EQ(FlashWord(kRegion + 8), 0xFFFFFFFFu);
    EXPECT_EQ(FlashWord(kRegion + 16), 0xFFFFFFFFu);
    // This erase comes after the cut, so it is launched and logged as the sixth command but leaves
    // the word at kRegion alone.
    EXPECT_EQ(flash_erase(kRegion, 1024), FLASH_ERROR_OK);
    EXPECT_EQ(FlashWord(kRegion), 1u);
    ASSERT_EQ(sim().log().size(), 6u);
    EXPECT_TRUE(sim().log()[1].happened);
    EXPECT_FALSE(sim().log()[2].happened);

    // After the simulated reset, commands happen again and flash is kept.
    sim().rearm();
    EXPECT_FALSE(sim().cutHappened());
    EXPECT_EQ(sim().commandsLaunched(), 0u);
    EXPECT_EQ(flash_write(kRegion + 8, &data[2], 4), FLASH_ERROR_OK);
    EXPECT_EQ(FlashWord(kRegion), 1u);
    EXPECT_EQ(FlashWord(kRegion + 8), 3u);
}

TEST_F(FtfaSim, TornProgramClearsOnlySomeBits)
{
    uint32_t zero = 0u;
    uint32_t results[2] = {};
    for (uint32_t &r : results) {
        sim().reset();
        // Command 0 takes full effect, command 1 is torn and command 2 does nothing, which the
        // three writes below show in turn.
        sim().cutAt(1, Tear::partial, 12345u);
        EXPECT_EQ(flash_write(kRegion, &zero, 4), FLASH_ERROR_OK);
        EXPECT_EQ(flash_write(kRegion + 4, &zero, 4), FLASH_ERROR_OK);
        EXPECT_EQ(flash_write(kRegion + 8, &zero, 4), FLASH_ERROR_OK);
        EXPECT_EQ(FlashWord(kRegion), 0u);
        EXPECT_EQ(FlashWord(kRegion + 8), 0xFFFFFFFFu);
        r = FlashWord(kRegion + 4);
        EXPECT_NE(r, 0u);
        EXPECT_NE(r, 0xFFFFFFFFu);
        EXPECT_TRUE(sim().log()[1].torn);
    }
    EXPECT_EQ(results[0], results[1]); // deterministic for a seed

    // Only bits the command would clear can be cleared.
    sim().reset();
    // The upper half is already 0 before the cut, so a tear may change the lower 16 bits only.
    uint32_t base = 0x0000FFFFu;
    ASSERT_EQ(flash_write(kRegion, &base, 4), FLASH_ERROR_OK);
    sim().cutAt(0, Tear::partial, 7u);
    EXPECT_EQ(flash_write(kRegion, &zero, 4), FLASH_ERROR_OK);
    const uint32_t torn = FlashWord(kRegion);
    EXPECT_EQ(torn & 0xFFFF0000u, 0u);
    EXPECT_NE(torn, 0u);
    EXPECT_NE(torn, 0x0000FFFFu);
}

TEST_F(FtfaSim, TornEraseLeavesAPartialSector)
{
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        sim().reset();
        FillRegion(0x00);
        sim().cutAt(0, Tear::eraseLeading, seed);
        // The request covers two sectors. The first erase is torn and the second falls after the
        // cut, so sector 101 must keep its zeros.
        EXPECT_EQ(flash_erase(kRegion, 2048), FLASH_ERROR_OK);
        const auto sector = sim().save(kRegion, 1024);
        uint32_t erased = 0;
        // The bound is tested first, so a fully erased sector would end the loop without reading
        // past the vector.
        while (erased < 1024 && sector[erased] == 0xFF) {
            ++erased;
        }
        EXPECT_GT(erased, 0u);
        EXPECT_LT(erased, 1024u);
        // The tear falls on a longword boundary, so no word is left half erased.
        EXPECT_EQ(erased % 4, 0u);
        EXPECT_EQ(std::vector<uint8_t>(sector.begin() + erased, sector.end()),
                  std::vector<uint8_t>(1024 - erased, 0x00));
        EXPECT_EQ(sim().save(kRegion + 1024, 1024), std::vector<uint8_t>(1024, 0x00));
    }

    sim().reset();
    FillRegion(0x00);
    // In this mode the erased words need not be a leading run, so the loop below counts them over
    // the sector instead of looking for one boundary.
    sim().cutAt(0, Tear::eraseWords, 99u);
    EXPECT_EQ(flash_erase(kRegion, 1024), FLASH_ERROR_OK);
    uint32_t erasedWords = 0;
    for (uint32_t a = kRegion; a < kRegion + 1024; a += 4) {
        const uint32_t w = FlashWord(a);
        EXPECT_TRUE(w == 0u || w == 0xFFFFFFFFu);
        erasedWords += w == 0xFFFFFFFFu;
    }
    EXPECT_GT(erasedWords, 0u);
    // A sector holds 1024 / 4 = 256 words, and a torn erase must leave at least one of them
    // untouched.
    EXPECT_LT(erasedWords, 256u);
}

} // namespace
