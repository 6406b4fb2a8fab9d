// SPDX-License-Identifier: MIT
#include "image.h"

#include "formats.h"
#include "nvvars.h"
#include "nvvars_recovery.h"

#include <algorithm>
#include <iostream>

namespace nvvars::tool {

namespace {

/* The raw decode must agree with what the store indexed, or the display would
 * mislead: every index entry is the last record of its id in the indexed
 * half, and the store's log length (live plus reclaimable bytes) is the
 * decoded one. */
void CrossCheck(const Image &img)
{
    // The index belongs to the store after mounting, so it is compared with the decode of the
    // mounted bytes, not of the file's.
    const int indexed = IndexedHalf(img.mounted);
    uint64_t live = 0;
    for (uint16_t id = 0; id < kIds; ++id) {
        uint32_t expected = kNoAddress;
        uint8_t size = 0;
        if (indexed >= 0) {
            for (const Record &r : img.mounted.halves[static_cast<size_t>(indexed)].records) {
                if (r.id == id) {
                    // Records run in log order, so a later match replaces an earlier one and the
                    // last stands: id 3 written as 8 bytes and then as 4 ends with the second
                    // offset and size 4.
                    expected = StoreAddress(r.offset);
                    size = r.size;
                }
            }
        }
        const uint32_t entry = IndexEntry(id);
        // Also fails when only one side has a record; with no half indexed, each entry must be
        // kNoAddress.
        if (entry != expected) {
            throw ToolError("internal: the store indexes id " + std::to_string(id) + " at " +
                                (entry == kNoAddress ? std::string("no record") : Addr(entry)) +
                                ", the decoded log at " +
                                (expected == kNoAddress ? std::string("no record") : Addr(expected)),
                            kExitInternal);
        }
        live += size;
    }
    const uint64_t logLength = indexed >= 0 ? img.mounted.halves[static_cast<size_t>(indexed)].logLength : 0u;
    // What is not live must be reclaimable: id 1 twice at 8 bytes and id 2 once at 12 give a log
    // of 28, with 20 live and 8 reclaimable. Records of ids from kIds up are not counted live
    // here, so the sum holds only if the store counts them as reclaimable.
    if (live + img.reclaimable != logLength) {
        throw ToolError("internal: the store's log is " + std::to_string(live + img.reclaimable) +
                            " bytes, the decoded one " + std::to_string(logLength),
                        kExitInternal);
    }
}

} // namespace

// Fills the Image in a fixed order: load the file, decode it raw, mount it in the store, then take
// the store's view. Later IndexEntry calls read the store, not the Image, so an Image goes with
// the latest Open only.
Image Open(const std::string &path, Access access)
{
    Image img;
    img.file = LoadRegionFile(path, kGeometry, access);
    // The file can place the region elsewhere than the current geometry. The switch comes before
    // the decode and the mount because store addresses are built on kGeometry.regionStart.
    if (img.file.regionStart != kGeometry.regionStart) {
        UseRegion({img.file.regionStart, kGeometry.regionSize, kOnchipRegion.sectorSize, kGeometry.wholeSize}, false,
                  false);
    }
    // Decoded before MountStore, which may erase a half or change bytes; layout is what the file
    // held, mounted what the store left.
    img.layout = DecodeRegion(img.file.region);
    LoadStore(img.file.region);
    img.mount = MountStore();
    img.mountedBytes = StoreRegion();
    img.mounted = DecodeRegion(img.mountedBytes);
    img.free = GetFreeSpace();
    img.reclaimable = GetReclaimableSpace();
    CrossCheck(img);
    return img;
}

std::string BothUsedText(const Image &img)
{
    if (img.mount.erasedHalf >= 0) {
        return std::string("both halves used: mounting erases the ") + HalfName(img.mount.erasedHalf) +
               " half and keeps the " + HalfName(1 - img.mount.erasedHalf) + " (decided by row " +
               std::to_string(img.mount.row) + ", " + NvvarsRecoveryRowName(img.mount.row) + ")";
    }
    return kMountRecovers ? "both halves used and neither is a copy in progress of the other: mounting keeps both "
                            "and indexes nothing (every id reads absent); defrag refuses"
                          : "both halves used: the store indexes nothing (every id reads absent); defrag refuses";
}

std::string MountText(const Image &img)
{
    const int indexed = IndexedHalf(img.mounted);
    std::string text;
    // Judged by the layout before mounting, while indexed comes from after it: a half erased by
    // the mount still counts as used here.
    if (img.layout.halves[0].used && img.layout.halves[1].used) {
        if (img.mount.erasedHalf < 0) {
            return BothUsedText(img);
        }
        text = BothUsedText(img) + "; then ";
    }
    if (indexed < 0) {
        return text + "both halves blank, an empty store";
    }
    std::string ids;
    unsigned count = 0;
    for (uint16_t id = 0; id < kIds; ++id) {
        if (IndexEntry(id) != kNoAddress) {
            ids += (count++ == 0u ? "" : " ") + std::to_string(id);
        }
    }
    return text + "indexes the " + HalfName(indexed) + " half: " + std::to_string(count) +
           (count == 1u ? " id" : " ids") + (count != 0u ? " (" + ids + ")" : "");
}

// An empty result is the sound verdict of check, dump and PrepareStore. Order matters, since
// check's text and the refusal show only the first entry: two used halves come before anything
// found within a half. Damage is looked for in layout, while the effect on writes follows mounted
// and free.
std::vector<std::string> Problems(const Image &img)
{
    std::vector<std::string> problems;
    const bool bothUsed = img.layout.halves[0].used && img.layout.halves[1].used;
    if (bothUsed) {
        problems.push_back(BothUsedText(img));
    }
    const int writeHalf = WriteHalf(img.mounted);
    /* Defrag clears damage in the half written to, unless it refuses. */
    const bool defragRefuses = img.mounted.halves[0].used && img.mounted.halves[1].used;
    const std::string full = defragRefuses ? "writes report full" : "writes report full until defrag";
    for (int h = 0; h < 2; ++h) {
        if (h == img.mount.erasedHalf) {
            continue; /* the copy in progress: mounting discards it whole */
        }
        const Half &half = img.layout.halves[static_cast<size_t>(h)];
        const std::string where = std::string(" in the ") + HalfName(h) + " half";
        if (half.end == LogEnd::damaged) {
            const uint32_t at = StoreAddress(half.start + half.logLength);
            std::string p = "damaged header at " + Addr(at) + where + " (id " + std::to_string(half.damagedId) +
                            ", size " + std::to_string(half.damagedSize) + "): the store ends the log there";
            // The words on writes are added only when the damage lies in the half that takes them
            // and no free space is left.
            if (h == writeHalf && img.free == 0u) {
                p += "; " + full;
            }
            problems.push_back(p);
        }
        if (half.leftover) {
            const uint32_t logEnd = StoreAddress(half.start + half.logLength);
            // Leftovers in the half written to limit the free run: with free at 24, records over
            // 24 bytes report full; at 0 the message says so of writes in general.
            if (h == writeHalf) {
                problems.push_back("leftovers at " + Addr(StoreAddress(*half.leftover)) +
                                   " after the end of the log at " + Addr(logEnd) + where + " (a write cut short): " +
                                   (img.free == 0u
                                        ? full
                                        : "writes of records over " + std::to_string(img.free) + " bytes report full" +
                                              (defragRefuses ? "" : " until defrag")));
            } else if (!half.used) {
                /* A note (Notes): the store mounts such a region whole. */
            } else {
                problems.push_back("leftovers at " + Addr(StoreAddress(*half.leftover)) +
                                   " after the end of the log at " + Addr(logEnd) + where);
            }
        }
    }
    return problems;
}

std::vector<std::string> Notes(const Image &img)
{
    std::vector<std::string> notes;
    // Collects signs of a command cut short (two used halves, leftovers, a damaged header); they
    // decide only the note on margins below.
    bool cut = img.layout.halves[0].used && img.layout.halves[1].used;
    for (int h = 0; h < 2; ++h) {
        const Half &half = img.layout.halves[static_cast<size_t>(h)];
        cut = cut || half.leftover || half.end == LogEnd::damaged;
        /* The store steps over such a record and mounts the rest whole; a
         * torn header can read so (the format has no check field). */
        for (const Record &r : half.records) {
            if (r.id >= kIds && h != img.mount.erasedHalf) {
                notes.push_back("record of id " + std::to_string(r.id) + " at " + Addr(StoreAddress(r.offset)) +
                                " in the " + HalfName(h) + " half: ids above " + std::to_string(kIds - 1u) +
                                " are never indexed (a torn header may read so)");
            }
        }
        if (h != img.mount.erasedHalf && half.leftover && !half.used) {
            notes.push_back("leftovers at " + Addr(StoreAddress(*half.leftover)) + " in the blank " + HalfName(h) +
                            " half (an erase cut short): defrag erases them before copying");
        }
    }
    if (cut && kMountRecovers) { /* only the on-chip Mount checks margins */
        notes.push_back("a file holds no margins: cells that a cut command left in between read here as they were "
                        "saved, while the chip's Mount checks them at the user margin and may find the newest record "
                        "or the free run failing (then writes report full until defrag)");
    }
    return notes;
}

// The order of the tests matters: a record in the erased half is gone whatever the index says, and
// the id is checked against kIds before IndexEntry is asked. What remains is superseded if it lies
// in the indexed half, and not indexed if it lies in the other one or no half is indexed.
const char *RecordStatus(const Image &img, int h, const Record &r)
{
    if (h == img.mount.erasedHalf) {
        return "erased at mount";
    }
    if (r.id >= kIds) {
        return "id out of range";
    }
    if (IndexEntry(r.id) == StoreAddress(r.offset)) {
        return "newest";
    }
    return h == IndexedHalf(img.mounted) ? "superseded" : "not indexed";
}

void RequireWritable(const RegionFile &file)
{
    if (file.format == Format::elf) {
        throw ToolError("refusing to write into the ELF file " + file.path +
                        ": ELF inputs are read-only (work on a raw region image: nvvars new, then set)");
    }
}

namespace {

std::string LogSummary(const Half &half)
{
    if (!half.used) {
        // A half can count as blank and still hold bytes that are not erased.
        return half.leftover ? "blank, with leftovers at " + Addr(StoreAddress(*half.leftover)) : "blank";
    }
    std::string text = std::to_string(half.records.size()) + (half.records.size() == 1u ? " record" : " records") +
                       ", the log ending at " + Addr(StoreAddress(half.start + half.logLength)) + " (" +
                       LogEndName(half.end) + ")";
    if (half.leftover) {
        text += ", leftovers at " + Addr(StoreAddress(*half.leftover));
    }
    return text;
}

/* What mounting changed in flash, half by half, from the bytes before and
 * after: whatever the store's recovery does, this says what it did. */
std::vector<std::string> Repairs(const Image &img)
{
    std::vector<std::string> repairs;
    for (int h = 0; h < 2; ++h) {
        const Half &before = img.layout.halves[static_cast<size_t>(h)];
        const Half &after = img.mounted.halves[static_cast<size_t>(h)];
        // first starts at the half's size, which no byte offset reaches, so finding it unchanged
        // means no difference. The span runs from the first to the last changed byte and may
        // include unchanged ones: changes at 4 and 9 are reported as 4-9.
        uint32_t first = before.size;
        uint32_t last = 0;
        for (uint32_t i = 0; i < before.size; ++i) {
            if (img.file.region[before.start + i] != img.mountedBytes[before.start + i]) {
                first = std::min(first, i);
                last = i;
            }
        }
        if (first == before.size) {
            continue;
        }
        const std::string half = std::string("the ") + HalfName(h) + " half";
        if (h == img.mount.erasedHalf) {
            repairs.push_back("erased " + half + ", which held " + LogSummary(before) + "; the store keeps the " +
                              HalfName(1 - h) + " half");
            continue;
        }
        repairs.push_back("changed bytes " + Addr(StoreAddress(before.start + first)) + "-" +
                          Addr(StoreAddress(before.start + last)) + " of " + half + ": it held " + LogSummary(before) +
                          ", it now holds " + LogSummary(after));
    }
    return repairs;
}

} // namespace

// Goes to stderr, apart from the results on stdout; an empty string means there is nothing to warn
// of, which lets callers pass on PrepareWrite's result unchecked.
void Warn(const std::string &warning)
{
    if (!warning.empty()) {
        std::cerr << "nvvars: warning: " << warning << "\n";
    }
}

std::string PrepareWrite(const Image &img, bool force)
{
    // Comes first and knows no force: an ELF file is refused even with --force.
    RequireWritable(img.file);
    return PrepareStore(img, force);
}

std::string PrepareStore(const Image &img, bool force)
{
    /* The verdict of check over the store's flash as mounting leaves it:
     * what Mount repairs is no reason to refuse, what it leaves is. */
    Image mounted;
    // Both layouts are set to the mounted one so that Problems judges what the mount left. A file
    // with two used halves, one of them erased by the mount, fails check but is not refused for
    // that here, because the mounted layout has one used half.
    mounted.layout = img.mounted;
    mounted.mounted = img.mounted;
    mounted.free = img.free;
    mounted.reclaimable = img.reclaimable;
    const std::vector<std::string> problems = Problems(mounted);
    if (!problems.empty() && !force) {
        throw ToolError("refusing to write " + img.file.path + ": the store cannot mount it whole: " +
                            problems.front() + " ('nvvars " + (kGeometry.hexAndElf ? "" : "--ram ") + "check " +
                            img.file.path + "' shows why; --force writes anyway)",
                        kExitRefused);
    }
    // Printed only once the write is allowed, as these changes go into the file together with the
    // write.
    for (const std::string &repair : Repairs(img)) {
        std::cout << "mount: " << repair << "\n";
    }
    // The text is meant for Warn after the write has succeeded, hence the past tense; without
    // force a problem has already thrown above.
    return problems.empty() ? std::string()
                            : "written although the store cannot mount the image whole (--force): " + problems.front();
}

} // namespace nvvars::tool
