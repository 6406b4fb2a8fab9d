// SPDX-License-Identifier: MIT
// The host decode of a region is the store's: a header the store does not
// take as sound ends the log there, as it does for the firmware; records
// laid out with the store's encoder decode to what was encoded.

#include "layout.h"

#include <gtest/gtest.h>

using namespace nvvars::host;

namespace {

constexpr uint32_t kHalf = 0x800u;

// A byte record of id 5, then a record of id 6 of the size under test.
std::vector<uint8_t> WithRecord(uint8_t size)
{
    std::vector<uint8_t> region(2u * kHalf, 0xFF);
    const std::vector<uint8_t> first = EncodeRecord(5, {0xAB});
    const std::vector<uint8_t> second = EncodeRecord(6, size, {});
    std::copy(first.begin(), first.end(), region.begin());
    std::copy(second.begin(), second.end(), region.begin() + 4);
    return region;
}

TEST(Layout, TheLogEndsWhereTheStoreSeesItsEnd)
{
    struct Case {
        uint8_t size;
        size_t records;
        bool damaged;
    };
    const Case cases[] = {
        {20, 2, false}, /* the largest record the store writes */
        {24, 1, true},  /* a multiple of 4, but larger than any record */
        {6, 1, true},   /* not a multiple of 4 */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.size));
        const Layout layout = DecodeRegion(WithRecord(c.size));
        const Half &half = layout.halves[0];
        EXPECT_EQ(half.records.size(), c.records);
        EXPECT_EQ(half.end == LogEnd::damaged, c.damaged);
        EXPECT_EQ(half.logLength, c.damaged ? 4u : 4u + c.size);
        ASSERT_GE(half.records.size(), 1u);
        EXPECT_EQ(half.records[0].id, 5u);
        EXPECT_EQ(half.records[0].size, 4u);
        EXPECT_TRUE(half.used);
        EXPECT_FALSE(IsErased(half));
    }
    const Layout layout = DecodeRegion(WithRecord(20));
    EXPECT_TRUE(IsErased(layout.halves[1]));
    EXPECT_FALSE(layout.halves[1].used);
}

TEST(Layout, EncodedRecordsCarryTheStoresHeader)
{
    const std::vector<uint8_t> word = EncodeRecord(7, {0x22, 0x11});
    EXPECT_EQ(word, (std::vector<uint8_t>{0x07, 0x00, 0x08, 0x22, 0x11, 0x00, 0x00, 0x00}));
    EXPECT_EQ(HeaderAt(word.data()), NvvarsHeaderWord(7, 8, 0x22));
    EXPECT_EQ(EncodeRecord(15, std::vector<uint8_t>(17, 'x')).size(), 20u);
    EXPECT_EQ(EncodeRecord(3, {}).size(), 4u);
}

TEST(Layout, AHalfIsUsedByTheIdOfItsFirstHeaderAlone)
{
    const std::vector<uint8_t> idOnly = {0x01, 0x00, 0xFF, 0xFF};
    const std::vector<uint8_t> sizeOnly = {0xFF, 0xFF, 0x04, 0x00};
    EXPECT_TRUE(HalfUsed(idOnly.data()));
    EXPECT_FALSE(HalfUsed(sizeOnly.data()));
}

} // namespace
