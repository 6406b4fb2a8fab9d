// SPDX-License-Identifier: MIT
// Erase suspend on the emulated core, with every flash command at its
// data-sheet time: the PRIMASK probe (firmware/primask_probe.cpp) over
// the store built with erase suspend at its default resume wait, SysTick
// firing every few microseconds throughout a Defragment. The controller
// lets a suspended erase progress only when the resume before it lies at
// least its least resume time back, so a resume wait too short for that
// makes the erase spin for ever; the call is stopped as a failure after a
// bounded number of instructions instead.

#include "emulator.h"

#include <gtest/gtest.h>

#include <string>

namespace nvvars::emu {
namespace {

const std::string kFirmware = NVVARS_FIRMWARE_DIR;

constexpr uint32_t kCsrEnable = 1u;
constexpr uint32_t kCsrTickInt = 2u;
constexpr uint32_t kCsrCoreClock = 4u;

TEST(EraseSuspendOnTheCore, EraseUnderASteadyStreamOfInterruptsCompletes)
{
    const ElfImage image = ElfImage::load(kFirmware + "/primask_probe_suspend.elf");
    /* A Defragment erases two sectors of 14 ms each: about 0.6 M core
     * clocks of waiting, a few hundred thousand instructions. */
    constexpr uint64_t kInstructionBound = 20'000'000;
    uint64_t instructions = 0;
    Machine *running = nullptr;
    Options timed;
    timed.flashTiming = nvvars::sim::Timing::typical;
    timed.beforeInstruction = [&](uint32_t) {
        if (++instructions == kInstructionBound && running != nullptr) {
            running->stop("the erase did not complete within " + std::to_string(kInstructionBound) + " instructions");
        }
    };
    Machine machine(image, timed);
    running = &machine;
    ASSERT_FALSE(machine.runToMain());
    ASSERT_EQ(machine.call("Mount").r0, 0u);
    ASSERT_EQ(machine.call("WriteByte", {1, 0x5A}).r0, 0u);

    const double periodUs = 10.0;
    const auto period = static_cast<uint32_t>(periodUs * machine.coreMhz());
    ASSERT_TRUE(machine.call("ProbeSysTickStart", {kCsrEnable | kCsrTickInt | kCsrCoreClock, period}).ok());
    const uint32_t ticksBefore = machine.read32(image.symbol("gProbeTicks")->address);
    const uint32_t suspendsBefore = machine.controller().suspends();
    instructions = 0;
    const CallResult defragment = machine.call("Defragment");
    ASSERT_TRUE(defragment.ok()) << defragment.failure.message();
    EXPECT_EQ(defragment.r0, 0u);
    uint32_t erases = 0;
    for (const FlashCommand &c : defragment.effects.commands) {
        erases += c.code == kCmdEraseSector ? 1u : 0u;
    }
    EXPECT_EQ(erases, 2u);
    /* Suspended again and again, the interrupt served at each suspension,
     * and the whole erase time still spent. */
    const uint32_t ticks = machine.read32(image.symbol("gProbeTicks")->address) - ticksBefore;
    EXPECT_GT(machine.controller().suspends() - suspendsBefore, 50u);
    EXPECT_GT(ticks, 50u);
    EXPECT_GE(static_cast<double>(defragment.effects.cycles) / machine.coreMhz(), 2 * 14000.0);
    EXPECT_EQ(machine.call("ReadByte", {1}).r0 & 0xFFu, 0x5Au);
}

} // namespace
} // namespace nvvars::emu
