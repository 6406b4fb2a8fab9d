// SPDX-License-Identifier: MIT
// The on-chip driver's range test as the store's one translation unit
// inlines it. There a length the compiler knows to be one longword (every
// read, program and check of the store) takes a shorter test of the start
// alone; no call into the driver's own object has a constant length, so
// onchip_flash_test never reaches that test. The driver's source is compiled
// into this file instead, and each start is tested with the constant length
// and with the same length read at run time, whose test onchip_flash_test
// holds to the expected statuses. (An unoptimised build folds no constant
// and runs the test of any length twice.)
#include "onchip_flash.cpp" // NOLINT(bugprone-suspicious-include): the driver's own functions, inlined here

#include <gtest/gtest.h>

#include <vector>

namespace {

// Every start from 16 bytes before the region to 16 bytes past it, both
// ends; and starts far from it, where the offset from the region start
// wraps or has high bits only.
std::vector<uint32_t> Starts()
{
    std::vector<uint32_t> starts;
    for (uint32_t edge : {uint32_t{FLASH_START_ADDRESS}, uint32_t{FLASH_END_ADDRESS + 1u}}) {
        for (uint32_t start = edge - 16u; start != edge + 16u; ++start) {
            starts.push_back(start);
        }
    }
    for (uint32_t far : {0u, 4u, FLASH_START_ADDRESS + 2u * FLASH_REGION_SIZE, FLASH_START_ADDRESS + 0x10000000u,
                         0x80000000u, 0xFFFFFFFCu}) {
        starts.push_back(far);
    }
    return starts;
}

// Each start with kLength as a constant and as read at run time.
template <uint32_t kLength> void ExpectTheTestOfAnyLength()
{
    volatile uint32_t length = kLength; // read at run time: the test of any length
    for (const uint32_t start : Starts()) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << start << " length " << kLength);
        EXPECT_EQ(wflash_check_range(start, kLength), wflash_check_range(start, length));
    }
}

// One longword, and the lengths next to it, which must not take its test.
TEST(OnchipFlashRange, ConstantLengthsAsAtRunTime)
{
    ExpectTheTestOfAnyLength<0u>();
    ExpectTheTestOfAnyLength<4u>();
    ExpectTheTestOfAnyLength<8u>();
}

} // namespace
