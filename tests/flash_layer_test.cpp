// SPDX-License-Identifier: MIT
// Flash access layer over the RAM back-end (RAM-backed profile): statuses and
// their order, range ends, wrap-around, the not-lent state, erase granularity.
#include "flash_access.h"
#include "ram_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// The value ramFlashStartAddress holds while no array is lent. It is all ones rather than zero.
constexpr uintptr_t kNotLent = ~static_cast<uintptr_t>(0);
// Differs from both 0xFF (erased) and 0x00 (the programmed filler below), so a stray erase or
// write outside the region shows up.
constexpr uint8_t kFill = 0x5A;

// Gives each test a 320-byte array and starts it in the not-lent state. The back-end serves only
// bytes 64 to 191 of a lent array, four sectors of 32 bytes numbered 2 to 5. The bytes on both
// sides act as guards that must keep kFill.
class RamFlash : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The lent address is state shared by all tests in the process, so it is dropped here
        // before the array gets its pattern.
        ram_flash_adopt(nullptr);
        std::memset(array_.data(), kFill, sizeof(array_));
    }
    // array_ dies with the fixture, so the back-end must not keep its address into the next test.
    void TearDown() override { ram_flash_adopt(nullptr); }

    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(array_.data()); }
    // A failed ASSERT returns from lend() only and the calling test runs on, so later failures in
    // that test may just follow from this one.
    void lend() { ASSERT_EQ(FlashInitialize(array_.data()), FLASH_ERROR_OK); }
    // Every byte of [from, to) equals value.
    bool all(uint32_t from, uint32_t to, uint8_t value)
    {
        // An empty range gives true. The callers rely on this when the data starts at 64 or ends
        // at 192 and nothing is left to compare on that side.
        for (uint32_t i = from; i < to; ++i) {
            if (bytes()[i] != value) {
                return false;
            }
        }
        return true;
    }

    alignas(4) std::array<uint32_t, 80> array_{};
};

TEST_F(RamFlash, BeforeLendingEveryOperationIsRefusedAndTouchesNothing)
{
    std::array<uint32_t, 4> buffer{1, 2, 3, 4};
    const auto before = buffer;
    // Address 64 with 4 bytes is a valid request once an array is lent, so only the missing array
    // can cause this status.
    EXPECT_EQ(FlashRead(64, buffer.data(), 4), RAM_FLASH_ADDRESS_NOT_DEFINED);
    EXPECT_EQ(FlashWrite(64, buffer.data(), 4), RAM_FLASH_ADDRESS_NOT_DEFINED);
    EXPECT_EQ(FlashErase(2, 2), RAM_FLASH_ADDRESS_NOT_DEFINED);
    // Arguments that would fail any other test still get the not-lent status.
    EXPECT_EQ(ram_flash_read(64, buffer.data(), 4), RAM_FLASH_ADDRESS_NOT_DEFINED);
    EXPECT_EQ(ram_flash_write(3, buffer.data(), 5), RAM_FLASH_ADDRESS_NOT_DEFINED);
    EXPECT_EQ(ram_flash_erase(0, 1), RAM_FLASH_ADDRESS_NOT_DEFINED);
    // Both the byte conversion and the end of this range would wrap in 32 bits, yet the not-lent
    // test still has to answer first.
    EXPECT_EQ(FlashErase(0xFFFFFFFFu, 0xFFFFFFFFu), RAM_FLASH_ADDRESS_NOT_DEFINED);
    EXPECT_EQ(buffer, before);
    EXPECT_TRUE(all(0, sizeof(array_), kFill));
}

TEST_F(RamFlash, LendingErasesTheRegionOnly)
{
    lend();
    EXPECT_TRUE(all(0, 64, kFill));
    EXPECT_TRUE(all(64, 192, 0xFF));
    EXPECT_TRUE(all(192, sizeof(array_), kFill));
    // Starts as zeros, so the 0xFF bytes found afterwards must come from the read.
    std::array<uint8_t, 128> buffer{};
    EXPECT_EQ(FlashRead(64, reinterpret_cast<uint32_t *>(buffer.data()), 128), FLASH_ERROR_OK);
    for (uint8_t b : buffer) {
        EXPECT_EQ(b, 0xFF);
    }
}

TEST_F(RamFlash, NullArrayIsNeverLent)
{
    EXPECT_EQ(ram_flash_init(nullptr), RAM_FLASH_ADDRESS_NOT_DEFINED);
    EXPECT_EQ(ramFlashStartAddress, kNotLent);
    uint32_t word = 0;
    EXPECT_EQ(FlashRead(64, &word, 4), RAM_FLASH_ADDRESS_NOT_DEFINED);

    // With an array lent, a null one leaves it lent and unerased.
    lend();
    // A marker in the first byte of the region. An erase during the refused call below would turn
    // it into 0xFF.
    bytes()[64] = 0x12;
    EXPECT_EQ(FlashInitialize(nullptr), RAM_FLASH_ADDRESS_NOT_DEFINED);
    EXPECT_EQ(FlashRead(64, &word, 4), FLASH_ERROR_OK);
    // On a little-endian host the low 8 bits of the word are the byte at address 64.
    EXPECT_EQ(word & 0xFFu, 0x12u);
}

struct RangeCase {
    uint32_t address;
    uint32_t size;
    uint32_t status;
};

// Runs each case as a write followed by a read of the same range, and expects the same status from
// both.
class WriteAndReadRange : public RamFlash, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(WriteAndReadRange, StatusAndEffect)
{
    const RangeCase c = GetParam();
    lend();
    std::array<uint32_t, 40> source{};
    source.fill(0x11223344u);
    // The buffers hold 160 bytes. Only accepted sizes need to fit, because a refused request such
    // as 0xFFFFFFC0 bytes must not copy anything.
    ASSERT_LE(c.status == FLASH_ERROR_OK ? c.size : 0u, sizeof(source));

    EXPECT_EQ(FlashWrite(c.address, source.data(), c.size), c.status);
    if (c.status == FLASH_ERROR_OK) {
        // For address 128 and size 64 this checks 64 to 127 as still erased, then the data from
        // 128, and the last check covers the empty range at 192.
        EXPECT_TRUE(all(64, c.address, 0xFF));
        EXPECT_EQ(std::memcmp(bytes() + c.address, source.data(), c.size), 0);
        EXPECT_TRUE(all(c.address + c.size, 192, 0xFF));
    } else {
        // lend() has just erased the region, so any byte other than 0xFF was put there by the
        // refused write.
        EXPECT_TRUE(all(64, 192, 0xFF)) << "a refused write changed the array";
    }

    std::array<uint32_t, 40> target{};
    // Differs from the source pattern and from erased flash, so a partial copy by a refused read
    // is visible.
    target.fill(0xA5A5A5A5u);
    const auto before = target;
    EXPECT_EQ(FlashRead(c.address, target.data(), c.size), c.status);
    if (c.status == FLASH_ERROR_OK) {
        EXPECT_EQ(std::memcmp(target.data(), source.data(), c.size), 0);
    } else {
        EXPECT_EQ(target, before) << "a refused read changed the buffer";
    }
}

// The region end is exclusive: 188 + 4 = 192 passes and 188 + 8 = 196 does not. An empty range may
// start at 192 itself, but not at 196.
INSTANTIATE_TEST_SUITE_P(
    RamBacked, WriteAndReadRange,
    ::testing::Values(RangeCase{66, 4, FLASH_ERROR_ALIGNMENT}, RangeCase{64, 6, FLASH_ERROR_ALIGNMENT},
                      RangeCase{62, 4, FLASH_ERROR_ALIGNMENT}, // alignment before range
                      RangeCase{190, 4, FLASH_ERROR_ALIGNMENT}, RangeCase{60, 4, FLASH_ERROR_ADDRESS},
                      RangeCase{188, 8, FLASH_ERROR_ADDRESS}, RangeCase{196, 0, FLASH_ERROR_ADDRESS},
                      RangeCase{64, 0xFFFFFFC0u, FLASH_ERROR_ADDRESS}, // start + size wraps to 0
                      RangeCase{188, 4, FLASH_ERROR_OK}, RangeCase{64, 4, FLASH_ERROR_OK},
                      RangeCase{64, 128, FLASH_ERROR_OK}, RangeCase{128, 64, FLASH_ERROR_OK},
                      RangeCase{192, 0, FLASH_ERROR_OK}, RangeCase{64, 0, FLASH_ERROR_OK}));

// Address and size are in bytes here, as ram_flash_erase takes them; the sector form is tested by
// SectorCase.
struct EraseCase {
    uint32_t address;
    uint32_t size;
    uint32_t status;
};

class EraseRange : public RamFlash, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseRange, ErasesExactlyTheRangeOrNothing)
{
    const EraseCase c = GetParam();
    lend();
    // Lending leaves 0xFF everywhere, which would hide an erase, so the region is first set to
    // zeros.
    std::memset(bytes() + 64, 0x00, 128);
    EXPECT_EQ(ram_flash_erase(c.address, c.size), c.status);
    const uint32_t end = c.status == FLASH_ERROR_OK ? c.address + c.size : c.address;
    // For a refused erase this is 192, which makes the next check demand zeros in the whole
    // region. For {96, 32} it is 96, so 64 to 95 must be zero, 96 to 127 erased and 128 to 191
    // zero.
    const uint32_t from = c.status == FLASH_ERROR_OK ? c.address : 192;
    EXPECT_TRUE(all(64, std::min(from, 192u), 0x00));
    if (c.status == FLASH_ERROR_OK) {
        EXPECT_TRUE(all(c.address, end, 0xFF));
        EXPECT_TRUE(all(end, 192, 0x00));
    }
    EXPECT_TRUE(all(0, 64, kFill));
    EXPECT_TRUE(all(192, sizeof(array_), kFill));
}

// Both address and size must be multiples of 32: {72, 32} lies inside the region but is refused
// for alignment. In the last case 64 + 0xFFFFFFE0 wraps to 32, an end below the start, and must
// still count as out of range.
INSTANTIATE_TEST_SUITE_P(
    RamBacked, EraseRange,
    ::testing::Values(EraseCase{96, 32, FLASH_ERROR_OK}, EraseCase{64, 128, FLASH_ERROR_OK},
                      EraseCase{64, 16, FLASH_ERROR_ALIGNMENT}, EraseCase{72, 32, FLASH_ERROR_ALIGNMENT},
                      EraseCase{66, 32, FLASH_ERROR_ALIGNMENT}, EraseCase{32, 32, FLASH_ERROR_ADDRESS},
                      EraseCase{192, 32, FLASH_ERROR_ADDRESS},
                      EraseCase{60, 32, FLASH_ERROR_ADDRESS}, // range before sector alignment
                      EraseCase{64, 0, FLASH_ERROR_OK}, EraseCase{192, 0, FLASH_ERROR_OK},
                      EraseCase{224, 0, FLASH_ERROR_ADDRESS}, EraseCase{64, 0xFFFFFFE0u, FLASH_ERROR_ADDRESS}));

// A refused case sets erasedFrom and erasedTo both to 64, so the erased range is empty and the
// whole region must stay zero.
struct SectorCase {
    uint32_t startSector;
    uint32_t countSector;
    uint32_t status;
    uint32_t erasedFrom; // byte range expected 0xFF afterwards
    uint32_t erasedTo;
};

class EraseSectors : public RamFlash, public ::testing::WithParamInterface<SectorCase> {};

TEST_P(EraseSectors, ConvertsSectorsToBytes)
{
    const SectorCase c = GetParam();
    lend();
    std::memset(bytes() + 64, 0x00, 128);
    EXPECT_EQ(FlashErase(c.startSector, c.countSector), c.status);
    EXPECT_TRUE(all(64, c.erasedFrom, 0x00));
    EXPECT_TRUE(all(c.erasedFrom, c.erasedTo, 0xFF));
    EXPECT_TRUE(all(c.erasedTo, 192, 0x00));
}

// Sector 5 with a count of 2 covers bytes 160 to 223 and runs past 192. In the last case the count
// wraps to 64 bytes, so a check made only after the multiplication would accept it and erase
// sectors 2 and 3.
INSTANTIATE_TEST_SUITE_P(RamBacked, EraseSectors,
                         ::testing::Values(SectorCase{2, 2, FLASH_ERROR_OK, 64, 128},
                                           SectorCase{4, 2, FLASH_ERROR_OK, 128, 192},
                                           SectorCase{2, 4, FLASH_ERROR_OK, 64, 192},
                                           SectorCase{1, 1, FLASH_ERROR_ADDRESS, 64, 64},
                                           SectorCase{5, 2, FLASH_ERROR_ADDRESS, 64, 64},
                                           // 0x08000002 * 32 wraps to byte 64, a count of 0x08000000 to 0 bytes.
                                           SectorCase{0x08000002u, 1, FLASH_ERROR_ADDRESS, 64, 64},
                                           SectorCase{2, 0x08000000u, FLASH_ERROR_ADDRESS, 64, 64},
                                           SectorCase{2, 0x08000002u, FLASH_ERROR_ADDRESS, 64, 64}));

TEST_F(RamFlash, WriteIsAPlainOverwrite)
{
    lend();
    uint32_t zeros = 0;
    uint32_t pattern = 0xA5A5A5A5u;
    ASSERT_EQ(FlashWrite(64, &zeros, 4), FLASH_ERROR_OK);
    // Turns 0 bits back into 1 without an erase, which the on-chip flash cannot do.
    ASSERT_EQ(FlashWrite(64, &pattern, 4), FLASH_ERROR_OK);
    EXPECT_TRUE(all(64, 68, 0xA5));
}

TEST_F(RamFlash, LendingASecondArrayErasesOnlyThatOne)
{
    lend();
    std::memset(bytes() + 64, 0x33, 128);
    // 48 words are 192 bytes, just enough to reach the end of the region.
    alignas(4) std::array<uint32_t, 48> second{};
    ASSERT_EQ(FlashInitialize(second.data()), FLASH_ERROR_OK);
    EXPECT_TRUE(all(64, 192, 0x33)) << "the first array was erased again";
    uint32_t word = 0;
    ASSERT_EQ(FlashRead(64, &word, 4), FLASH_ERROR_OK);
    EXPECT_EQ(word, 0xFFFFFFFFu);
    // Byte 63 is the last one before the region and keeps its initial zero.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(second.data())[63], 0x00);
}

TEST_F(RamFlash, UninitializeChangesNothing)
{
    lend();
    bytes()[100] = 0x42;
    EXPECT_EQ(FlashUninitialize(), FLASH_ERROR_OK);
    uint32_t word = 0;
    // Address 100 is a multiple of 4 but not of the sector size; reads need only the former. The
    // call also shows that the array is still lent.
    EXPECT_EQ(FlashRead(100, &word, 4), FLASH_ERROR_OK);
    EXPECT_EQ(word & 0xFFu, 0x42u);
}

} // namespace

// RAM holds no weak cells: the verify operations compare at the normal
// level, answer through *pVerified and keep the range rules of the others.
TEST_F(RamFlash, VerifyComparesAtTheNormalLevel)
{
    // 7 is neither verdict, so a 0 or 1 found later was written by the call itself.
    uint32_t verified = 7u;
    EXPECT_EQ(FlashVerifyErase(64, 4, &verified), RAM_FLASH_ADDRESS_NOT_DEFINED);
    EXPECT_EQ(verified, 0u);
    lend();
    const uint32_t words[2] = {0x01020304u, 0xFFFFFFFFu};
    ASSERT_EQ(FlashWrite(64, const_cast<uint32_t *>(words), 8), FLASH_ERROR_OK);

    struct Case {
        bool erase;
        uint32_t start;
        uint32_t len;
        uint32_t status;
        uint32_t verified;
    };
    // Each write check compares from words[0], whatever its start address. The range 68 + 124 ends
    // exactly at 192, while 188 + 8 passes it and reports 0 along with the status.
    const Case cases[] = {
        {true, 68, 124, FLASH_ERROR_OK, 1u}, // 0xFF from 68 to the end
        {true, 64, 8, FLASH_ERROR_OK, 0u},   // the written word
        {true, 64, 0, FLASH_ERROR_OK, 1u},   // empty
        {false, 64, 8, FLASH_ERROR_OK, 1u},  // equal
        {false, 68, 4, FLASH_ERROR_OK, 0u},  // words[0] against 0xFFFFFFFF
        {true, 66, 4, FLASH_ERROR_ALIGNMENT, 0u}, {false, 60, 4, FLASH_ERROR_ADDRESS, 0u},
        {true, 188, 8, FLASH_ERROR_ADDRESS, 0u},
    };
    for (const Case &c : cases) {
        // Set again for each case, so that a verdict left from the case before cannot pass as this
        // one's.
        verified = 7u;
        const uint32_t status =
            c.erase ? FlashVerifyErase(c.start, c.len, &verified) : FlashVerifyWrite(c.start, words, c.len, &verified);
        EXPECT_EQ(status, c.status) << c.start << "+" << c.len;
        EXPECT_EQ(verified, c.verified) << c.start << "+" << c.len;
    }
}
