// SPDX-License-Identifier: MIT
#include "nvvars_recovery.h"

#include "nvvars_half.h"

namespace {

constexpr uint32_t kHalfBytes = FLASH_REGION_SIZE / 2u;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kErasedLongword = 0xFFFFFFFFu;

/* What a half shows, one bit per fact, so that a reading travels in a
 * register. On its own: */
using HalfReading = uint32_t;
constexpr HalfReading kUntouched = 1u << 0;    /* a log, at most one cut record, then erased */
constexpr HalfReading kCompleteCopy = 1u << 1; /* ids strictly ascending, then erased */
/* Against the other half, from this half's side: */
constexpr HalfReading kCopyInProgressOfOther = 1u << 2; /* no 0 bit outside its canonical copy, erased past it */
constexpr HalfReading kCanonicalCopyOfOther = 1u << 3;  /* exactly its canonical copy */
constexpr HalfReading kHoldsEveryIdOfOther = 1u << 4;   /* a record of every id of it */
constexpr HalfReading kHasLog = 1u << 5;                /* its log holds a record */
/* Bits 8 to 15: how many ids the other half's log holds. */
constexpr uint32_t kOtherIdsShift = 8u;
constexpr uint32_t kIdsMask = 0xFFu;
/* Bits 16 to 23: how many of those ids its own log holds. */
constexpr uint32_t kHeldShift = 16u;

constexpr bool Shows(HalfReading reading, HalfReading facts) { return (reading & facts) == facts; }

/* Where the erased tail of the half begins: every longword from there to
 * the end reads erased (the half size when its last longword does not).
 * Flash from an offset on reads erased exactly when the tail begins at or
 * before it. */
template <typename Half> __attribute__((flatten)) uint32_t ErasedTail(const Half &half)
{
    uint32_t from = kHalfBytes;
    while (from > 0u && half.Word(from - 4u) == kErasedLongword) {
        from -= 4u;
    }
    return from;
}

/* Walks the half's log: visit(offset, id, size) for each record, in log
 * order, up to the first header that is not one (NvvarsClassifyHeader).
 * Returns the log's length. Inlined into each walk, so that no frame lies
 * between a walk and the checks it calls. */
template <typename Half, typename Visit>
__attribute__((always_inline)) inline uint32_t WalkLog(const Half &half, Visit &&visit)
{
    uint32_t offset = 0;
    while (offset < kHalfBytes) {
        const uint32_t header = half.Word(offset);
        if (NvvarsClassifyHeader(header, offset, kHalfBytes) != NVVARS_HEADER_RECORD) {
            break;
        }
        const uint8_t size = NvvarsHeaderSize(header);
        visit(offset, uint32_t{NvvarsHeaderId(header)}, size);
        offset += size;
    }
    return offset;
}

/* The offset of the newest record of each id of the half's log into index,
 * kNone for an id without one. */
template <typename Half> void IndexOf(const Half &half, uint32_t (&index)[FLASH_MAXIMUM_VARIABLES])
{
    for (uint32_t &entry : index) {
        entry = kNone;
    }
    WalkLog(half, [&index](uint32_t offset, uint32_t id, uint8_t) {
        if (id < FLASH_MAXIMUM_VARIABLES) {
            index[id] = offset;
        }
    });
}

/* Reads copy against source: indexes the source into sourceIndex and
 * counts its ids, then reads the copy longword by longword against the
 * source's canonical copy, and along its own log. */
template <typename Half>
HalfReading ReadAgainst(const Half &copy, const Half &source, uint32_t (&sourceIndex)[FLASH_MAXIMUM_VARIABLES])
{
    IndexOf(source, sourceIndex);
    const uint32_t tail = ErasedTail(copy);
    bool covered = true;
    bool equal = true;
    uint32_t ids = 0;
    uint32_t offset = 0;
    for (const uint32_t recordOffset : sourceIndex) {
        if (recordOffset == kNone) {
            continue;
        }
        ++ids;
        const uint32_t size = NvvarsHeaderSize(source.Word(recordOffset));
        for (uint32_t w = 0; w < size; w += 4u) {
            const uint32_t canonical = source.Word(recordOffset + w);
            const uint32_t word = copy.Word(offset + w);
            covered = covered && (canonical & ~word) == 0u;
            equal = equal && canonical == word;
        }
        offset += size;
    }
    const bool inProgress = covered && tail <= offset;
    HalfReading r = ids << kOtherIdsShift;
    r |= inProgress ? kCopyInProgressOfOther : 0u;
    r |= inProgress && equal ? kCanonicalCopyOfOther : 0u;

    uint32_t held = 0;   /* source ids met along the copy's log */
    uint32_t nextId = 0; /* a complete copy's ids rise strictly */
    bool ascending = true;
    offset = WalkLog(copy, [&](uint32_t, uint32_t id, uint8_t) {
        ascending = ascending && id >= nextId && id < FLASH_MAXIMUM_VARIABLES;
        if (ascending && sourceIndex[id] != kNone) {
            ++held;
        }
        nextId = id + 1u;
    });
    r |= held == ids ? kHoldsEveryIdOfOther : 0u;
    /* A cut write leaves at most one record's longwords past the log end. */
    r |= tail <= offset + STORAGE_RECORD_MAXIMUM_SIZE ? kUntouched : 0u;
    r |= ascending && tail <= offset ? kCompleteCopy : 0u;
    r |= offset != 0u ? kHasLog : 0u;
    r |= held << kHeldShift;
    return r;
}

/* A half with cells in between in its first or its last record is neither
 * untouched nor a complete copy: the cut command worked there (an erase
 * from the half's first sector, a copy at its log's end). Apart from
 * ReadAgainst, so that its checks do not deepen that walk's frame. */
template <typename Half> HalfReading AtTheUserMargin(const Half &half, HalfReading r)
{
    if ((r & kHasLog) == 0u) {
        return r;
    }
    uint32_t last = 0;
    WalkLog(half, [&last](uint32_t offset, uint32_t, uint8_t) { last = offset; });
    if (!half.PassesUserMargin(0u, NvvarsHeaderSize(half.Word(0u))) ||
        !half.PassesUserMargin(last, NvvarsHeaderSize(half.Word(last)))) {
        r &= ~(kUntouched | kCompleteCopy);
    }
    return r;
}

NvvarsRecoveryVerdict Keep(bool second, NvvarsRecoveryRow row) { return {row, second}; }

/* The size of the half's first record, 4 (the header longword) when it does
 * not read as a sound one. */
template <typename Half> uint32_t FirstRecordSize(const Half &half)
{
    const uint8_t size = NvvarsHeaderSize(half.Word(0u));
    return NvvarsIsSoundSize(size, 0u, kHalfBytes) ? size : 4u;
}

} // namespace

/* Out of line: the common Mount, over one used half, never pays for it. */
template <typename Half>
__attribute__((noinline)) NvvarsRecoveryVerdict NvvarsDecideTwoUsedHalves(const Half &first, const Half &second,
                                                                          uint32_t (&scratch)[FLASH_MAXIMUM_VARIABLES])
{
    /* Row 8: a used half whose first record fails the margin. */
    const bool firstSound = first.PassesUserMargin(0u, FirstRecordSize(first));
    const bool secondSound = second.PassesUserMargin(0u, FirstRecordSize(second));
    if (firstSound != secondSound) {
        return Keep(!firstSound, NVVARS_ROW_CELLS_IN_BETWEEN);
    }
    const HalfReading b = AtTheUserMargin(second, ReadAgainst(second, first, scratch));
    const HalfReading a = AtTheUserMargin(first, ReadAgainst(first, second, scratch));
    const uint32_t firstIds = (b >> kOtherIdsShift) & kIdsMask;
    const uint32_t secondIds = (a >> kOtherIdsShift) & kIdsMask;
    /* Rows 6 and 7: the half with more ids, the first on a tie. */
    const bool secondHasMoreIds = secondIds > firstIds;

    const bool aSource = Shows(b, kCopyInProgressOfOther) && Shows(a, kUntouched);
    const bool bSource = Shows(a, kCopyInProgressOfOther) && Shows(b, kUntouched);
    const bool aExplained = aSource || Shows(a, kCompleteCopy | kHoldsEveryIdOfOther);
    const bool bExplained = bSource || Shows(b, kCompleteCopy | kHoldsEveryIdOfOther);

    if (aExplained != bExplained) {
        const bool source = aExplained ? aSource : bSource;
        return Keep(bExplained, source ? NVVARS_ROW_COPY_IN_PROGRESS : NVVARS_ROW_COMPLETE_COPY);
    }
    if (aExplained) {
        if (Shows(a, kCanonicalCopyOfOther) != Shows(b, kCanonicalCopyOfOther)) {
            return Keep(Shows(a, kCanonicalCopyOfOther), NVVARS_ROW_CANONICAL_COPY);
        }
        if (Shows(a, kCanonicalCopyOfOther)) {
            return Keep(false, NVVARS_ROW_IDENTICAL);
        }
        /* An explained half is untouched (a complete copy reads erased past
         * its log), so a copy in progress is here the whole test of which
         * half is the source. */
        if (Shows(a, kCopyInProgressOfOther) != Shows(b, kCopyInProgressOfOther)) {
            return Keep(Shows(a, kCopyInProgressOfOther), NVVARS_ROW_COPY_ONE_WAY);
        }
        return Keep(secondHasMoreIds, NVVARS_ROW_UNDECIDABLE);
    }
    /* Row 9: the copy holds more than half of the other's ids (a torn
     * erase changes few of them; a half that shares less is no copy). */
    const uint32_t firstHolds = (a >> kHeldShift) & kIdsMask;
    const uint32_t secondHolds = (b >> kHeldShift) & kIdsMask;
    const bool firstWhole = Shows(a, kCompleteCopy) && !Shows(a, kCopyInProgressOfOther) && 2u * firstHolds > secondIds;
    const bool secondWhole =
        Shows(b, kCompleteCopy) && !Shows(b, kCopyInProgressOfOther) && 2u * secondHolds > firstIds;
    if (firstWhole != secondWhole) {
        return Keep(secondWhole, NVVARS_ROW_WHOLE_COPY);
    }
    return Keep(secondHasMoreIds, NVVARS_ROW_UNEXPLAINED);
}

template NvvarsRecoveryVerdict NvvarsDecideTwoUsedHalves(const NvvarsFlashHalf &, const NvvarsFlashHalf &,
                                                         uint32_t (&)[FLASH_MAXIMUM_VARIABLES]);
