// SPDX-License-Identifier: MIT
// The demonstration firmware images run on the emulated MKL25Z4: every step
// of the sequence in both profiles, the end state, later runs of the on-chip
// image over the flash a run left behind, and the runner's own checks.

#include "emulator.h"
#include "layout.h"

#include "demo_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace nvvars::emu;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
/* The region start of the RAM-backed profile: sectors 2..5 of 32 bytes. */
constexpr uint32_t kFlashStartAddressFir = 64;
constexpr size_t kIds = 100;
/* An argument register that carries nothing (a pointer is checked through
 * the bytes it points at; r1 of a call passing a 64-bit value in r2:r3). */
constexpr uint32_t kAny = 0xA11A11A1u;

const ElfImage &FirmwareImage(const std::string &name)
{
    static std::map<std::string, ElfImage> images;
    auto it = images.find(name);
    if (it == images.end()) {
        it = images.emplace(name, ElfImage::load(std::string(NVVARS_FIRMWARE_DIR) + "/" + name + ".elf")).first;
    }
    return it->second;
}

std::vector<uint8_t> TextBytes(const char *text, size_t n)
{
    return {reinterpret_cast<const uint8_t *>(text), reinterpret_cast<const uint8_t *>(text) + n};
}

/* One step of the demonstration as main makes it and as it must come out. */
struct Step {
    std::string name;
    std::vector<uint32_t> args;          /* r0.. as main passes them */
    uint64_t result;                     /* status, or the value read */
    std::optional<uint32_t> record;      /* where a writer's record went */
    uint32_t nextFree;                   /* gFlashWriteAddress afterwards */
    std::map<uint16_t, uint32_t> layout; /* Defragment: every id's new address */
    std::vector<uint32_t> erased;        /* Defragment: erase commands issued (on-chip) */
};

constexpr uint64_t kDl2 = 0xAABBCCDD11223344u;
const auto kLo = [](uint64_t v) { return static_cast<uint32_t>(v); };
const auto kHi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };

uint32_t RecordSize(size_t valueBytes) { return static_cast<uint32_t>((valueBytes + 3 + 3) / 4 * 4); }

/* The steps of the demonstration table (Sources/demo_sequence.h) for one
 * profile over an erased region starting at regionStart: the arguments main
 * passes, the results, where records go, the next free address after each
 * call, and what each compaction lays out and erases. */
std::vector<Step> TableSteps(nvvars::host::demo::Profile p, uint32_t regionStart)
{
    using nvvars::host::demo::Kind;
    std::vector<Step> steps;
    std::map<uint16_t, uint32_t> live; /* id -> record size */
    uint32_t next = kNone;
    for (const nvvars::host::demo::Step &s : nvvars::host::demo::kSteps) {
        Step step{s.call, {}, s.result[p], {}, 0, {}, {}};
        const uint32_t at = s.at[p] == nvvars::host::demo::kNone ? kNone : regionStart + s.at[p];
        switch (s.kind) {
        case Kind::MOUNT:
            next = kNone;
            break;
        case Kind::WRITE:
        case Kind::WRITE_STRING: {
            const size_t n = nvvars::host::demo::ValueOf(s).size();
            if (s.kind == Kind::WRITE_STRING) {
                step.args = {s.id, kAny, static_cast<uint32_t>(n)};
            } else if (n == 8) {
                step.args = {s.id, kAny, kLo(s.arg), kHi(s.arg)};
            } else {
                step.args = {s.id, static_cast<uint32_t>(s.arg)};
            }
            if (at != kNone) {
                step.record = at;
                next = at + RecordSize(n);
                live[s.id] = RecordSize(n);
            }
            break;
        }
        case Kind::READ:
            step.args = {s.id};
            break;
        case Kind::READ_STRING:
            step.args = {s.id, kAny, static_cast<uint32_t>(s.arg)};
            break;
        case Kind::DEFRAGMENT: {
            next = at;
            uint32_t total = 0;
            for (const auto &[id, size] : live) {
                total += size;
            }
            uint32_t a = at - total;
            for (const auto &[id, size] : live) {
                step.layout[id] = a;
                a += size;
            }
            if (p == nvvars::host::demo::kOnChip) {
                /* The old half: the one the copies did not go to. */
                const nvvars::host::RegionGeometry &r = nvvars::host::kOnchipRegion;
                const uint32_t oldHalf = at - total < r.start + r.half() ? r.start + r.half() : r.start;
                step.erased = {oldHalf, oldHalf + r.sectorSize};
            }
            break;
        }
        }
        step.nextFree = next;
        steps.push_back(step);
    }
    return steps;
}

std::vector<Step> OnchipSteps() { return TableSteps(nvvars::host::demo::kOnChip, nvvars::host::kOnchipRegion.start); }

/* A later on-chip run: the end state is found at Mount, and every write
 * before the first compaction lands as many bytes further on as the end
 * state holds; the compactions are the same. */
std::vector<Step> OnchipLaterSteps()
{
    std::vector<Step> steps = OnchipSteps();
    const uint32_t shift = steps.back().nextFree - nvvars::host::kOnchipRegion.start;
    for (size_t k = 1; k < steps.size() && steps[k].layout.empty(); ++k) {
        if (steps[k].record) {
            *steps[k].record += shift;
        }
        steps[k].nextFree += shift;
    }
    return steps;
}

/* RAM-backed profile: Mount erases the region on every run. */
std::vector<Step> RamSteps() { return TableSteps(nvvars::host::demo::kRamBacked, kFlashStartAddressFir); }

/* Checks a traced run against the steps, starting from the given index. */
void ExpectSteps(const RunResult &run, const std::vector<Step> &steps, std::vector<uint32_t> index, bool onchip)
{
    ASSERT_TRUE(run.ok()) << run.failure.message();
    ASSERT_EQ(run.calls.size(), steps.size());
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step &want = steps[k];
        const StoreCall &got = run.calls[k];
        SCOPED_TRACE("step " + std::to_string(k + 1) + " " + want.name);
        ASSERT_EQ(got.name, want.name);
        for (size_t a = 0; a < want.args.size(); ++a) {
            if (want.args[a] != kAny) {
                EXPECT_EQ(got.args[a], want.args[a]) << "argument " << a;
            }
        }
        EXPECT_EQ(got.result, want.result);
        EXPECT_EQ(got.recordAddress, want.record);
        EXPECT_EQ(got.writeAddressAfter, want.nextFree);

        if (want.record) {
            index[got.args[0] & 0xFFFFu] = *want.record;
        }
        for (const auto &[id, address] : want.layout) {
            index[id] = address;
        }
        EXPECT_EQ(got.indexAfter, index);

        if (!onchip) {
            EXPECT_TRUE(got.effects.commands.empty()) << "the RAM-backed image must not touch the FTFA";
            continue;
        }
        /* What reached the flash controller: exactly the record's longwords,
         * each into erased flash, or exactly the old half's two sectors; and
         * the checks at the user margin, which all pass over a clean run. */
        std::vector<uint32_t> programmed, erased;
        bool changed = false;
        for (const FlashCommand &f : got.effects.commands) {
            EXPECT_EQ(f.verdict, kFstatCcif) << "command at " << f.address;
            EXPECT_FALSE(f.programmedZeros) << "programmed over a non-erased longword at " << f.address;
            if (f.code == kCmdProgramLongword || f.code == kCmdEraseSector) {
                (f.code == kCmdProgramLongword ? programmed : erased).push_back(f.address);
                changed = true;
            }
        }
        std::sort(programmed.begin(), programmed.end());
        std::vector<uint32_t> wantProgrammed;
        if (want.record) {
            for (uint32_t a = *want.record; a < want.nextFree; a += 4)
                wantProgrammed.push_back(a);
        }
        if (!want.layout.empty()) {
            const uint32_t start = want.layout.begin()->second;
            for (uint32_t a = start; a < want.nextFree; a += 4)
                wantProgrammed.push_back(a);
        }
        EXPECT_EQ(programmed, wantProgrammed);
        EXPECT_EQ(erased, want.erased);
        if (changed) {
            EXPECT_GE(got.effects.cacheClears, 1u);
        }
    }
}

size_t StepOf(nvvars::host::demo::Kind kind, size_t from = 0)
{
    for (size_t k = from; k < nvvars::host::demo::kStepCount; ++k) {
        if (nvvars::host::demo::kSteps[k].kind == kind) {
            return k;
        }
    }
    return nvvars::host::demo::kStepCount;
}

/* Values the reads of the sequence return beyond their status. */
void ExpectReadString(const RunResult &run, const std::vector<uint8_t> &prefix)
{
    const size_t k = StepOf(nvvars::host::demo::Kind::READ_STRING);
    ASSERT_GT(run.calls.size(), k);
    const StoreCall &read = run.calls[k];
    ASSERT_EQ(read.name, "ReadString");
    ASSERT_EQ(read.data.size(), nvvars::host::demo::kSteps[k].arg);
    EXPECT_EQ(std::vector<uint8_t>(read.data.begin(), read.data.begin() + static_cast<long>(prefix.size())), prefix);
}

void ExpectStringArguments(const RunResult &run)
{
    for (size_t k = StepOf(nvvars::host::demo::Kind::WRITE_STRING); k < nvvars::host::demo::kStepCount;
         k = StepOf(nvvars::host::demo::Kind::WRITE_STRING, k + 1)) {
        ASSERT_GT(run.calls.size(), k);
        EXPECT_EQ(run.calls[k].data, nvvars::host::demo::ValueOf(nvvars::host::demo::kSteps[k])) << "step " << k + 1;
    }
}

std::vector<uint8_t> EncodedRecord(uint16_t id, uint8_t size, const std::vector<uint8_t> &value)
{
    return nvvars::host::EncodeRecord(id, size, value);
}

/* The region after the last compaction: the newest records in id order. */
std::vector<uint8_t> EndRecordsOf(nvvars::host::demo::Profile p)
{
    std::vector<uint8_t> out;
    for (const auto &[id, value] : nvvars::host::demo::NewestValues(p)) {
        const auto r = EncodedRecord(id, static_cast<uint8_t>(RecordSize(value.size())), value);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

std::vector<uint32_t> OnchipEndIndex()
{
    std::vector<uint32_t> index(kIds, kNone);
    const std::vector<Step> steps = OnchipSteps();
    for (const auto &[id, address] : steps.back().layout) {
        index[id] = address;
    }
    return index;
}

void ExpectOnchipEndState(const Machine &m)
{
    std::vector<uint8_t> region = EndRecordsOf(nvvars::host::demo::kOnChip);
    ASSERT_EQ(region.size(), 52u);
    region.resize(4096, 0xFF);
    EXPECT_EQ(m.region().bytes, region);
    EXPECT_EQ(m.index(), OnchipEndIndex());
    EXPECT_EQ(m.writeAddress(), 0x19034u);
}

TEST(EmuDemoOnchip, FirstRunOverErasedFlashFollowsTheTable)
{
    Machine m(FirmwareImage("demo_onchip"));
    const RunResult run = m.run();
    ExpectSteps(run, OnchipSteps(), std::vector<uint32_t>(kIds, kNone), true);
    ExpectStringArguments(run);
    ExpectReadString(run, TextBytes("Hello world 2015", 17));
    ExpectOnchipEndState(m);

    const Region region = m.region();
    const nvvars::host::Layout layout = nvvars::host::DecodeRegion(region.bytes);
    const nvvars::host::Half &first = layout.halves[0];
    ASSERT_EQ(first.records.size(), 5u);
    EXPECT_EQ(region.start + first.logLength, 0x19034u);
    EXPECT_EQ(region.start + first.records[4].offset, 0x19020u);
    EXPECT_EQ(first.records[4].size, 20u);
    EXPECT_TRUE(nvvars::host::IsErased(layout.halves[1]));
}

TEST(EmuDemoOnchip, LaterRunsAfterResetWriteBehindTheKeptRecords)
{
    Machine m(FirmwareImage("demo_onchip"));
    ASSERT_TRUE(m.run().ok());
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult result = m.run();
        ExpectSteps(result, OnchipLaterSteps(), OnchipEndIndex(), true);
        ExpectReadString(result, TextBytes("Hello world 2015", 17));
        ExpectOnchipEndState(m);
    }
}

TEST(EmuDemoOnchip, FlashSavedToAFileCarriesTheStateToAnotherMachine)
{
    const std::string path = ::testing::TempDir() + "demo_onchip_roundtrip_" + std::to_string(::getpid()) + ".bin";
    {
        Machine m(FirmwareImage("demo_onchip"));
        ASSERT_TRUE(m.run().ok());
        m.saveFlash(path);
    }
    EXPECT_EQ(std::filesystem::file_size(path), kFlashSize);
    Machine fresh(FirmwareImage("demo_onchip"));
    ASSERT_TRUE(fresh.loadFlash(path));
    const RunResult run = fresh.run();
    ExpectSteps(run, OnchipLaterSteps(), OnchipEndIndex(), true);
    std::remove(path.c_str());
    EXPECT_FALSE(fresh.loadFlash(path));
}

TEST(EmuDemoOnchip, SlowFlashCommandsGiveTheSameRun)
{
    Options slow;
    slow.commandPolls = 7;
    Machine m(FirmwareImage("demo_onchip"), slow);
    const RunResult run = m.run();
    ExpectSteps(run, OnchipSteps(), std::vector<uint32_t>(kIds, kNone), true);
    ExpectOnchipEndState(m);
}

/* Every command takes the data sheet's time, at the reset clock and at a
 * faster core clock alike (more core clocks, the same µs), while the run
 * stays the same: the flash time of each call is its programs and erases at
 * 65 µs and 14 ms (typical) or 145 µs and 114 ms (maximum) and its checks
 * at their maxima, and the instruction limit does not count the waits. */
TEST(EmuDemoOnchip, FlashCommandsTakeTheDataSheetTimes)
{
    struct Case {
        nvvars::sim::Timing timing;
        double programUs;
        double eraseUs;
        double coreMhz;
    };
    for (const Case c : {Case{nvvars::sim::Timing::typical, 65, 14000, nvvars::sim::kResetCoreMhz},
                         Case{nvvars::sim::Timing::maximum, 145, 114000, nvvars::sim::kResetCoreMhz},
                         Case{nvvars::sim::Timing::typical, 65, 14000, 48.0}}) {
        SCOPED_TRACE(std::string(nvvars::sim::TimingName(c.timing)) + " at " + std::to_string(c.coreMhz) + " MHz");
        Options timed;
        timed.flashTiming = c.timing;
        timed.coreMhz = c.coreMhz;
        Machine m(FirmwareImage("demo_onchip"), timed);
        const RunResult run = m.run();
        ExpectSteps(run, OnchipSteps(), std::vector<uint32_t>(kIds, kNone), true);
        double totalUs = 0;
        for (const StoreCall &call : run.calls) {
            double us = 0;
            for (const FlashCommand &f : call.effects.commands) {
                if (f.code == kCmdEraseSector || f.code == kCmdProgramLongword) {
                    us += f.code == kCmdEraseSector ? c.eraseUs : c.programUs;
                } else {
                    /* The checks at the user margin, from the command-time
                     * table (Read 1s Section by the sectors of its count). */
                    const uint32_t longwords = f.code == nvvars::sim::kReadOnesSection ? f.data >> 16 : 0u;
                    us += static_cast<double>(nvvars::sim::CommandNs(f.code, c.timing, longwords)) / 1000.0;
                }
            }
            /* Within a poll loop's pass of the command's end. */
            EXPECT_NEAR(static_cast<double>(call.effects.flashCycles) / m.coreMhz(), us, 1.0) << call.name;
            totalUs += us;
        }
        EXPECT_GT(totalUs, 4 * c.eraseUs);
        EXPECT_GT(static_cast<double>(run.cycles) / m.coreMhz(), totalUs);
    }
}

TEST(EmuDemoRamflash, RunFollowsTheTableAndLeavesTheRestOfTheArrayAlone)
{
    Machine m(FirmwareImage("demo_ramflash"));
    ASSERT_TRUE(m.ramBacked());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult result = m.run();
        std::vector<Step> steps = RamSteps();
        steps[0].args = {FirmwareImage("demo_ramflash").symbol("arrayFlashInRam")->address};
        ExpectSteps(result, steps, std::vector<uint32_t>(kIds, kNone), false);
        ExpectStringArguments(result);
        /* The newest string is the first series' 16-byte record: its 13
         * payload bytes; the rest of the buffer is not specified. */
        ExpectReadString(result, TextBytes("Hello world\0", 13));

        const std::vector<uint8_t> array = m.ramArray();
        ASSERT_EQ(array.size(), 320u);
        std::vector<uint8_t> want(320, 0x00); /* cleared by the start-up, never touched */
        const auto records = EndRecordsOf(nvvars::host::demo::kRamBacked);
        ASSERT_EQ(records.size(), 48u);
        std::copy(records.begin(), records.end(), want.begin() + 64);
        std::fill(want.begin() + 112, want.begin() + 192, 0xFF);
        EXPECT_EQ(array, want);
        EXPECT_EQ(m.writeAddress(), 112u);
        EXPECT_EQ(m.writeAddress(), steps.back().nextFree);
    }
}

/* The runner's own checks, which the images above must never trip. */

TEST(EmuRunner, CommandSequenceLeftInFlashIsCaughtReadingFlashWhileItIsBusy)
{
    Machine m(FirmwareImage("demo_onchip_flashcmd"));
    const RunResult run = m.run();
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.failure.kind, Failure::Kind::flashBusyFetch) << run.failure.message();
    EXPECT_LT(run.failure.pc, kFlashSize);
    /* Mount's check of the free run is the first command. */
    ASSERT_EQ(run.calls.size(), 0u);
    ASSERT_TRUE(run.unfinished);
    EXPECT_EQ(run.unfinished->name, "Mount");
}

TEST(EmuRunner, FlashCommandBeforeTheStartUpTurnsTheWatchdogOffIsAFailure)
{
    /* The image whose command sequence runs from flash needs no start-up to
     * reach the controller. */
    Machine m(FirmwareImage("demo_onchip_flashcmd"));
    ASSERT_TRUE(m.watchdogOn());
    const CallResult early = m.call("flash_erase", {0x19000, 1024});
    EXPECT_EQ(early.failure.kind, Failure::Kind::watchdogOn) << early.failure.message();

    ASSERT_FALSE(m.runToMain()) << "start-up";
    EXPECT_FALSE(m.watchdogOn());
}

TEST(EmuRunner, StoreCallsByName)
{
    Machine m(FirmwareImage("demo_onchip"));
    ASSERT_FALSE(m.runToMain());
    ASSERT_TRUE(m.call("Mount").ok());

    const CallResult write = m.call("WriteDoubleLong", {12, 0, kLo(kDl2), kHi(kDl2)}); /* r1 unused */
    ASSERT_TRUE(write.ok()) << write.failure.message();
    EXPECT_EQ(write.r0 & 0xFFu, 0u);
    EXPECT_EQ(write.effects.commands.size(), 3u);
    EXPECT_GT(write.effects.instructions, 0u);
    EXPECT_LT(write.effects.lowestSp, m.read32(0));

    const CallResult read = m.call("ReadDoubleLong", {12});
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value64(), kDl2);
    /* With link-time optimisation the access layer is inlined into the store
     * and FlashRead has no symbol left to count. */
    if (m.image().symbol("FlashRead")) {
        EXPECT_GE(read.effects.entries.at("FlashRead"), 1u);
    }
    EXPECT_TRUE(read.effects.commands.empty());

    const auto text = TextBytes("Hello", 6);
    const uint32_t in = m.pushBytes(text);
    ASSERT_EQ(m.call("WriteString", {15, in, 6}).r0 & 0xFFu, 0u);
    const uint32_t out = m.pushBytes(std::vector<uint8_t>(8, 0));
    ASSERT_EQ(m.call("ReadString", {15, out, 6}).r0 & 0xFFu, 0u);
    EXPECT_EQ(m.read(out, 6), text);
    EXPECT_EQ(m.index()[15], 0x1900Cu); /* behind the 12-byte record at 0x19000 */
}

/* Whatever the firmware does wrong stops the run with its reason. */
TEST(EmuRunner, FaultsStopTheCallWithTheirReason)
{
    struct Case {
        const char *what;
        uint32_t buffer; /* where ReadString copies its byte */
        Failure::Kind kind;
    };
    const Case cases[] = {
        {"copy into flash", 0x00000100u, Failure::Kind::flashStore},
        {"copy into unmapped memory", 0x30000000u, Failure::Kind::unmapped},
        {"copy past the end of RAM", kRamBase + kRamSize, Failure::Kind::unmapped},
    };
    Machine m(FirmwareImage("demo_onchip"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* A fault leaves the store as a crash would (held by the call that
         * faulted): each case starts from a reset. */
        ASSERT_FALSE(m.runToMain());
        ASSERT_TRUE(m.call("Mount").ok());
        ASSERT_TRUE(m.call("WriteByte", {2, 0x55}).ok());
        const CallResult stray = m.call("ReadString", {2, c.buffer, 1});
        EXPECT_EQ(stray.failure.kind, c.kind) << stray.failure.message();
        EXPECT_EQ(stray.failure.address, c.buffer);
    }

    /* bkpt #0, udf #0 and svc #0 in RAM: exceptions the core cannot vector. */
    for (const uint8_t opcode : {0xBE, 0xDE, 0xDF}) {
        const uint32_t code = m.pushBytes(std::vector<uint8_t>{0x00, opcode});
        EXPECT_EQ(m.callAddress(code).failure.kind, Failure::Kind::cpuException) << int{opcode};
    }
}

TEST(EmuRunner, EndlessLoopHitsTheInstructionLimit)
{
    Options options;
    options.instructionLimit = 10000;
    Machine m(FirmwareImage("demo_onchip"), options);
    ASSERT_FALSE(m.runToMain());
    const CallResult spin = m.call("Default_Handler");
    EXPECT_EQ(spin.failure.kind, Failure::Kind::instructionLimit) << spin.failure.message();
    EXPECT_EQ(spin.effects.instructions, 10001u);
}

} // namespace
