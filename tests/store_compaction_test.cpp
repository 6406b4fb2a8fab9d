// SPDX-License-Identifier: MIT
// The variable store, built once per profile: compaction: what is copied where, what is erased,
// and compaction over leftovers and damage. Region addresses are
// symbolic, so the same cases run over the RAM back-end and over the
// simulated flash controller.
#include "store_fixture.h"

namespace nvvars::test {
namespace {

// ---- Compaction --------------------------------------------------------------

TEST_F(Store, CompactionCopiesNewestRecordsInIdOrder)
{
    Mounted();
    ASSERT_EQ(WriteString(15, Hello, 12), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 1), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 2), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x7777), LIBRARY_OK);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_TRUE(Erased(kStart, kHalfSize));
    EXPECT_EQ(Bytes(kSecond, 4), Record(2, 4, {2}));
    EXPECT_EQ(Bytes(kSecond + 4, 8), Record(7, 8, {0x77, 0x77}));
    EXPECT_EQ(Bytes(kSecond + 12, 16), Record(15, 16, {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0}));
    EXPECT_EQ(variablesList[2], kSecond);
    EXPECT_EQ(variablesList[7], kSecond + 4);
    EXPECT_EQ(variablesList[15], kSecond + 12);
    EXPECT_EQ(gFlashWriteAddress, kSecond + 28);

    // And back, in the same order.
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_TRUE(Erased(kSecond, kHalfSize));
    EXPECT_EQ(Bytes(kStart, 4), Record(2, 4, {2}));
    EXPECT_EQ(variablesList[15], kStart + 12);
    EXPECT_EQ(gFlashWriteAddress, kStart + 28);
    EXPECT_EQ(ReadWord(7), 0x7777);
}

TEST_F(Store, CompactionOfLiveRecordsOnlyFreesNothing)
{
    Mounted();
    FillFirstHalfLeaving(4); // id 1 and id 2 are live, the rest superseded
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(gFlashWriteAddress, kSecond + 24);
    // A half of distinct ids only: compaction gives the same length back.
    for (uint16_t id = 3; gFlashWriteAddress + 20 <= kEnd + 1 && id < 100; ++id) {
        uint8_t text[17] = {static_cast<uint8_t>(id)};
        ASSERT_EQ(WriteString(id, text, 17), LIBRARY_OK);
    }
    const uint32_t used = gFlashWriteAddress - kSecond;
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(gFlashWriteAddress - kStart, used);
}

TEST_F(Store, CompactionThatCopiesNothingLeavesAWritableStore)
{
    // Used halves whose records the index never took: the first header is
    // damaged. Compaction copies nothing and both halves end blank.
    for (uint32_t half : {kStart, kSecond}) {
        SCOPED_TRACE(half);
        PowerOn();
        Lay(half, {0x01, 0x00, 0x00, 0x00});
        AdoptImage();
        ASSERT_EQ(Defragment(), LIBRARY_OK);
        EXPECT_TRUE(Erased(kStart, FLASH_REGION_SIZE));
        EXPECT_EQ(WriteByte(1, 1), LIBRARY_OK);
        EXPECT_EQ(variablesList[1], kStart);
    }
}

TEST_F(Store, LeftoversBehindTheLogMakeTheHalfFull)
{
    Lay(kStart, Record(1, 4, {1}));
    Lay(kStart + 8, {0x12, 0x34, 0x56, 0x78}); // a cut write's tail behind an erased header
    AdoptImage();
    EXPECT_EQ(WriteByte(2, 2), LIBRARY_FULL_MEMORY); // 4-byte record: the next header is dirty
    EXPECT_EQ(GetFreeSpace(), 0u);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_TRUE(Erased(kStart, kHalfSize));
    EXPECT_EQ(WriteByte(2, 2), LIBRARY_OK);
    EXPECT_EQ(ReadByte(1), 1);
}

// An empty store with leftovers in either half or both (the very first
// write cut before its header, a copy cut in the spare half): Defragment
// erases them and leaves a writable store with no write address, whose next
// write goes to the first half's start.
TEST_F(Store, EmptyStoreWithLeftoversIsErasedByDefragment)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> leftovers;
    };
    const Case cases[] = {
        {"in the first half", {kStart + 4}},
        {"only in the spare half", {kSecond + 4}},
        {"only in the spare half's last sector", {kEnd + 1 - 4}},
        {"in both halves", {kStart + 4, kSecond + 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PowerOn();
        for (const uint32_t at : c.leftovers) {
            Lay(at, {0x00, 0x11, 0x22, 0x33});
        }
        AdoptImage();
        (void)GetFreeSpace();
        EXPECT_EQ(Defragment(), LIBRARY_OK);
        EXPECT_TRUE(Erased(kStart, FLASH_REGION_SIZE));
        EXPECT_EQ(gFlashWriteAddress, kNone);
        EXPECT_EQ(GetFreeSpace(), kHalfSize);
        EXPECT_EQ(WriteWord(1, 1), LIBRARY_OK);
        EXPECT_EQ(variablesList[1], kStart);
        EXPECT_EQ(Defragment(), LIBRARY_OK);
        EXPECT_EQ(ReadWord(1), 1);
    }
    // A truly empty store still refuses compaction.
    PowerOn();
    Mounted();
    EXPECT_EQ(Defragment(), LIBRARY_DEFRAGMENT_ERROR);
}

TEST_F(Store, CompactionErasesADirtySpareHalfFirst)
{
    Lay(kStart, Record(1, 4, {1}));
    Lay(kSecond + FLASH_SECTOR_SIZE, Record(9, 4, {9})); // old records in the spare's second sector
    AdoptImage();
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(Bytes(kSecond, 4), Record(1, 4, {1}));
    EXPECT_TRUE(Erased(kSecond + 4, kHalfSize - 4));
    EXPECT_EQ(variablesList[9], kNone);
}

} // namespace
} // namespace nvvars::test
