// SPDX-License-Identifier: MIT
// The runner's view of a region is the store's: a header the store does not
// take as sound ends the log there, as it does for the firmware.

#include "region.h"

#include <gtest/gtest.h>

using namespace nvvars_emu;

namespace {

Region withRecord(uint8_t size)
{
    Region r;
    r.start = 0x19000u;
    r.halfSize = 0x800u;
    r.bytes.assign(2u * r.halfSize, 0xFF);
    const uint8_t head[] = {0x05, 0x00, 0x04, 0xAB, /* id 5, a byte */
                            0x06, 0x00, size};      /* id 6, the record under test */
    std::copy(std::begin(head), std::end(head), r.bytes.begin());
    std::fill_n(r.bytes.begin() + 7, size - 3, 0x00);
    return r;
}

TEST(EmuRegion, TheLogEndsWhereTheStoreSeesItsEnd)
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
        const HalfLog log = decodeHalf(withRecord(c.size), 0);
        EXPECT_EQ(log.records.size(), c.records);
        EXPECT_EQ(!log.damage.empty(), c.damaged) << log.damage;
        EXPECT_EQ(log.end, 0x19000u + (c.damaged ? 4u : 4u + c.size));
        ASSERT_GE(log.records.size(), 1u);
        EXPECT_EQ(log.records[0].value, std::vector<uint8_t>{0xAB});
    }
    EXPECT_TRUE(decodeHalf(withRecord(20), 1).erased);
}

} // namespace
