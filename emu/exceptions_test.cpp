// SPDX-License-Identifier: MIT
// The emulated core's SysTick exception, over the probe image
// (emu/workload/systick_probe.cpp): what the interrupted code keeps, the
// frame's alignment, the period, and PRIMASK.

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
