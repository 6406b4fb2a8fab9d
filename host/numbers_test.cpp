// SPDX-License-Identifier: MIT
// ParseNumber, the reading of every number a host program takes.
#include "numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

// Runs a table of texts through ParseNumber and compares both the value and the tooLarge flag,
// covering accepted forms, values just past a limit and malformed text.
TEST(ParseNumber, DecimalOrHexDigitsAndNothingElse)
{
    struct Case {
        const char *text;
        uint64_t max;
        std::optional<uint64_t> value;
        bool tooLarge;
    };
    // max is inclusive: with UINT32_MAX, 4294967295 is accepted and 4294967296 fails the
    // comparison with max. 18446744073709551616 and 0x10000000000000000 are both 2^64, so they
    // overflow the conversion itself.
    const Case cases[] = {
        {"0", UINT64_MAX, 0u, false},
        {"300", UINT64_MAX, 300u, false},
        {"0x1F", UINT64_MAX, 0x1Fu, false},
        {"0X1f", UINT64_MAX, 0x1Fu, false},
        {"007", UINT64_MAX, 7u, false},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX, false},
        {"4294967295", UINT32_MAX, UINT32_MAX, false},
        {"4294967296", UINT32_MAX, std::nullopt, true},
        {"18446744073709551616", UINT64_MAX, std::nullopt, true},
        {"0x10000000000000000", UINT64_MAX, std::nullopt, true},
        {"", UINT64_MAX, std::nullopt, false},
        {"abc", UINT64_MAX, std::nullopt, false},
        {"0x", UINT64_MAX, std::nullopt, false},
        {"0xg", UINT64_MAX, std::nullopt, false},
        {"12abc", UINT64_MAX, std::nullopt, false},
        {"+1", UINT64_MAX, std::nullopt, false},
        {"-1", UINT64_MAX, std::nullopt, false},
        {"0x-1", UINT64_MAX, std::nullopt, false},
        {" 1", UINT64_MAX, std::nullopt, false},
        {"1 ", UINT64_MAX, std::nullopt, false},
        {"1e3", UINT64_MAX, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected flag, so a call that left it unwritten would fail
        // the check below.
        bool tooLarge = !c.tooLarge;
        EXPECT_EQ(nvvars::host::ParseNumber(c.text, c.max, &tooLarge), c.value);
        EXPECT_EQ(tooLarge, c.tooLarge);
    }
}

} // namespace
