// SPDX-License-Identifier: MIT
// The emulated core reaches the same flash controller model as the host
// tests: its forced error flags come back from the firmware's store calls,
// and a power cut in any tear mode stops the core at the cut command and
// leaves flash as the mode says.

#include "emulator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace nvvars::emu;

namespace {

const ElfImage &Onchip()
{
    static const ElfImage image = ElfImage::load(std::string(NVVARS_FIRMWARE_DIR) + "/demo_onchip.elf");
    return image;
}

bool ChangesFlash(const FlashCommand &f) { return f.code == kCmdProgramLongword || f.code == kCmdEraseSector; }

/* The first store call that programs or erases: WriteByte(2, ...) after a
 * Mount of the erased region, which only checks it. */
const StoreCall &FirstWriter(const RunResult &run)
{
    for (const StoreCall &c : run.calls) {
        if (!c.effects.commands.empty() && ChangesFlash(c.effects.commands.front())) {
            return c;
        }
    }
    ADD_FAILURE() << "no call issued a flash command";
    static const StoreCall none;
    return none;
}

TEST(EmuController, ForcedFlagsComeBackAsTheDriverStatus)
{
    struct Case {
        uint8_t flags;
        uint32_t status;
    };
    const Case cases[] = {
        {kFstatAccerr, 3u},  /* FLASH_ERROR_ACCESS */
        {kFstatFpviol, 4u},  /* FLASH_ERROR_PROTECTION */
        {kFstatMgstat0, 5u}, /* FLASH_ERROR_CMDFAILED */
    };
    /* The index of the first program: Mount's checks come before it. */
    uint32_t first = 0;
    {
        Machine reference(Onchip());
        ASSERT_TRUE(reference.run().ok());
        while (first < reference.controller().log().size() &&
               reference.controller().log()[first].code != kCmdProgramLongword) {
            ++first;
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        Machine m(Onchip());
        m.afterNextReset([&](nvvars::sim::Controller &ctl) { ctl.forceFlags(first, c.flags); });
        const RunResult run = m.run();
        ASSERT_TRUE(run.ok()) << run.failure.message();
        const StoreCall &w = FirstWriter(run);
        EXPECT_EQ(w.result, c.status) << w.name;
        ASSERT_FALSE(w.effects.commands.empty());
        EXPECT_EQ(w.effects.commands[0].verdict, kFstatCcif | c.flags);
        EXPECT_FALSE(w.effects.commands[0].happened);
        /* Flags are forced for one run: the next one writes. */
        const RunResult again = m.run();
        ASSERT_TRUE(again.ok()) << again.failure.message();
        EXPECT_EQ(FirstWriter(again).result, 0u);
    }
}

TEST(EmuController, ProtectionComesFromTheFlashConfigurationField)
{
    Machine m(Onchip());
    /* The image's field leaves every sector unprotected. */
    for (uint32_t s = 0; s < nvvars::sim::kSectorCount; ++s) {
        m.controller().protectSector(s, true);
    }
    const RunResult run = m.run();
    ASSERT_TRUE(run.ok()) << run.failure.message();
    EXPECT_EQ(FirstWriter(run).result, 0u);
}

/* A cut at every command of the first run in every mode: the core stops at
 * the cut command's completion, which is left as the mode says, and a reset
 * with flash kept runs the image to its idle loop again. */
TEST(EmuController, EveryTearModeCutsTheRunAtItsCommand)
{
    Machine reference(Onchip());
    const RunResult full = reference.run();
    ASSERT_TRUE(full.ok());
    const std::vector<nvvars::sim::Command> commands = reference.controller().log();
    ASSERT_GE(commands.size(), 4u);
    const std::vector<uint32_t> picks = {0u, 1u, static_cast<uint32_t>(commands.size() / 2),
                                         static_cast<uint32_t>(commands.size() - 1)};
    for (const nvvars::sim::Tear tear : nvvars::sim::kAllTears) {
        for (const uint32_t k : picks) {
            SCOPED_TRACE(std::string(nvvars::sim::TearName(tear)) + " at " + std::to_string(k));
            Machine m(Onchip());
            m.afterNextReset([&](nvvars::sim::Controller &ctl) { ctl.cutAt(k, tear, 7u + k); });
            const RunResult cut = m.run();
            ASSERT_TRUE(cut.ok()) << cut.failure.message();
            EXPECT_TRUE(cut.powerCut);
            const auto &log = m.controller().log();
            ASSERT_EQ(log.size(), k + 1u);
            const nvvars::sim::Command &c = log.back();
            EXPECT_EQ(c.code, commands[k].code);
            EXPECT_EQ(c.address, commands[k].address);
            /* A check at the cut changes nothing, whatever the mode. */
            const bool changes = c.code == kCmdProgramLongword || c.code == kCmdEraseSector;
            EXPECT_EQ(c.happened, changes && tear == nvvars::sim::Tear::complete);
            EXPECT_EQ(c.torn, changes && tear != nvvars::sim::Tear::complete && tear != nvvars::sim::Tear::none);
            ASSERT_TRUE(cut.unfinished);
            const RunResult next = m.run();
            EXPECT_TRUE(next.ok()) << next.failure.message();
            EXPECT_FALSE(next.powerCut);
        }
    }
}

} // namespace
