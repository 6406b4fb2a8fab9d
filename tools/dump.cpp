// SPDX-License-Identifier: MIT
#include "commands.h"
#include "formats.h"
#include "image.h"

#include <iostream>
#include <sstream>

namespace nvvars::tool {

// Prints the whole image, as JSON or as text, from two views of it. The halves, their records and
// their bytes come from the file as it was before mounting, so that a half the mount erases is
// still shown; the indexed half, the index and the space figures come from the store after
// mounting. Both forms are built in memory and printed in one go. The exit status is 0 even when
// the verdict is unsound.
int Dump(const std::string &path, bool json)
{
    const Image img = Open(path);
    const std::vector<std::string> problems = Problems(img);
    const std::vector<uint8_t> &region = img.file.region;
    // Negative when mounting leaves no half indexed; then no half is marked as such and the JSON
    // mount section says none.
    const int indexed = IndexedHalf(img.mounted);

    if (json) {
        Json j;
        j.beginObject()
            .member("file", path)
            .member("format", FormatKey(img.file))
            .member("profile", kGeometry.profile)
            .member("region_start", kGeometry.regionStart)
            .member("region_size", kGeometry.regionSize)
            .member("region_in_file", img.file.hasRegionContent);
        j.key("halves").beginArray();
        for (int h = 0; h < 2; ++h) {
            const Half &half = img.layout.halves[static_cast<size_t>(h)];
            j.beginObject()
                .member("name", HalfName(h))
                .member("start", StoreAddress(half.start))
                .member("size", half.size)
                .member("state", half.used ? "used" : "blank")
                .member("indexed", h == indexed)
                .member("erased_at_mount", h == img.mount.erasedHalf)
                .member("log_length", half.logLength)
                .member("end", LogEndName(half.end));
            j.key("damaged_header");
            // The log stops at the damaged header, so the header's address is the half's start
            // plus the log length: 160 + 24 gives region offset 184. The key stays, as null, for
            // the other ends.
            if (half.end == LogEnd::damaged) {
                j.beginObject()
                    .member("address", StoreAddress(half.start + half.logLength))
                    .member("id", static_cast<uint32_t>(half.damagedId))
                    .member("size", static_cast<uint32_t>(half.damagedSize))
                    .endObject();
            } else {
                j.null();
            }
            j.key("leftover");
            if (half.leftover) {
                // leftover is already an offset into the region, so the half's start is not added.
                j.value(StoreAddress(*half.leftover));
            } else {
                j.null();
            }
            j.key("records").beginArray();
            for (const Record &r : half.records) {
                // r.offset counts from the region's start, not the half's, so it indexes the
                // file's region directly.
                const uint8_t *rec = region.data() + r.offset;
                // newest asks the mounted index, but the record shown is from before mounting. The
                // test of erasedHalf therefore keeps a record in the discarded half from being
                // called newest.
                j.beginObject()
                    .member("address", StoreAddress(r.offset))
                    .member("offset", r.offset)
                    .member("id", static_cast<uint32_t>(r.id))
                    .member("size", static_cast<uint32_t>(r.size))
                    .member("bytes", BytesHex(rec, r.size, ""))
                    .member("status", RecordStatus(img, h, r))
                    .member("newest", IndexEntry(r.id) == StoreAddress(r.offset) && h != img.mount.erasedHalf);
                JsonValues(j, rec, r.size);
                j.endObject();
            }
            j.endArray().endObject();
        }
        j.endArray();
        j.key("mount")
            .beginObject()
            .key("indexed_half")
            .value(indexed >= 0 ? HalfName(indexed) : "none")
            .key("erased_half")
            .value(img.mount.erasedHalf >= 0 ? HalfName(img.mount.erasedHalf) : "none")
            .member("text", MountText(img))
            .endObject();
        j.key("index").beginArray();
        for (uint16_t id = 0; id < kIds; ++id) {
            // Only ids with a record are listed, so an id missing here reads absent.
            if (IndexEntry(id) != kNoAddress) {
                j.beginObject().member("id", static_cast<uint32_t>(id)).member("address", IndexEntry(id)).endObject();
            }
        }
        j.endArray();
        j.member("free", img.free).member("reclaimable", img.reclaimable).member("sound", problems.empty());
        j.key("problems").beginArray();
        for (const std::string &p : problems) {
            j.value(p);
        }
        j.endArray().endObject();
        std::cout << j.str() << "\n";
        return 0;
    }

    std::ostringstream out;
    out << "file         " << path << " (" << DescribeFormat(img.file, kGeometry) << ")\n";
    if (!img.file.hasRegionContent) {
        out << "             no content in the storage region: it reads erased\n";
    }
    out << "region       " << kGeometry.profile << ", " << Addr(kGeometry.regionStart) << "-"
        << Addr(kGeometry.regionStart + kGeometry.regionSize - 1u) << ", two halves of " << kGeometry.regionSize / 2u
        << " bytes\n";
    for (int h = 0; h < 2; ++h) {
        const Half &half = img.layout.halves[static_cast<size_t>(h)];
        // Padded to 13 columns to line up with the headings above, such as file and region.
        out << "\n"
            << Pad(std::string(HalfName(h)) + " half", 13) << HalfRange(half) << "  " << (half.used ? "used" : "blank")
            << (h == indexed ? ", active" : "") << (h == img.mount.erasedHalf ? ", erased at mount" : "") << "\n";
        for (const Record &r : half.records) {
            const uint8_t *rec = region.data() + r.offset;
            out << "  " << Addr(StoreAddress(r.offset)) << " " << Offset(r.offset) << "  id "
                << Pad(std::to_string(r.id), 4) << " size " << Pad(std::to_string(r.size), 4)
                << Pad(BytesHex(rec, r.size, " "), 60) << RecordStatus(img, h, r) << "\n";
            // Sets the decoded values under the id column. The 7 stands for 0x, a space and the
            // four characters of an offset: with 5 address digits both lines reach the column
            // after 2 + 12 + 2 = 16 characters.
            out << "  " << std::string(static_cast<size_t>(AddressDigits()) + 7u, ' ') << "  "
                << DecodedValues(rec, r.size) << "\n";
        }
        const uint32_t end = half.start + half.logLength;
        // A full log ends one past the half's last byte, which for the second half lies outside
        // the region. The last byte is shown instead: start 160 and length 160 give end 320, shown
        // as +13F.
        const uint32_t shown = half.end == LogEnd::full ? end - 1u : end;
        out << "  " << Addr(StoreAddress(shown)) << " " << Offset(shown) << "  end of the log: ";
        if (half.end == LogEnd::full) {
            out << "the records fill the half to its last byte\n";
        } else if (half.end == LogEnd::damaged) {
            out << "damaged header (id " << half.damagedId << ", size " << unsigned{half.damagedSize} << "), bytes "
                << BytesHex(region.data() + end, 4, " ") << "\n";
        } else if (half.leftover) {
            out << "erased header; not erased from " << Addr(StoreAddress(*half.leftover)) << " on (leftovers)\n";
        } else {
            // Reached with no damage and no leftovers, so the rest of the half is erased: size 160
            // with a log of 24 leaves 136 bytes.
            out << "erased header; " << half.size - half.logLength << " bytes erased to the end of the half\n";
        }
    }
    out << "\nmount        " << MountText(img) << "\n";
    out << "space        free " << img.free << " bytes, reclaimable " << img.reclaimable << " bytes\n";
    if (problems.empty()) {
        out << "verdict      sound\n";
    } else {
        out << "verdict      unsound, " << problems.size() << (problems.size() == 1u ? " problem" : " problems")
            << "\n";
        for (const std::string &p : problems) {
            out << "  ! " << p << "\n";
        }
    }
    std::cout << out.str();
    return 0;
}

} // namespace nvvars::tool
