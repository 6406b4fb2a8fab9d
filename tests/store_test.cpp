// The variable store, built once per profile: record bytes, the free-space
// search, half selection, readers, compaction, the demonstration sequence and
// the behaviour on damaged flash. Region addresses are symbolic, so the same
// cases run over the RAM back-end and over the simulated flash controller.
#include "store_fixture.h"

#include <string>

namespace store_test {
namespace {

// Drives a log of id-tagged records kept in a flash region that is split into two halves. A test
// either writes through the store's own calls or lays raw record bytes, has them indexed, and then
// checks three things together: the bytes in flash, the index in variablesList and the cached next
// write address in gFlashWriteAddress. Raw images have to be laid before the index is built,
// because the lookups go by what that scan found. Parameterised suites take their rows from small
// case structs, and the demonstration runner turns its calls into a list of steps that is compared
// with a table per platform. A compaction moves the live records to the other half, so the
// expected addresses alternate between the halves.
uint8_t Hello[] = "Hello world";          // 11 letters and the terminator
uint8_t Hello2015[] = "Hello world 2015";  // 16 letters and the terminator

TEST(RoundUpRecordSize, EightBitAlign)
{
    // Results are multiples of four in eight bits. 252 is the largest input that still rounds to
    // itself; 253 would need 256, which does not fit in a byte and comes out as 0. The length
    // checks of the string writer keep real records far below that.
    const std::pair<uint8_t, uint8_t> cases[] = {{3, 4},   {4, 4},   {5, 8},  {7, 8},   {8, 8},   {11, 12},
                                                 {17, 20}, {20, 20}, {0, 0},  {252, 252}, {253, 0}, {255, 0}};
    for (auto [in, out] : cases) {
        EXPECT_EQ(RoundUpRecordSize(in), out) << int(in);
    }
}

// ---- Record bytes of every writer ------------------------------------------

struct WriterCase {
    // One row per writer call. The lambdas in the table capture nothing, which is what lets them
    // convert to the plain function pointer used here.
    const char *name;
    uint8_t (*write)();
    uint16_t id;
    // The complete record as it must stand in flash: id low byte first, total size rounded up to
    // four, then the payload from byte 3 with its zero padding.
    std::vector<uint8_t> bytes;
};

// Writes the first `length` letters under id 9. 17 is the longest length the store accepts, so the
// 17 letters cover the whole allowed range.
uint8_t StringOf(uint8_t length)
{
    static uint8_t text[18] = "ABCDEFGHIJKLMNOPQ";
    return WriteString(9, text, length);
}

class WriterBytes : public Store, public ::testing::WithParamInterface<WriterCase> {};

// The store is fresh, so the record must start at the first byte of the first half. The eight
// bytes behind it must still be erased, which shows that padding ends at the rounded size, and the
// cached address must stand directly behind the record.
TEST_P(WriterBytes, RecordAtStartOfFirstHalf)
{
    const WriterCase &c = GetParam();
    Mounted();
    ASSERT_EQ(c.write(), LIBRARY_OK);
    EXPECT_EQ(Bytes(kStart, static_cast<uint32_t>(c.bytes.size())), c.bytes);
    EXPECT_TRUE(Erased(kStart + static_cast<uint32_t>(c.bytes.size()), 8));
    EXPECT_EQ(variablesList[c.id], kStart);
    EXPECT_EQ(gFlashWriteAddress, kStart + c.bytes.size());
}

// The size byte counts three header bytes plus the payload, rounded up. A word gives 3 + 2 = 5 and
// is stored as 8; the 12-byte string gives 15 and is stored as 16 with one zero at the end; a
// one-letter string gives exactly 4 and needs no padding. An empty string still takes 4 bytes,
// with a zero in byte 3.
INSTANTIATE_TEST_SUITE_P(
    Writers, WriterBytes,
    ::testing::Values(
        WriterCase{"Byte", [] { return WriteByte(2, 0x55); }, 2, {0x02, 0x00, 0x04, 0x55}},
        WriterCase{"Word", [] { return WriteWord(7, 0x1122); }, 7, {0x07, 0x00, 0x08, 0x22, 0x11, 0x00, 0x00, 0x00}},
        WriterCase{"DoubleWord", [] { return WriteDoubleWord(3, 0x885544AA); }, 3,
                   {0x03, 0x00, 0x08, 0xAA, 0x44, 0x55, 0x88, 0x00}},
        WriterCase{"DoubleLong", [] { return WriteDoubleLong(12, 0x1122334455667788ull); }, 12,
                   {0x0C, 0x00, 0x0C, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
        WriterCase{"HelloWorld", [] { return WriteString(15, Hello, 12); }, 15,
                   {0x0F, 0x00, 0x10, 'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0x00, 0x00}},
        WriterCase{"String0", [] { return StringOf(0); }, 9, {0x09, 0x00, 0x04, 0x00}},
        WriterCase{"String1", [] { return StringOf(1); }, 9, {0x09, 0x00, 0x04, 'A'}},
        WriterCase{"String2", [] { return StringOf(2); }, 9, {0x09, 0x00, 0x08, 'A', 'B', 0, 0, 0}},
        WriterCase{"String17", [] { return StringOf(17); }, 9,
                   {0x09, 0x00, 0x14, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O',
                    'P', 'Q'}},
        WriterCase{"Id99", [] { return WriteByte(99, 0x01); }, 99, {0x63, 0x00, 0x04, 0x01}}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Order of the tests and refusals ---------------------------------------

TEST_F(Store, RefusalsBeforeMountComeInTheirOrder)
{
    EXPECT_EQ(WriteByte(100, 1), LIBRARY_MOUNT_ERROR);  // mounted test before the id test
    EXPECT_EQ(WriteString(1, Hello, 18), LIBRARY_DATA_LENGTH_NOT_ALOVED);  // length before everything
    EXPECT_EQ(WriteString(1, Hello, 12), LIBRARY_MOUNT_ERROR);
    EXPECT_EQ(Defragment(), LIBRARY_DEFRAGMENT_ERROR);  // halves before the mounted test
    // The plain readers have no status, so a failure is delivered as all ones in the width of the
    // value.
    EXPECT_EQ(ReadByte(2), 0xFF);
    EXPECT_EQ(ReadWord(2), 0xFFFF);
    EXPECT_EQ(ReadDoubleWord(2), 0xFFFFFFFFu);
    EXPECT_EQ(ReadDoubleLong(2), 0xFFFFFFFFFFFFFFFFull);
    uint8_t data[4] = {1, 2, 3, 4};
    // Id 100 is out of range as well, so this also shows that the mounted test comes before the id
    // test in the string reader. The buffer must keep its old contents on a refusal.
    EXPECT_EQ(ReadString(100, data, 4), LIBRARY_MOUNT_ERROR);
    EXPECT_EQ(data[0], 1);

    // One half used, not mounted: Defragment refuses and changes nothing.
    Lay(kStart, Record(2, 4, {0x55}));
    // The image is taken before the refused call so that the whole region can be compared
    // afterwards, not just the record that was laid.
    const auto before = Bytes(kStart, FLASH_REGION_SIZE);
    EXPECT_EQ(Defragment(), LIBRARY_MOUNT_ERROR);
    EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), before);
    EXPECT_EQ(gFlashWriteAddress, kNone);
}

TEST_F(Store, IdRangeAndLength)
{
    Mounted();
    uint8_t data[18] = {};
    EXPECT_EQ(WriteByte(100, 1), LIBRARY_ID_OUT_OF_RANGE);
    EXPECT_EQ(WriteWord(0xFFFF, 1), LIBRARY_ID_OUT_OF_RANGE);
    // Both arguments are bad here and the length is reported. With 17, which is allowed, the same
    // id gives the range error on the next line, so callers can rely on the length being tested
    // first.
    EXPECT_EQ(WriteString(100, data, 18), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(WriteString(100, data, 17), LIBRARY_ID_OUT_OF_RANGE);
    EXPECT_EQ(WriteString(1, data, 255), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(ReadString(100, data, 4), LIBRARY_ID_OUT_OF_RANGE);
    // Id 5 is within range but was never written, which has its own status, distinct from an id
    // the store cannot hold.
    EXPECT_EQ(ReadString(5, data, 4), LIBRARY_ID_DO_NOT_EXISTS);
    EXPECT_EQ(ReadByte(100), 0xFF);
    EXPECT_EQ(ReadDoubleLong(5), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(Erased(kStart, FLASH_REGION_SIZE)) << "a refused write touched flash";
    // None of the refusals may get as far as the free-space search, since that would leave an
    // address in the cache.
    EXPECT_EQ(gFlashWriteAddress, kNone);
}

// Unmount reports success but leaves both the cached address and the mounted state in place: the
// write and the read that follow succeed without another mount.
TEST_F(Store, UnmountChangesNothing)
{
    Mounted();
    ASSERT_EQ(WriteByte(1, 7), LIBRARY_OK);
    const uint32_t cached = gFlashWriteAddress;
    EXPECT_EQ(Unmount(), LIBRARY_OK);
    EXPECT_EQ(gFlashWriteAddress, cached);
    EXPECT_EQ(WriteByte(1, 8), LIBRARY_OK);
    EXPECT_EQ(ReadByte(1), 8);
}

// ---- The free-space search --------------------------------------------------

// Writes 20-byte then 4-byte records into the first half until `left` bytes
// remain before its end.
void FillFirstHalfLeaving(uint32_t left)
{
    // Needs a mounted store whose active half is the first one, and a `left` that is a multiple of
    // four, since records shrink the space in such steps. A failed assertion in here returns from
    // this helper only; the calling test runs on.
    uint8_t text[17] = {};
    // kNone is tested first because nothing is cached before the first write, and the subtraction
    // would be meaningless. The limit of left + 20 stops the long records while at least `left`
    // bytes remain. With a 64-byte half and left = 4 the space goes 64, 44, 24 and stops there;
    // five 4-byte records then bring it to 4.
    while (gFlashWriteAddress == kNone || kSecond - gFlashWriteAddress > left + 20) {
        ASSERT_EQ(WriteString(1, text, 17), LIBRARY_OK);
    }
    while (kSecond - gFlashWriteAddress > left) {
        ASSERT_EQ(WriteByte(2, 0), LIBRARY_OK);
    }
    ASSERT_EQ(kSecond - gFlashWriteAddress, left);
}

TEST_F(Store, RecordMayEndOnTheLastByteOfTheHalf)
{
    Mounted();
    FillFirstHalfLeaving(4);
    // Eight bytes are needed and four remain. The refusal must leave the index and the cached
    // address alone, so that the smaller record below can still use the last four bytes.
    EXPECT_EQ(WriteWord(3, 1), LIBRARY_FULL_MEMORY);  // would end 4 bytes past the half
    EXPECT_EQ(variablesList[3], kNone);
    EXPECT_EQ(gFlashWriteAddress, kSecond - 4);
    EXPECT_EQ(WriteByte(4, 0x44), LIBRARY_OK);
    EXPECT_EQ(variablesList[4], kSecond - 4);
    EXPECT_EQ(gFlashWriteAddress, kSecond);
    EXPECT_EQ(WriteByte(5, 1), LIBRARY_FULL_MEMORY);  // from the cached test
    // Neither refused write may spill into the other half.
    EXPECT_TRUE(Erased(kSecond, kHalfSize));
}

TEST_F(Store, FirstWriteAfterResetWalksTheLog)
{
    // The three records take 4 + 8 + 20 = 32 bytes. With nothing cached, the first write has to
    // step from header to header by the stored sizes, land at offset 32, and leave 36 in the
    // cache.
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
    // The cached address is trusted as it stands: a write goes exactly there.
    gFlashWriteAddress = kStart + 40;
    // A walk would have stopped at kStart + 4, behind the one record written so far. Landing at
    // offset 40 proves that the cache was used, and it also means that whoever changes the log
    // must keep the cache in step with it.
    ASSERT_EQ(WriteByte(2, 2), LIBRARY_OK);
    EXPECT_EQ(variablesList[2], kStart + 40);
    EXPECT_EQ(gFlashWriteAddress, kStart + 44);
}

TEST_F(Store, SecondHalfActiveUsesItsOwnEnd)
{
    Lay(kSecond, Record(1, 4, {1}));
    AdoptImage();
    // kEnd is the last byte of the region, so this is its last 4-byte slot. Setting the cache by
    // hand avoids filling the half; the 8-byte word is then refused and the 4-byte record fits
    // exactly.
    gFlashWriteAddress = kEnd + 1 - 4;
    EXPECT_EQ(WriteWord(2, 2), LIBRARY_FULL_MEMORY);
    EXPECT_EQ(WriteByte(2, 2), LIBRARY_OK);
    EXPECT_EQ(variablesList[2], kEnd + 1 - 4);
    EXPECT_EQ(WriteByte(2, 3), LIBRARY_FULL_MEMORY);  // cached test against the end of the region
}

// ---- Half selection, each operation its own column -------------------------

enum class Half { blank, used };

// One combination of blank and used halves with what is expected of indexing, writing, lookup and
// compaction. They are kept apart because the operations choose a half differently when both are
// used: writing still picks the first, while lookup gives up.
struct SelectionCase {
    const char *name;
    Half first;
    Half second;
    uint32_t indexed;        // where id 1 is indexed after mount (kNone: not)
    uint32_t writeLandsAt;   // the address a first write gets
    uint32_t lookup;         // FindRecordAddressById(1)
    uint32_t defragment;     // Defragment's result
};

class HalfSelection : public Store, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(HalfSelection, EveryColumn)
{
    const SelectionCase &c = GetParam();
    LendIfNeeded();
    if (c.first == Half::used) {
        Lay(kStart, Record(1, 4, {0x11}));
    }
    if (c.second == Half::used) {
        // The record in the second half is 8 bytes long and the one in the first is 4, so the
        // address a write gets tells which half was chosen and that its record was stepped over.
        Lay(kSecond, Record(1, 8, {0x22}));
    }
    const auto image = Bytes(kStart, FLASH_REGION_SIZE);
    // Building the index returns 0 in every combination, even when no half can be chosen; in that
    // case the entry simply stays at kNone.
    EXPECT_EQ(CreateVariablesList(), 0u);
    EXPECT_EQ(variablesList[1], c.indexed);
    EXPECT_EQ(FindRecordAddressById(1), c.lookup);
    // An id out of range gives kNone only when a half could be selected. With two blank or two
    // used halves the read error comes first, whatever the id.
    EXPECT_EQ(FindRecordAddressById(100), c.lookup == LIBRARY_MEMORY_READ_ERROR ? c.lookup : kNone);
    // The call caches the address it finds, which is why the member is checked next and cleared
    // again before compaction.
    EXPECT_EQ(GetAndCheckWriteAddress(4), LIBRARY_OK);
    EXPECT_EQ(gFlashWriteAddress, c.writeLandsAt);
    EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), image) << "a lookup changed flash";

    gFlashWriteAddress = kNone;
    // The flag is set by hand since a real mount may erase flash, which would destroy the
    // combination under test before Defragment sees it.
    wasMount = 1;
    EXPECT_EQ(Defragment(), c.defragment);
    if (c.defragment != LIBRARY_OK) {
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), image) << "a refused compaction changed flash";
    }
}

// Exactly one used half makes it the active one. With none or two, lookup reports a read error and
// Defragment refuses, yet a write still gets an address in the first half: its start when it is
// blank, or offset 4 behind the record already there.
INSTANTIATE_TEST_SUITE_P(Columns, HalfSelection,
                         ::testing::Values(SelectionCase{"BlankBlank", Half::blank, Half::blank, kNone, kStart,
                                                         LIBRARY_MEMORY_READ_ERROR, LIBRARY_DEFRAGMENT_ERROR},
                                           SelectionCase{"BlankUsed", Half::blank, Half::used, kSecond,
                                                         kSecond + 8, kSecond, LIBRARY_OK},
                                           SelectionCase{"UsedBlank", Half::used, Half::blank, kStart, kStart + 4,
                                                         kStart, LIBRARY_OK},
                                           SelectionCase{"UsedUsed", Half::used, Half::used, kNone, kStart + 4,
                                                         LIBRARY_MEMORY_READ_ERROR, LIBRARY_DEFRAGMENT_ERROR}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- Mounting and the index -------------------------------------------------

TEST_F(Store, MountOverErasedRegion)
{
    EXPECT_EQ(MountStore(), LIBRARY_OK);
    EXPECT_EQ(wasMount, 1);
    for (uint32_t entry : variablesList) {
        EXPECT_EQ(entry, kNone);
    }
}

// The log is append-only, so an id can occur more than once and the later record must win. Record
// 100 has a legal size, which lets the scan move on from offset 8 to 16 and still find id 3.
TEST_F(Store, IndexHoldsTheLastRecordOfEachId)
{
    Lay(kStart, Record(5, 4, {1}));
    Lay(kStart + 4, Record(5, 4, {2}));
    Lay(kStart + 8, Record(100, 8, {}));  // an id the store never writes: stepped over
    Lay(kStart + 16, Record(3, 4, {3}));
    AdoptImage();
    EXPECT_EQ(variablesList[5], kStart + 4);
    EXPECT_EQ(variablesList[3], kStart + 16);
    EXPECT_EQ(ReadByte(5), 2);
    // The compaction lookup is told which half to search and scans that one alone: the same id is
    // found through kStart and missing through kSecond.
    EXPECT_EQ(DefragmentFindRecordAddressById(5, kStart), kStart + 4);
    EXPECT_EQ(DefragmentFindRecordAddressById(100, kStart), kNone);
    EXPECT_EQ(DefragmentFindRecordAddressById(5, kSecond), kNone);
    EXPECT_EQ(FindRecordAddressById(4), kNone);
}

TEST_F(Store, HalfFilledToItsLastByte)
{
    LendIfNeeded();
    // Fills the second half with 4-byte records and leaves no erased header to stop at, so the
    // scan has to end at the boundary of the half. The ids cycle through 0 to 99 to stay within
    // range.
    for (uint32_t a = kSecond; a < kEnd + 1; a += 4) {
        Lay(a, Record(static_cast<uint16_t>((a / 4) % 100), 4, {static_cast<uint8_t>(a)}));
    }
    AdoptImage();
    // Works out the id that the loop gave to the last slot. On the RAM layout that slot is at 188,
    // so the id is 188 / 4 = 47.
    const uint16_t lastId = static_cast<uint16_t>(((kEnd + 1 - 4) / 4) % 100);
    EXPECT_EQ(variablesList[lastId], kEnd + 1 - 4);
    EXPECT_EQ(WriteByte(1, 1), LIBRARY_FULL_MEMORY);
}

#if PLATFORM == KL25
TEST_F(Store, BothHalvesUsedWithoutACopyKeepTheFirst)
{
    // Two complete-looking halves, neither a copy of the other and neither
    // holding the other's ids: Mount keeps the first (equal id counts) and
    // the store takes writes and compacts again.
    Lay(kStart, Record(1, 4, {1}));
    Lay(kSecond, Record(2, 4, {2}));
    AdoptImage();
    // With the second half erased, exactly one used half is left. That is what makes the write and
    // the compaction below possible again; id 2 is lost with it.
    EXPECT_TRUE(Erased(kSecond, kHalfSize));
    EXPECT_EQ(ReadByte(1), 1);
    EXPECT_EQ(variablesList[2], kNone);
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_OK);
    EXPECT_EQ(variablesList[3], kStart + 4);
    EXPECT_EQ(Defragment(), LIBRARY_OK);
}
#endif

TEST_F(Store, RefusedHeaderReadDeliversAnErasedHeader)
{
    STORAGE_RECORD record;
    // Cleared to zeros first, because 0 is a valid id: if the refused read left the struct alone,
    // the checks below would fail instead of passing by luck.
    std::memset(&record, 0, sizeof(record));
    ReadRecordHeader(kStart - 4, &record);  // outside the region: refused
    EXPECT_EQ(record.id, NO_VALID_ID);
    EXPECT_EQ(record.size, 0xFF);
}

// ---- Readers ----------------------------------------------------------------

TEST_F(Store, ReadersCheckTheStoredSize)
{
    // The stored size is the sole hint of a record's type. A word and a double word both round to
    // 8 bytes, so each can be read as the other; a byte has 4 and a double long 12, and these
    // mismatch.
    Mounted();
    ASSERT_EQ(WriteDoubleWord(3, 0x885544AA), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
    ASSERT_EQ(WriteDoubleLong(12, 0x1122334455667788ull), LIBRARY_OK);
    ASSERT_EQ(StringOf(0), LIBRARY_OK);
    EXPECT_EQ(ReadWord(3), 0x44AA);                // same size as a word
    EXPECT_EQ(ReadDoubleWord(7), 0x00001122u);     // the record's zero padding
    EXPECT_EQ(ReadByte(2), 0x66);
    EXPECT_EQ(ReadWord(2), 0xFFFF);                // 4 is not 8
    EXPECT_EQ(ReadDoubleWord(12), 0xFFFFFFFFu);    // 12 is not 8
    EXPECT_EQ(ReadDoubleLong(12), 0x1122334455667788ull);
    EXPECT_EQ(ReadByte(9), 0);                     // a 0-length string's byte 3
    ASSERT_EQ(WriteByte(2, 0xFF), LIBRARY_OK);
    // The stored 0xFF and the size mismatch on the next line give the same value, so callers of
    // the plain readers cannot tell them apart. The status-returning reads exist for that.
    EXPECT_EQ(ReadByte(2), 0xFF);
    EXPECT_EQ(ReadByte(12), 0xFF);
}

struct ReadStringCase {
    uint8_t length;
    uint8_t status;
    // At most 13, the 16 stored bytes less the 3 header bytes. The reader delivers padding as
    // well, since the record does not keep the original string length.
    uint32_t copied;  // bytes of the payload expected at the start of data
};

class ReadStringLengths : public Store, public ::testing::WithParamInterface<ReadStringCase> {};

TEST_P(ReadStringLengths, HelloWorldInA16ByteRecord)
{
    const ReadStringCase c = GetParam();
    Mounted();
    ASSERT_EQ(WriteString(15, Hello, 12), LIBRARY_OK);
    // 256 bytes hold whatever length a byte can express. The fill pattern makes a stray write
    // visible anywhere behind the expected part.
    std::array<uint8_t, 256> data;
    data.fill(0xEE);
    EXPECT_EQ(ReadString(15, data.data(), c.length), c.status);
    const uint8_t payload[13] = {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0, 0};
    EXPECT_EQ(std::memcmp(data.data(), payload, c.copied), 0);
    for (uint32_t i = c.copied; i < data.size(); ++i) {
        ASSERT_EQ(data[i], 0xEE) << "byte " << i << " of data was written";
    }
}

// Length 12 is accepted because 12 + 3 rounds up to the stored 16, and 12 bytes are copied. Length
// 8 gives only 12 and is refused. Larger lengths such as 17 and 100 stop at the 13 payload bytes,
// whereas 254 is refused although it exceeds the payload.
INSTANTIATE_TEST_SUITE_P(Lengths, ReadStringLengths,
                         ::testing::Values(ReadStringCase{12, LIBRARY_OK, 12}, ReadStringCase{13, LIBRARY_OK, 13},
                                           ReadStringCase{17, LIBRARY_OK, 13}, ReadStringCase{100, LIBRARY_OK, 13},
                                           // shorter than the stored record: refused, data untouched
                                           ReadStringCase{8, LIBRARY_DATA_LENGTH_NOT_ALOVED, 0},
                                           ReadStringCase{0, LIBRARY_DATA_LENGTH_NOT_ALOVED, 0},
                                           ReadStringCase{254, LIBRARY_DATA_LENGTH_NOT_ALOVED, 0}));

TEST_F(Store, ReadStringOfANumericRecord)
{
    Mounted();
    ASSERT_EQ(WriteDoubleLong(12, 0x1122334455667788ull), LIBRARY_OK);
    // The 12-byte record has 9 payload bytes, one of them padding, but the buffer holds 8. The
    // copy must therefore stop at the requested length. The value arrives low byte first.
    uint8_t data[8] = {};
    EXPECT_EQ(ReadString(12, data, 8), LIBRARY_OK);
    const uint8_t expected[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(data, expected, 8), 0);
}

// ---- Compaction --------------------------------------------------------------

TEST_F(Store, CompactionCopiesNewestRecordsInIdOrder)
{
    // Id 15 is written first and must come out last: copying goes by id, not by age. Four of the
    // 32 bytes written are superseded, so 4 + 8 + 16 = 28 bytes arrive in the second half.
    Mounted();
    ASSERT_EQ(WriteString(15, Hello, 12), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 1), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 2), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x7777), LIBRARY_OK);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_TRUE(Erased(kStart, kHalfSize));
    EXPECT_EQ(Bytes(kSecond, 4), Record(2, 4, {2}));
    EXPECT_EQ(Bytes(kSecond + 4, 8), Record(7, 8, {0x77, 0x77}));
    EXPECT_EQ(Bytes(kSecond + 12, 16),
              Record(15, 16, {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0}));
    // The index and the cached address must follow the copies, because the half they pointed into
    // has just been erased.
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
    FillFirstHalfLeaving(4);  // id 1 and id 2 are live, the rest superseded
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    // Of the filled half just one 20-byte and one 4-byte record are live, hence 24.
    EXPECT_EQ(gFlashWriteAddress, kSecond + 24);
    // A half of distinct ids only: compaction gives the same length back.
    for (uint16_t id = 3; gFlashWriteAddress + 20 <= kEnd + 1 && id < 100; ++id) {
        uint8_t text[17] = {static_cast<uint8_t>(id)};
        ASSERT_EQ(WriteString(id, text, 17), LIBRARY_OK);
    }
    // On the RAM layout two more 20-byte records bring the 24 bytes to exactly 64, a full half. On
    // the chip the ids run out first: 97 records give 24 + 1940 = 1964 bytes.
    const uint32_t used = gFlashWriteAddress - kSecond;
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(gFlashWriteAddress - kStart, used);
}

// ---- The demonstration sequence ----------------------------------------------

struct Step {
    // What one call of the demonstration returned and where its record went. The text doubles as a
    // key: the comparison picks its rule by the start of this string.
    const char *call;
    uint32_t status;   // status or value read (low 32 bits)
    uint32_t address;  // where the call's record went, or kNone
};

std::vector<Step> RunDemonstration(uint8_t string3[17])
{
    std::vector<Step> steps;
    // The write itself is an argument, so it has finished before this body looks at the index. A
    // refused write is logged as kNone, since the index still holds the previous record's address
    // and would suggest a success.
    auto wrote = [&](const char *call, uint32_t status, uint16_t id) {
        steps.push_back({call, status, status == LIBRARY_OK ? variablesList[id] : kNone});
    };
    // Members of a braced list are evaluated from left to right, so the address is read after the
    // mount has run. The Defragment steps below depend on the same order.
    steps.push_back({"Mount", MountStore(), gFlashWriteAddress});
    wrote("WriteByte(2, 0x55)", WriteByte(2, 0x55), 2);
    wrote("WriteWord(7, 0x1122)", WriteWord(7, 0x1122), 7);
    wrote("WriteDoubleWord(3, 0x885544AA)", WriteDoubleWord(3, 0x885544AA), 3);
    wrote("WriteDoubleLong(12, ...)", WriteDoubleLong(12, 0x1122334455667788ull), 12);
    wrote("WriteString(15, string1, 12)", WriteString(15, Hello, 12), 15);
    wrote("WriteByte(2, 0x66)", WriteByte(2, 0x66), 2);
    wrote("WriteWord(7, 0x7744)", WriteWord(7, 0x7744), 7);
    wrote("WriteDoubleWord(3, 0xAABBCCDD)", WriteDoubleWord(3, 0xAABBCCDD), 3);
    wrote("WriteDoubleLong(12, ...)", WriteDoubleLong(12, 0xAABBCCDD11223344ull), 12);
    wrote("WriteString(15, string2, 17)", WriteString(15, Hello2015, 17), 15);
    steps.push_back({"ReadByte(2)", ReadByte(2), kNone});
    steps.push_back({"ReadWord(7)", ReadWord(7), kNone});
    steps.push_back({"ReadDoubleWord(3)", ReadDoubleWord(3), kNone});
    // A step keeps 32 bits, so the upper half of the value is logged; it differs between the two
    // values written under this id.
    steps.push_back({"ReadDoubleLong(12) high", static_cast<uint32_t>(ReadDoubleLong(12) >> 32), kNone});
    steps.push_back({"ReadString(15, string3, 17)", ReadString(15, string3, 17), kNone});
    steps.push_back({"Defragment", Defragment(), gFlashWriteAddress});
    wrote("WriteByte(2, 0xCC)", WriteByte(2, 0xCC), 2);
    steps.push_back({"Defragment", Defragment(), gFlashWriteAddress});
    return steps;
}

// Writes before the first compaction land `shift` bytes further on in a later
// run; compaction lays its copies out the same way every time.
void ExpectSteps(const std::vector<Step> &got, const std::vector<Step> &expected, uint32_t shift)
{
    ASSERT_EQ(got.size(), expected.size());
    bool compacted = false;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].call);
        const std::string call = expected[i].call;
        EXPECT_EQ(got[i].status, expected[i].status);
        // Copies start at the beginning of the blank half and follow id order, so neither this
        // address nor those of later writes depend on how far the log had grown. From here on no
        // shift is added.
        if (call == "Defragment") {
            compacted = true;
            EXPECT_EQ(got[i].address, expected[i].address);
        } else if (call.rfind("Write", 0) == 0) {
            const uint32_t want = expected[i].address;
            EXPECT_EQ(got[i].address, want == kNone || compacted ? want : want + shift);
        }
    }
}

#if PLATFORM == KL25
// The live records take 4 + 8 + 8 + 12 + 20 = 52 bytes, or 0x34. That is why the first compaction
// leaves the address at 0x19834 in the second half and the second one at 0x19034 back in the
// first.
const std::vector<Step> kDemonstration = {
    {"Mount", LIBRARY_OK, kNone},
    {"WriteByte(2, 0x55)", LIBRARY_OK, 0x19000},
    {"WriteWord(7, 0x1122)", LIBRARY_OK, 0x19004},
    {"WriteDoubleWord(3, 0x885544AA)", LIBRARY_OK, 0x1900C},
    {"WriteDoubleLong(12, ...)", LIBRARY_OK, 0x19014},
    {"WriteString(15, string1, 12)", LIBRARY_OK, 0x19020},
    {"WriteByte(2, 0x66)", LIBRARY_OK, 0x19030},
    {"WriteWord(7, 0x7744)", LIBRARY_OK, 0x19034},
    {"WriteDoubleWord(3, 0xAABBCCDD)", LIBRARY_OK, 0x1903C},
    {"WriteDoubleLong(12, ...)", LIBRARY_OK, 0x19044},
    {"WriteString(15, string2, 17)", LIBRARY_OK, 0x19050},
    {"ReadByte(2)", 0x66, kNone},
    {"ReadWord(7)", 0x7744, kNone},
    {"ReadDoubleWord(3)", 0xAABBCCDD, kNone},
    {"ReadDoubleLong(12) high", 0xAABBCCDD, kNone},
    {"ReadString(15, string3, 17)", LIBRARY_OK, kNone},
    {"Defragment", LIBRARY_OK, 0x19834},
    {"WriteByte(2, 0xCC)", LIBRARY_OK, 0x19834},
    {"Defragment", LIBRARY_OK, 0x19034},
};
const std::vector<std::pair<uint16_t, uint32_t>> kEndIndex = {
    {2, 0x19000}, {3, 0x19004}, {7, 0x1900C}, {12, 0x19014}, {15, 0x19020}};
constexpr uint32_t kEndLength = 52;
#else
// Each half has 64 bytes here. The first seven writes use 60, so the last three, needing 8, 12 and
// 20, are refused and ids 3, 12 and 15 keep their first values. The live records total 48 bytes,
// which gives 128 + 48 = 176 and then 64 + 48 = 112.
const std::vector<Step> kDemonstration = {
    {"Mount", LIBRARY_OK, kNone},
    {"WriteByte(2, 0x55)", LIBRARY_OK, 64},
    {"WriteWord(7, 0x1122)", LIBRARY_OK, 68},
    {"WriteDoubleWord(3, 0x885544AA)", LIBRARY_OK, 76},
    {"WriteDoubleLong(12, ...)", LIBRARY_OK, 84},
    {"WriteString(15, string1, 12)", LIBRARY_OK, 96},
    {"WriteByte(2, 0x66)", LIBRARY_OK, 112},
    {"WriteWord(7, 0x7744)", LIBRARY_OK, 116},
    {"WriteDoubleWord(3, 0xAABBCCDD)", LIBRARY_FULL_MEMORY, kNone},
    {"WriteDoubleLong(12, ...)", LIBRARY_FULL_MEMORY, kNone},
    {"WriteString(15, string2, 17)", LIBRARY_FULL_MEMORY, kNone},
    {"ReadByte(2)", 0x66, kNone},
    {"ReadWord(7)", 0x7744, kNone},
    {"ReadDoubleWord(3)", 0x885544AA, kNone},
    {"ReadDoubleLong(12) high", 0x11223344, kNone},
    {"ReadString(15, string3, 17)", LIBRARY_OK, kNone},
    {"Defragment", LIBRARY_OK, 176},
    {"WriteByte(2, 0xCC)", LIBRARY_OK, 176},
    {"Defragment", LIBRARY_OK, 112},
};
const std::vector<std::pair<uint16_t, uint32_t>> kEndIndex = {{2, 64}, {3, 68}, {7, 76}, {12, 84}, {15, 96}};
constexpr uint32_t kEndLength = 48;
#endif

TEST_F(Store, DemonstrationSequence)
{
    uint8_t string3[17];
    std::memset(string3, 0xEE, sizeof(string3));
    ExpectSteps(RunDemonstration(string3), kDemonstration, 0);
    // In the larger halves the second string was stored and comes back whole. In the RAM halves it
    // was refused, so the first string is read: 13 payload bytes, with the rest of the buffer left
    // alone.
    if (kOnChip) {
        EXPECT_EQ(std::memcmp(string3, Hello2015, 17), 0);
    } else {
        const uint8_t first13[13] = {'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0, 0};
        EXPECT_EQ(std::memcmp(string3, first13, 13), 0);
        EXPECT_EQ(string3[13], 0xEE);  // left as it was
    }
    for (auto [id, address] : kEndIndex) {
        EXPECT_EQ(variablesList[id], address) << "id " << id;
    }
    EXPECT_EQ(gFlashWriteAddress, kStart + kEndLength);
    // Covers the remainder of the first half and the whole second half, so nothing may be left
    // from the half that was compacted away.
    EXPECT_TRUE(Erased(kStart + kEndLength, FLASH_REGION_SIZE - kEndLength));
    EXPECT_EQ(ReadByte(2), 0xCC);
    EXPECT_EQ(ReadWord(7), 0x7744);
    EXPECT_EQ(ReadDoubleWord(3), kOnChip ? 0xAABBCCDDu : 0x885544AAu);
    EXPECT_EQ(ReadDoubleLong(12), kOnChip ? 0xAABBCCDD11223344ull : 0x1122334455667788ull);
#if PLATFORM == FIR
    const std::vector<uint8_t> head = {0x02, 0x00, 0x04, 0xCC, 0x03, 0x00, 0x08, 0xAA, 0x44, 0x55, 0x88, 0x00};
    EXPECT_EQ(Bytes(64, 12), head);
    EXPECT_TRUE(Erased(112, 80));
    EXPECT_EQ(Bytes(0, 64), std::vector<uint8_t>(64, 0x00)) << "bytes below the region were touched";
    EXPECT_EQ(Bytes(192, 128), std::vector<uint8_t>(128, 0x00)) << "bytes above the region were touched";
#endif
}

#if PLATFORM == KL25
// The first run leaves 52 bytes in the first half, and flash keeps them over a reset. The early
// writes of a later run therefore land 52 bytes further on, while the final image is identical
// because the same newest values are copied in the same order.
TEST_F(Store, DemonstrationAgainAfterResets)
{
    uint8_t string3[17];
    (void)RunDemonstration(string3);
    const auto endState = Bytes(kStart, FLASH_REGION_SIZE);
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE(run);
        Reset();
        std::memset(string3, 0, sizeof(string3));
        ExpectSteps(RunDemonstration(string3), kDemonstration, 52);
        EXPECT_EQ(std::memcmp(string3, Hello2015, 17), 0);
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), endState);
    }
}

// The two compactions of the sequence erase two sectors each, first the old first half and then
// the old second half. The exact list also shows that no erase is spent on mounting blank flash or
// on a spare half that is already blank.
TEST_F(Store, CompactionErasesOneHalfAtATime)
{
    uint8_t string3[17];
    (void)RunDemonstration(string3);
    std::vector<uint32_t> erased;
    for (const auto &command : ftfa_sim::controller().log()) {
        if (command.code == ftfa_sim::kEraseSector) {
            erased.push_back(command.address);
        }
    }
    EXPECT_EQ(erased, (std::vector<uint32_t>{0x19000, 0x19400, 0x19800, 0x19C00}));
}

// ---- Flash failures and power-loss ordering (on-chip controller only) -------

std::vector<ftfa_sim::Command> Programs()
{
    std::vector<ftfa_sim::Command> programs;
    for (const auto &command : ftfa_sim::controller().log()) {
        if (command.code == ftfa_sim::kProgramLongword) {
            programs.push_back(command);
        }
    }
    return programs;
}

// A 12-byte record takes three longwords. If power fails before the last one, the header is still
// erased and a scan sees no record, so the older value of the id stays in force.
TEST_F(Store, RecordIsCommittedByItsHeaderLast)
{
    Mounted();
    ASSERT_EQ(WriteDoubleLong(12, 0x1122334455667788ull), LIBRARY_OK);
    const auto programs = Programs();
    ASSERT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs[0].address, kStart + 4);
    EXPECT_EQ(programs[1].address, kStart + 8);
    EXPECT_EQ(programs[2].address, kStart);  // id and size: the record appears only now
    EXPECT_EQ(Bytes(kStart, 12), Record(12, 12, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

struct FlashFailureCase {
    uint8_t flags;
    uint8_t status;
};

class WriterFlashFailure : public Store, public ::testing::WithParamInterface<FlashFailureCase> {};

TEST_P(WriterFlashFailure, PassesTheStatusThroughAndKeepsTheIndex)
{
    Mounted();
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    const uint32_t at = gFlashWriteAddress;
    auto &sim = ftfa_sim::controller();
    // The word record takes two commands, the tail first and the header second. Adding 1 to the
    // count skips the tail, so the failure hits the longword that would have made the record
    // visible.
    sim.force_flags(sim.commands_launched() + 1, GetParam().flags);  // the header of the next record
    EXPECT_EQ(WriteWord(2, 0x7777), GetParam().status);
    // The index must change only after the whole record is programmed; otherwise a failed write
    // would lose the older value of the id, which is still intact in flash.
    EXPECT_EQ(variablesList[2], kStart);
    EXPECT_EQ(gFlashWriteAddress, at) << "the failed attempt's address stays cached";
    EXPECT_EQ(ReadByte(2), 0x55);
    // The tail longword was programmed behind an erased header: writes report
    // full until compaction reclaims the half.
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_FULL_MEMORY);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_OK);
    EXPECT_EQ(ReadByte(2), 0x55);
}

INSTANTIATE_TEST_SUITE_P(Statuses, WriterFlashFailure,
                         ::testing::Values(FlashFailureCase{ftfa_sim::kACCERR, FLASH_ERROR_ACCESS},
                                           FlashFailureCase{ftfa_sim::kFPVIOL, FLASH_ERROR_PROTECTION},
                                           FlashFailureCase{ftfa_sim::kMGSTAT0, FLASH_ERROR_CMDFAILED}));

TEST_F(Store, RejectedCompactionCopyKeepsTheOldHalf)
{
    Mounted();
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
    const auto image = Bytes(kStart, kHalfSize);
    const auto index = std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList));
    const uint32_t cached = gFlashWriteAddress;
    auto &sim = ftfa_sim::controller();
    // Copying goes by id: id 2 is a single longword, then comes the tail of id 7. The second
    // command from now is therefore that tail, which leaves a partly filled target half behind.
    sim.force_flags(sim.commands_launched() + 1, ftfa_sim::kFPVIOL);  // the tail of id 7's copy
    EXPECT_EQ(Defragment(), FLASH_ERROR_PROTECTION);
    EXPECT_EQ(Bytes(kStart, kHalfSize), image) << "the old half was touched";
    // The partial copy has to go at once. If it stayed, both halves would count as used and the
    // next Defragment could not choose between them.
    EXPECT_TRUE(Erased(kSecond, kHalfSize)) << "the partial copy was left behind";
    EXPECT_EQ(std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList)), index);
    EXPECT_EQ(gFlashWriteAddress, cached);
    EXPECT_EQ(ReadByte(2), 0x66);
    EXPECT_EQ(ReadWord(7), 0x1122);
    // The failure was forced for one command, so the same compaction succeeds when repeated
    // without a new mount.
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(ReadWord(7), 0x1122);
}

TEST_F(Store, LeftoversBehindTheLogMakeTheHalfFull)
{
    Lay(kStart, Record(1, 4, {1}));
    // Offset 4 still reads as erased, so the log seems to end there. A 4-byte record put at that
    // place would be followed directly by these bytes, and the next scan would take them for a
    // header.
    Lay(kStart + 8, {0x12, 0x34, 0x56, 0x78});  // a cut write's tail behind an erased header
    AdoptImage();
    EXPECT_EQ(WriteByte(2, 2), LIBRARY_FULL_MEMORY);  // 4-byte record: the next header is dirty
    // The figure agrees with the refused write: the half is nearly empty, but nothing can be added
    // until compaction has moved the live record away.
    EXPECT_EQ(GetFreeSpace(), 0u);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_TRUE(Erased(kStart, kHalfSize));
    EXPECT_EQ(WriteByte(2, 2), LIBRARY_OK);
    EXPECT_EQ(ReadByte(1), 1);
}

TEST_F(Store, EmptyStoreWithLeftoversIsErasedByDefragment)
{
    Lay(kStart + 4, {0x00, 0x11, 0x22, 0x33});  // the very first write, cut before its header
    Mounted();
    EXPECT_EQ(WriteWord(1, 1), LIBRARY_FULL_MEMORY);
    // No half holds a record, which is otherwise refused as nothing to compact. Because the region
    // is not blank, Defragment erases it and reports success; without this the store could never
    // accept the write that was just refused.
    EXPECT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_TRUE(Erased(kStart, FLASH_REGION_SIZE));
    EXPECT_EQ(WriteWord(1, 1), LIBRARY_OK);
    EXPECT_EQ(Defragment(), LIBRARY_OK);
    // A truly empty store still refuses compaction.
    PowerOn();
    Mounted();
    EXPECT_EQ(Defragment(), LIBRARY_DEFRAGMENT_ERROR);
}

TEST_F(Store, CompactionErasesADirtySpareHalfFirst)
{
    Lay(kStart, Record(1, 4, {1}));
    // The first header of the spare half is erased, so the half counts as blank and compaction may
    // choose it as its target. The old record further back has to be erased first, or the growing
    // log would run into it.
    Lay(kSecond + FLASH_SECTOR_SIZE, Record(9, 4, {9}));  // old records in the spare's second sector
    AdoptImage();
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(Bytes(kSecond, 4), Record(1, 4, {1}));
    EXPECT_TRUE(Erased(kSecond + 4, kHalfSize - 4));
    // Id 9 must not come back to life through the move, neither in flash nor in the index.
    EXPECT_EQ(variablesList[9], kNone);
}

// Describes a compaction cut short: one half still holds the full log, the other a copy that got
// only so far. Mount has to tell them apart from the flash contents alone.
struct RecoveryCase {
    const char *name;
    bool copyInSecond;    // where the copy in progress lies
    size_t copied;        // how many of the live records it holds
    bool related;         // the copy's bytes match the complete half (if not,
                          // the complete half still has more ids)
    bool tornHeader = false;  // the next copy's header only partly programmed
};

class InterruptedCompaction : public Store, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(InterruptedCompaction, MountKeepsTheCompleteHalf)
{
    const RecoveryCase &c = GetParam();
    const uint32_t complete = c.copyInSecond ? kStart : kSecond;
    const uint32_t copy = c.copyInSecond ? kSecond : kStart;
    // The complete half: id 5 twice, then ids 2 and 9; live: 2, 5 (second), 9.
    Lay(complete, Record(5, 4, {0x50}));
    Lay(complete + 4, Record(2, 8, {0x22, 0x22}));
    Lay(complete + 12, Record(5, 4, {0x51}));
    Lay(complete + 16, Record(9, 12, {0x99}));
    // The newest record of each id in id order, exactly what a compaction would write. The
    // superseded first record of id 5 is left out.
    const std::vector<std::vector<uint8_t>> live = {Record(2, 8, {0x22, 0x22}), Record(5, 4, {0x51}),
                                                    Record(9, 12, {0x99})};
    uint32_t a = copy;
    for (size_t i = 0; i < c.copied; ++i) {
        auto r = live[i];
        if (!c.related) {
            // Flips one payload bit. Ids and sizes stay the same, so only a comparison of contents
            // can notice that this half is no copy of the other.
            r[3] ^= 1;
        }
        Lay(a, r);
        a += static_cast<uint32_t>(r.size());
    }
    if (c.tornHeader) {
        // The next copy complete but for its header, which kept some 1 bits.
        auto next = live[c.copied];
        // Programming can only turn 1 bits into 0 bits, so a cut header keeps some ones. For id 5
        // the bytes 05 00 04 51 become 05 FF 04 FF: the size still looks legal but the id reads
        // 0xFF05, far out of range.
        next[1] = 0xFF;
        next[3] = 0xFF;
        Lay(a, next);
    } else if (c.copied < live.size()) {
        Lay(a + 4, {0xAB, 0xCD, 0x00, 0x00});  // the next copy's tail, cut before its header
    }
    Reset();
    gFlashWriteAddress = 0x19123;  // Mount forgets a cached address only when it erases
    ASSERT_EQ(Mount(), LIBRARY_OK);
    EXPECT_TRUE(Erased(copy, kHalfSize));
    EXPECT_EQ(gFlashWriteAddress, kNone);
    EXPECT_EQ(ReadByte(5), 0x51);
    EXPECT_EQ(ReadWord(2), 0x2222);
    // The address within the complete half is unchanged, so Mount kept the old log in place
    // instead of adopting or rebuilding the copy.
    EXPECT_EQ(variablesList[9], complete + 16);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(ReadByte(5), 0x51);
}

// The rows cover both directions, a copy cut early, and a copy with all three live records whose
// source was not yet erased. Even then the original half is kept. With unrelated halves the
// decision rests on the number of ids, three against two.
INSTANTIATE_TEST_SUITE_P(Cuts, InterruptedCompaction,
                         ::testing::Values(RecoveryCase{"OneCopiedIntoSecond", true, 1, true},
                                           RecoveryCase{"AllCopiedIntoSecond", true, 3, true},
                                           RecoveryCase{"TwoCopiedIntoFirst", false, 2, true},
                                           RecoveryCase{"AllCopiedIntoFirst", false, 3, true},
                                           RecoveryCase{"TornHeaderOfTheNextCopy", true, 1, true, true},
                                           RecoveryCase{"TornHeaderInTheFirstHalf", false, 2, true, true},
                                           RecoveryCase{"UnrelatedHalves", true, 2, false}),
                         [](const auto &p) { return std::string(p.param.name); });
#else
// The RAM back-end starts empty on every mount. A cached address surviving the erase would put the
// next record at offset 8, behind an erased header where every scan stops.
TEST_F(Store, RamMountErasesAndForgetsTheCachedAddress)
{
    Mounted();
    ASSERT_EQ(WriteByte(1, 1), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 2), LIBRARY_OK);
    Mounted();  // erases the region again
    EXPECT_EQ(gFlashWriteAddress, kNone);
    EXPECT_EQ(variablesList[1], kNone);
    ASSERT_EQ(WriteByte(3, 3), LIBRARY_OK);
    EXPECT_EQ(variablesList[3], kStart) << "the write landed where no scan can find it";
    Mounted();
    AdoptImage();
    EXPECT_EQ(variablesList[3], kNone);
}
#endif

// ---- Damaged flash ------------------------------------------------------------

struct DamageCase {
    // One damaged header; the test lays it between two sound records and a third one that must
    // stay out of reach.
    const char *name;
    std::vector<uint8_t> header;  // laid at kStart + 8, after two sound records
};

class DamagedHeader : public Store, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedHeader, EndsTheLogAndCompactionRecovers)
{
    const DamageCase &c = GetParam();
    Lay(kStart, Record(1, 4, {0x11}));
    Lay(kStart + 4, Record(2, 4, {0x22}));
    Lay(kStart + 8, c.header);
    Lay(kStart + 12, Record(3, 4, {0x33}));  // beyond the damage: never indexed
    AdoptImage();
    // The two records before the damage stay usable. The scan cannot trust a bad size to find the
    // next header, so it ends there, even though a sound record follows at offset 12.
    EXPECT_EQ(variablesList[1], kStart);
    EXPECT_EQ(variablesList[2], kStart + 4);
    EXPECT_EQ(variablesList[3], kNone);
    EXPECT_EQ(FindRecordAddressById(3), kNone);
    EXPECT_EQ(WriteByte(4, 4), LIBRARY_FULL_MEMORY) << "wrote past damage";
    EXPECT_EQ(Bytes(kStart + 8, static_cast<uint32_t>(c.header.size())), c.header);
    EXPECT_EQ(GetFreeSpace(), 0u);

    // Compaction copies the two indexed records and erases the half together with the damage,
    // which is what makes the store writable again. Id 3 does not survive.
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_TRUE(Erased(kStart, kHalfSize));
    EXPECT_EQ(ReadByte(1), 0x11);
    EXPECT_EQ(ReadByte(2), 0x22);
    EXPECT_EQ(WriteByte(4, 4), LIBRARY_OK);
    EXPECT_EQ(ReadByte(4), 4);
}

// Legal sizes are multiples of four from 4 to 20. A size of 0 would never move the scan forward, 7
// and 3 are not multiples of four, and 24 and 200 exceed the largest record. An id out of range
// does not help: the scan steps over it only if its size is legal.
INSTANTIATE_TEST_SUITE_P(Headers, DamagedHeader,
                         ::testing::Values(DamageCase{"SizeZero", {0x05, 0x00, 0x00, 0x00}},
                                           DamageCase{"SizeSeven", {0x05, 0x00, 0x07, 0x00}},
                                           DamageCase{"Size200", {0x05, 0x00, 200, 0x00}},
                                           DamageCase{"Size24", {0x05, 0x00, 24, 0x00}},
                                           DamageCase{"Id100Size0", {100, 0x00, 0x00, 0x00}},
                                           DamageCase{"IdFFFESize3", {0xFE, 0xFF, 0x03, 0x00}}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(Store, CompactionThatCopiesNothingLeavesAWritableStore)
{
    // Used halves whose records the index never took: the first header is
    // damaged. Compaction copies nothing and both halves end blank.
    for (uint32_t half : {kStart, kSecond}) {
        SCOPED_TRACE(half);
        PowerOn();
        // Id 1 with size 0: the header is not erased, so the half counts as used, yet nothing from
        // it can be indexed.
        Lay(half, {0x01, 0x00, 0x00, 0x00});
        AdoptImage();
        ASSERT_EQ(Defragment(), LIBRARY_OK);
        EXPECT_TRUE(Erased(kStart, FLASH_REGION_SIZE));
        EXPECT_EQ(WriteByte(1, 1), LIBRARY_OK);
        // Two blank halves make the first one the target, also in the round where the damage was
        // in the second. An address left in the cache from before would show up here.
        EXPECT_EQ(variablesList[1], kStart);
    }
}

TEST_F(Store, RecordReachingPastItsHalfEndsTheLog)
{
    Lay(kSecond - 4, {0x01, 0x00, 0x08, 0x00});  // an 8-byte record would cross into the second half
    Lay(kStart, Record(2, 4, {2}));
    // Fills the space up to the bad header with 4-byte records, so the scan really arrives at it.
    // The last good one starts at kSecond - 8.
    for (uint32_t a = kStart + 4; a < kSecond - 4; a += 4) {
        Lay(a, Record(9, 4, {}));
    }
    AdoptImage();
    EXPECT_EQ(variablesList[1], kNone);
    EXPECT_EQ(variablesList[9], kSecond - 8);
    // The last four bytes are occupied by the bad header, so not even the smallest record fits.
    EXPECT_EQ(WriteByte(3, 3), LIBRARY_FULL_MEMORY);
}

// ---- Status-returning reads and space figures ------------------------------

TEST_F(Store, TryReadTellsAStoredAllOnesFromAFailure)
{
    // Preset to 1, a value that no record in this test holds. Failing calls must leave these
    // untouched, and the successful ones later must replace them with all ones.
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
    // A byte record has 4 bytes where a word needs 8. The mismatch is now reported as a status and
    // no longer looks like a stored 0xFFFF.
    EXPECT_EQ(TryReadWord(2, &w), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(TryReadDoubleLong(3, &l), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(TryReadByte(12, &b), LIBRARY_DATA_LENGTH_NOT_ALOVED);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(d, 1u);
    EXPECT_EQ(l, 1u);
    EXPECT_EQ(TryReadByte(2, &b), LIBRARY_OK);
    EXPECT_EQ(TryReadWord(7, &w), LIBRARY_OK);
    EXPECT_EQ(TryReadDoubleWord(3, &d), LIBRARY_OK);
    EXPECT_EQ(TryReadDoubleLong(12, &l), LIBRARY_OK);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(w, 0xFFFF);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    EXPECT_EQ(l, ~0ull);
    EXPECT_EQ(TryReadWord(3, &w), LIBRARY_OK);  // a double word record is 8 bytes too
}

TEST_F(Store, SpaceFiguresTrackTheLog)
{
    // Before mounting both figures are 0, not an error, so 0 does not necessarily mean a full
    // store.
    EXPECT_EQ(GetFreeSpace(), 0u);
    EXPECT_EQ(GetReclaimableSpace(), 0u);
    Mounted();
    EXPECT_EQ(GetFreeSpace(), kHalfSize);
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
    // The three records take 4 + 8 + 4 = 16 bytes. The first value of id 2 is superseded, so its 4
    // bytes are what a compaction would win back.
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 16);
    EXPECT_EQ(GetReclaimableSpace(), 4u);
    const auto index = std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList));
    Reset();
    AdoptImage();  // no cached address: the figures walk the log
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 16);
    EXPECT_EQ(GetReclaimableSpace(), 4u);
    EXPECT_EQ(gFlashWriteAddress, kNone) << "a space figure moved the write address";
    EXPECT_EQ(std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList)), index);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(GetReclaimableSpace(), 0u);
    // Only the 12 live bytes were copied, so free space is the earlier figure plus the 4
    // reclaimable bytes.
    EXPECT_EQ(GetFreeSpace(), kHalfSize - 12);
}

#if PLATFORM == FIR
TEST_F(Store, SpaceFiguresAlongTheDemonstration)
{
    Mounted();
    ASSERT_EQ(WriteByte(2, 0x55), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x1122), LIBRARY_OK);
    ASSERT_EQ(WriteDoubleWord(3, 0x885544AA), LIBRARY_OK);
    ASSERT_EQ(WriteDoubleLong(12, 0x1122334455667788ull), LIBRARY_OK);
    ASSERT_EQ(WriteString(15, Hello, 12), LIBRARY_OK);
    ASSERT_EQ(WriteByte(2, 0x66), LIBRARY_OK);
    ASSERT_EQ(WriteWord(7, 0x7744), LIBRARY_OK);
    // 60 of the 64 bytes are used. The old byte record and the old word record add up to 4 + 8 =
    // 12 reclaimable bytes, and 4 + 12 gives the 16 that are free after compaction.
    EXPECT_EQ(GetFreeSpace(), 4u);
    EXPECT_EQ(GetReclaimableSpace(), 12u);
    EXPECT_EQ(WriteDoubleWord(3, 0xAABBCCDD), LIBRARY_FULL_MEMORY);
    ASSERT_EQ(Defragment(), LIBRARY_OK);
    EXPECT_EQ(GetFreeSpace(), 16u);
    EXPECT_EQ(GetReclaimableSpace(), 0u);
}
#endif

// Random workloads: a write of n bytes succeeds exactly when n <= free space,
// and every id reads back what a plain model of the values says.
TEST_F(Store, FreeSpacePredictsEveryWriteAndValuesMatchAModel)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        PowerOn();
        Mounted();
        uint32_t rng = seed * 2654435761u;
        // Steps the generator, then returns the state without its low 8 bits, which repeat after
        // very short periods in a generator of this kind. Unsigned overflow wraps, so a seed
        // always replays the same workload and a failure can be reproduced.
        auto next = [&] { return rng = rng * 1664525u + 1013904223u, rng >> 8; };
        std::vector<std::vector<uint8_t>> model(100);
        for (int op = 0; op < 300; ++op) {
            // With just 12 ids most writes replace an earlier value, which fills the halves with
            // superseded records and forces many compactions.
            const uint16_t id = static_cast<uint16_t>(next() % 12);
            uint8_t text[17];
            const uint8_t length = static_cast<uint8_t>(next() % 18);
            for (uint8_t &t : text) {
                t = static_cast<uint8_t>(next());
            }
            const uint32_t free = GetFreeSpace();
            const uint32_t size = RoundUpRecordSize(static_cast<uint8_t>(length + 3));
            const uint8_t status = WriteString(id, text, length);
            ASSERT_EQ(status == LIBRARY_OK, size <= free) << "seed " << seed << " op " << op;
            if (status == LIBRARY_OK) {
                model[id].assign(text, text + length);
                // Readers return the padding too, so the model stores it: 6 letters need 9 bytes,
                // are stored as 12, and read back as 9 payload bytes. An empty string becomes one
                // zero byte, so an empty model entry can only mean that the id was never written.
                model[id].resize(size - 3, 0);
            } else {
                ASSERT_EQ(status, LIBRARY_FULL_MEMORY);
                // Has to be taken before Defragment, which brings it down to zero. The refused
                // write is not repeated and the model keeps the older value.
                const uint32_t reclaimable = GetReclaimableSpace();
                ASSERT_EQ(Defragment(), LIBRARY_OK);
                ASSERT_EQ(GetFreeSpace(), free + reclaimable);
            }
            if (next() % 16 == 0) {
                Reset();
                // A reset must lose nothing, so the index is rebuilt from flash alone. Mounting
                // the RAM back-end would erase the records, hence the image is adopted there
                // instead.
                if (kOnChip) {
                    Mounted();
                } else {
                    AdoptImage();
                }
            }
        }
        for (uint16_t id = 0; id < 100; ++id) {
            uint8_t data[17];
            // Length 17 is large enough for any stored record, so the size check cannot refuse it.
            // Ids from 12 upwards were never written and must be reported as missing.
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

}  // namespace
}  // namespace store_test
