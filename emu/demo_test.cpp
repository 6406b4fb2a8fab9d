// The demonstration firmware images run on the emulated MKL25Z4: every step
// of the sequence in both profiles, the end state, later runs of the on-chip
// image over the flash a run left behind, and the runner's own checks.

#include "emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace nvvars_emu;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kIds = 100;
/* An argument register that carries nothing (a pointer is checked through
 * the bytes it points at; r1 of a call passing a 64-bit value in r2:r3). */
constexpr uint32_t kAny = 0xA11A11A1u;

const ElfImage &firmware(const std::string &name)
{
    static std::map<std::string, ElfImage> images;
    auto it = images.find(name);
    if (it == images.end()) {
        it = images.emplace(name, ElfImage::load(std::string(NVVARS_FIRMWARE_DIR) + "/" + name + ".elf"))
                 .first;
    }
    return it->second;
}

std::vector<uint8_t> bytes(const char *text, size_t n)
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

constexpr uint64_t kDl1 = 0x1122334455667788u;
constexpr uint64_t kDl2 = 0xAABBCCDD11223344u;
const auto lo = [](uint64_t v) { return static_cast<uint32_t>(v); };
const auto hi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };

/* On-chip profile over an erased storage region. */
std::vector<Step> onchipSteps()
{
    return {
        {"Mount", {}, 0, {}, kNone, {}, {}},
        {"WriteByte", {2, 0x55}, 0, 0x19000, 0x19004, {}, {}},
        {"WriteWord", {7, 0x1122}, 0, 0x19004, 0x1900C, {}, {}},
        {"WriteDoubleWord", {3, 0x885544AA}, 0, 0x1900C, 0x19014, {}, {}},
        {"WriteDoubleLong", {12, kAny, lo(kDl1), hi(kDl1)}, 0, 0x19014, 0x19020, {}, {}},
        {"WriteString", {15, kAny, 12}, 0, 0x19020, 0x19030, {}, {}},
        {"WriteByte", {2, 0x66}, 0, 0x19030, 0x19034, {}, {}},
        {"WriteWord", {7, 0x7744}, 0, 0x19034, 0x1903C, {}, {}},
        {"WriteDoubleWord", {3, 0xAABBCCDD}, 0, 0x1903C, 0x19044, {}, {}},
        {"WriteDoubleLong", {12, kAny, lo(kDl2), hi(kDl2)}, 0, 0x19044, 0x19050, {}, {}},
        {"WriteString", {15, kAny, 17}, 0, 0x19050, 0x19064, {}, {}},
        {"ReadByte", {2}, 0x66, {}, 0x19064, {}, {}},
        {"ReadWord", {7}, 0x7744, {}, 0x19064, {}, {}},
        {"ReadDoubleWord", {3}, 0xAABBCCDD, {}, 0x19064, {}, {}},
        {"ReadDoubleLong", {12}, kDl2, {}, 0x19064, {}, {}},
        {"ReadString", {15, kAny, 17}, 0, {}, 0x19064, {}, {}},
        {"Defragment",
         {},
         0,
         {},
         0x19834,
         {{2, 0x19800}, {3, 0x19804}, {7, 0x1980C}, {12, 0x19814}, {15, 0x19820}},
         {0x19000, 0x19400}},
        {"WriteByte", {2, 0xCC}, 0, 0x19834, 0x19838, {}, {}},
        {"Defragment",
         {},
         0,
         {},
         0x19034,
         {{2, 0x19000}, {3, 0x19004}, {7, 0x1900C}, {12, 0x19014}, {15, 0x19020}},
         {0x19800, 0x19C00}},
    };
}

/* A later on-chip run: the end state is found at Mount, and every write of
 * the two series lands 52 bytes further on; the compactions are the same. */
std::vector<Step> onchipLaterSteps()
{
    std::vector<Step> steps = onchipSteps();
    for (size_t k = 1; k <= 15; ++k) {
        if (steps[k].record) {
            *steps[k].record += 0x34;
        }
        steps[k].nextFree += 0x34;
    }
    return steps;
}

/* RAM-backed profile: Mount erases the region on every run; the half of 64
 * bytes is full after step 8. */
std::vector<Step> ramSteps()
{
    constexpr uint8_t kFull = 11;
    return {
        {"Mount", {}, 0, {}, kNone, {}, {}},
        {"WriteByte", {2, 0x55}, 0, 64, 68, {}, {}},
        {"WriteWord", {7, 0x1122}, 0, 68, 76, {}, {}},
        {"WriteDoubleWord", {3, 0x885544AA}, 0, 76, 84, {}, {}},
        {"WriteDoubleLong", {12, kAny, lo(kDl1), hi(kDl1)}, 0, 84, 96, {}, {}},
        {"WriteString", {15, kAny, 12}, 0, 96, 112, {}, {}},
        {"WriteByte", {2, 0x66}, 0, 112, 116, {}, {}},
        {"WriteWord", {7, 0x7744}, 0, 116, 124, {}, {}},
        {"WriteDoubleWord", {3, 0xAABBCCDD}, kFull, {}, 124, {}, {}},
        {"WriteDoubleLong", {12, kAny, lo(kDl2), hi(kDl2)}, kFull, {}, 124, {}, {}},
        {"WriteString", {15, kAny, 17}, kFull, {}, 124, {}, {}},
        {"ReadByte", {2}, 0x66, {}, 124, {}, {}},
        {"ReadWord", {7}, 0x7744, {}, 124, {}, {}},
        {"ReadDoubleWord", {3}, 0x885544AA, {}, 124, {}, {}},
        {"ReadDoubleLong", {12}, kDl1, {}, 124, {}, {}},
        {"ReadString", {15, kAny, 17}, 0, {}, 124, {}, {}},
        {"Defragment", {}, 0, {}, 176, {{2, 128}, {3, 132}, {7, 140}, {12, 148}, {15, 160}}, {}},
        {"WriteByte", {2, 0xCC}, 0, 176, 180, {}, {}},
        {"Defragment", {}, 0, {}, 112, {{2, 64}, {3, 68}, {7, 76}, {12, 84}, {15, 96}}, {}},
    };
}

/* Record sizes of the sequence's writes, by id and series. */
uint32_t recordSize(const StoreCall &c)
{
    if (c.name == "WriteByte")
        return 4;
    if (c.name == "WriteWord" || c.name == "WriteDoubleWord")
        return 8;
    if (c.name == "WriteDoubleLong")
        return 12;
    return (c.args[2] & 0xFFu) == 12 ? 16 : 20;
}

/* Checks a traced run against the steps, starting from the given index. */
void expectSteps(const RunResult &run, const std::vector<Step> &steps, std::vector<uint32_t> index,
                 bool onchip)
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
         * each into erased flash, or exactly the old half's two sectors. */
        std::vector<uint32_t> programmed, erased;
        for (const FlashCommand &f : got.effects.commands) {
            EXPECT_EQ(f.verdict, kFstatCcif) << "command at " << f.address;
            EXPECT_FALSE(f.programmedZeros) << "programmed over a non-erased longword at " << f.address;
            (f.code == kCmdProgramLongword ? programmed : erased).push_back(f.address);
        }
        std::sort(programmed.begin(), programmed.end());
        std::vector<uint32_t> wantProgrammed;
        if (want.record) {
            for (uint32_t a = *want.record; a < *want.record + recordSize(got); a += 4)
                wantProgrammed.push_back(a);
        }
        if (!want.layout.empty()) {
            const uint32_t start = want.layout.begin()->second;
            for (uint32_t a = start; a < want.nextFree; a += 4)
                wantProgrammed.push_back(a);
        }
        EXPECT_EQ(programmed, wantProgrammed);
        EXPECT_EQ(erased, want.erased);
        if (!got.effects.commands.empty()) {
            EXPECT_GE(got.effects.cacheClears, 1u);
        }
    }
}

/* Values the reads of the sequence return beyond their status. */
void expectReadString(const RunResult &run, const std::vector<uint8_t> &prefix)
{
    ASSERT_GE(run.calls.size(), 16u);
    const StoreCall &read = run.calls[15];
    ASSERT_EQ(read.name, "ReadString");
    ASSERT_EQ(read.data.size(), 17u);
    EXPECT_EQ(std::vector<uint8_t>(read.data.begin(), read.data.begin() + static_cast<long>(prefix.size())),
              prefix);
}

void expectStringArguments(const RunResult &run)
{
    EXPECT_EQ(run.calls[5].data, bytes("Hello world", 12));
    EXPECT_EQ(run.calls[10].data, bytes("Hello world 2015", 17));
}

std::vector<uint8_t> record(uint16_t id, uint8_t size, std::vector<uint8_t> value)
{
    std::vector<uint8_t> r(size, 0);
    r[0] = static_cast<uint8_t>(id);
    r[1] = static_cast<uint8_t>(id >> 8);
    r[2] = size;
    std::copy(value.begin(), value.end(), r.begin() + 3);
    return r;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/* The first half after the last compaction of the on-chip sequence. */
std::vector<uint8_t> onchipEndRecords()
{
    return concat({record(2, 4, {0xCC}), record(3, 8, {0xDD, 0xCC, 0xBB, 0xAA}), record(7, 8, {0x44, 0x77}),
                   record(12, 12, {0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}),
                   record(15, 20, bytes("Hello world 2015", 17))});
}

std::vector<uint32_t> onchipEndIndex()
{
    std::vector<uint32_t> index(kIds, kNone);
    index[2] = 0x19000;
    index[3] = 0x19004;
    index[7] = 0x1900C;
    index[12] = 0x19014;
    index[15] = 0x19020;
    return index;
}

void expectOnchipEndState(const Machine &m)
{
    std::vector<uint8_t> region = onchipEndRecords();
    ASSERT_EQ(region.size(), 52u);
    region.resize(4096, 0xFF);
    EXPECT_EQ(m.region().bytes, region);
    EXPECT_EQ(m.index(), onchipEndIndex());
    EXPECT_EQ(m.writeAddress(), 0x19034u);
}

TEST(EmuDemoOnchip, FirstRunOverErasedFlashFollowsTheTable)
{
    Machine m(firmware("demo_onchip"));
    const RunResult run = m.run();
    expectSteps(run, onchipSteps(), std::vector<uint32_t>(kIds, kNone), true);
    expectStringArguments(run);
    expectReadString(run, bytes("Hello world 2015", 17));
    expectOnchipEndState(m);

    const HalfLog first = decodeHalf(m.region(), 0);
    ASSERT_EQ(first.records.size(), 5u);
    EXPECT_EQ(first.end, 0x19034u);
    EXPECT_EQ(first.records[4].address, 0x19020u);
    EXPECT_EQ(first.records[4].size, 20u);
    EXPECT_TRUE(decodeHalf(m.region(), 1).erased);
}

TEST(EmuDemoOnchip, LaterRunsAfterResetWriteBehindTheKeptRecords)
{
    Machine m(firmware("demo_onchip"));
    ASSERT_TRUE(m.run().ok());
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult result = m.run();
        expectSteps(result, onchipLaterSteps(), onchipEndIndex(), true);
        expectReadString(result, bytes("Hello world 2015", 17));
        expectOnchipEndState(m);
    }
}

TEST(EmuDemoOnchip, FlashSavedToAFileCarriesTheStateToAnotherMachine)
{
    const std::string path = ::testing::TempDir() + "demo_onchip_roundtrip.bin";
    {
        Machine m(firmware("demo_onchip"));
        ASSERT_TRUE(m.run().ok());
        m.saveFlash(path);
    }
    EXPECT_EQ(std::filesystem::file_size(path), kFlashSize);
    Machine fresh(firmware("demo_onchip"));
    ASSERT_TRUE(fresh.loadFlash(path));
    const RunResult run = fresh.run();
    expectSteps(run, onchipLaterSteps(), onchipEndIndex(), true);
    std::remove(path.c_str());
    EXPECT_FALSE(fresh.loadFlash(path));
}

TEST(EmuDemoOnchip, SlowFlashCommandsGiveTheSameRun)
{
    Options slow;
    slow.commandPolls = 7;
    Machine m(firmware("demo_onchip"), slow);
    const RunResult run = m.run();
    expectSteps(run, onchipSteps(), std::vector<uint32_t>(kIds, kNone), true);
    expectOnchipEndState(m);
}

TEST(EmuDemoRamflash, RunFollowsTheTableAndLeavesTheRestOfTheArrayAlone)
{
    Machine m(firmware("demo_ramflash"));
    ASSERT_TRUE(m.ramBacked());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const RunResult result = m.run();
        std::vector<Step> steps = ramSteps();
        steps[0].args = {firmware("demo_ramflash").symbol("arrayFlashInRam")->address};
        expectSteps(result, steps, std::vector<uint32_t>(kIds, kNone), false);
        expectStringArguments(result);
        /* The newest string is the first series' 16-byte record: its 13
         * payload bytes; the rest of the buffer is not specified. */
        expectReadString(result, bytes("Hello world\0", 13));

        const std::vector<uint8_t> array = m.ramArray();
        ASSERT_EQ(array.size(), 320u);
        const std::vector<uint8_t> head(array.begin() + 64, array.begin() + 76);
        EXPECT_EQ(head, (std::vector<uint8_t>{0x02, 0x00, 0x04, 0xCC, 0x03, 0x00, 0x08, 0xAA, 0x44, 0x55,
                                              0x88, 0x00}));
        std::vector<uint8_t> want(320, 0x00); /* cleared by the start-up, never touched */
        const auto records =
            concat({record(2, 4, {0xCC}), record(3, 8, {0xAA, 0x44, 0x55, 0x88}), record(7, 8, {0x44, 0x77}),
                    record(12, 12, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}),
                    record(15, 16, bytes("Hello world", 12))});
        ASSERT_EQ(records.size(), 48u);
        std::copy(records.begin(), records.end(), want.begin() + 64);
        std::fill(want.begin() + 112, want.begin() + 192, 0xFF);
        EXPECT_EQ(array, want);
        EXPECT_EQ(m.writeAddress(), 112u);
    }
}

/* The runner's own checks, which the images above must never trip. */

TEST(EmuRunner, CommandSequenceLeftInFlashIsCaughtReadingFlashWhileItIsBusy)
{
    Machine m(firmware("demo_onchip_flashcmd"));
    const RunResult run = m.run();
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.failure.kind, Failure::Kind::FlashBusyFetch) << run.failure.message();
    EXPECT_LT(run.failure.pc, kFlashSize);
    /* Mount only reads; the first write is the first command. */
    ASSERT_EQ(run.calls.size(), 1u);
    ASSERT_TRUE(run.unfinished);
    EXPECT_EQ(run.unfinished->name, "WriteByte");
}

TEST(EmuRunner, FlashCommandBeforeTheStartUpTurnsTheWatchdogOffIsAFailure)
{
    /* The image whose command sequence runs from flash needs no start-up to
     * reach the controller. */
    Machine m(firmware("demo_onchip_flashcmd"));
    ASSERT_TRUE(m.watchdogOn());
    const CallResult early = m.call("flash_erase", {0x19000, 1024});
    EXPECT_EQ(early.failure.kind, Failure::Kind::WatchdogOn) << early.failure.message();

    ASSERT_FALSE(m.runToMain()) << "start-up";
    EXPECT_FALSE(m.watchdogOn());
}

TEST(EmuRunner, StoreCallsByName)
{
    Machine m(firmware("demo_onchip"));
    ASSERT_FALSE(m.runToMain());
    ASSERT_TRUE(m.call("Mount").ok());

    const CallResult write = m.call("WriteDoubleLong", {12, 0, lo(kDl2), hi(kDl2)}); /* r1 unused */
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

    const auto text = bytes("Hello", 6);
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
        {"copy into flash", 0x00000100u, Failure::Kind::FlashStore},
        {"copy into unmapped memory", 0x30000000u, Failure::Kind::Unmapped},
        {"copy past the end of RAM", kRamBase + kRamSize, Failure::Kind::Unmapped},
    };
    Machine m(firmware("demo_onchip"));
    ASSERT_FALSE(m.runToMain());
    ASSERT_TRUE(m.call("Mount").ok());
    ASSERT_TRUE(m.call("WriteByte", {2, 0x55}).ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const CallResult stray = m.call("ReadString", {2, c.buffer, 1});
        EXPECT_EQ(stray.failure.kind, c.kind) << stray.failure.message();
        EXPECT_EQ(stray.failure.address, c.buffer);
    }

    /* bkpt #0, udf #0 and svc #0 in RAM: exceptions the core cannot vector. */
    for (const uint8_t opcode : {0xBE, 0xDE, 0xDF}) {
        const uint32_t code = m.pushBytes(std::vector<uint8_t>{0x00, opcode});
        EXPECT_EQ(m.callAddress(code).failure.kind, Failure::Kind::CpuException) << int{opcode};
    }
}

TEST(EmuRunner, EndlessLoopHitsTheInstructionLimit)
{
    Options options;
    options.instructionLimit = 10000;
    Machine m(firmware("demo_onchip"), options);
    ASSERT_FALSE(m.runToMain());
    const CallResult spin = m.call("Default_Handler");
    EXPECT_EQ(spin.failure.kind, Failure::Kind::InstructionLimit) << spin.failure.message();
    EXPECT_EQ(spin.effects.instructions, 10001u);
}

} // namespace
