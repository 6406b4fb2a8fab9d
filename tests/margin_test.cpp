// SPDX-License-Identifier: MIT
// Cells charged in between, and what reads them at the user margin: the
// simulator's weak bits, its two check commands (register layouts and
// verdicts), the tears of every strength that make weak or partly flipped
// cells, and the driver's verify operations built on the checks.
#include "flash_access.h"
#include "ftfa_port.h"
#include "ftfa_sim.h"
#include "onchip_flash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

namespace {

using nvvars::sim::Tear;

constexpr uint32_t kRegion = 0x19000u;
constexpr uint8_t kIdle = nvvars::sim::kCCIF;

nvvars::sim::Controller &sim() { return nvvars::sim::TheController(); }

uint32_t FlashWord(uint32_t address)
{
    uint32_t w;
    std::memcpy(&w, sim().flash() + address, 4);
    return w;
}

void PutWord(uint32_t address, uint32_t w) { std::memcpy(sim().flash() + address, &w, 4); }

void MakeWeakWord(uint32_t address, uint32_t mask)
{
    std::vector<uint8_t> m(4);
    std::memcpy(m.data(), &mask, 4);
    sim().makeWeak(address, m);
}

uint8_t LaunchAndWait()
{
    ftfa_clear_errors();
    ftfa_launch();
    while ((ftfa_status() & kIdle) == 0u) {
    }
    return ftfa_status();
}

// Read 1s Section through the registers: FCCOB4:5 the count (high byte
// first), FCCOB6 the margin.
uint8_t ReadOnes(uint32_t address, uint32_t longwords, uint8_t margin)
{
    ftfa_load_address(address);
    nvvars::sim::TheController().writeFccob8(0x0Bu, static_cast<uint8_t>(longwords >> 8));
    nvvars::sim::TheController().writeFccob8(0x0Au, static_cast<uint8_t>(longwords));
    nvvars::sim::TheController().writeFccob8(0x09u, margin);
    ftfa_load_command(nvvars::sim::kReadOnesSection);
    return LaunchAndWait();
}

// Program Check: FCCOB4 the margin, FCCOB8..B the expected longword.
uint8_t ProgramCheck(uint32_t address, uint32_t expected, uint8_t margin)
{
    ftfa_load_address(address);
    ftfa_load_data(static_cast<uint32_t>(margin) << 24);
    ftfa_load_expected(expected);
    ftfa_load_command(nvvars::sim::kProgramCheck);
    return LaunchAndWait();
}

class Margin : public ::testing::Test {
  protected:
    void SetUp() override { sim().reset(); }
    void TearDown() override { EXPECT_EQ(sim().protocolViolations(), 0u); }
};

// A weak bit reads 0 or 1 at the normal level, chosen again at every reset
// from the seeded generator; it fails both checks at the user margin, while
// the strong bits around it pass.
TEST_F(Margin, WeakBitsReadAfreshAtEveryResetAndFailTheUserMargin)
{
    MakeWeakWord(kRegion, 0x00000100u);
    bool seen[2] = {false, false};
    std::vector<uint32_t> reads;
    for (int boot = 0; boot < 32; ++boot) {
        sim().rearm();
        const uint32_t w = FlashWord(kRegion);
        EXPECT_EQ(w | 0x100u, 0xFFFFFFFFu); // only the weak bit moves
        seen[(w >> 8) & 1u] = true;
        reads.push_back(w);
        // At the normal level an erase check reads the bit as it reads now.
        EXPECT_EQ(ReadOnes(kRegion, 1, nvvars::sim::kMarginNormal),
                  kIdle | (w == 0xFFFFFFFFu ? 0u : nvvars::sim::kMGSTAT0));
        EXPECT_EQ(ReadOnes(kRegion, 1, nvvars::sim::kMarginUser), kIdle | nvvars::sim::kMGSTAT0);
        EXPECT_EQ(ProgramCheck(kRegion, w, nvvars::sim::kMarginUser), kIdle | nvvars::sim::kMGSTAT0);
        EXPECT_EQ(ReadOnes(kRegion + 4, 255, nvvars::sim::kMarginUser), kIdle);
    }
    EXPECT_TRUE(seen[0] && seen[1]);
    EXPECT_EQ(sim().weakBits(), 1u);

    // The same seed gives the same reads.
    sim().reset();
    sim().seedWeakReads(77u);
    MakeWeakWord(kRegion, 0x00000100u);
    std::vector<uint32_t> first;
    for (int boot = 0; boot < 8; ++boot) {
        sim().rearm();
        first.push_back(FlashWord(kRegion));
    }
    sim().reset();
    sim().seedWeakReads(77u);
    MakeWeakWord(kRegion, 0x00000100u);
    for (int boot = 0; boot < 8; ++boot) {
        sim().rearm();
        EXPECT_EQ(FlashWord(kRegion), first[static_cast<size_t>(boot)]);
    }

    // A program that clears the bit makes it a strong 0; an erase a strong 1.
    uint32_t data = 0xFFFFFEFFu;
    ASSERT_EQ(flash_write(kRegion, &data, 4), FLASH_ERROR_OK);
    EXPECT_EQ(sim().weakBits(), 0u);
    EXPECT_EQ(ProgramCheck(kRegion, data, nvvars::sim::kMarginUser), kIdle);
    MakeWeakWord(kRegion + 1024, 0x80000000u);
    ASSERT_EQ(flash_erase(kRegion + 1024, 1024), FLASH_ERROR_OK);
    EXPECT_EQ(sim().weakBits(), 0u);
    EXPECT_EQ(ReadOnes(kRegion + 1024, 256, nvvars::sim::kMarginFactory), kIdle);
}

// The fields of the two check commands and the cases the controller refuses
// with ACCERR; a check changes nothing, ignores sector protection and keeps
// its MGSTAT0 only until the next launch.
TEST_F(Margin, CheckCommandFieldsAndRefusals)
{
    PutWord(kRegion + 8, 0x12345678u);
    EXPECT_EQ(ReadOnes(kRegion, 2, nvvars::sim::kMarginUser), kIdle);
    EXPECT_EQ(ReadOnes(kRegion, 3, nvvars::sim::kMarginUser), kIdle | nvvars::sim::kMGSTAT0);
    EXPECT_EQ(ReadOnes(kRegion + 12, 0x100, nvvars::sim::kMarginUser), kIdle); // count high byte
    PutWord(kRegion + 12 + 0x100 * 4, 0u);
    EXPECT_EQ(ReadOnes(kRegion + 12, 0x101, nvvars::sim::kMarginUser), kIdle | nvvars::sim::kMGSTAT0);

    EXPECT_EQ(ProgramCheck(kRegion + 8, 0x12345678u, nvvars::sim::kMarginUser), kIdle);
    EXPECT_EQ(ProgramCheck(kRegion + 8, 0x12345678u, nvvars::sim::kMarginFactory), kIdle);
    EXPECT_EQ(ProgramCheck(kRegion + 8, 0x12345679u, nvvars::sim::kMarginUser), kIdle | nvvars::sim::kMGSTAT0);
    EXPECT_EQ(ProgramCheck(kRegion + 8, 0x78563412u, nvvars::sim::kMarginUser), kIdle | nvvars::sim::kMGSTAT0);
    ASSERT_EQ(sim().log().back().expected, 0x78563412u);

    struct Refused {
        const char *what;
        uint8_t verdict;
    };
    const Refused refused[] = {
        {"read 1s, count 0", ReadOnes(kRegion, 0, nvvars::sim::kMarginUser)},
        {"read 1s, margin 3", ReadOnes(kRegion, 1, 3u)},
        {"read 1s, misaligned", ReadOnes(kRegion + 2, 1, nvvars::sim::kMarginUser)},
        {"read 1s, past the array", ReadOnes(0x1FFFCu, 2, nvvars::sim::kMarginUser)},
        {"program check, normal margin", ProgramCheck(kRegion + 8, 0x12345678u, nvvars::sim::kMarginNormal)},
        {"program check, margin 3", ProgramCheck(kRegion + 8, 0x12345678u, 3u)},
        {"program check, misaligned", ProgramCheck(kRegion + 9, 0x12345678u, nvvars::sim::kMarginUser)},
    };
    for (const Refused &r : refused) {
        EXPECT_EQ(r.verdict, kIdle | nvvars::sim::kACCERR) << r.what;
    }

    sim().protectSector(100);
    EXPECT_EQ(ReadOnes(kRegion, 3, nvvars::sim::kMarginUser), kIdle | nvvars::sim::kMGSTAT0);
    EXPECT_EQ(ProgramCheck(kRegion + 8, 0x12345678u, nvvars::sim::kMarginUser), kIdle); // clears MGSTAT0
    EXPECT_EQ(FlashWord(kRegion + 8), 0x12345678u);
    EXPECT_EQ(sim().checkCommands(), 17u);
    EXPECT_EQ(sim().programCommands() + sim().eraseCommands(), 0u);
}

// A program over a longword that is not erased at the user margin is
// counted, whether the longword holds a 0 or only a weak bit that reads 1.
TEST_F(Margin, ProgramsOverUnerasedLongwordsAreCounted)
{
    uint32_t w = 0x0000FFFFu;
    ASSERT_EQ(flash_write(kRegion, &w, 4), FLASH_ERROR_OK);
    EXPECT_EQ(sim().unerasedPrograms(), 0u);
    w = 0u;
    ASSERT_EQ(flash_write(kRegion, &w, 4), FLASH_ERROR_OK); // 0s over 0s
    EXPECT_EQ(sim().unerasedPrograms(), 1u);

    MakeWeakWord(kRegion + 4, 0x1u);
    PutWord(kRegion + 4, 0xFFFFFFFFu); // the weak bit reads 1 now
    ASSERT_EQ(flash_write(kRegion + 4, &w, 4), FLASH_ERROR_OK);
    EXPECT_EQ(sim().unerasedPrograms(), 2u);

    // Counted when the program is cut too; not when the controller refuses it.
    sim().cutAt(0);
    ASSERT_EQ(flash_write(kRegion, &w, 4), FLASH_ERROR_OK);
    sim().rearm();
    sim().protectSector(100);
    EXPECT_EQ(flash_write(kRegion, &w, 4), FLASH_ERROR_PROTECTION);
    EXPECT_EQ(sim().unerasedPrograms(), 3u);
}

// Tears of each strength: which bits each may touch, and how many.
TEST_F(Margin, TearsOfEveryStrength)
{
    uint32_t zero = 0u;
    uint32_t lateCleared = 0;
    uint32_t lateBits = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        // A program from 0x0000FFFF towards 0: only the low 16 bits change.
        for (const Tear tear : {Tear::programLate, Tear::weakProgram}) {
            sim().reset();
            PutWord(kRegion, 0x0000FFFFu);
            sim().cutAt(0, tear, seed);
            ASSERT_EQ(flash_write(kRegion, &zero, 4), FLASH_ERROR_OK);
            const uint32_t now = FlashWord(kRegion);
            uint32_t weak;
            std::memcpy(&weak, sim().weak() + kRegion, 4);
            EXPECT_EQ(now & 0xFFFF0000u, 0u);
            EXPECT_EQ(weak & 0xFFFF0000u, 0u);
            if (tear == Tear::programLate) {
                EXPECT_EQ(weak, 0u);
                lateCleared += 16u - static_cast<uint32_t>(std::popcount(now));
                lateBits += 16u;
            } else {
                // Every bit it was clearing is done or weak, some weak.
                EXPECT_NE(weak, 0u);
                EXPECT_EQ(now & ~weak, 0u);
            }
        }

        // A sector of 0s under the erase tears.
        sim().reset();
        std::memset(sim().flash() + kRegion, 0, 1024);
        sim().cutAt(0, Tear::eraseSparse, seed);
        ASSERT_EQ(flash_erase(kRegion, 1024), FLASH_ERROR_OK);
        uint32_t set = 0;
        for (uint32_t a = kRegion; a < kRegion + 1024; ++a) {
            set += static_cast<uint32_t>(std::popcount(sim().flash()[a]));
        }
        EXPECT_LE(set, 40u) << "about 8 expected of 8192";
        EXPECT_EQ(sim().weakBits(), 0u);

        sim().reset();
        std::memset(sim().flash() + kRegion, 0, 1024);
        sim().cutAt(0, Tear::weakErase, seed);
        ASSERT_EQ(flash_erase(kRegion, 1024), FLASH_ERROR_OK);
        EXPECT_GT(sim().weakBits(kRegion, 1024), 0u);
        EXPECT_EQ(sim().weakBits(), sim().weakBits(kRegion, 1024));
        for (uint32_t a = kRegion; a < kRegion + 1024; ++a) {
            // Every bit rose to a strong 1 or is weak.
            EXPECT_EQ(sim().flash()[a] | sim().weak()[a], 0xFF);
        }
        sim().rearm();
        EXPECT_EQ(ReadOnes(kRegion, 256, nvvars::sim::kMarginUser), kIdle | nvvars::sim::kMGSTAT0);
    }
    // p from 0.9 to 1.
    EXPECT_GT(lateCleared * 100u, lateBits * 88u);
    EXPECT_LT(lateCleared, lateBits);

    // Each mode names the command it tears; a check at the cut changes
    // nothing in any mode.
    for (const Tear tear : nvvars::sim::kAllTears) {
        sim().reset();
        std::memset(sim().flash() + kRegion, 0, 1024);
        sim().cutAt(0, tear, 5u);
        ASSERT_EQ(flash_erase(kRegion, 1024), FLASH_ERROR_OK);
        bool changed = sim().weakBits() != 0u;
        for (uint32_t a = kRegion; a < kRegion + 1024; ++a) {
            changed = changed || sim().flash()[a] != 0u;
        }
        if (tear != Tear::partial) { // partial picks an erase form from the seed
            EXPECT_EQ(changed,
                      tear == Tear::complete || (nvvars::sim::TearsErase(tear) && tear != Tear::eraseUnchanged))
                << nvvars::sim::TearName(tear);
        }
        uint32_t verified = 7u;
        sim().cutAt(0, tear, 5u);
        EXPECT_EQ(flash_verify_write(kRegion, &zero, 4, &verified), FLASH_ERROR_OK);
        EXPECT_FALSE(sim().log().back().torn);
    }
}

// The driver's verify operations: one Read 1s Section at the user margin
// over the range, one Program Check per longword up to the first that
// differs. A difference is a result with FLASH_ERROR_OK, never
// FLASH_ERROR_CMDFAILED; the controller's refusals stay statuses.
TEST_F(Margin, DriverVerifiesAtTheUserMargin)
{
    uint32_t verified = 7u;
    const uint32_t words[3] = {0x11111111u, 0x22222222u, 0x33333333u};
    ASSERT_EQ(flash_write(kRegion, const_cast<uint32_t *>(words), 12), FLASH_ERROR_OK);
    sim().clearLog();

    EXPECT_EQ(flash_verify_write(kRegion, words, 12, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 1u);
    ASSERT_EQ(sim().log().size(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(sim().log()[k].code, FTFx_PROGRAM_CHECK);
        EXPECT_EQ(sim().log()[k].address, kRegion + 4 * k);
        EXPECT_EQ(sim().log()[k].expected, words[k]);
        EXPECT_EQ(sim().log()[k].data >> 24, nvvars::sim::kMarginUser);
    }
    EXPECT_EQ(flash_verify_erase(kRegion + 12, 2036, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 1u);
    ASSERT_EQ(sim().log().size(), 4u);
    EXPECT_EQ(sim().log()[3].code, FTFx_VERIFY_SECTION);
    EXPECT_EQ(sim().log()[3].data, (509u << 16) | (nvvars::sim::kMarginUser << 8));

    // A weak bit that reads as wanted fails; the check stops at it.
    MakeWeakWord(kRegion + 4, 0x2u);
    PutWord(kRegion + 4, 0x22222222u);
    sim().clearLog();
    EXPECT_EQ(flash_verify_write(kRegion, words, 12, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 0u);
    EXPECT_EQ(sim().log().size(), 2u);
    MakeWeakWord(kRegion + 2044, 0x80000000u);
    PutWord(kRegion + 2044, 0xFFFFFFFFu);
    EXPECT_EQ(flash_verify_erase(kRegion + 12, 2036, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 0u);
    EXPECT_EQ(flash_verify_erase(kRegion + 12, 2032, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 1u);

    // Refusals and failures: a status, and *pVerified 0.
    struct Case {
        const char *what;
        uint8_t forced;
        uint32_t start;
        uint32_t len;
        uint32_t status;
    };
    const Case cases[] = {
        {"misaligned", 0u, kRegion + 2, 4, FLASH_ERROR_ALIGNMENT},
        {"outside", 0u, kRegion - 4, 4, FLASH_ERROR_ADDRESS},
        {"ACCERR", nvvars::sim::kACCERR, kRegion, 4, FLASH_ERROR_ACCESS},
        {"FPVIOL", nvvars::sim::kFPVIOL, kRegion, 4, FLASH_ERROR_PROTECTION},
        {"MGSTAT0 is the answer", nvvars::sim::kMGSTAT0, kRegion, 4, FLASH_ERROR_OK},
    };
    for (const Case &c : cases) {
        for (const bool erase : {true, false}) {
            sim().rearm();
            sim().clearLog();
            if (c.forced != 0u) {
                sim().forceFlags(0, c.forced);
            }
            verified = 7u;
            const uint32_t status = erase ? flash_verify_erase(c.start, c.len, &verified)
                                          : flash_verify_write(c.start, words, c.len, &verified);
            EXPECT_EQ(status, c.status) << c.what << (erase ? ", erase" : ", write");
            EXPECT_EQ(verified, 0u) << c.what;
            EXPECT_EQ(sim().log().size(), c.forced != 0u ? 1u : 0u) << c.what;
        }
    }

    // An empty range passes with no command; the access layer passes all through.
    sim().clearLog();
    EXPECT_EQ(FlashVerifyErase(kRegion, 0, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 1u);
    EXPECT_EQ(FlashVerifyWrite(kRegion, words, 0, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 1u);
    EXPECT_TRUE(sim().log().empty());
    EXPECT_EQ(FlashVerifyWrite(kRegion, words, 4, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 1u);
    EXPECT_EQ(FlashVerifyErase(kRegion, 4, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 0u);
    EXPECT_EQ(FlashVerifyErase(kRegion + 1, 4, &verified), FLASH_ERROR_ALIGNMENT);
    EXPECT_EQ(sim().cacheClears(), 1u); // only the write at the top
}

} // namespace
