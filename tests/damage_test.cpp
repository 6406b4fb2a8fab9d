// SPDX-License-Identifier: MIT
// Hand-made images of the storage region, each as a device might come back
// with it: damaged headers, foreign ids, torn longwords, leftovers of cut
// writes and compactions, garbage, two used halves. One table for both
// profiles; the rows of a compaction cut short run on the chip only, where
// Mount repairs it (a RAM-backed Mount erases the region). For each image the
// store is mounted over it and driven through a write, a compaction, more
// writes and a reset, checking what is indexed, which writes are refused,
// that compaction recovers, that values survive, and that nothing outside
// the region is touched.
#include "store_fixture.h"

#include "layout.h"
#include "nvvars_recovery.h"

#include <optional>
#include <random>
#include <string>

namespace nvvars::test {
namespace {

using Image = std::vector<uint8_t>; // the whole region, kStart first

constexpr uint16_t kProbe = 50; // written by the test, never by an image
constexpr uint16_t kProbe2 = 51;

Image Blank() { return Image(FLASH_REGION_SIZE, 0xFFu); }

void Put(Image &image, uint32_t address, const std::vector<uint8_t> &bytes)
{
    std::copy(bytes.begin(), bytes.end(), image.begin() + (address - kStart));
}

uint32_t PutLog(Image &image, uint32_t address, const std::vector<std::vector<uint8_t>> &records)
{
    for (const auto &r : records) {
        Put(image, address, r);
        address += static_cast<uint32_t>(r.size());
    }
    return address;
}

// A log in write order, ids 4 and 9 superseded once: newest are id 1 at +16,
// id 4 at +12, id 9 at +24; 32 bytes.
const std::vector<std::vector<uint8_t>> kHistory = {Record(4, 4, {0x41}), Record(9, 8, {0x09, 0x09}),
                                                    Record(4, 4, {0x42}), Record(1, 8, {1, 2, 3, 4}),
                                                    Record(9, 8, {'n', 'i', 'n', 'e'})};
constexpr uint32_t kHistoryEnd = 32;
// What Defragment copies of it: the newest records in id order, 20 bytes.
const std::vector<std::vector<uint8_t>> kCopy = {kHistory[3], kHistory[2], kHistory[4]};

Image WithHistory()
{
    Image image = Blank();
    PutLog(image, kStart, kHistory);
    return image;
}

// Both halves used, for the rows of the two-used-halves decision: `first`
// laid from the first half's start, `second` from the second's.
Image Halves(const std::vector<std::vector<uint8_t>> &first, const std::vector<std::vector<uint8_t>> &second)
{
    Image image = Blank();
    PutLog(image, kStart, first);
    PutLog(image, kSecond, second);
    return image;
}

// The history with the value longword of its newest id 9 (at +28) set back
// to erased, as a torn erase leaves it: its canonical copy lacks the 0 bits
// of kCopy's last value longword.
std::vector<std::vector<uint8_t>> HistoryWithId9ValueErased()
{
    auto history = kHistory;
    std::fill(history[4].begin() + 4, history[4].end(), 0xFFu);
    return history;
}

// The history, and behind it the longwords a write of a `size`-byte record
// cut before its header leaves (its tail, here zeros), in the second half
// behind kCopy in the first.
template <uint8_t kSize> Image CopyThenHistoryWithACutRecord()
{
    Image image = Halves(kCopy, kHistory);
    Put(image, kSecond + kHistoryEnd + 4, std::vector<uint8_t>(kSize - 4u, 0x00));
    return image;
}

// Two byte records, then `header`, then a byte record of id 3 behind it.
Image DamagedAt8(const std::vector<uint8_t> &header)
{
    Image image = Blank();
    PutLog(image, kStart, {Record(1, 4, {0x11}), Record(2, 4, {0x22}), header});
    Put(image, kStart + 8 + static_cast<uint32_t>(header.size()), Record(3, 4, {0x33}));
    return image;
}

Image Random(uint32_t seed)
{
    std::mt19937 rng(seed);
    Image image(FLASH_REGION_SIZE);
    for (uint8_t &b : image) {
        b = static_cast<uint8_t>(rng());
    }
    return image;
}

enum class MountErases { nothing, firstHalf, secondHalf, notPinned };
constexpr uint32_t kNotPinned = 0xEEu;

struct Live {
    uint16_t id;
    uint32_t address;
};

struct ImageCase {
    const char *name;
    Image (*image)();
    // Exactly the ids Mount indexes, with their record addresses (the value
    // is whatever the image holds there); nullopt for images too random to
    // pin, which get the generic checks only.
    std::optional<std::vector<Live>> indexed;
    MountErases erases;
    uint32_t firstWrite;     // status of a byte write right after Mount
    uint32_t defragment;     // status of the Defragment after it
    bool onChipOnly = false; // a compaction cut short, which only an on-chip Mount repairs
    // The row of the two-used-halves decision that the on-chip Mount takes.
    NvvarsRecoveryRow row = NVVARS_ROW_NONE;
};

void PrintTo(const ImageCase &c, std::ostream *os) { *os << c.name; }

// Every flash command since the last call hit the region; clears the log.
void ExpectCommandsInRegion()
{
#if PLATFORM == KL25
    auto &sim = nvvars::sim::TheController();
    EXPECT_EQ(nvvars::host::check::CommandProblem(sim.log()), "");
    sim.clearLog();
#endif
}

bool NoneReadable(const nvvars::host::check::Values &values)
{
    return std::none_of(values.begin(), values.end(), [](const auto &v) { return v.has_value(); });
}

bool BothHalvesUsed()
{
    return nvvars::host::HalfUsed(FlashByte(kStart)) && nvvars::host::HalfUsed(FlashByte(kSecond));
}

uint32_t LiveBytes()
{
    uint32_t live = 0;
    for (uint32_t a : variablesList) {
        live += a == kNone ? 0u : NvvarsHeaderSize(nvvars::host::HeaderAt(FlashByte(a)));
    }
    return live;
}

class DamagedImage : public Store, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(DamagedImage, MountWriteCompactRemount)
{
    const ImageCase &c = GetParam();
    if (c.onChipOnly && !kOnChip) {
        GTEST_SKIP() << "a RAM-backed Mount erases the region; no compaction is ever cut short there";
    }
    const Image image = c.image();
    ASSERT_EQ(image.size(), FLASH_REGION_SIZE);
    Lay(kStart, image);
    if (kOnChip && c.erases != MountErases::notPinned) {
        const uint8_t row = NvvarsHostRecoveryRow();
        EXPECT_EQ(int{row}, int{c.row}) << "decided by: " << NvvarsRecoveryRowName(row);
    }
    AdoptImage();

    switch (c.erases) {
    case MountErases::nothing:
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), image) << "Mount changed flash";
        break;
    case MountErases::firstHalf:
        EXPECT_TRUE(Erased(kStart, kHalfSize));
        EXPECT_EQ(Bytes(kSecond, kHalfSize), Image(image.begin() + kHalfSize, image.end()));
        break;
    case MountErases::secondHalf:
        EXPECT_TRUE(Erased(kSecond, kHalfSize));
        EXPECT_EQ(Bytes(kStart, kHalfSize), Image(image.begin(), image.begin() + kHalfSize));
        break;
    case MountErases::notPinned:
        break;
    }
    ExpectSaneIndex();
    auto values = Values();
    if (c.indexed) {
        std::vector<uint32_t> expected(FLASH_MAXIMUM_VARIABLES, kNone);
        for (const Live &l : *c.indexed) {
            expected[l.id] = l.address;
        }
        EXPECT_EQ(std::vector<uint32_t>(std::begin(variablesList), std::end(variablesList)), expected);
        for (const Live &l : *c.indexed) {
            const uint8_t size = NvvarsHeaderSize(nvvars::host::HeaderAt(&image[l.address - kStart]));
            ASSERT_TRUE(values[l.id].has_value()) << "id " << l.id;
            EXPECT_EQ(*values[l.id],
                      Image(image.begin() + (l.address - kStart) + 3, image.begin() + (l.address - kStart) + size))
                << "id " << l.id << " does not read as the image holds it";
        }
    }

    // A write lands behind the log, or is refused when damage or leftovers
    // stand where it would go; the free-space figure says which.
    const uint32_t free = GetFreeSpace();
    const auto beforeWrite = Bytes(kStart, FLASH_REGION_SIZE);
    const uint8_t written = WriteByte(kProbe, 0x5A);
    if (c.firstWrite != kNotPinned) {
        EXPECT_EQ(written, c.firstWrite);
    }
    EXPECT_EQ(written == LIBRARY_OK, free >= 4u) << "free space " << free;
    if (written == LIBRARY_OK) {
        EXPECT_EQ(ReadByte(kProbe), 0x5A);
        values = Values();
        if (!BothHalvesUsed()) {
            // The record landed where the index build finds it again.
            Reset();
            AdoptImage();
            EXPECT_EQ(Values(), values) << "a write that succeeded was lost over a reset";
        }
    } else {
        EXPECT_EQ(written, LIBRARY_FULL_MEMORY);
        EXPECT_EQ(Values(), values);
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), beforeWrite) << "a refused write changed flash";
    }
    ExpectCommandsInRegion();

    const auto beforeCompaction = Bytes(kStart, FLASH_REGION_SIZE);
    const uint32_t compacted = Defragment();
    if (c.defragment != kNotPinned) {
        EXPECT_EQ(compacted, c.defragment);
    }
    if (compacted == LIBRARY_OK) {
        // Nothing lost, the old half and everything behind the copies erased.
        EXPECT_EQ(Values(), values);
        ExpectSaneIndex();
        EXPECT_EQ(GetReclaimableSpace(), 0u);
        EXPECT_EQ(GetFreeSpace(), kHalfSize - LiveBytes());
        const bool firstActive = nvvars::host::HalfUsed(FlashByte(kStart));
        EXPECT_TRUE(Erased(firstActive ? kSecond : kStart, kHalfSize)) << "the spare half holds leftovers";

        // Later writes succeed and survive a reset.
        uint8_t text[17] = {'a', 'f', 't', 'e', 'r'};
        EXPECT_EQ(WriteString(kProbe2, text, 17), LIBRARY_OK) << "no write after compaction";
        EXPECT_EQ(WriteByte(kProbe, 0xA5), LIBRARY_OK);
        values = Values();
        Reset();
        AdoptImage();
        EXPECT_EQ(Values(), values) << "values lost over a reset";
        ExpectSaneIndex();
    } else {
        // Refused: both halves are used; nothing changes, now or at the next
        // mount, and every id stays absent.
        EXPECT_EQ(compacted, LIBRARY_DEFRAGMENT_ERROR);
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), beforeCompaction);
        Reset();
        AdoptImage();
        EXPECT_EQ(Bytes(kStart, FLASH_REGION_SIZE), beforeCompaction) << "a later Mount erased";
        EXPECT_TRUE(NoneReadable(Values()));
    }
    ExpectCommandsInRegion();
#if PLATFORM == KL25
    EXPECT_EQ(nvvars::host::check::OutsideRegionProblem(FlashByte(0), nvvars::sim::kFlashSize, 0xFF), "");
#else
    EXPECT_EQ(nvvars::host::check::OutsideRegionProblem(FlashByte(0), sizeof(gArray), 0x00), "");
#endif
}

const std::vector<Live> kHistoryNewest = {{1, kStart + 16}, {4, kStart + 12}, {9, kStart + 24}};

INSTANTIATE_TEST_SUITE_P(
    Images, DamagedImage,
    ::testing::Values(
        ImageCase{"Erased", Blank, std::vector<Live>{}, MountErases::nothing, LIBRARY_OK, LIBRARY_OK},
        ImageCase{"History", WithHistory, kHistoryNewest, MountErases::nothing, LIBRARY_OK, LIBRARY_OK},

        // A header whose size is no record's: the log ends before it.
        ImageCase{"HeaderSize0", [] { return DamagedAt8({0x05, 0x00, 0, 0x00}); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}}, MountErases::nothing, LIBRARY_FULL_MEMORY,
                  LIBRARY_OK},
        ImageCase{"HeaderSize7", [] { return DamagedAt8({0x05, 0x00, 7, 0x00}); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}}, MountErases::nothing, LIBRARY_FULL_MEMORY,
                  LIBRARY_OK},
        ImageCase{"HeaderSize200", [] { return DamagedAt8({0x05, 0x00, 200, 0x00}); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}}, MountErases::nothing, LIBRARY_FULL_MEMORY,
                  LIBRARY_OK},
        // One record buffer past the largest record a store writes.
        ImageCase{"HeaderSize24", [] { return DamagedAt8({0x05, 0x00, 24, 0x00}); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}}, MountErases::nothing, LIBRARY_FULL_MEMORY,
                  LIBRARY_OK},
        // Nothing sound to keep: the whole half is damage.
        ImageCase{"FirstHeaderSize0",
                  [] {
                      Image image = Blank();
                      Put(image, kStart, {0x05, 0x00, 0, 0x00});
                      return image;
                  },
                  std::vector<Live>{}, MountErases::nothing, LIBRARY_FULL_MEMORY, LIBRARY_OK},

        // Ids the store never writes: a sound size is stepped over, an
        // unsound one ends the log.
        ImageCase{"Id100SoundSize", [] { return DamagedAt8(Record(100, 8, {0x64})); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}, {3, kStart + 16}}, MountErases::nothing,
                  LIBRARY_OK, LIBRARY_OK},
        ImageCase{"IdFFFESoundSize", [] { return DamagedAt8(Record(0xFFFE, 12, {})); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}, {3, kStart + 20}}, MountErases::nothing,
                  LIBRARY_OK, LIBRARY_OK},
        ImageCase{"Id100UnsoundSize", [] { return DamagedAt8({100, 0x00, 6, 0x00}); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}}, MountErases::nothing, LIBRARY_FULL_MEMORY,
                  LIBRARY_OK},
        ImageCase{"Id100Size0", [] { return DamagedAt8({100, 0x00, 0, 0x00}); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}}, MountErases::nothing, LIBRARY_FULL_MEMORY,
                  LIBRARY_OK},
        ImageCase{"IdFFFESize3", [] { return DamagedAt8({0xFE, 0xFF, 3, 0x00}); },
                  std::vector<Live>{{1, kStart}, {2, kStart + 4}}, MountErases::nothing, LIBRARY_FULL_MEMORY,
                  LIBRARY_OK},

        // A header longword programmed in part: the id landed, the size did
        // not; the record's tail (programmed first) stands behind it.
        ImageCase{"TornHeader",
                  [] {
                      Image image = WithHistory();
                      Put(image, kStart + kHistoryEnd, {0x06, 0x00, 0xFF, 0xFF, 0x06, 0x00, 0x00, 0x00});
                      return image;
                  },
                  kHistoryNewest, MountErases::nothing, LIBRARY_FULL_MEMORY, LIBRARY_OK},
        // A write cut after its tail: the header still reads erased.
        ImageCase{"LeftoversAfterLogEnd",
                  [] {
                      Image image = WithHistory();
                      Put(image, kStart + kHistoryEnd + 4, {0x77, 0x77, 0x77, 0x77, 0x77, 0x00, 0x00, 0x00});
                      return image;
                  },
                  kHistoryNewest, MountErases::nothing, LIBRARY_FULL_MEMORY, LIBRARY_OK},
        // The spare half's first header reads erased, garbage lies behind it:
        // compaction must erase it before copying.
        ImageCase{"GarbageInSpareHalf",
                  [] {
                      Image image = WithHistory();
                      std::mt19937 rng(7);
                      for (uint32_t a = kSecond + 4; a <= kEnd; ++a) {
                          image[a - kStart] = static_cast<uint8_t>(rng());
                      }
                      return image;
                  },
                  kHistoryNewest, MountErases::nothing, LIBRARY_OK, LIBRARY_OK},
        ImageCase{"HistoryInSecondHalf",
                  [] {
                      Image image = Blank();
                      PutLog(image, kSecond, kHistory);
                      return image;
                  },
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::nothing,
                  LIBRARY_OK, LIBRARY_OK},

        // Both halves used, the second not a copy in progress of the first
        // and no complete copy of it: no power cut leaves this, and Mount
        // keeps the half with more ids, so that the store takes writes.
        ImageCase{"BothUsedUnrelated",
                  [] {
                      Image image = WithHistory();
                      PutLog(image, kSecond, {Record(8, 4, {0x88}), Record(2, 4, {0x22})});
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_UNEXPLAINED},
        // The newest records in id order, one bit of a value set: a copy in
        // progress that an erase began to undo. The first half is kept.
        ImageCase{"BothUsedCopyWithAByteChanged",
                  [] {
                      Image image = WithHistory();
                      auto copy = kCopy;
                      copy[1][3] = 0x43;
                      PutLog(image, kSecond, copy);
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_ONE_WAY},
        // The right records, out of id order: no copy; more ids in the first.
        ImageCase{"BothUsedCopyOutOfOrder",
                  [] {
                      Image image = WithHistory();
                      PutLog(image, kSecond, {kCopy[2], kCopy[0]});
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_UNEXPLAINED},

        // A compaction cut short: the second half holds a complete or partial
        // copy of the first half's newest records. Mount erases the copy and
        // keeps the first half.
        ImageCase{"SecondHalfCompleteCopy",
                  [] {
                      Image image = WithHistory();
                      PutLog(image, kSecond, kCopy);
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_CANONICAL_COPY},
        ImageCase{"SecondHalfPartialCopy",
                  [] {
                      Image image = WithHistory();
                      PutLog(image, kSecond, {kCopy[0], kCopy[1]});
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_IN_PROGRESS},
        ImageCase{"SecondHalfPartialCopyEndingInATornHeader",
                  [] {
                      Image image = WithHistory();
                      const uint32_t end = PutLog(image, kSecond, {kCopy[0]});
                      Put(image, end, {0x04, 0x00, 0xFF, 0xFF});
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_IN_PROGRESS},
        ImageCase{"FirstHalfPartialCopy",
                  [] {
                      Image image = Blank();
                      PutLog(image, kSecond, kHistory);
                      PutLog(image, kStart, {kCopy[0]});
                      return image;
                  },
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_IN_PROGRESS},

        // A partial copy, and the tail of the next copy cut before its header.
        ImageCase{"SecondHalfPartialCopyWithTheNextTail",
                  [] {
                      Image image = WithHistory();
                      const uint32_t end = PutLog(image, kSecond, {kCopy[0], kCopy[1]});
                      Put(image, end + 4, std::vector<uint8_t>(kCopy[2].begin() + 4, kCopy[2].end()));
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_IN_PROGRESS},
        ImageCase{"FirstHalfCompleteCopy",
                  [] {
                      Image image = Blank();
                      PutLog(image, kSecond, kHistory);
                      PutLog(image, kStart, kCopy);
                      return image;
                  },
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_CANONICAL_COPY},
        // The next copy complete but for its header longword, which kept some
        // of its 1 bits (id high byte and first value byte still erased).
        ImageCase{"FirstHalfPartialCopyEndingInATornHeader",
                  [] {
                      Image image = Blank();
                      PutLog(image, kSecond, kHistory);
                      const uint32_t end = PutLog(image, kStart, {kCopy[0], kCopy[1]});
                      auto torn = kCopy[2];
                      torn[1] = 0xFF;
                      torn[3] = 0xFF;
                      Put(image, end, torn);
                      return image;
                  },
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_IN_PROGRESS},

        // The erase of the old half after a complete copy, torn: the copy is
        // kept, whatever of the old half survived.
        ImageCase{"OldHalfEraseTornLeavingItsFirstWords",
                  [] {
                      Image image = WithHistory();
                      std::fill(image.begin() + 12, image.begin() + kHalfSize, 0xFFu); // a trailing part erased
                      PutLog(image, kSecond, kCopy);
                      return image;
                  },
                  std::vector<Live>{{1, kSecond}, {4, kSecond + 8}, {9, kSecond + 12}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COMPLETE_COPY},
        ImageCase{"OldHalfEraseTornInSomeWords",
                  [] {
                      Image image = WithHistory();
                      Put(image, kStart + 4, {0xFF, 0xFF, 0xFF, 0xFF}); // the header of id 9
                      Put(image, kStart + 20, {0xFF, 0xFF, 0xFF, 0xFF});
                      PutLog(image, kSecond, kCopy);
                      return image;
                  },
                  std::vector<Live>{{1, kSecond}, {4, kSecond + 8}, {9, kSecond + 12}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COMPLETE_COPY},
        // A copy in progress that the recovery's erase began to undo: bits
        // set again in it never make it the half to keep.
        ImageCase{"CopyInProgressPartlyErasedAgain",
                  [] {
                      Image image = WithHistory();
                      auto copy = kCopy;
                      copy[0][4] = 0xFF;
                      PutLog(image, kSecond, {copy[0], copy[1]});
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_IN_PROGRESS},
        // A copy's first header cut while it was programmed: the id landed,
        // the size did not. The first half reads used by its id alone.
        ImageCase{"TornCopyHeaderInTheFirstHalf",
                  [] {
                      Image image = Blank();
                      Put(image, kStart, {0x01, 0x00, 0xFF, 0xFF});
                      PutLog(image, kSecond, {Record(1, 4, {0x11}), Record(3, 4, {0x33})});
                      return image;
                  },
                  std::vector<Live>{{1, kSecond}, {3, kSecond + 4}}, MountErases::firstHalf, LIBRARY_OK, LIBRARY_OK,
                  true, NVVARS_ROW_COPY_IN_PROGRESS},
        // The same records in both halves: the first half is kept.
        ImageCase{"SameRecordsInBothHalves",
                  [] {
                      Image image = Blank();
                      PutLog(image, kStart, {Record(2, 4, {0x22}), Record(5, 8, {0x55, 0x05})});
                      PutLog(image, kSecond, {Record(2, 4, {0x22}), Record(5, 8, {0x55, 0x05})});
                      return image;
                  },
                  std::vector<Live>{{2, kStart}, {5, kStart + 4}}, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK,
                  true, NVVARS_ROW_IDENTICAL},
        // Undecidable: each half a complete copy of id 1 with another value.
        // The second could be the copy of a first half that held 0x11 and
        // then 0x22, whose erase was torn back to its first record; the
        // first the copy of a second half that held 0x22 and then 0x11. The
        // first half is kept, whole.
        ImageCase{"UndecidablePairKeepsTheFirstHalf",
                  [] {
                      Image image = Blank();
                      PutLog(image, kStart, {Record(1, 4, {0x11})});
                      PutLog(image, kSecond, {Record(1, 4, {0x22})});
                      return image;
                  },
                  std::vector<Live>{{1, kStart}}, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true,
                  NVVARS_ROW_UNDECIDABLE},
        // The rules of the two-used-halves decision, each with its mirror
        // (halves swapped). Where a rule can keep the half the id-count
        // fallback would not (first on a tie), a row shows it, so that a slip
        // in the rule cannot hide behind the fallback.
        //
        // Source of a copy in progress, the only half explained: the first
        // half is kCopy with a bit of id 1 set again (it reads id 3), which
        // an erase of a copy can leave. Both hold three ids, but the first
        // lacks id 1, so it is no complete copy of the second.
        ImageCase{"SourceOfACopyWithAnIdBitSetAgain",
                  [] {
                      auto copy = kCopy;
                      copy[0][0] = 0x03;
                      return Halves(copy, kHistory);
                  },
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_IN_PROGRESS},
        // A complete copy holding every id of the other half, the only half
        // explained: the old half's erase was torn in a value longword, so
        // the copy carries 0 bits the old half lacks there and is no copy of
        // it in progress. Both hold three ids.
        ImageCase{"CompleteCopyBesideAnOldHalfTornInAValue",
                  [] { return Halves(kCopy, HistoryWithId9ValueErased()); },
                  std::vector<Live>{{1, kStart}, {4, kStart + 8}, {9, kStart + 12}}, MountErases::secondHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COMPLETE_COPY},
        ImageCase{"OldHalfTornInAValueBesideACompleteCopy",
                  [] { return Halves(HistoryWithId9ValueErased(), kCopy); },
                  std::vector<Live>{{1, kSecond}, {4, kSecond + 8}, {9, kSecond + 12}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COMPLETE_COPY},
        // A complete copy that lacks one id of the other half (id 0, first in
        // the canonical order, so it is no prefix of that half's copy
        // either): no half is explained; the copy holds 3 of the other's 4
        // ids, as after a torn erase that changed an id of the other half,
        // and is kept whole.
        ImageCase{"CompleteCopyLackingAnIdOfTheOtherHalf",
                  [] {
                      auto history = kHistory;
                      history.push_back(Record(0, 4, {0x10}));
                      return Halves(history, kCopy);
                  },
                  std::vector<Live>{{1, kSecond}, {4, kSecond + 8}, {9, kSecond + 12}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_WHOLE_COPY},
        // Both explained, neither exactly the other's canonical copy: the
        // half that the other could be a copy of is kept. Mirror of
        // BothUsedCopyWithAByteChanged; both hold three ids.
        ImageCase{"CopyWithAByteChangedInTheFirstHalf",
                  [] {
                      auto copy = kCopy;
                      copy[1][3] = 0x43;
                      return Halves(copy, kHistory);
                  },
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COPY_ONE_WAY},
        // Neither explained: the half with more ids, here the second.
        ImageCase{"NeitherExplainedTheSecondHoldsMoreIds",
                  [] { return Halves({Record(8, 4, {0x88}), Record(2, 4, {0x22})}, kHistory); },
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_UNEXPLAINED},

        // The traces the decision reads, each in a state where it alone
        // decides which half is kept.
        //
        // A 0 bit in the last longword of the first half: kCopy there is no
        // copy of the second half, nor a complete copy; neither half is
        // explained, and on the tie of ids the first is kept. Its free run
        // then fails its check, so writes report full until Defragment.
        ImageCase{"CopyWithA0BitInTheLastLongwordOfItsHalf",
                  [] {
                      Image image = Halves(kCopy, kHistory);
                      Put(image, kSecond - 4u, {0x00, 0x00, 0x00, 0x00});
                      return image;
                  },
                  std::vector<Live>{{1, kStart}, {4, kStart + 8}, {9, kStart + 12}}, MountErases::secondHalf,
                  LIBRARY_FULL_MEMORY, LIBRARY_OK, true, NVVARS_ROW_UNEXPLAINED},
        // The record under way in the second half reads size 8 where the
        // first half's newest id 9 is 12 bytes: a 0 bit of the size byte
        // that the source lacks, so no copy of the first half; it is a
        // complete copy holding every id, and is kept.
        ImageCase{"CopyWhoseRecordUnderWayHasAnotherSizeByte",
                  [] {
                      auto history = kHistory;
                      history[4] = Record(9, 12, {'n', 'i', 'n', 'e'});
                      return Halves(history, kCopy);
                  },
                  std::vector<Live>{{1, kSecond}, {4, kSecond + 8}, {9, kSecond + 12}}, MountErases::firstHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COMPLETE_COPY},
        // One id twice in the second half, ascending otherwise and erased
        // behind: no complete copy, though its four records match the
        // first half's four ids in number. Taking it for one would drop id
        // 12; the first half holds more ids.
        ImageCase{"HalfWithOneIdTwiceIsNoCompleteCopy",
                  [] {
                      auto history = kHistory;
                      history.push_back(Record(12, 4, {0x12}));
                      return Halves(history, {kCopy[0], Record(4, 4, {0x41}), kCopy[1], kCopy[2]});
                  },
                  std::vector<Live>{{1, kStart + 16}, {4, kStart + 12}, {9, kStart + 24}, {12, kStart + 32}},
                  MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_UNEXPLAINED},
        // The second half's log with one cut record of each size behind it
        // is untouched, and the source of the first half, its exact
        // canonical copy. Longwords past one record's length make it touched:
        // then the first half, a complete copy, is kept.
        ImageCase{"SourceWithACutRecordOf8", CopyThenHistoryWithACutRecord<8>,
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_FULL_MEMORY, LIBRARY_OK, true, NVVARS_ROW_CANONICAL_COPY},
        ImageCase{"SourceWithACutRecordOf12", CopyThenHistoryWithACutRecord<12>,
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_FULL_MEMORY, LIBRARY_OK, true, NVVARS_ROW_CANONICAL_COPY},
        ImageCase{"SourceWithACutRecordOf16", CopyThenHistoryWithACutRecord<16>,
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_FULL_MEMORY, LIBRARY_OK, true, NVVARS_ROW_CANONICAL_COPY},
        ImageCase{"SourceWithACutRecordOf20", CopyThenHistoryWithACutRecord<20>,
                  std::vector<Live>{{1, kSecond + 16}, {4, kSecond + 12}, {9, kSecond + 24}}, MountErases::firstHalf,
                  LIBRARY_FULL_MEMORY, LIBRARY_OK, true, NVVARS_ROW_CANONICAL_COPY},
        ImageCase{"LogWithLongwordsPastOneCutRecord", CopyThenHistoryWithACutRecord<24>,
                  std::vector<Live>{{1, kStart}, {4, kStart + 8}, {9, kStart + 12}}, MountErases::secondHalf,
                  LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_COMPLETE_COPY},
        // kCopy in ascending order, then a programmed longword just past
        // where a cut record could reach: no complete copy; neither half is
        // explained, and on the tie the first is kept.
        ImageCase{"CompleteCopyFollowedByProgrammedFlash",
                  [] {
                      Image image = Halves(kHistory, kCopy);
                      Put(image, kSecond + 40, {0x00, 0x00, 0x00, 0x00});
                      return image;
                  },
                  kHistoryNewest, MountErases::secondHalf, LIBRARY_OK, LIBRARY_OK, true, NVVARS_ROW_UNEXPLAINED},
        // Both halves hold kCopy, the second with a cut record's tail behind
        // it: the first equals the second's canonical copy, but the second
        // is not the first's (flash behind it), so the second is the source
        // and is kept; the identical pair would keep the first.
        ImageCase{"CanonicalCopyWithProgrammedFlashBehindIt",
                  [] {
                      Image image = Halves(kCopy, kCopy);
                      Put(image, kSecond + 24, {0x00, 0x00, 0x00, 0x00});
                      return image;
                  },
                  std::vector<Live>{{1, kSecond}, {4, kSecond + 8}, {9, kSecond + 12}}, MountErases::firstHalf,
                  LIBRARY_FULL_MEMORY, LIBRARY_OK, true, NVVARS_ROW_CANONICAL_COPY},

        // A header whose id and size read erased but whose first value byte
        // is programmed: not a free place, so writes report full and the
        // free-space figure agrees.
        ImageCase{"EndHeaderWithItsValueByteProgrammed",
                  [] {
                      Image image = WithHistory();
                      Put(image, kStart + kHistoryEnd, {0xFF, 0xFF, 0xFF, 0x00});
                      return image;
                  },
                  kHistoryNewest, MountErases::nothing, LIBRARY_FULL_MEMORY, LIBRARY_OK},

        // Whole-region garbage: nothing readable to keep, and the store must
        // be usable again after one compaction.
        // Both halves' first headers read used: on the chip Mount takes the
        // one for a copy cut short and erases it.
        ImageCase{"AllZeros", [] { return Image(FLASH_REGION_SIZE, 0x00); }, std::vector<Live>{},
                  MountErases::notPinned, LIBRARY_FULL_MEMORY, LIBRARY_OK, true},
        ImageCase{"Random1", [] { return Random(1); }, std::nullopt, MountErases::notPinned, kNotPinned, kNotPinned},
        ImageCase{"Random2", [] { return Random(2); }, std::nullopt, MountErases::notPinned, kNotPinned, kNotPinned},
        ImageCase{"Random3", [] { return Random(3); }, std::nullopt, MountErases::notPinned, kNotPinned,
                  kNotPinned}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace nvvars::test
