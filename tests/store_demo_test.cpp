// SPDX-License-Identifier: MIT
// The variable store, built once per profile: the demonstration sequence of
// the firmware (Sources/demo_sequence.h) step by step, its end state, and on
// the chip later runs over the flash a run left behind.
#include "store_fixture.h"

#include "demo_steps.h"

#include <map>
#include <string>

namespace nvvars::test {
namespace {

using nvvars::host::demo::Kind;
using nvvars::host::demo::kStepCount;
using nvvars::host::demo::kSteps;

constexpr nvvars::host::demo::Profile kProfile = kOnChip ? nvvars::host::demo::kOnChip : nvvars::host::demo::kRamBacked;

std::vector<uint8_t> RecordOf(uint16_t id, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> r(nvvars::host::check::RecordBytes(static_cast<uint32_t>(value.size())), 0u);
    r[0] = static_cast<uint8_t>(id);
    r[1] = static_cast<uint8_t>(id >> 8);
    r[2] = static_cast<uint8_t>(r.size());
    std::copy(value.begin(), value.end(), r.begin() + 3);
    return r;
}

std::map<uint16_t, std::vector<uint8_t>> NewestValues() { return nvvars::host::demo::NewestValues(kProfile); }

// The region after the last compaction: the newest records in id order from
// the region's start.
std::vector<uint8_t> EndRecords()
{
    std::vector<uint8_t> region;
    for (const auto &[id, value] : NewestValues()) {
        const auto r = RecordOf(id, value);
        region.insert(region.end(), r.begin(), r.end());
    }
    return region;
}

// Runs the table; every write before the first compaction lands `shift`
// bytes further on (a later run writes behind the records a run kept).
void RunAndCheck(uint8_t *readBuffer, uint32_t shift)
{
    nvvars::host::demo::RunContext ctx;
#if PLATFORM == FIR
    ctx.ramArray = gArray.data();
#endif
    ctx.readBuffer = readBuffer;
    bool compacted = false;
    for (size_t k = 0; k < kStepCount; ++k) {
        const nvvars::host::demo::Step &s = kSteps[k];
        SCOPED_TRACE("step " + std::to_string(k + 1) + " " + s.call);
        const uint32_t before = s.id < FLASH_MAXIMUM_VARIABLES ? variablesList[s.id] : kNone;
        EXPECT_EQ(nvvars::host::demo::RunStep(k, ctx), s.result[kProfile]);
        const uint32_t at = s.at[kProfile];
        switch (s.kind) {
        case Kind::WRITE:
        case Kind::WRITE_STRING:
            EXPECT_EQ(variablesList[s.id], at == kNone ? before : kStart + at + (compacted ? 0u : shift));
            break;
        case Kind::DEFRAGMENT:
            compacted = true;
            EXPECT_EQ(gFlashWriteAddress, kStart + at);
            break;
        default:
            break;
        }
    }
}

// What the READ_STRING row leaves in its buffer: as much of the newest
// string record's payload as fits, the rest of the buffer as it was.
std::vector<uint8_t> ExpectedReadBuffer(uint8_t fill)
{
    auto payload = NewestValues().at(15);
    payload.resize(nvvars::host::check::RecordBytes(static_cast<uint32_t>(payload.size())) - 3u, 0u);
    std::vector<uint8_t> buffer(17, fill);
    std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 17), buffer.begin());
    return buffer;
}

void ExpectEndState()
{
    const auto records = EndRecords();
    const uint32_t length = static_cast<uint32_t>(records.size());
    EXPECT_EQ(Bytes(kStart, length), records);
    EXPECT_TRUE(Erased(kStart + length, FLASH_REGION_SIZE - length));
    EXPECT_EQ(gFlashWriteAddress, kStart + length);
    EXPECT_EQ(kStart + kSteps[kStepCount - 1].at[kProfile], kStart + length);
    uint32_t a = kStart;
    for (const auto &[id, value] : NewestValues()) {
        EXPECT_EQ(variablesList[id], a) << "id " << id;
        a += nvvars::host::check::RecordBytes(static_cast<uint32_t>(value.size()));
    }
    ExpectSaneIndex();
}

TEST_F(Store, DemonstrationSequence)
{
    uint8_t string3[17];
    std::memset(string3, 0xEE, sizeof(string3));
    RunAndCheck(string3, 0);
    EXPECT_EQ(std::vector<uint8_t>(string3, string3 + 17), ExpectedReadBuffer(0xEE));
    ExpectEndState();
#if PLATFORM == FIR
    EXPECT_EQ(nvvars::host::check::OutsideRegionProblem(FlashByte(0), sizeof(gArray), 0x00), "");
#else
    EXPECT_EQ(nvvars::host::check::OutsideRegionProblem(FlashByte(0), nvvars::sim::kFlashSize, 0xFF), "");
#endif
}

#if PLATFORM == KL25
TEST_F(Store, DemonstrationAgainAfterResets)
{
    uint8_t string3[17];
    RunAndCheck(string3, 0);
    const auto endState = Bytes(kStart, FLASH_REGION_SIZE);
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE(run);
        Reset();
        std::memset(string3, 0, sizeof(string3));
        RunAndCheck(string3, static_cast<uint32_t>(EndRecords().size()));
        EXPECT_EQ(std::vector<uint8_t>(string3, string3 + 17), ExpectedReadBuffer(0));
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), endState);
    }
}

TEST_F(Store, CompactionErasesOneHalfAtATime)
{
    uint8_t string3[17];
    RunAndCheck(string3, 0);
    std::vector<uint32_t> erased;
    for (const auto &command : nvvars::sim::TheController().log()) {
        if (command.code == nvvars::sim::kEraseSector) {
            erased.push_back(command.address);
        }
    }
    EXPECT_EQ(erased, (std::vector<uint32_t>{0x19000, 0x19400, 0x19800, 0x19C00}));
}
#else
TEST_F(Store, SpaceFiguresAlongTheDemonstration)
{
    uint8_t string3[17];
    nvvars::host::demo::RunContext ctx{gArray.data(), string3};
    size_t k = 0;
    for (; kSteps[k].result[kProfile] != LIBRARY_FULL_MEMORY; ++k) {
        ASSERT_EQ(nvvars::host::demo::RunStep(k, ctx), kSteps[k].result[kProfile]) << kSteps[k].call;
    }
    EXPECT_EQ(GetFreeSpace(), 4u);
    EXPECT_EQ(GetReclaimableSpace(), 12u);
    EXPECT_EQ(nvvars::host::demo::RunStep(k, ctx), LIBRARY_FULL_MEMORY);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(GetFreeSpace(), 16u);
    EXPECT_EQ(GetReclaimableSpace(), 0u);
}
#endif

} // namespace
} // namespace nvvars::test
