// SPDX-License-Identifier: MIT
// The interrupt-driven application (firmware/irq_writer.cpp) on the
// emulated core at the data sheet's typical times: its PIT handler writes
// to the store whether or not main is inside a store call, in the masked
// and the erase-suspend builds, at three interrupt periods. Then, over the
// suspend builds: the least time between a resume and the next suspend,
// PendSV suspending an erase, and NMIs (in RAM, with the vector table in
// RAM): before the start-up's copy, and during erases.

#include "emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace nvvars::emu {
namespace {

const std::string kFirmware = NVVARS_FIRMWARE_DIR;
constexpr uint32_t kPitException = 16u + 22u;
constexpr uint32_t kPendSvException = 14u;
constexpr uint32_t kNmiException = 2u;
constexpr uint32_t kLibraryOk = 0u;
constexpr uint32_t kLibraryBusy = 18u;

Options TypicalTimes(std::vector<Options::Interrupt> interrupts)
{
    Options o;
    o.flashTiming = nvvars::sim::Timing::typical;
    o.interrupts = std::move(interrupts);
    o.instructionLimit = 50'000'000;
    return o;
}

uint32_t Global(const ElfImage &image, const Machine &machine, const char *name)
{
    const auto s = image.symbol(name);
    EXPECT_TRUE(s) << name;
    return s ? machine.read32(s->address) : 0u;
}

struct AppCase {
    const char *image;
    double periodUs;
};

class IrqWriter : public ::testing::TestWithParam<AppCase> {};

/*
 * No acknowledged write is lost, on either side: after a reset Mount finds
 * main's last acknowledged value of id 2 and the handler's of id 5. Every
 * store call the handler makes inside one of main's is refused with
 * LIBRARY_BUSY (or served, when main's call has already given the store
 * back); some land inside a write and inside a Defragment. Those made
 * between main's calls are served and read back. The flash is sound.
 */
TEST_P(IrqWriter, HandlerWritesLoseNoAcknowledgedWrite)
{
    const AppCase &c = GetParam();
    const ElfImage image = ElfImage::load(kFirmware + "/" + c.image + ".elf");
    Machine machine(image, TypicalTimes({{kPitException, 50.0, c.periodUs}}));
    const RunResult first = machine.run();
    ASSERT_TRUE(first.ok()) << first.failure.message();
    ASSERT_EQ(Global(image, machine, "gDone"), 1u);
    EXPECT_EQ(Global(image, machine, "gMainFailures"), 0u);
    EXPECT_GT(Global(image, machine, "gDefragments"), 0u);
    EXPECT_EQ(Global(image, machine, "gHandlerUnread"), 0u) << "an acknowledged handler write did not read back";
    EXPECT_EQ(Global(image, machine, "gHandlerOther"), 0u);
    EXPECT_EQ(Global(image, machine, "gHandlerFull"), 0u);
    EXPECT_GT(Global(image, machine, "gHandlerOk"), 0u);
    EXPECT_GT(Global(image, machine, "gHandlerBusy"), 0u);
    EXPECT_EQ(machine.controller().protocolViolations(), 0u);
    EXPECT_EQ(machine.controller().unerasedPrograms(), 0u);

    unsigned insideWrite = 0;
    unsigned insideDefragment = 0;
    for (const StoreCall &call : first.calls) {
        if (!call.handler.empty() && call.name.starts_with("Write")) {
            EXPECT_EQ(call.result, kLibraryOk) << call.name << " from " << call.handler << " between main's calls";
        }
        for (const StoreCall &inner : call.nested) {
            SCOPED_TRACE(inner.name + " inside " + call.name);
            EXPECT_EQ(inner.handler, "IRQ 22");
            if (inner.result == kLibraryBusy) {
                EXPECT_TRUE(inner.effects.commands.empty()) << "a refused call issued a flash command";
                insideWrite += call.name.starts_with("Write") ? 1u : 0u;
                insideDefragment += call.name == "Defragment" ? 1u : 0u;
            } else {
                EXPECT_EQ(inner.result, kLibraryOk);
            }
        }
    }
    EXPECT_GT(insideWrite, 0u);
    if (c.periodUs < 1000.0) {
        /* At 1 ms the handler writes every 4 ms, and a masked Defragment
         * takes an interrupt only between its commands: none may land.
         * Whether one lands in a given run depends on the interrupt's phase
         * against main's calls, so later phases are tried until one does. */
        for (int quarter = 1; insideDefragment == 0u && quarter < 4; ++quarter) {
            Machine again(image, TypicalTimes({{kPitException, 50.0 + quarter * c.periodUs / 4.0, c.periodUs}}));
            const RunResult run = again.run();
            ASSERT_TRUE(run.ok()) << run.failure.message();
            for (const StoreCall &call : run.calls) {
                for (const StoreCall &inner : call.nested) {
                    insideDefragment += call.name == "Defragment" && inner.result == kLibraryBusy ? 1u : 0u;
                }
            }
        }
        EXPECT_GT(insideDefragment, 0u);
    }

    /* One file per case and process: ctest runs the cases of one image side
     * by side, and other runs may share the temporary folder. */
    const std::string saved = ::testing::TempDir() + c.image + "_" + std::to_string(static_cast<int>(c.periodUs)) +
                              "us_" + std::to_string(::getpid()) + ".bin";
    machine.saveFlash(saved);
    const std::string check =
        std::string(NVVARS_TOOL) + " check --elf " + kFirmware + "/" + c.image + ".elf " + saved + " > /dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
    std::remove(saved.c_str());

    const uint32_t mainLast = Global(image, machine, "gMainLast");
    const uint32_t handlerLast = Global(image, machine, "gHandlerLast");
    const RunResult second = machine.run();
    ASSERT_TRUE(second.ok()) << second.failure.message();
    EXPECT_EQ(Global(image, machine, "gBootMain"), mainLast);
    EXPECT_EQ(Global(image, machine, "gBootHandler"), handlerLast);
}

INSTANTIATE_TEST_SUITE_P(Builds, IrqWriter,
                         ::testing::Values(AppCase{"irq_writer_masked", 1000.0}, AppCase{"irq_writer_masked", 370.0},
                                           AppCase{"irq_writer_masked", 100.0}, AppCase{"irq_writer_suspend", 1000.0},
                                           AppCase{"irq_writer_suspend", 370.0}, AppCase{"irq_writer_suspend", 100.0}),
                         [](const auto &param) {
                             return std::string(param.param.image + std::string("irq_writer_").size()) + "_" +
                                    std::to_string(static_cast<int>(param.param.periodUs)) + "us";
                         });

/* Cortex-M0+ clocks of one executed instruction: loads and stores 2, a taken
 * branch 2 (BL 3), LDM, STM, PUSH and POP 1 + N (POP with PC 3 more), MRS,
 * MSR, ISB and DSB 3, the rest 1. */
uint64_t M0PlusClocks(uint16_t op, uint16_t next, bool taken)
{
    const auto registers = [](uint32_t list) { return static_cast<uint64_t>(__builtin_popcount(list & 0x1FFu)); };
    if ((op & 0xF800u) == 0xF000u) {
        (void)next;
        return 3u; /* BL; MRS, MSR, ISB, DSB */
    }
    if ((op & 0xF800u) == 0x4800u || (op >= 0x5000u && op < 0xA000u)) {
        return 2u;
    }
    if ((op & 0xFE00u) == 0xB400u || (op & 0xF000u) == 0xC000u) {
        return 1u + registers(op & 0x1FFu);
    }
    if ((op & 0xFE00u) == 0xBC00u) {
        return 1u + registers(op & 0xFFu) + ((op & 0x100u) != 0u ? 4u : 0u);
    }
    if ((op & 0xF000u) == 0xD000u || (op & 0xF800u) == 0xE000u || (op & 0xFF00u) == 0x4700u) {
        return taken ? 2u : 1u;
    }
    return 1u;
}

/*
 * Under a PIT interrupt every 20 us (the handler only counts), every erase
 * of a Defragment suspends as soon as it may: the gap from each resume to
 * the next suspend request is at least NVVARS_ERASE_RESUME_US (30 us at the
 * reset clock), and little more, in the clocks the chip takes for the
 * instructions run in it; every resume makes progress, so the erases
 * complete.
 */
TEST(IrqWriterSuspend, GapFromEachResumeToTheNextSuspendIsAtLeastTheSetting)
{
    const ElfImage image = ElfImage::load(kFirmware + "/irq_writer_nmi.elf");
    Options options = TypicalTimes({{kPitException, 50.0, 20.0}});
    struct Executed {
        uint64_t cycle;
        uint32_t address;
    };
    std::vector<Executed> executed;
    Machine *running = nullptr;
    options.onInstruction = [&](uint32_t address) {
        const nvvars::sim::Controller &ctl = running->controller();
        if (ctl.busy() && ctl.eraseStepsLeft() != 0u) {
            executed.push_back({running->cycles(), address});
        }
    };
    Machine machine(image, options);
    running = &machine;
    machine.afterNextReset([](nvvars::sim::Controller &ctl) { ctl.setSuspendCutPoints(true); });
    const RunResult result = machine.run();
    ASSERT_TRUE(result.ok()) << result.failure.message();
    ASSERT_EQ(Global(image, machine, "gDone"), 1u);

    constexpr double kSettingUs = 30.0;
    const double clocksPerNs = machine.coreMhz() / 1000.0;
    uint64_t gaps = 0;
    double shortest = 1e12;
    double longest = 0;
    const auto &log = machine.controller().log();
    for (size_t k = 0; k + 1 < log.size(); ++k) {
        if (log[k].point != nvvars::sim::CutPoint::resumed || log[k + 1].point != nvvars::sim::CutPoint::suspendAsked) {
            continue;
        }
        const auto from = static_cast<uint64_t>(static_cast<double>(log[k].atNs) * clocksPerNs);
        const auto to = static_cast<uint64_t>(static_cast<double>(log[k + 1].atNs) * clocksPerNs);
        auto it = std::lower_bound(executed.begin(), executed.end(), from,
                                   [](const Executed &e, uint64_t c) { return e.cycle < c; });
        uint64_t clocks = 0;
        for (; it != executed.end() && it->cycle < to; ++it) {
            const std::vector<uint8_t> bytes = machine.read(it->address, 4);
            const auto op = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
            const auto next = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
            const uint32_t size = (op & 0xF800u) >= 0xE800u ? 4u : 2u;
            const bool taken = it + 1 != executed.end() && (it + 1)->address != it->address + size;
            clocks += M0PlusClocks(op, next, taken);
        }
        const double us = static_cast<double>(clocks) / machine.coreMhz();
        shortest = std::min(shortest, us);
        longest = std::max(longest, us);
        ++gaps;
    }
    ASSERT_GT(gaps, 100u) << "the erases hardly suspended";
    EXPECT_GE(shortest, kSettingUs) << "a suspend was asked " << shortest << " us after a resume";
    /* ... and not much more: the interrupt is pending when the wait ends. */
    EXPECT_LT(longest, kSettingUs + 5.0) << "a resume waited " << longest << " us";
    EXPECT_EQ(machine.controller().protocolViolations(), 0u);
}

/* A pending PendSV (an RTOS's task switch) suspends an erase as an
 * interrupt does: it waits far less than an erase. */
TEST(IrqWriterSuspend, PendSvSuspendsAnErase)
{
    const ElfImage image = ElfImage::load(kFirmware + "/irq_writer_suspend.elf");
    Machine machine(image, TypicalTimes({{kPendSvException, 50.0, 1000.0}}));
    const RunResult result = machine.run();
    ASSERT_TRUE(result.ok()) << result.failure.message();
    EXPECT_GT(Global(image, machine, "gPendSv"), 20u);
    uint64_t longest = 0;
    unsigned defragments = 0;
    for (const StoreCall &call : result.calls) {
        if (call.name == "Defragment") {
            ++defragments;
            EXPECT_EQ(call.effects.longestWaitException, "PendSV");
            longest = std::max(longest, call.effects.longestWait);
        }
    }
    ASSERT_GT(defragments, 0u);
    EXPECT_LT(static_cast<double>(longest) / machine.coreMhz(), 200.0) << "PendSV waited for an erase";
}

/* With the vector table in RAM, an NMI in the first microseconds after
 * reset, before the start-up has copied .ramfunc (where the application's
 * NMI_Handler lies), is served by the flash table's entry. */
TEST(IrqWriterNmi, NmiBeforeTheCopyIsServed)
{
    const ElfImage image = ElfImage::load(kFirmware + "/irq_writer_nmi.elf");
    for (const double at : {0.5, 5.0, 10.0}) {
        SCOPED_TRACE(at);
        Machine machine(image, TypicalTimes({{kNmiException, at, 0.0}}));
        const RunResult result = machine.run();
        ASSERT_TRUE(result.ok()) << result.failure.message();
        EXPECT_EQ(result.exceptions.at("NMI"), 1u);
        EXPECT_EQ(Global(image, machine, "gDone"), 1u);
    }
}

/*
 * NMIs every 20 us, in a handler that spins, while the PIT interrupt makes
 * every erase suspend: many land between the driver's last read of CCIF
 * and its suspend request, where an erase can end. Whatever their phase,
 * the run issues the same flash commands as without them: no erase is
 * launched again.
 */
TEST(IrqWriterNmi, NmisDuringErasesNeverAddAFlashCommand)
{
    const ElfImage image = ElfImage::load(kFirmware + "/irq_writer_nmi.elf");
    const auto commands = [&](std::vector<Options::Interrupt> interrupts, uint32_t &erases) {
        Machine machine(image, TypicalTimes(std::move(interrupts)));
        const RunResult result = machine.run();
        EXPECT_TRUE(result.ok()) << result.failure.message();
        erases = machine.controller().eraseCommands();
        return machine.controller().commandsLaunched();
    };
    uint32_t baseErases = 0;
    const uint32_t base = commands({{kPitException, 50.0, 60.0}}, baseErases);
    ASSERT_GT(baseErases, 0u);
    for (int phase = 0; phase < 8; ++phase) {
        SCOPED_TRACE(phase);
        uint32_t erases = 0;
        EXPECT_EQ(commands({{kPitException, 50.0, 60.0}, {kNmiException, 1000.0 + 2.5 * phase, 20.0}}, erases), base);
        EXPECT_EQ(erases, baseErases) << "an erase was launched again";
    }
}

/*
 * The window itself, placed for certain: the controller ends the first
 * erase that the driver asks to suspend just before that request, as an
 * erase that ends during an NMI taken there would. The driver must count it
 * done and not launch it again.
 */
TEST(IrqWriterNmi, EraseEndingInTheWindowIsNotLaunchedAgain)
{
    const ElfImage image = ElfImage::load(kFirmware + "/irq_writer_nmi.elf");
    const auto erases = [&](bool window) {
        Machine machine(image, TypicalTimes({{kPitException, 50.0, 60.0}}));
        if (window) {
            machine.afterNextReset([](nvvars::sim::Controller &ctl) { ctl.endEraseBeforeSuspend(); });
        }
        const RunResult result = machine.run();
        EXPECT_TRUE(result.ok()) << result.failure.message();
        EXPECT_EQ(Global(image, machine, "gDone"), 1u);
        return machine.controller().eraseCommands();
    };
    const uint32_t base = erases(false);
    ASSERT_GT(base, 0u);
    EXPECT_EQ(erases(true), base) << "the erase that ended in the window was launched again";
}

} // namespace
} // namespace nvvars::emu
