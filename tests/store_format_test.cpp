// SPDX-License-Identifier: MIT
// The variable store, built once per profile: the bytes of every writer's record, the order of
// the refusals, and what the readers give back. Region addresses are
// symbolic, so the same cases run over the RAM back-end and over the
// simulated flash controller.
#include "store_fixture.h"

#include <string>

namespace nvvars::test {
namespace {

// ---- Record bytes of every writer ------------------------------------------

struct WriterCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    uint8_t (*write)();
    uint16_t id;
    // The whole record as expected in flash: id low byte first, size, value and zero padding.
    std::vector<uint8_t> bytes;
};

// Stores the first `length` letters under id 9. The array holds 17 letters and a terminator, so a
// length up to 18 stays inside it.
uint8_t StringOf(uint8_t length)
{
    static uint8_t text[18] = "ABCDEFGHIJKLMNOPQ";
    return WriteString(9, text, length);
}

class WriterBytes : public Store, public ::testing::WithParamInterface<WriterCase> {};

// Each case starts from erased flash, so its record must land at the very start of the region,
// with the index pointing at it and the write address just behind it.
TEST_P(WriterBytes, RecordAtStartOfFirstHalf)
{
    const WriterCase &c = GetParam();
    Mounted();
    ASSERT_EQ(c.write(), LIBRARY_OK);
    EXPECT_EQ(Bytes(kStart, static_cast<uint32_t>(c.bytes.size())), c.bytes);
    // The bytes after the record must still be erased, because the next header is programmed
    // there.
    EXPECT_TRUE(Erased(kStart + static_cast<uint32_t>(c.bytes.size()), 8));
    EXPECT_EQ(variablesList[c.id], kStart);
    EXPECT_EQ(gFlashWriteAddress, kStart + c.bytes.size());
}

// Sizes follow from value length plus the 3-byte header, rounded up to a multiple of 4: a word is
// 2 + 3 = 5, stored as 8; a double long is 8 + 3 = 11, stored as 12; 17 letters give exactly 20,
// the largest record. An empty string still takes 4 bytes, its value byte being padding.
INSTANTIATE_TEST_SUITE_P(
    Writers, WriterBytes,
    ::testing::Values(
        WriterCase{"Byte", [] { return WriteByte(2, 0x55); }, 2, {0x02, 0x00, 0x04, 0x55}},
        WriterCase{"Word", [] { return WriteWord(7, 0x1122); }, 7, {0x07, 0x00, 0x08, 0x22, 0x11, 0x00, 0x00, 0x00}},
        WriterCase{"DoubleWord",
                   [] { return WriteDoubleWord(3, 0x885544AA); },
                   3,
                   {0x03, 0x00, 0x08, 0xAA, 0x44, 0x55, 0x88, 0x00}},
        WriterCase{"DoubleLong",
                   [] { return WriteDoubleLong(12, 0x1122334455667788ull); },
                   12,
                   {0x0C, 0x00, 0x0C, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
        WriterCase{"HelloWorld",
                   [] { return WriteString(15, Hello, 12); },
                   15,
                   {0x0F, 0x00, 0x10, 'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0x00, 0x00}},
        WriterCase{"String0", [] { return StringOf(0); }, 9, {0x09, 0x00, 0x04, 0x00}},
        WriterCase{"String1", [] { return StringOf(1); }, 9, {0x09, 0x00, 0x04, 'A'}},
        WriterCase{"String2", [] { return StringOf(2); }, 9, {0x09, 0x00, 0x08, 'A', 'B', 0, 0, 0}},
        WriterCase{"String17", [] { return StringOf(17); }, 9, {0x09, 0x00, 0x14, 'A', 'B', 'C', 'D', 'E', 'F', 'G',
                                                                'H',  'I',  'J',  'K', 'L', 'M', 'N', 'O', 'P', 'Q'}},
        WriterCase{"Id99", [] { return WriteByte(99, 0x01); }, 99, {0x63, 0x00, 0x04, 0x01}}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Order of the tests and refusals ---------------------------------------

TEST_F(Store, RefusalsBeforeMountComeInTheirOrder)
{
    EXPECT_EQ(WriteByte(100, 1), LIBRARY_MOUNT_ERROR);                    // mounted test before the id test
    EXPECT_EQ(WriteString(1, Hello, 18), LIBRARY_DATA_LENGTH_NOT_ALOVED); // length before everything
    EXPECT_EQ(WriteString(1, Hello, 12), LIBRARY_MOUNT_ERROR);
    EXPECT_EQ(Defragment(), LIBRARY_DEFRAGMENT_ERROR); // halves before the mounted test
    // The plain readers have no status to return, so before a mount they answer with all ones in
    // their own width.
    EXPECT_EQ(ReadByte(2), 0xFF);
    EXPECT_EQ(ReadWord(2), 0xFFFF);
    EXPECT_EQ(ReadDoubleWord(2), 0xFFFFFFFFu);
    EXPECT_EQ(ReadDoubleLong(2), 0xFFFFFFFFFFFFFFFFull);
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(ReadString(100, data, 4), LIBRARY_MOUNT_ERROR);
    EXPECT_EQ(data[0], 1);

    // One half used, not mounted: Defragment refuses and changes nothing.
    Lay(kStart, Record(2, 4, {0x55}));
    // With one half in use the test of the halves passes, and the refusal now comes from the
    // missing mount. The record was laid straight into flash, so the write address is still unset
    // and must stay so.
    const auto before = Bytes(kStart, FLASH_REGION_SIZE);
    EXPECT_EQ(Defragment(), LIBRARY_MOUNT_ERROR);
    EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), before);
    EXPECT_EQ(gFlashWriteAddress, kNone);
}

TEST_F(Store, IdRangeAndLength)
{
    Mounted();
    uint8_t data[18] = {};
    // Ids run from 0 to 99, so 100 is the first one refused.
    EXPECT_EQ(WriteByte(100, 1), LIBRARY_ID_OUT_OF_RANGE);
    EXPECT_EQ(WriteWord(0xFFFF, 1), LIBRARY_ID_OUT_OF_RANGE);
    // The same bad id with 18 and then 17 bytes shows that the length is tested before the id.
    EXPECT_EQ(WriteString(100, data, 18), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(WriteString(100, data, 17), LIBRARY_ID_OUT_OF_RANGE);
    // 255 is the largest length the parameter can hold; with the header added it would wrap to 2
    // in 8 bits, yet it must be refused as too long.
    EXPECT_EQ(WriteString(1, data, 255), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(ReadString(100, data, 4), LIBRARY_ID_OUT_OF_RANGE);
    EXPECT_EQ(ReadString(5, data, 4), LIBRARY_ID_DO_NOT_EXISTS);
    EXPECT_EQ(ReadByte(100), 0xFF);
    EXPECT_EQ(ReadDoubleLong(5), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(Erased(kStart, FLASH_REGION_SIZE)) << "a refused write touched flash";
    // The write address stays unset until a first write succeeds, so none of the refusals may have
    // moved it.
    EXPECT_EQ(gFlashWriteAddress, kNone);
}

TEST_F(Store, UnmountChangesNothing)
{
    Mounted();
    ASSERT_EQ(WriteByte(1, 7), LIBRARY_OK);
    const uint32_t cached = gFlashWriteAddress;
    EXPECT_EQ(Unmount(), LIBRARY_OK);
    EXPECT_EQ(gFlashWriteAddress, cached);
    // This write succeeds without another Mount, so Unmount must leave the mounted state and the
    // index usable.
    EXPECT_EQ(WriteByte(1, 8), LIBRARY_OK);
    EXPECT_EQ(ReadByte(1), 8);
}

// ---- Readers ----------------------------------------------------------------

TEST_F(Store, ReadersCheckTheStoredSize)
{
    // A record stores its size but not its type, so a numeric reader accepts whatever record has
    // the size it expects: 4 for a byte, 8 for a word or double word, 12 for a double long.
    Mounted();
    ASSERT_EQ(WriteDoubleWord(3, 0x885544AA), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    // The second write to id 2 adds a newer record, and readers must return that one.
    ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
    ASSERT_EQ(WriteDoubleLong(12, 0x1122334455667788ull), LIBRARY_OK);
    ASSERT_EQ(StringOf(0), LIBRARY_OK);
    EXPECT_EQ(ReadWord(3), 0x44AA);            // same size as a word
    EXPECT_EQ(ReadDoubleWord(7), 0x00001122u); // the record's zero padding
    EXPECT_EQ(ReadByte(2), 0x66);
    EXPECT_EQ(ReadWord(2), 0xFFFF);             // 4 is not 8
    EXPECT_EQ(ReadDoubleWord(12), 0xFFFFFFFFu); // 12 is not 8
    EXPECT_EQ(ReadDoubleLong(12), 0x1122334455667788ull);
    EXPECT_EQ(ReadByte(9), 0); // a 0-length string's byte 3
    // A stored 0xFF reads the same as the size mismatch on id 12 below; through ReadByte the two
    // cannot be told apart.
    ASSERT_EQ(WriteByte(2, 0xFF), LIBRARY_OK);
    EXPECT_EQ(ReadByte(2), 0xFF);
    EXPECT_EQ(ReadByte(12), 0xFF);
}

struct ReadStringCase {
    // The length the caller passes to ReadString, not the length of the stored string.
    uint8_t length;
    uint8_t status;
    uint32_t copied; // bytes of the payload expected at the start of data
};

class ReadStringLengths : public Store, public ::testing::WithParamInterface<ReadStringCase> {};

// The 12-byte value sits in a 16-byte record, so its payload is 13 bytes: the text, its terminator
// and one padding zero.
TEST_P(ReadStringLengths, HelloWorldInA16ByteRecord)
{
    const ReadStringCase c = GetParam();
    Mounted();
    ASSERT_EQ(WriteString(15, Hello, 12), LIBRARY_OK);
    // 256 bytes hold whatever an 8-bit length can ask for, so an overlong copy shows up as a
    // changed 0xEE instead of running past the array.
    std::array<uint8_t, 256> data;
    data.fill(0xEE);
    EXPECT_EQ(ReadString(15, data.data(), c.length), c.status);
    const uint8_t payload[13] = {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0, 0};
    EXPECT_EQ(std::memcmp(data.data(), payload, c.copied), 0);
    for (uint32_t i = c.copied; i < data.size(); ++i) {
        ASSERT_EQ(data[i], 0xEE) << "byte " << i << " of data was written";
    }
}

// Length 12 plus the header rounds up to 16, the stored size, and is accepted, while 8 reaches
// only 12 and is refused. Longer accepted lengths still copy just the 13 payload bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, ReadStringLengths,
                         ::testing::Values(ReadStringCase{12, LIBRARY_OK, 12}, ReadStringCase{13, LIBRARY_OK, 13},
                                           ReadStringCase{17, LIBRARY_OK, 13}, ReadStringCase{100, LIBRARY_OK, 13},
                                           // shorter than the stored record: refused, data untouched
                                           ReadStringCase{8, LIBRARY_DATA_LENGTH_NOT_ALOVED, 0},
                                           ReadStringCase{0, LIBRARY_DATA_LENGTH_NOT_ALOVED, 0},
                                           ReadStringCase{254, LIBRARY_DATA_LENGTH_NOT_ALOVED, 0}));

TEST_F(Store, ReadStringOfANumericRecord)
{
    // ReadString also works on numeric records and gives their bytes as stored, lowest first. The
    // ninth payload byte is padding and is left out at length 8.
    Mounted();
    ASSERT_EQ(WriteDoubleLong(12, 0x1122334455667788ull), LIBRARY_OK);
    uint8_t data[8] = {};
    EXPECT_EQ(ReadString(12, data, 8), LIBRARY_OK);
    const uint8_t expected[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(data, expected, 8), 0);
}

// ---- Status-returning reads and space figures ------------------------------

TEST_F(Store, TryReadTellsAStoredAllOnesFromAFailure)
{
    // Each output starts at 1, a value that is neither all ones nor stored later, so a failed read
    // that writes its output is noticed.
    uint8_t b = 1;
    uint16_t w = 1;
    uint32_t d = 1;
    uint64_t l = 1;
    EXPECT_EQ(TryReadByte(2, &b), LIBRARY_MOUNT_ERROR);
    Mounted();
    EXPECT_EQ(TryReadWord(100, &w), LIBRARY_ID_OUT_OF_RANGE);
    EXPECT_EQ(TryReadDoubleWord(3, &d), LIBRARY_ID_DO_NOT_EXISTS);
    ASSERT_EQ(WriteByte(2, 0xFF), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0xFFFF), LIBRARY_OK);
    ASSERT_EQ(WriteDoubleWord(3, 0xFFFFFFFFu), LIBRARY_OK);
    ASSERT_EQ(WriteDoubleLong(12, ~0ull), LIBRARY_OK);
    // These three ids exist but have the wrong size: 4 where a word needs 8, 8 where a double long
    // needs 12, and 12 where a byte needs 4.
    EXPECT_EQ(TryReadWord(2, &w), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(TryReadDoubleLong(3, &l), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(TryReadByte(12, &b), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    // None of the failed reads so far may have touched its output.
    EXPECT_EQ(b, 1);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(d, 1u);
    EXPECT_EQ(l, 1u);
    // Now all ones is real data, and the LIBRARY_OK status is what tells it from a failure.
    EXPECT_EQ(TryReadByte(2, &b), LIBRARY_OK);
    EXPECT_EQ(TryReadWord(7, &w), LIBRARY_OK);
    EXPECT_EQ(TryReadDoubleWord(3, &d), LIBRARY_OK);
    EXPECT_EQ(TryReadDoubleLong(12, &l), LIBRARY_OK);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(w, 0xFFFF);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    EXPECT_EQ(l, ~0ull);
    EXPECT_EQ(TryReadWord(3, &w), LIBRARY_OK); // a double word record is 8 bytes too
}

// The index points at a record whose size changed under the store: no size
// is taken from the header without the soundness test.
TEST_F(Store, ReadStringOverAHeaderChangedUnderTheStore)
{
    // 0 is below the smallest record size of 4; 200 is a multiple of 4 but above the largest, 20.
    for (uint8_t size : {0, 200}) {
        SCOPED_TRACE(int(size));
        PowerOn();
        Mounted();
        ASSERT_EQ(WriteString(15, Hello, 12), LIBRARY_OK);
        // Byte 2 of the header is the size. The index still points at this record, so the read has
        // to notice the change itself.
        Lay(kStart + 2, {size});
        std::array<uint8_t, 256> data;
        data.fill(0xEE);
        // Taken at face value, size 200 would mean a 197-byte payload, which fits the 255 bytes
        // asked for; such a copy would overwrite the 0xEE fill and be caught below.
        EXPECT_EQ(ReadString(15, data.data(), 255), LIBRARY_ID_DO_NOT_EXISTS);
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xEE; }))
            << "the buffer was written";
    }
}

// The region's last record, its size changed under the store so that the
// record now reaches past the region: the read of the whole record is
// refused, and the reader says so rather than hand back what its buffer held.
TEST_F(Store, ReadOfARecordNowReachingPastTheRegion)
{
    PowerOn();
    Mounted();
    ASSERT_EQ(WriteByte(1, 0x11), LIBRARY_OK);
    ASSERT_EQ(Defragment(), LIBRARY_OK); // the log now starts the second half
    for (uint32_t filled = 4; filled != kHalfSize - 4u; filled += 4u) {
        ASSERT_EQ(WriteByte(1, 0x22), LIBRARY_OK);
    }
    ASSERT_EQ(WriteByte(9, 0x33), LIBRARY_OK);
    ASSERT_EQ(gFlashWriteAddress, kEnd + 1u) << "id 9 holds the region's last longword";
    Lay(kEnd - 1u, {8}); // a record of 8 bytes from 4 bytes before the end
    uint32_t d = 0x5A5A5A5Au;
    EXPECT_EQ(TryReadDoubleWord(9, &d), LIBRARY_ID_DO_NOT_EXISTS);
    EXPECT_EQ(d, 0x5A5A5A5Au) << "the value was written";
    std::array<uint8_t, 17> data;
    data.fill(0xEE);
    EXPECT_EQ(ReadString(9, data.data(), 17), LIBRARY_ID_DO_NOT_EXISTS);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xEE; })) << "the buffer was written";
}

} // namespace
} // namespace nvvars::test
