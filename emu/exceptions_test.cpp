// SPDX-License-Identifier: MIT
// The emulated core's exceptions. SysTick over its probe image
// (firmware/systick_probe.cpp): what the interrupted code keeps, the
// frame's alignment, the period, and PRIMASK. The NVIC over the interrupt
// probe (firmware/irq_probe.cpp): priorities and nesting, enable and
// pending registers, NMI against PRIMASK, WFI and WFE, raised interrupts.
// Over the PRIMASK probe (firmware/primask_probe.cpp): PRIMASK across a
// write of the masked store, SysTick without TICKINT, and the vector read of
// an unmasked write. Over the fault probe (firmware/fault_probe.cpp): CPU
// faults taken to the image's HardFault handler.

#include "emulator.h"

#include <gtest/gtest.h>

#include <string>

namespace nvvars::emu {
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

// ---- The PRIMASK probe (firmware/primask_probe.cpp) --------------------

constexpr uint32_t kCsrEnable = 1u;
constexpr uint32_t kCsrTickInt = 2u;
constexpr uint32_t kCsrCoreClock = 4u;
constexpr uint32_t kCsrCountFlag = 1u << 16;
constexpr uint32_t kSysTickVectorAddress = 0x3Cu; /* exception 15, table at 0 */

/* The probe after its start-up and Mount, every flash command busy for 50
 * FSTAT reads so that SysTick has time to fire during one. */
class PrimaskProbe : public ::testing::Test {
  protected:
    explicit PrimaskProbe(const char *image = "primask_probe")
        : elfImage(ElfImage::load(kFirmware + "/" + image + ".elf")), machine(elfImage, busyCommands())
    {
    }
    static Options busyCommands()
    {
        Options o;
        o.commandPolls = 50;
        return o;
    }
    void SetUp() override
    {
        ASSERT_FALSE(machine.runToMain());
        const CallResult mount = machine.call("Mount");
        ASSERT_TRUE(mount.ok()) << mount.failure.message();
        ASSERT_EQ(mount.r0, 0u);
    }
    uint32_t ticks() const { return machine.read32(elfImage.symbol("gProbeTicks")->address); }
    struct Write {
        uint32_t status;
        uint32_t primaskAfter;
        uint32_t ticksDuring;
    };
    Write write(bool masked, uint32_t id)
    {
        const CallResult r = machine.call("ProbeWrite", {masked ? 1u : 0u, id, 0x5Au});
        EXPECT_TRUE(r.ok()) << r.failure.message();
        return {r.r0 & 0xFFu, r.r0 >> 8 & 1u, r.r0 >> 16};
    }

    ElfImage elfImage;
    Machine machine;
};

/* The masked build saves PRIMASK and puts it back: a write entered with it
 * set returns with it set, one entered with it clear returns with it clear,
 * and SysTick, running throughout, is taken only between commands. */
TEST_F(PrimaskProbe, MaskedWriteReturnsWithPrimaskAsItFoundIt)
{
    ASSERT_TRUE(machine.call("ProbeSysTickStart", {kCsrEnable | kCsrTickInt | kCsrCoreClock, 40}).ok());
    for (const uint32_t id : {1u, 2u}) {
        const Write masked = write(true, id);
        EXPECT_EQ(masked.status, 0u);
        EXPECT_EQ(masked.primaskAfter, 1u) << "a write entered masked returned unmasked";
        EXPECT_EQ(masked.ticksDuring, 0u) << "an exception was taken inside a write entered masked";
        const Write clear = write(false, id + 10u);
        EXPECT_EQ(clear.status, 0u);
        EXPECT_EQ(clear.primaskAfter, 0u) << "a write entered unmasked returned masked";
        EXPECT_GT(clear.ticksDuring, 0u) << "no exception was taken between the commands of the write";
    }
}

TEST_F(PrimaskProbe, SysTickWithoutTickIntCountsButRaisesNothing)
{
    ASSERT_TRUE(machine.call("ProbeSysTickStart", {kCsrEnable | kCsrCoreClock, 40}).ok());
    const CallResult r = machine.call("ProbeSysTickSpinAndStop", {500});
    ASSERT_TRUE(r.ok()) << r.failure.message();
    EXPECT_NE(r.r0 & kCsrCountFlag, 0u) << "COUNTFLAG";
    EXPECT_EQ(ticks(), 0u);
    /* The same with TICKINT: the handler runs. */
    ASSERT_TRUE(machine.call("ProbeSysTickStart", {kCsrEnable | kCsrTickInt | kCsrCoreClock, 40}).ok());
    ASSERT_TRUE(machine.call("ProbeSysTickSpinAndStop", {500}).ok());
    EXPECT_GT(ticks(), 10u);
}

/* The longest interrupt wait of a call, at the reset clock and at a faster
 * one, over a write with every flash command at its typical time: counted
 * from the later of the interrupt's pending and the call's start. PRIMASK
 * is set throughout, so a pending SysTick waits until the call ends. */
TEST(PrimaskProbeClock, InterruptWaitCountsFromTheLaterOfPendingAndTheCallsStart)
{
    const ElfImage image = ElfImage::load(kFirmware + "/primask_probe.elf");
    for (const double mhz : {nvvars::sim::kResetCoreMhz, 48.0}) {
        SCOPED_TRACE(std::to_string(mhz) + " MHz");
        Options timed;
        timed.flashTiming = nvvars::sim::Timing::typical;
        timed.coreMhz = mhz;
        Machine machine(image, timed);
        ASSERT_FALSE(machine.runToMain());
        ASSERT_EQ(machine.call("Mount").r0, 0u);

        /* Pending since before the call: the whole call. */
        ASSERT_TRUE(machine.call("ProbeMask", {1}).ok());
        ASSERT_TRUE(machine.call("ProbeSysTickSpinAndStop", {200}).ok());
        const CallResult before = machine.call("WriteByte", {1, 0x5A});
        ASSERT_TRUE(before.ok()) << before.failure.message();
        ASSERT_EQ(before.r0, 0u);
        EXPECT_EQ(before.effects.longestWaitException, "SysTick");
        EXPECT_EQ(before.effects.longestWait, before.effects.cycles);
        /* The program takes its 65 µs at any core clock. */
        EXPECT_NEAR(static_cast<double>(before.effects.flashCycles) / mhz, 65.0, 1.0);

        /* Pending from half-way through the call: from then on. The write
         * between takes the SysTick still pending. */
        ASSERT_EQ(machine.call("ProbeWrite", {0, 3, 0x5C}).r0 & 0xFFu, 0u);
        ASSERT_TRUE(machine.call("ProbeMask", {0}).ok());
        const auto period = static_cast<uint32_t>(before.effects.cycles / 2);
        ASSERT_TRUE(machine.call("ProbeSysTickStart", {kCsrEnable | kCsrTickInt | kCsrCoreClock, period}).ok());
        const CallResult during = machine.call("WriteByte", {2, 0x5B});
        ASSERT_TRUE(during.ok()) << during.failure.message();
        EXPECT_EQ(during.effects.longestWaitException, "SysTick");
        EXPECT_NEAR(static_cast<double>(during.effects.longestWait),
                    static_cast<double>(during.effects.cycles - period), 50.0);
    }
}

class UnmaskedPrimaskProbe : public PrimaskProbe {
  protected:
    UnmaskedPrimaskProbe() : PrimaskProbe("primask_probe_unmasked") {}
};

/* Without masking, SysTick fires while a command of the write is busy: its
 * vector is a flash read, which fails the run though the handler is in RAM. */
TEST_F(UnmaskedPrimaskProbe, SysTickVectorReadDuringACommandFailsTheRun)
{
    ASSERT_LT(elfImage.symbol("SysTick_Handler")->address, 0x1FFFF000u + 0x4000u);
    ASSERT_GE(elfImage.symbol("SysTick_Handler")->address, 0x1FFFF000u) << "the handler is meant to be in RAM";
    ASSERT_TRUE(machine.call("ProbeSysTickStart", {kCsrEnable | kCsrTickInt | kCsrCoreClock, 40}).ok());
    const CallResult r = machine.call("ProbeWrite", {0, 1, 0x5A});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure.kind, Failure::Kind::flashBusyRead);
    EXPECT_EQ(r.failure.address, kSysTickVectorAddress);
    EXPECT_NE(r.failure.message().find("SysTick vector at 0x0000003C"), std::string::npos) << r.failure.message();
}

} // namespace
} // namespace nvvars::emu

namespace nvvars::emu {
namespace {

/* The interrupt probe (firmware/irq_probe.cpp) with the PIT interrupt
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

// ---- The fault probe (firmware/fault_probe.cpp) -----------------------

class FaultProbe : public ::testing::Test {
  protected:
    uint32_t global(const char *name, uint32_t index = 0) const
    {
        const auto s = image.symbol(name);
        EXPECT_TRUE(s) << name;
        return s ? machine.read32(s->address + 4u * index) : 0;
    }
    uint32_t at(const char *label) const
    {
        const auto s = image.symbol(label);
        EXPECT_TRUE(s) << label;
        return s ? s->address : 0;
    }

    ElfImage image = ElfImage::load(kFirmware + "/fault_probe.elf");
    Machine machine{image, [] {
                        Options o;
                        o.faultsToHandler = true;
                        return o;
                    }()};
};

TEST_F(FaultProbe, FaultsEnterTheHardFaultHandlerWithTheFaultingPcStacked)
{
    /* The udf, then (the handler stepped over it) the read outside the map:
     * each frame holds the faulting instruction, as the chip stacks it. */
    const RunResult result = machine.run();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.faultVectored);
    EXPECT_EQ(global("gFaultEntries"), 2u);
    EXPECT_EQ(global("gFaultPc", 0), at("gFaultUdf"));
    EXPECT_EQ(global("gFaultPc", 1), at("gFaultRead"));
    /* The run reports the first fault, where it was, and the handler. */
    EXPECT_EQ(result.failure.kind, Failure::Kind::cpuException);
    EXPECT_EQ(result.failure.pc, at("gFaultUdf"));
    EXPECT_NE(result.failure.message().find("undefined instruction (the core took HardFault, HardFault_Handler at"),
              std::string::npos)
        << result.failure.message();
    EXPECT_NE(result.failure.message().find("its handler idles"), std::string::npos) << result.failure.message();
    EXPECT_EQ(result.irqsEnabled, 1u << 5);
}

TEST_F(FaultProbe, WithoutVectoringTheRunStopsAtTheFault)
{
    Machine stopping{image};
    const RunResult result = stopping.run();
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.faultVectored);
    EXPECT_EQ(result.failure.pc, at("gFaultUdf"));
    EXPECT_EQ(stopping.read32(image.symbol("gFaultEntries")->address), 0u);
}

} // namespace
} // namespace nvvars::emu
