// SPDX-License-Identifier: MIT
// The emulated core's exceptions. SysTick over its probe image
// (emu/workload/systick_probe.cpp): what the interrupted code keeps, the
// frame's alignment, the period, and PRIMASK. The NVIC over the interrupt
// probe (emu/workload/irq_probe.cpp): priorities and nesting, enable and
// pending registers, NMI against PRIMASK, WFI and WFE, raised interrupts.

#include "emulator.h"

#include <gtest/gtest.h>

#include <string>

namespace nvvars_emu {
namespace {

const std::string kFirmware = NVVARS_FIRMWARE_DIR;

class SysTickProbe : public ::testing::Test {
  protected:
    void SetUp() override
    {
        result = machine.run();
        ASSERT_TRUE(result.ok()) << result.failure.message();
        ASSERT_EQ(global("gProbeDone"), 1u);
    }
    uint32_t global(const char *name) const
    {
        const auto s = image.symbol(name);
        EXPECT_TRUE(s) << name;
        return s ? machine.read32(s->address) : 0;
    }

    ElfImage image = ElfImage::load(kFirmware + "/systick_probe.elf");
    Machine machine{image};
    RunResult result;
};

TEST_F(SysTickProbe, InterruptedCodeKeepsItsRegistersAndFlags)
{
    /* Thousands of exceptions land all over the loop, the handler zeroes
     * r0-r3, r12 and sets Z: any register or flag not restored shows. */
    EXPECT_GT(global("gProbeTicks"), 1000u);
    EXPECT_EQ(global("gProbeErrors"), 0u);
    EXPECT_EQ(global("gProbeLeft"), 0u);
    EXPECT_EQ(result.sysTicks, global("gProbeTicks"));
}

TEST_F(SysTickProbe, FrameIsEightByteAlignedAndRealignmentIsMarked)
{
    EXPECT_EQ(global("gProbeMisaligned"), 0u);
    /* Only the loop run with SP % 8 == 4 realigns. */
    EXPECT_GT(global("gProbeRealigned"), 0u);
    EXPECT_LT(global("gProbeRealigned"), global("gProbeTicks"));
}

TEST_F(SysTickProbe, CountsOneEveryInstructionWithTheCoreClock)
{
    /* Period 37; the two masked loops hold one pending exception each
     * instead of about a hundred. */
    const double expected = static_cast<double>(result.instructions) / 37.0;
    const double masked = static_cast<double>(2 * 200 * 22) / 37.0;
    EXPECT_NEAR(global("gProbeTicks"), expected - masked, expected * 0.03);
}

TEST_F(SysTickProbe, PrimaskHoldsTheExceptionPendingUntilCleared)
{
    EXPECT_EQ(global("gProbeMasked"), 0u);      /* cpsid i */
    EXPECT_EQ(global("gProbeMsrMasked"), 0u);   /* msr primask */
    EXPECT_EQ(global("gProbePending"), 1u);     /* ICSR.PENDSTSET meanwhile */
    EXPECT_EQ(global("gProbeAfterUnmask"), 1u); /* taken at cpsie, once */
}

} // namespace
} // namespace nvvars_emu

namespace nvvars_emu {
namespace {

/* The interrupt probe (emu/workload/irq_probe.cpp) with the PIT interrupt
 * (IRQ 22) raised every 100 µs from 100 µs on. */
class IrqProbe : public ::testing::Test {
  protected:
    static Options raisingThePit()
    {
        Options o;
        o.interrupts.push_back({16u + 22u, 100.0, 100.0});
        return o;
    }
    uint32_t global(const char *name) const
    {
        const auto s = image.symbol(name);
        EXPECT_TRUE(s) << name;
        return s ? machine.read32(s->address) : 0;
    }

    ElfImage image = ElfImage::load(kFirmware + "/irq_probe.elf");
    Machine machine{image, raisingThePit()};
};

TEST_F(IrqProbe, PrioritiesNestMaskAndWake)
{
    const RunResult result = machine.run();
    ASSERT_TRUE(result.ok()) << result.failure.message();
    ASSERT_EQ(global("gProbeDone"), 1u);
    /* IRQ 1 (priority 0x80) pends IRQ 2 (0xC0) and IRQ 0 (0x00): IRQ 0
     * preempts it at once (2 between 1 and 3), IRQ 2 waits for its return
     * (4); the last 2 is IRQ 0 taken at cpsie. */
    EXPECT_EQ(global("gProbeOrder"), 0x12342u);
    EXPECT_EQ(global("gProbeDisabled"), 0u) << "an IRQ disabled in the NVIC was taken";
    EXPECT_EQ(global("gProbeIspr3"), 1u);
    EXPECT_EQ(global("gProbeIrq3"), 1u) << "taken once enabled";
    EXPECT_EQ(global("gProbeMaskedIrq"), 0u) << "PRIMASK did not hold IRQ 0 off";
    EXPECT_EQ(global("gProbeNmi"), 1u) << "PRIMASK must not hold NMI off";
    EXPECT_EQ(global("gProbeIrq0"), 2u);
    EXPECT_EQ(global("gProbeWokeMasked"), 1u) << "WFI with PRIMASK set: woken by SysTick, not taking it";
    EXPECT_EQ(global("gProbeTicks"), 1u) << "the pending SysTick is taken at cpsie";
    EXPECT_EQ(global("gProbeSevWfe"), 1u);
    EXPECT_EQ(global("gProbeRaised"), 5u);
    EXPECT_EQ(result.exceptions.at("IRQ 22"), 5u);
}

TEST_F(IrqProbe, SleepEndsTheRunWhenNothingCanWakeTheCore)
{
    const RunResult result = machine.run();
    ASSERT_TRUE(result.ok()) << result.failure.message();
    /* The last WFI, with the PIT disabled again and SysTick off. */
    const auto main = image.symbol("main");
    ASSERT_TRUE(main);
    EXPECT_GE(result.idlePc, main->address);
    EXPECT_LT(result.idlePc, main->address + main->size);
    EXPECT_EQ(machine.read(result.idlePc, 2), (std::vector<uint8_t>{0x30, 0xBF})) << "not at a WFI";
    /* The core slept until the fifth raise, at 500 µs: the instructions
     * alone take a few hundred clocks. */
    const double mhz = machine.coreMhz();
    EXPECT_GE(static_cast<double>(result.cycles), 500.0 * mhz);
    EXPECT_LT(static_cast<double>(result.cycles), 600.0 * mhz);
    EXPECT_LT(result.instructions, 1000u);
}

} // namespace
} // namespace nvvars_emu
