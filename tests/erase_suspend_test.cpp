// SPDX-License-Identifier: MIT
// The on-chip driver built with NVVARS_ERASE_SUSPEND over the simulated
// controller, whose interrupt line stands in for the NVIC: an erase
// suspends for a pending interrupt, takes it, resumes and completes; with
// nothing pending it runs as before; programs never suspend.
#include "flash_status.h"
#include "ftfa_sim.h"
#include "onchip_flash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t kSector = 0x19400u;

nvvars::sim::Controller &sim() { return nvvars::sim::TheController(); }

class EraseSuspend : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sim().reset();
        std::memset(sim().flash() + kSector, 0x00, 1024);
        /* Busy long enough for the driver's resume wait (in polls) to pass
         * first; the host's clock stands still, so no least resume time. */
        sim().setLatency(100000);
        sim().setMinResumeNs(0);
    }
    void TearDown() override { EXPECT_EQ(sim().protocolViolations(), 0u); }
    static bool erased()
    {
        for (uint32_t k = 0; k < 1024; ++k) {
            if (sim().flash()[kSector + k] != 0xFFu) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(EraseSuspend, PendingInterruptIsTakenInASuspendAndTheEraseCompletes)
{
    sim().setInterruptPending(true);
    EXPECT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_OK);
    EXPECT_TRUE(erased());
    EXPECT_EQ(sim().interruptsTaken(), 1u);
    EXPECT_EQ(sim().suspends(), 1u);
    EXPECT_FALSE(sim().suspended());
    EXPECT_EQ(sim().readFcnfg() & nvvars::sim::kERSSUSP, 0u) << "left ERSSUSP set";
    EXPECT_EQ(sim().eraseCommands(), 1u) << "a resume is not a new command";
}

// An interrupt pending at every pass: the erase suspends each time the
// driver's resume wait is over, and since the host's clock stands still,
// each suspend comes too soon after its resume and the step under way makes
// no progress. The erase still completes after its busy reads, which a
// resume does not start again, and every suspension takes the interrupt.
TEST_F(EraseSuspend, EraseUnderASteadyStreamOfInterruptsCompletes)
{
    sim().setInterruptStorm(true);
    sim().setMinResumeNs(nvvars::sim::kMinResumeNs);
    EXPECT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_OK);
    EXPECT_TRUE(erased());
    EXPECT_FALSE(sim().suspended());
    EXPECT_GT(sim().suspends(), 1u);
    EXPECT_EQ(sim().interruptsTaken(), sim().suspends());
    EXPECT_EQ(sim().eraseCommands(), 1u);
}

// With suspend cut points, an erase that suspends once logs its launch, the
// ERSSUSP write, the suspension and the resume; a cut at each of the last
// three leaves the erase as the tear says and ends it, with no error flag.
TEST_F(EraseSuspend, CutAtEachSuspendPointIsACutErase)
{
    using nvvars::sim::CutPoint;
    using nvvars::sim::Tear;
    sim().setSuspendCutPoints(true);
    sim().setInterruptPending(true);
    ASSERT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_OK);
    const CutPoint points[] = {CutPoint::launch, CutPoint::suspendAsked, CutPoint::suspended, CutPoint::resumed};
    ASSERT_EQ(sim().log().size(), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(sim().log()[k].point, points[k]) << k;
    }
    for (uint32_t k = 1; k < 4; ++k) {
        for (const Tear tear : {Tear::none, Tear::complete, Tear::eraseBits}) {
            SCOPED_TRACE(std::string(nvvars::sim::CutPointName(points[k])) + " " + nvvars::sim::TearName(tear));
            SetUp();
            sim().setSuspendCutPoints(true);
            sim().setInterruptPending(true);
            sim().cutAt(k, tear, 7u);
            EXPECT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_OK);
            EXPECT_TRUE(sim().cutHappened());
            EXPECT_FALSE(sim().suspended());
            uint32_t ones = 0;
            for (uint32_t b = 0; b < 1024; ++b) {
                ones += static_cast<uint32_t>(__builtin_popcount(sim().flash()[kSector + b]));
            }
            if (tear == Tear::none) {
                EXPECT_EQ(ones, 0u);
            } else if (tear == Tear::complete) {
                EXPECT_TRUE(erased());
            } else {
                EXPECT_GT(ones, 0u);
                EXPECT_LT(ones, 8u * 1024u);
            }
        }
    }
}

// A handler that calls the driver while the erase is suspended: the
// controller would ignore its FCCOB writes and its launch, and CCIF reads
// set, so every command is refused before anything is loaded, and the
// erase goes on untouched.
TEST_F(EraseSuspend, CommandsWhileAnEraseIsSuspendedAreRefused)
{
    constexpr uint32_t kOther = 0x19000u;
    std::memset(sim().flash() + kOther, 0xFF, 1024);
    uint32_t words[2] = {0x11223344u, 0x55667788u};
    struct Call {
        const char *name;
        uint32_t (*run)(uint32_t *);
    };
    const Call calls[] = {
        {"flash_write", [](uint32_t *w) { return flash_write(kOther, w, 8); }},
        {"flash_erase", [](uint32_t *) { return flash_erase(kOther, 1024); }},
        {"flash_verify_erase",
         [](uint32_t *) {
             uint32_t verified = 7u;
             return flash_verify_erase(kOther, 8, &verified);
         }},
        {"flash_verify_write",
         [](uint32_t *w) {
             uint32_t verified = 7u;
             return flash_verify_write(kOther, w, 8, &verified);
         }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::memset(sim().flash() + kOther, 0xFF, 1024);
        uint32_t status = 99u;
        uint32_t ignoredBefore = 0u;
        sim().setInterruptHandler([&] {
            ASSERT_TRUE(sim().suspended());
            ignoredBefore = sim().ignoredWrites();
            status = c.run(words);
        });
        sim().setInterruptPending(true);
        EXPECT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_OK);
        sim().setInterruptHandler(nullptr);
        EXPECT_EQ(status, FLASH_ERROR_ACCESS);
        EXPECT_TRUE(erased());
        EXPECT_EQ(sim().log().size(), 1u) << "a command was launched inside the suspended erase";
        EXPECT_EQ(sim().ignoredWrites(), ignoredBefore) << "FCCOB was loaded while suspended";
        EXPECT_EQ(sim().flash()[kOther], 0xFFu);
    }
}

// The erase ends between the driver's last busy read of FSTAT and its
// ERSSUSP write, which then sets the bit on an idle controller: the driver
// must see the erase done, not resume it, which would launch it again.
TEST_F(EraseSuspend, EraseEndingJustBeforeTheSuspendRequestIsNotLaunchedAgain)
{
    sim().setInterruptPending(true);
    sim().endEraseBeforeSuspend();
    EXPECT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_OK);
    EXPECT_TRUE(erased());
    EXPECT_EQ(sim().eraseCommands(), 1u) << "the erase was launched again";
    EXPECT_EQ(sim().sectorErases(kSector / 1024u), 1u);
    EXPECT_EQ(sim().suspends(), 0u);
    EXPECT_EQ(sim().readFcnfg() & nvvars::sim::kERSSUSP, 0u) << "left the stale ERSSUSP set";
    /* The next erase runs as any other. */
    std::memset(sim().flash() + kSector, 0x00, 1024);
    EXPECT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_OK);
    EXPECT_TRUE(erased());
    EXPECT_EQ(sim().eraseCommands(), 2u);
}

TEST_F(EraseSuspend, NothingPendingNoSuspend)
{
    EXPECT_EQ(flash_erase(kSector, 2048), FLASH_ERROR_OK);
    EXPECT_TRUE(erased());
    EXPECT_EQ(sim().suspends(), 0u);
    EXPECT_EQ(sim().interruptsTaken(), 0u);
}

TEST_F(EraseSuspend, ProgramsAreNeverSuspended)
{
    sim().setInterruptPending(true);
    uint32_t words[2] = {0x11223344u, 0x55667788u};
    ASSERT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_OK); /* takes the interrupt */
    sim().setInterruptPending(true);
    EXPECT_EQ(flash_write(kSector, words, 8), FLASH_ERROR_OK);
    EXPECT_EQ(sim().suspends(), 1u);
    EXPECT_EQ(sim().interruptsTaken(), 1u) << "an interrupt was let in during a program";
    EXPECT_TRUE(sim().interruptPending());
}

TEST_F(EraseSuspend, FailedEraseKeepsItsVerdict)
{
    sim().setInterruptPending(true);
    sim().protectSector(kSector / 1024u);
    EXPECT_EQ(flash_erase(kSector, 1024), FLASH_ERROR_PROTECTION);
    EXPECT_EQ(sim().suspends(), 0u);
}

// Each check command is masked whole, so none may cover more than one
// sector (60 us) or one longword (45 us): a range over the whole region, or
// from inside a sector, runs one Read 1s Section per sector it touches, each
// inside that sector, and stops at the first that finds a bit not erased.
TEST_F(EraseSuspend, ChecksRunOneSectorOrOneLongwordPerCommand)
{
    sim().setLatency(0);
    std::memset(sim().flash() + FLASH_START_ADDRESS, 0xFF, FLASH_REGION_SIZE);
    struct Case {
        uint32_t start;
        uint32_t bytes;
        uint32_t notErasedAt; /* 0: all erased */
        uint32_t commands;
    };
    const Case cases[] = {
        {FLASH_START_ADDRESS, FLASH_REGION_SIZE, 0u, FLASH_COUNT_SECTOR},
        {FLASH_START_ADDRESS + 12u, 2u * FLASH_SECTOR_SIZE - 12u, 0u, 2u},
        {FLASH_START_ADDRESS + 12u, 8u, 0u, 1u},
        {FLASH_START_ADDRESS, FLASH_REGION_SIZE, FLASH_START_ADDRESS + FLASH_SECTOR_SIZE + 8u, 2u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start - FLASH_START_ADDRESS) + "+" + std::to_string(c.bytes));
        if (c.notErasedAt != 0u) {
            sim().flash()[c.notErasedAt] = 0xFEu;
        }
        sim().clearLog();
        uint32_t verified = 7u;
        EXPECT_EQ(flash_verify_erase(c.start, c.bytes, &verified), FLASH_ERROR_OK);
        EXPECT_EQ(verified, c.notErasedAt == 0u ? 1u : 0u);
        ASSERT_EQ(sim().log().size(), c.commands);
        uint32_t next = c.start;
        for (const nvvars::sim::Command &cmd : sim().log()) {
            const uint32_t longwords = cmd.data >> 16;
            EXPECT_EQ(cmd.code, FTFx_VERIFY_SECTION);
            EXPECT_EQ(cmd.address, next);
            EXPECT_EQ(cmd.address / FLASH_SECTOR_SIZE, (cmd.address + 4u * longwords - 1u) / FLASH_SECTOR_SIZE);
            next += 4u * longwords;
        }
        if (c.notErasedAt == 0u) {
            EXPECT_EQ(next, c.start + c.bytes) << "the pieces do not cover the range";
        }
        std::memset(sim().flash() + FLASH_START_ADDRESS, 0xFF, FLASH_REGION_SIZE);
    }
    const uint32_t words[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    sim().clearLog();
    uint32_t verified = 7u;
    EXPECT_EQ(flash_verify_write(FLASH_START_ADDRESS, words, 12, &verified), FLASH_ERROR_OK);
    EXPECT_EQ(verified, 1u);
    ASSERT_EQ(sim().log().size(), 3u);
    for (const nvvars::sim::Command &cmd : sim().log()) {
        EXPECT_EQ(cmd.code, FTFx_PROGRAM_CHECK);
    }
}

} // namespace
