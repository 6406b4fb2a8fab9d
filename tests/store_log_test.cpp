// SPDX-License-Identifier: MIT
// The variable store, built once per profile: the free-space search, the choice of half, the index
// Mount builds, the space figures, and a model of random workloads. Region addresses are
// symbolic, so the same cases run over the RAM back-end and over the
// simulated flash controller.
#include "store_fixture.h"

#include <string>

namespace nvvars::test {
namespace {

// ---- The free-space search --------------------------------------------------

TEST_F(Store, RecordMayEndOnTheLastByteOfTheHalf)
{
    Mounted();
    FillFirstHalfLeaving(4);
    EXPECT_EQ(WriteWord(3, 1), LIBRARY_FULL_MEMORY); // would end 4 bytes past the half
    EXPECT_EQ(variablesList[3], kNone);
    EXPECT_EQ(gFlashWriteAddress, kSecond - 4);
    EXPECT_EQ(WriteByte(4, 0x44), LIBRARY_OK);
    EXPECT_EQ(variablesList[4], kSecond - 4);
    EXPECT_EQ(gFlashWriteAddress, kSecond);
    EXPECT_EQ(WriteByte(5, 1), LIBRARY_FULL_MEMORY); // from the cached test
    EXPECT_TRUE(Erased(kSecond, kHalfSize));
}

TEST_F(Store, FirstWriteAfterResetWalksTheLog)
{
    Lay(kStart, Record(2, 4, {0x55}));
    Lay(kStart + 4, Record(7, 8, {0x22, 0x11}));
    Lay(kStart + 12, Record(9, 20, {}));
    AdoptImage();
    EXPECT_EQ(gFlashWriteAddress, kNone);
    ASSERT_EQ(WriteByte(3, 0x33), LIBRARY_OK);
    EXPECT_EQ(variablesList[3], kStart + 32);
    EXPECT_EQ(gFlashWriteAddress, kStart + 36);
}

TEST_F(Store, CachedAddressIsTakenWithoutAWalk)
{
    Mounted();
    ASSERT_EQ(WriteByte(1, 1), LIBRARY_OK);
    // The first record's size changed under the store (0 is unsound): only a
    // walk from the start of the half would see it.
    Lay(kStart + 2, {0x00});
    ASSERT_EQ(WriteByte(2, 2), LIBRARY_OK);
    EXPECT_EQ(variablesList[2], kStart + 4);
    Reset();
    AdoptImage();
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_FULL_MEMORY) << "the walk from the start stepped over damage";
}

TEST_F(Store, SecondHalfActiveUsesItsOwnEnd)
{
    for (uint32_t a = kSecond; a < kEnd + 1 - 4; a += 4) {
        Lay(a, Record(1, 4, {1}));
    }
    AdoptImage();
    EXPECT_EQ(WriteWord(2, 2), LIBRARY_FULL_MEMORY);
    EXPECT_EQ(WriteByte(2, 2), LIBRARY_OK);
    EXPECT_EQ(variablesList[2], kEnd + 1 - 4);
    EXPECT_EQ(WriteByte(2, 3), LIBRARY_FULL_MEMORY); // cached test against the end of the region
}

// ---- Half selection, each operation its own column -------------------------

enum class Half { blank, used };

struct SelectionCase {
    const char *name;
    Half first;
    Half second;
    uint32_t indexed;      // where id 1 is indexed after mount (kNone: not)
    uint32_t writeLandsAt; // the address a first write gets
    uint32_t defragment;   // Defragment's result
};

class HalfSelection : public Store, public ::testing::WithParamInterface<SelectionCase> {
  protected:
    void layHalves()
    {
        if (GetParam().first == Half::used) {
            Lay(kStart, Record(1, 4, {0x11}));
        }
        if (GetParam().second == Half::used) {
            Lay(kSecond, Record(1, 8, {0x22}));
        }
    }
};

TEST_P(HalfSelection, EveryColumn)
{
    const SelectionCase &c = GetParam();
    layHalves();
    const auto image = Bytes(kStart, FLASH_REGION_SIZE);
    AdoptImage();
    EXPECT_EQ(variablesList[1], c.indexed);
    if (!(kOnChip && c.first == Half::used && c.second == Half::used)) {
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), image) << "Mount changed flash";
    }
    ASSERT_EQ(WriteByte(3, 0x33), LIBRARY_OK);
    EXPECT_EQ(variablesList[3], c.writeLandsAt);
    EXPECT_EQ(Bytes(c.writeLandsAt, 4), Record(3, 4, {0x33}));

    PowerOn();
    layHalves();
    AdoptImage();
    EXPECT_EQ(Defragment(), c.defragment);
    if (c.defragment != LIBRARY_OK) {
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), image) << "a refused compaction changed flash";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Columns, HalfSelection,
    ::testing::Values(SelectionCase{"BlankBlank", Half::blank, Half::blank, kNone, kStart, LIBRARY_DEFRAGMENT_ERROR},
                      SelectionCase{"BlankUsed", Half::blank, Half::used, kSecond, kSecond + 8, LIBRARY_OK},
                      SelectionCase{"UsedBlank", Half::used, Half::blank, kStart, kStart + 4, LIBRARY_OK},
                      // The on-chip Mount repairs both-used: here two complete
                      // copies of id 1, neither a copy of the other, so the
                      // first half is kept.
                      SelectionCase{"UsedUsed", Half::used, Half::used, kOnChip ? kStart : kNone, kStart + 4,
                                    kOnChip ? LIBRARY_OK : LIBRARY_DEFRAGMENT_ERROR}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Mounting and the index -------------------------------------------------

TEST_F(Store, MountOverErasedRegion)
{
    uint8_t value = 0x5A;
    EXPECT_EQ(TryReadByte(2, &value), LIBRARY_MOUNT_ERROR);
    EXPECT_EQ(MountStore(), LIBRARY_OK);
    EXPECT_EQ(TryReadByte(2, &value), LIBRARY_ID_DO_NOT_EXISTS);
    EXPECT_EQ(value, 0x5A);
    for (uint32_t entry : variablesList) {
        EXPECT_EQ(entry, kNone);
    }
}

TEST_F(Store, IndexHoldsTheLastRecordOfEachId)
{
    Lay(kStart, Record(5, 4, {1}));
    Lay(kStart + 4, Record(5, 4, {2}));
    Lay(kStart + 8, Record(100, 8, {})); // an id the store never writes: stepped over
    Lay(kStart + 16, Record(3, 4, {3}));
    AdoptImage();
    EXPECT_EQ(variablesList[5], kStart + 4);
    EXPECT_EQ(variablesList[3], kStart + 16);
    EXPECT_EQ(ReadByte(5), 2);
    EXPECT_EQ(ReadByte(3), 3);
    EXPECT_EQ(ReadByte(4), 0xFF);
}

TEST_F(Store, HalfFilledToItsLastByte)
{
    for (uint32_t a = kSecond; a < kEnd + 1; a += 4) {
        Lay(a, Record(static_cast<uint16_t>((a / 4) % 100), 4, {static_cast<uint8_t>(a)}));
    }
    AdoptImage();
    const uint16_t lastId = static_cast<uint16_t>(((kEnd + 1 - 4) / 4) % 100);
    EXPECT_EQ(variablesList[lastId], kEnd + 1 - 4);
    EXPECT_EQ(WriteByte(1, 1), LIBRARY_FULL_MEMORY);
}

TEST_F(Store, BothHalvesUsedWithoutACopy)
{
    Lay(kStart, Record(1, 4, {1}));
    Lay(kSecond, Record(2, 4, {2})); // not a copy of the first half's records
    AdoptImage();
    if (kOnChip) {
        // Two complete-looking halves, neither a copy of the other nor
        // holding the other's ids: Mount keeps the first (equal id counts),
        // and the store takes writes and compacts again.
        EXPECT_TRUE(Erased(kSecond, kHalfSize));
        EXPECT_EQ(ReadByte(1), 1);
        EXPECT_EQ(variablesList[2], kNone);
        EXPECT_EQ(WriteByte(3, 3), LIBRARY_OK);
        EXPECT_EQ(variablesList[3], kStart + 4);
        EXPECT_EQ(Defragment(), LIBRARY_OK);
        return;
    }
    for (uint32_t entry : variablesList) {
        EXPECT_EQ(entry, kNone);
    }
    EXPECT_EQ(Defragment(), LIBRARY_DEFRAGMENT_ERROR);
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_OK); // appends to the first half
    EXPECT_EQ(variablesList[3], kStart + 4);
}

TEST_F(Store, RecordReachingPastItsHalfEndsTheLog)
{
    Lay(kSecond - 4, {0x01, 0x00, 0x08, 0x00}); // an 8-byte record would cross into the second half
    Lay(kStart, Record(2, 4, {2}));
    for (uint32_t a = kStart + 4; a < kSecond - 4; a += 4) {
        Lay(a, Record(9, 4, {}));
    }
    AdoptImage();
    EXPECT_EQ(variablesList[1], kNone);
    EXPECT_EQ(variablesList[9], kSecond - 8);
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_FULL_MEMORY);
}

TEST_F(Store, SpaceFiguresTrackTheLog)
{
    EXPECT_EQ(GetFreeSpace(), 0u);
    EXPECT_EQ(GetReclaimableSpace(), 0u);
    Mounted();
    EXPECT_EQ(GetFreeSpace(), kHalfSize);
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 16);
    EXPECT_EQ(GetReclaimableSpace(), 4u);
    const auto index = std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList));
    Reset();
    AdoptImage(); // no cached address: the figures walk the log
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 16);
    EXPECT_EQ(GetReclaimableSpace(), 4u);
    EXPECT_EQ(gFlashWriteAddress, kNone) << "a space figure moved the write address";
    EXPECT_EQ(std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList)), index);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(GetReclaimableSpace(), 0u);
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 12);
}

// Random workloads: a write of n bytes succeeds exactly when n <= free space,
// and every id reads back what a plain model of the values says.
TEST_F(Store, FreeSpacePredictsEveryWriteAndValuesMatchAModel)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        PowerOn();
        Mounted();
        uint32_t rng = seed * 2654435761u;
        auto next = [&] { return rng = rng * 1664525u + 1013904223u, rng >> 8; };
        std::vector<std::vector<uint8_t>> model(100);
        for (int op = 0; op < 300; ++op) {
            const uint16_t id = static_cast<uint16_t>(next() % 12);
            uint8_t text[17];
            const uint8_t length = static_cast<uint8_t>(next() % 18);
            for (uint8_t &t : text) {
                t = static_cast<uint8_t>(next());
            }
            const uint32_t free = GetFreeSpace();
            const uint32_t size = (length + 3u + 3u) / 4u * 4u; // value and header, to a multiple of 4
            const uint8_t status = WriteString(id, text, length);
            ASSERT_EQ(status == LIBRARY_OK, size <= free) << "seed " << seed << " op " << op;
            if (status == LIBRARY_OK) {
                model[id].assign(text, text + length);
                model[id].resize(size - 3, 0);
            } else {
                ASSERT_EQ(status, LIBRARY_FULL_MEMORY);
                const uint32_t reclaimable = GetReclaimableSpace();
                ASSERT_EQ(Defragment(), LIBRARY_OK);
                ASSERT_EQ(GetFreeSpace(), free + reclaimable);
            }
            if (next() % 16 == 0) {
                Reset();
                if (kOnChip) {
                    Mounted();
                } else {
                    AdoptImage();
                }
            }
        }
        for (uint16_t id = 0; id < 100; ++id) {
            uint8_t data[17];
            const uint8_t status = ReadString(id, data, 17);
            if (model[id].empty()) {
                ASSERT_EQ(status, LIBRARY_ID_DO_NOT_EXISTS) << "seed " << seed << " id " << id;
            } else {
                ASSERT_EQ(status, LIBRARY_OK);
                ASSERT_EQ(std::memcmp(data, model[id].data(), model[id].size()), 0) << "seed " << seed << " id " << id;
            }
        }
    }
}

#if PLATFORM == FIR
TEST_F(Store, RamMountErasesAndForgetsTheCachedAddress)
{
    Mounted();
    ASSERT_EQ(WriteByte(1, 1), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 2), LIBRARY_OK);
    Mounted(); // erases the region again
    EXPECT_EQ(gFlashWriteAddress, kNone);
    EXPECT_EQ(variablesList[1], kNone);
    ASSERT_EQ(WriteByte(3, 3), LIBRARY_OK);
    EXPECT_EQ(variablesList[3], kStart) << "the write landed where no scan can find it";
    Mounted();
    AdoptImage();
    EXPECT_EQ(variablesList[3], kNone);
}
#endif

// The free-space figure a call reads is remembered; later calls must see an
// erase that lengthened the run.
TEST_F(Store, FreeSpaceSeesAnEraseThatRemovedLeftovers)
{
    Lay(kStart, Record(1, 4, {1}));
    Lay(kStart + 8, {0x77, 0x77, 0x77, 0x77}); // a cut write's tail, behind an erased header
    AdoptImage();
    EXPECT_EQ(GetFreeSpace(), 0u);
    EXPECT_EQ(WriteByte(2, 2), LIBRARY_FULL_MEMORY);
    ASSERT_EQ(Defragment(), LIBRARY_OK); // into the second half, the first erased
    ASSERT_EQ(Defragment(), LIBRARY_OK); // back: the log ends where it did, the leftovers gone
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 4);
    EXPECT_EQ(WriteByte(2, 2), LIBRARY_OK);
}

// A compaction that copies nothing moves the log end back to the first
// half's start without caching a write address.
TEST_F(Store, FreeSpaceAfterACompactionThatCopiedNothing)
{
    Lay(kStart, Record(100, 8, {1})); // a record of no id: the index stays empty
    AdoptImage();
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 8);
    ASSERT_EQ(Defragment(), LIBRARY_OK); // both halves end blank
    EXPECT_EQ(GetFreeSpace(), kHalfSize);
}

// A second Mount: the RAM-backed one erases the region, the on-chip one
// keeps it; the remembered free run must follow either.
TEST_F(Store, FreeSpaceAfterASecondMount)
{
    Mounted();
    ASSERT_EQ(WriteByte(1, 1), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 2), LIBRARY_OK);
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 8);
    Mounted();
    EXPECT_EQ(GetFreeSpace(), kOnChip ? kHalfSize - 8 : kHalfSize);
}

TEST_F(Store, SpaceFiguresAreZeroBeforeMount)
{
    Lay(kStart, Record(1, 4, {1}));
    Lay(kStart + 4, Record(1, 4, {2}));
    EXPECT_EQ(GetFreeSpace(), 0u);
    EXPECT_EQ(GetReclaimableSpace(), 0u);
    AdoptImage();
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 8);
    EXPECT_EQ(GetReclaimableSpace(), 4u);
}

} // namespace
} // namespace nvvars::test
