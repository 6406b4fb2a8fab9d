/*
 * nvvars — inspect, check and provision storage-region images.
 *
 * The tool runs the store's own code: the region is loaded where the store's
 * flash is (session.h), the store is mounted as at start-up, and every
 * verdict (which record is the newest, what mounting keeps, free and
 * reclaimable space, whether a write fits) comes from the store's public
 * functions. Only the display of the raw bytes is decoded here (layout.h),
 * and it is checked against the store before anything is printed.
 *
 * This source is built once per profile: `nvvars` (on-chip flash) and
 * `nvvars-ram` (RAM-backed region). `nvvars --ram ...` runs `nvvars-ram` from
 * the same folder with the same arguments.
 *
 * Exit status: 0 success (check: sound); 1 the store refused or the region
 * is unsound; 2 bad input; 3 the decoded layout disagrees with the store.
 */
#include "json.h"
#include "layout.h"
#include "nvvars.h"
#include "region_file.h"
#include "session.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nvtool {
namespace {

// Each run carries out one command on one region file. Run parses the arguments and calls a
// command function; all of these except New begin with Open, which loads the file into the store,
// mounts it and returns an Image. An Image is a snapshot taken at that moment, while IndexEntry,
// HeaderSize and GetFreeSpace ask the live store, so the helpers that use them need Open to have
// run first. Set and Defrag change the store's flash in memory and reach the file at the end,
// through WriteRegionBack. Failures travel as ToolError, which carries the exit status, up to
// main.
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
// Serves both for a refusal thrown as ToolError and for Check's return value when the region is
// unsound.
constexpr int kExitRefused = 1;
constexpr int kExitInternal = 3;

/* ---- formatting --------------------------------------------------------- */

std::string Hex(uint64_t v, int digits = 1)
{
    // The longest result is "0x", 16 digits and the terminating zero, 19 characters. digits is a
    // minimum width: Hex(5, 2) gives 0x05, while Hex(300) gives 0x12c.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

// Counts the hex digits of the region's last address, so that all addresses of a listing print
// equally wide and the columns line up.
int AddressDigits()
{
    int digits = 0;
    // Each turn drops one hex digit: 0x19FFF takes five turns and gives 5, 0xBF takes two and
    // gives 2.
    for (uint32_t v = kGeometry.regionStart + kGeometry.regionSize - 1u; v != 0u; v >>= 4) {
        ++digits;
    }
    return digits;
}

/* A store address (flash address, or offset into the lent array). */
std::string Addr(uint32_t address)
{
    // The width is a minimum, so an address with more digits than the region's last one would
    // print wider and not be cut.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*X", AddressDigits(), address);
    return buf;
}

/* Offset from the region's start. */
std::string Offset(uint32_t offset)
{
    // Three digits are enough for each offset in a 4096-byte region, whose last one prints as
    // +FFF; larger offsets print wider.
    char buf[16];
    std::snprintf(buf, sizeof buf, "+%03X", offset);
    return buf;
}

// The separator goes between bytes and not after the last one, so n bytes with a one-character
// separator take 3n - 1 characters. With n of 0 the result is empty.
std::string BytesHex(const uint8_t *bytes, size_t n, const char *sep)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (i != 0u) {
            out += sep;
        }
        out += buf;
    }
    return out;
}

// Fills on the right with spaces. Text already at or over the width comes back whole, so a long
// entry shifts its line and loses nothing.
std::string Pad(std::string s, size_t width)
{
    if (s.size() < width) {
        s.append(width - s.size(), ' ');
    }
    return s;
}

/* ---- arguments ---------------------------------------------------------- */

enum class Type { byte, word, dword, dlong, string };

// An absent length differs from a length of 0: without one, Get asks for the largest string and
// Set stores the text unpadded, while "string:0" means an empty string.
struct TypeArg {
    Type type = Type::byte;
    std::optional<uint32_t> length; /* string[:LEN] */
};

// Gives the spellings that ParseType accepts. They also appear as the "type" member of Get's JSON,
// so a change here changes that output too.
const char *TypeName(Type t)
{
    switch (t) {
    case Type::byte:
        return "byte";
    case Type::word:
        return "word";
    case Type::dword:
        return "dword";
    case Type::dlong:
        return "dlong";
    case Type::string:
        return "string";
    }
    return "";
}

// Returns nullopt for text that is not a number, so each caller can word its own error, but throws
// by itself when the number exceeds 64 bits. Signs and spaces are not accepted, and a leading zero
// does not mean octal: "010" is ten.
std::optional<uint64_t> ParseUnsigned(const std::string &text)
{
    std::string_view s = text;
    int base = 10;
    // std::from_chars does not take a 0x prefix, so it is removed here. A bare "0x" fails the
    // length test, stays decimal and is refused below because reading stops at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty()) {
        return std::nullopt;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Reading must reach the end of the text: "12ab" parses as 12 but stops at the a, and is
    // refused as not a number.
    if (ec != std::errc() || end != s.data() + s.size()) {
        if (ec == std::errc::result_out_of_range) {
            throw ToolError("value " + text + " does not fit in 64 bits");
        }
        return std::nullopt;
    }
    return v;
}

// The range is checked on the 64-bit value before it is narrowed; otherwise 65536 would turn into
// id 0 and pass.
uint16_t ParseId(const std::string &text)
{
    const std::optional<uint64_t> v = ParseUnsigned(text);
    if (!v) {
        throw ToolError("id '" + text + "' is not a number (decimal or 0x hex)");
    }
    if (*v >= kIds) {
        throw ToolError("id " + text + " is out of range (0 to " + std::to_string(kIds - 1u) + ")");
    }
    return static_cast<uint16_t>(*v);
}

// Splits the text at the first colon. The part before it must match a type name exactly, in lower
// case.
TypeArg ParseType(const std::string &text)
{
    TypeArg arg;
    // Without a colon find returns npos and substr takes the whole text, so equal sizes of name
    // and text further down mean that no length was written.
    const std::string name = text.substr(0, text.find(':'));
    if (name == "byte") {
        arg.type = Type::byte;
    } else if (name == "word") {
        arg.type = Type::word;
    } else if (name == "dword") {
        arg.type = Type::dword;
    } else if (name == "dlong") {
        arg.type = Type::dlong;
    } else if (name == "string") {
        arg.type = Type::string;
    } else {
        throw ToolError("unknown type '" + text + "' (byte, word, dword, dlong, string[:LEN])");
    }
    if (name.size() != text.size()) {
        const std::string len = text.substr(name.size() + 1u);
        // A length after any type but string is not even parsed and ends in the same error as an
        // unknown type, so "byte:1" is refused. "string:" is refused too, since an empty length is
        // not a number.
        const std::optional<uint64_t> v = arg.type == Type::string ? ParseUnsigned(len) : std::nullopt;
        if (!v) {
            throw ToolError("unknown type '" + text + "' (byte, word, dword, dlong, string[:LEN])");
        }
        // This bound is also what lets Get narrow the length to uint8_t for ReadString without
        // losing bits.
        if (*v > kLargestString) {
            throw ToolError("string length " + len + " is longer than " + std::to_string(kLargestString) +
                            " bytes");
        }
        arg.length = static_cast<uint32_t>(*v);
    }
    return arg;
}

// Meant for the four number types; a string would fall into the last case below and get the 64-bit
// limit.
uint64_t ParseValue(const std::string &text, Type type)
{
    const std::optional<uint64_t> v = ParseUnsigned(text);
    if (!v) {
        throw ToolError("value '" + text + "' is not an unsigned number (decimal or 0x hex)");
    }
    // For dlong the limit is the largest uint64_t, so the comparison below cannot fail and
    // ParseUnsigned's own overflow error is the one that applies.
    const uint64_t max = type == Type::byte    ? 0xFFu
                         : type == Type::word  ? 0xFFFFu
                         : type == Type::dword ? 0xFFFFFFFFu
                                               : ~0ull;
    // Set casts the number to the width of its type before writing, so without this check 256 as a
    // byte would be stored as 0.
    if (*v > max) {
        throw ToolError("value " + text + " does not fit in a " + TypeName(type) + " (0 to " + Hex(max) +
                        ")");
    }
    return *v;
}

// Separators are dropped wherever they stand, so "48:65", "48 65" and "4865" give the same two
// bytes. A 0x prefix is refused because x is not a hex digit, and empty text gives no bytes.
std::vector<uint8_t> ParseHexBytes(const std::string &text)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') {
            continue;
        }
        // The cast matters: std::isxdigit is undefined for negative values, which a char above
        // 0x7F can be where char is signed.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw ToolError("--hex value '" + text + "' holds a character that is not a hex digit");
        }
        digits += c;
    }
    // Counted after the separators are gone, so that the loop below can take two digits at a time
    // without running short.
    if (digits.size() % 2u != 0u) {
        throw ToolError("--hex value '" + text + "' is not a whole number of bytes");
    }
    for (size_t i = 0; i < digits.size(); i += 2u) {
        // std::stoul cannot fail here, since every character kept in digits has passed the hex
        // test.
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

/* ---- the image and the store over it ----------------------------------- */

struct Image {
    // Holds the region's bytes as loaded, before mounting, together with the path and format that
    // Set and Defrag hand back to WriteRegionBack.
    RegionFile file;
    Layout layout; /* the file as it is */
    // erasedHalf is the number of the half that mounting erased, 0 or 1, and negative when it
    // erased none.
    MountResult mount;
    Layout mounted; /* the store's flash after mounting */
    // Free and reclaimable bytes as the store reported them right after mounting. They do not
    // follow later writes, so Set and Defrag call GetFreeSpace again for their closing line.
    uint32_t free = 0;
    uint32_t reclaimable = 0;
};

// Turns an offset in the region into the form that IndexEntry returns, so the two can be compared.
// With a region at 0x19000, offset 0x800 becomes 0x19800.
uint32_t StoreAddress(uint32_t regionOffset)
{
    return kGeometry.regionStart + regionOffset;
}

/* The raw decode must agree with what the store indexed, or the display would
 * mislead: every index entry is the last record of its id in the indexed
 * half, and the store's log length (live plus reclaimable bytes) is the
 * decoded one. */
void CrossCheck(const Image &img)
{
    // Uses the layout after mounting, because mounting may have erased a half and the index
    // describes what is left.
    const int indexed = IndexedHalf(img.mounted);
    uint64_t live = 0;
    for (uint16_t id = 0; id < kIds; ++id) {
        // Starts as "no record", so an id that the store indexes but the decoded log lacks is
        // caught as well as the reverse.
        uint32_t expected = kNoAddress;
        uint8_t size = 0;
        if (indexed >= 0) {
            // The loop runs on after a match on purpose: records are appended, so the last one of
            // an id is the valid one. With id 5 at offsets 0x000 and 0x010, 0x010 is expected.
            for (const Record &r : img.mounted.halves[static_cast<size_t>(indexed)].records) {
                if (r.id == id) {
                    expected = StoreAddress(r.offset);
                    size = r.size;
                }
            }
        }
        const uint32_t entry = IndexEntry(id);
        if (entry != expected) {
            throw ToolError("internal: the store indexes id " + std::to_string(id) + " at " +
                                (entry == kNoAddress ? std::string("no record") : Addr(entry)) +
                                ", the decoded log at " +
                                (expected == kNoAddress ? std::string("no record") : Addr(expected)),
                            kExitInternal);
        }
        // Adds the size of the newest record of this id, or 0 when it has none. Older records of
        // the same id must turn up in the reclaimable count instead.
        live += size;
    }
    const uint64_t logLength = indexed >= 0 ? img.mounted.halves[static_cast<size_t>(indexed)].logLength : 0u;
    // Example: id 5 written twice and id 6 once, 8 bytes each, make a 24-byte log with 16 bytes
    // live and 8 reclaimable. With no indexed half live is 0, so the store must report nothing
    // reclaimable.
    if (live + img.reclaimable != logLength) {
        throw ToolError("internal: the store's log is " + std::to_string(live + img.reclaimable) +
                            " bytes, the decoded one " + std::to_string(logLength),
                        kExitInternal);
    }
}

// The steps depend on their order, and the store stays mounted after the return. The other
// functions rely on that, so opening a second image would make them answer for that one and not
// for the first.
Image Open(const std::string &path)
{
    Image img;
    img.file = LoadRegionFile(path, kGeometry);
    // Decoded from the file's bytes and not from the store, so the display can still show a half
    // that mounting erases.
    img.layout = DecodeRegion(img.file.region);
    LoadStore(img.file.region);
    img.mount = MountStore();
    img.mounted = DecodeRegion(StoreRegion());
    // Both figures describe the mounted store, so they can be asked for only after MountStore.
    img.free = GetFreeSpace();
    img.reclaimable = GetReclaimableSpace();
    // Comes last because it compares the index, the mounted layout and the reclaimable count. When
    // it throws, no command has printed anything or changed the file.
    CrossCheck(img);
    return img;
}

// The range includes its last byte: a 2048-byte half at 0x19000 prints as 0x19000-0x197FF.
std::string HalfRange(const Half &half)
{
    return Addr(StoreAddress(half.start)) + "-" + Addr(StoreAddress(half.start + half.size - 1u));
}

/* Both halves used: what mounting makes of it. */
std::string BothUsedText(const Image &img)
{
    // Halves are numbered 0 and 1, so 1 - erasedHalf names the one that is kept.
    if (img.mount.erasedHalf >= 0) {
        return std::string("both halves used, an interrupted compaction: mounting erases the ") +
               HalfName(img.mount.erasedHalf) + " half (the copy in progress) and keeps the " +
               HalfName(1 - img.mount.erasedHalf);
    }
    // Reached when mounting erased nothing. In both wordings the index is empty and a defrag will
    // not help; they differ in what the build's mount does with two used halves.
    return kMountRecovers
               ? "both halves used and neither is a copy in progress of the other: mounting keeps both "
                 "and indexes nothing (every id reads absent); defrag refuses"
               : "both halves used: the store indexes nothing (every id reads absent); defrag refuses";
}

// Describes the mount from three sources: the file's own layout, the layout after mounting and the
// live index. It must therefore run before anything is written to the store.
std::string MountText(const Image &img)
{
    const int indexed = IndexedHalf(img.mounted);
    std::string text;
    // Tested on the file's layout, since after a successful recovery one half is blank and the
    // mounted layout would no longer show that both were used.
    if (img.layout.halves[0].used && img.layout.halves[1].used) {
        // With two used halves left the index is empty, so there is no list of ids to add.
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
            // The count is raised after it is tested, so the first id gets no leading space. Ids 3
            // and 7 give "2 ids (3 7)".
            ids += (count++ == 0u ? "" : " ") + std::to_string(id);
        }
    }
    // A half can be indexed and still yield no ids, for instance when its records all have ids out
    // of range; the parentheses are then left out.
    return text + "indexes the " + HalfName(indexed) + " half: " + std::to_string(count) +
           (count == 1u ? " id" : " ids") + (count != 0u ? " (" + ids + ")" : "");
}

/* What keeps the region from being sound, worst first. */
std::vector<std::string> Problems(const Image &img)
{
    // An empty list is what Dump and Check call sound. Check prints the first entry as its reason,
    // so the order of the push_back calls decides what the user sees there.
    std::vector<std::string> problems;
    const bool bothUsed = img.layout.halves[0].used && img.layout.halves[1].used;
    if (bothUsed) {
        // Listed even when mounting resolves it by erasing a half, so an image with an interrupted
        // compaction counts as unsound until a write saves the mounted state.
        problems.push_back(BothUsedText(img));
    }
    // Taken from the mounted layout, because writes go to the store as it stands after mounting.
    // Damage in that half affects writes; damage in the other one does not.
    const int writeHalf = WriteHalf(img.mounted);
    /* Defrag clears damage in the half written to, unless it refuses. */
    const bool defragRefuses = img.mounted.halves[0].used && img.mounted.halves[1].used;
    // Advising a defrag would mislead when both halves are still used, since Defragment refuses
    // then.
    const std::string full = defragRefuses ? "writes report full" : "writes report full until defrag";
    for (int h = 0; h < 2; ++h) {
        if (h == img.mount.erasedHalf) {
            continue; /* the copy in progress: mounting discards it whole */
        }
        const Half &half = img.layout.halves[static_cast<size_t>(h)];
        const std::string where = std::string(" in the ") + HalfName(h) + " half";
        if (half.end == LogEnd::damaged) {
            // The log ends exactly where the damaged header begins, so the half's start plus the
            // log length is the header's offset.
            const uint32_t at = StoreAddress(half.start + half.logLength);
            std::string p = "damaged header at " + Addr(at) + where + " (id " +
                            std::to_string(half.damagedId) + ", size " + std::to_string(half.damagedSize) +
                            "): the store ends the log there";
            // The consequence is added only when the store itself reports no free space, so the
            // text does not claim more than the store does.
            if (h == writeHalf && img.free == 0u) {
                p += "; " + full;
            }
            problems.push_back(p);
        }
        // Checked independently of how the log ended. leftover is an offset from the region's
        // start and is empty when there are none.
        if (half.leftover) {
            const uint32_t logEnd = StoreAddress(half.start + half.logLength);
            // Three cases: in the half written to, leftovers limit new records; in a blank half
            // they wait for the next defrag; in a used half that takes no writes they are merely
            // reported. With some space free, say 16 bytes, the first case says that records over
            // 16 bytes report full.
            if (h == writeHalf) {
                problems.push_back(
                    "leftovers at " + Addr(StoreAddress(*half.leftover)) + " after the end of the log at " +
                    Addr(logEnd) + where + " (a write cut short): " +
                    (img.free == 0u ? full
                                    : "writes of records over " + std::to_string(img.free) +
                                          " bytes report full" + (defragRefuses ? "" : " until defrag")));
            } else if (!half.used) {
                problems.push_back("leftovers at " + Addr(StoreAddress(*half.leftover)) + " in the blank " +
                                   HalfName(h) +
                                   " half (an erase cut short): defrag erases them before copying");
            } else {
                problems.push_back("leftovers at " + Addr(StoreAddress(*half.leftover)) +
                                   " after the end of the log at " + Addr(logEnd) + where);
            }
        }
        // Such records take up log space, but the loops over the index stop at kIds, so without
        // this check they would go unmentioned in the verdict.
        for (const Record &r : half.records) {
            if (r.id >= kIds) {
                problems.push_back("record of id " + std::to_string(r.id) + " at " +
                                   Addr(StoreAddress(r.offset)) + where + ": ids above " +
                                   std::to_string(kIds - 1u) + " are never indexed");
            }
        }
    }
    return problems;
}

// The tests are ordered. A record in the half erased at mount is settled first, whatever its id,
// and the range test comes before IndexEntry so that the index is asked only about ids below kIds.
const char *RecordStatus(const Image &img, int h, const Record &r)
{
    if (h == img.mount.erasedHalf) {
        return "erased at mount";
    }
    if (r.id >= kIds) {
        return "id out of range";
    }
    // Compares addresses and not contents: two records of one id may hold equal bytes, and only
    // the one the index points to is the newest.
    if (IndexEntry(r.id) == StoreAddress(r.offset)) {
        return "newest";
    }
    // In the indexed half a later record of the same id has taken over. Elsewhere, as when both
    // halves stay used, no record is indexed at all.
    return h == IndexedHalf(img.mounted) ? "superseded" : "not indexed";
}

// Short names for the JSON "format" member; the text output uses DescribeFormat instead.
const char *FormatKey(const RegionFile &file)
{
    switch (file.format) {
    case Format::region:
        return "region";
    case Format::whole:
        // The same format means a lent array or a whole flash image, depending on the geometry
        // this tool was built with.
        return kGeometry.wholeSizeIsMinimum ? "array" : "flash";
    case Format::hex:
        return "hex";
    case Format::elf:
        return "elf";
    }
    return "";
}

// These words are the values of "end" in Dump's JSON, so scripts that read it depend on them.
const char *LogEndName(LogEnd end)
{
    switch (end) {
    case LogEnd::erased:
        return "erased";
    case LogEnd::damaged:
        return "damaged";
    case LogEnd::full:
        return "full";
    }
    return "";
}

// Called after Open, which is what finds out the format, and before the store is changed.
void RequireWritable(const RegionFile &file)
{
    if (file.format == Format::elf) {
        throw ToolError("refusing to write into the ELF file " + file.path +
                        ": ELF inputs are read-only (work on a raw region image: nvvars new, then set)");
    }
}

// Set and Defrag save the whole mounted region, so the erased half goes into the file together
// with their own change. This line tells the user about that extra change; the file is still
// untouched when it prints.
void NoteRecovery(const Image &img)
{
    if (img.mount.erasedHalf >= 0) {
        std::cout << "mount: erased the " << HalfName(img.mount.erasedHalf)
                  << " half (the copy of an interrupted compaction)\n";
    }
}

/* ---- commands ----------------------------------------------------------- */

std::string DecodedValues(const uint8_t *rec, uint8_t size)
{
    // A record keeps its size but not its type, so each reading that fits the size is shown. Sizes
    // are multiples of 4 with a 3-byte header: a byte takes 4, a word or a dword 8, a dlong 12.
    const uint8_t *v = rec + kHeaderBytes;
    std::string out;
    switch (size) {
    case 4:
        out = "byte " + Hex(v[0], 2) + " (" + std::to_string(v[0]) + ")  ";
        break;
    case 8:
        // Word and dword records have the same size and cannot be told apart. A payload starting
        // 34 12 00 00 shows as word 0x1234 (4660) and dword 0x00001234 (4660).
        out = "word " + Hex(LittleEndian(v, 2), 4) + " (" + std::to_string(LittleEndian(v, 2)) + ")  dword " +
              Hex(LittleEndian(v, 4), 8) + " (" + std::to_string(LittleEndian(v, 4)) + ")  ";
        break;
    case 12:
        out = "dlong " + Hex(LittleEndian(v, 8), 16) + " (" + std::to_string(LittleEndian(v, 8)) + ")  ";
        break;
    default:
        break;
    }
    // The string reading covers the whole payload, including bytes that merely fill the record up
    // to a multiple of 4, and is given for every size.
    return out + "string \"" + Printable(v, size - kHeaderBytes) + "\"";
}

// Adds its members to the object the caller has open, so it must be called between begin_object
// and end_object. The choice by size is the same as in DecodedValues.
void JsonValues(Json &j, const uint8_t *rec, uint8_t size)
{
    const uint8_t *v = rec + kHeaderBytes;
    if (size == 4u) {
        j.member("byte", static_cast<uint64_t>(v[0]));
    } else if (size == 8u) {
        j.member("word", LittleEndian(v, 2)).member("dword", LittleEndian(v, 4));
    } else if (size == 12u) {
        j.member("dlong", LittleEndian(v, 8));
    }
    j.key("string").value(std::string_view(reinterpret_cast<const char *>(v), size - kHeaderBytes));
}

// Returns 0 for an unsound region as well: showing it succeeded. Check is the command that turns
// the verdict into an exit status.
int Dump(const std::string &path, bool json)
{
    const Image img = Open(path);
    const std::vector<std::string> problems = Problems(img);
    // The file's bytes as loaded. Record offsets from img.layout index into these and not into the
    // store's flash, where a half may have been erased meanwhile.
    const std::vector<uint8_t> &region = img.file.region;
    const int indexed = IndexedHalf(img.mounted);

    if (json) {
        Json j;
        j.begin_object()
            .member("file", path)
            .member("format", FormatKey(img.file))
            .member("profile", kGeometry.profile)
            .member("region_start", kGeometry.regionStart)
            .member("region_size", kGeometry.regionSize)
            .member("region_in_file", img.file.hasRegionContent);
        j.key("halves").begin_array();
        for (int h = 0; h < 2; ++h) {
            const Half &half = img.layout.halves[static_cast<size_t>(h)];
            j.begin_object()
                .member("name", HalfName(h))
                .member("start", StoreAddress(half.start))
                .member("size", half.size)
                .member("state", half.used ? "used" : "blank")
                .member("indexed", h == indexed)
                .member("erased_at_mount", h == img.mount.erasedHalf)
                .member("log_length", half.logLength)
                .member("end", LogEndName(half.end));
            // The key is written for every half, with null when there is no damage, so all half
            // objects have the same members. "leftover" below works the same way.
            j.key("damaged_header");
            if (half.end == LogEnd::damaged) {
                j.begin_object()
                    .member("address", StoreAddress(half.start + half.logLength))
                    .member("id", static_cast<uint32_t>(half.damagedId))
                    .member("size", static_cast<uint32_t>(half.damagedSize))
                    .end_object();
            } else {
                j.null();
            }
            j.key("leftover");
            if (half.leftover) {
                j.value(StoreAddress(*half.leftover));
            } else {
                j.null();
            }
            j.key("records").begin_array();
            for (const Record &r : half.records) {
                // Record offsets count from the start of the region and not of the half, so they
                // apply to the region's data directly.
                const uint8_t *rec = region.data() + r.offset;
                j.begin_object()
                    .member("address", StoreAddress(r.offset))
                    .member("offset", r.offset)
                    .member("id", static_cast<uint32_t>(r.id))
                    .member("size", static_cast<uint32_t>(r.size))
                    .member("bytes", BytesHex(rec, r.size, ""))
                    .member("status", RecordStatus(img, h, r))
                    .member("newest",
                            IndexEntry(r.id) == StoreAddress(r.offset) && h != img.mount.erasedHalf);
                JsonValues(j, rec, r.size);
                j.end_object();
            }
            j.end_array().end_object();
        }
        j.end_array();
        j.key("mount")
            .begin_object()
            .key("indexed_half")
            .value(indexed >= 0 ? HalfName(indexed) : "none")
            .key("erased_half")
            .value(img.mount.erasedHalf >= 0 ? HalfName(img.mount.erasedHalf) : "none")
            .member("text", MountText(img))
            .end_object();
        // Lists only ids that have a record; an id missing from this array reads absent.
        j.key("index").begin_array();
        for (uint16_t id = 0; id < kIds; ++id) {
            if (IndexEntry(id) != kNoAddress) {
                j.begin_object()
                    .member("id", static_cast<uint32_t>(id))
                    .member("address", IndexEntry(id))
                    .end_object();
            }
        }
        j.end_array();
        j.member("free", img.free).member("reclaimable", img.reclaimable).member("sound", problems.empty());
        j.key("problems").begin_array();
        for (const std::string &p : problems) {
            j.value(p);
        }
        j.end_array().end_object();
        std::cout << j.str() << "\n";
        return 0;
    }

    // The text is collected first and printed in one go at the end, so an exception on the way
    // leaves no half-finished listing.
    std::ostringstream out;
    out << "file         " << path << " (" << DescribeFormat(img.file, kGeometry) << ")\n";
    if (!img.file.hasRegionContent) {
        out << "             no content in the storage region: it reads erased\n";
    }
    out << "region       " << kGeometry.profile << ", " << Addr(kGeometry.regionStart) << "-"
        << Addr(kGeometry.regionStart + kGeometry.regionSize - 1u) << ", two halves of "
        << kGeometry.regionSize / 2u << " bytes\n";
    for (int h = 0; h < 2; ++h) {
        const Half &half = img.layout.halves[static_cast<size_t>(h)];
        // The width of 13 matches the labels "file", "region" and "mount", so the ranges start in
        // the same column.
        out << "\n"
            << Pad(std::string(HalfName(h)) + " half", 13) << HalfRange(half) << "  "
            << (half.used ? "used" : "blank") << (h == indexed ? ", active" : "")
            << (h == img.mount.erasedHalf ? ", erased at mount" : "") << "\n";
        for (const Record &r : half.records) {
            const uint8_t *rec = region.data() + r.offset;
            // A 20-byte record, the size of a 17-byte string, prints as 59 characters of hex,
            // which just leaves one space before the status in the 60-wide column.
            out << "  " << Addr(StoreAddress(r.offset)) << " " << Offset(r.offset) << "  id "
                << Pad(std::to_string(r.id), 4) << " size " << Pad(std::to_string(r.size), 4)
                << Pad(BytesHex(rec, r.size, " "), 60) << RecordStatus(img, h, r) << "\n";
            // Indents the values to stand under "id": the address takes the digits plus 2 for
            // "0x", then come one space and a four-character offset, hence digits + 7. With 5
            // digits that is 12, the width of "0x19000 +000".
            out << "  " << std::string(static_cast<size_t>(AddressDigits()) + 7u, ' ') << "  "
                << DecodedValues(rec, r.size) << "\n";
        }
        const uint32_t end = half.start + half.logLength;
        // A full log ends one byte past its half, which is an address of the next half or beyond
        // the region. The last byte is shown instead: 0x7FF rather than 0x800 for the first of two
        // 2048-byte halves.
        const uint32_t shown = half.end == LogEnd::full ? end - 1u : end;
        out << "  " << Addr(StoreAddress(shown)) << " " << Offset(shown) << "  end of the log: ";
        if (half.end == LogEnd::full) {
            out << "the records fill the half to its last byte\n";
        } else if (half.end == LogEnd::damaged) {
            // Made unsigned because a stream prints an 8-bit integer as a character and not as a
            // number.
            out << "damaged header (id " << half.damagedId << ", size " << unsigned{half.damagedSize}
                << "), bytes " << BytesHex(region.data() + end, 4, " ") << "\n";
        } else if (half.leftover) {
            out << "erased header; not erased from " << Addr(StoreAddress(*half.leftover))
                << " on (leftovers)\n";
        } else {
            out << "erased header; " << half.size - half.logLength
                << " bytes erased to the end of the half\n";
        }
    }
    out << "\nmount        " << MountText(img) << "\n";
    out << "space        free " << img.free << " bytes, reclaimable " << img.reclaimable << " bytes\n";
    if (problems.empty()) {
        out << "verdict      sound\n";
    } else {
        out << "verdict      unsound, " << problems.size()
            << (problems.size() == 1u ? " problem" : " problems") << "\n";
        for (const std::string &p : problems) {
            out << "  ! " << p << "\n";
        }
    }
    std::cout << out.str();
    return 0;
}

// Words a failed read for the user. It looks up the index again, so it must be called while the
// store is as the read left it.
std::string ReadRefusal(uint8_t status, uint16_t id, const TypeArg &arg)
{
    const std::string name = "id " + std::to_string(id);
    switch (status) {
    case LIBRARY_ID_DO_NOT_EXISTS:
        return name + " has no record";
    case LIBRARY_ID_OUT_OF_RANGE:
        return name + " is out of range";
    case LIBRARY_DATA_LENGTH_NOT_ALOVED: {
        // The store reports a wrong length for an id that has a record, so the index entry points
        // to a header whose size can be read.
        const unsigned size = HeaderSize(IndexEntry(id));
        if (arg.type == Type::string) {
            // Names a length that covers the whole payload. A 12-byte record asked for as string:5
            // leads to the advice string:9.
            return name + " holds a " + std::to_string(size) + "-byte record, longer than a string of " +
                   std::to_string(arg.length.value_or(kLargestString)) +
                   " bytes (ask for string:" + std::to_string(size - kHeaderBytes) + ")";
        }
        return name + " holds a " + std::to_string(size) + "-byte record, not a " + TypeName(arg.type);
    }
    default:
        return "reading " + name + " failed with status " + std::to_string(status);
    }
}

// Both arguments are checked before the file is opened, so a mistyped id or type is reported
// without loading anything.
int Get(const std::string &path, const std::string &idText, const std::string &typeText, bool json)
{
    const uint16_t id = ParseId(idText);
    const TypeArg arg = ParseType(typeText);
    if (arg.length && arg.type != Type::string) {
        throw ToolError("only string takes a length");
    }
    const Image img = Open(path);
    uint8_t status = LIBRARY_OK;
    uint64_t number = 0;
    std::vector<uint8_t> text;
    // Each number type reads into a variable of its own width and is then widened into number, so
    // the output below needs one path for all four. Strings go into text instead.
    switch (arg.type) {
    case Type::byte: {
        uint8_t v = 0;
        status = TryReadByte(id, &v);
        number = v;
        break;
    }
    case Type::word: {
        uint16_t v = 0;
        status = TryReadWord(id, &v);
        number = v;
        break;
    }
    case Type::dword: {
        uint32_t v = 0;
        status = TryReadDoubleWord(id, &v);
        number = v;
        break;
    }
    case Type::dlong: {
        uint64_t v = 0;
        status = TryReadDoubleLong(id, &v);
        number = v;
        break;
    }
    case Type::string: {
        // Without a length the largest string is asked for, so a shorter record is accepted too.
        const uint32_t length = arg.length.value_or(kLargestString);
        uint8_t buffer[kLargestString] = {};
        status = ReadString(id, buffer, static_cast<uint8_t>(length));
        if (status == LIBRARY_OK) {
            /* ReadString copies no more than the record holds. */
            const uint32_t stored = HeaderSize(IndexEntry(id)) - kHeaderBytes;
            // Keeps the zeros behind the copied bytes out of the result. With string:17 and a
            // 12-byte record, 9 bytes are kept and the other 8 of the buffer are dropped.
            text.assign(buffer, buffer + std::min(length, stored));
        }
        break;
    }
    }
    if (status != LIBRARY_OK) {
        // An id out of range is a mistake in the input and exits with 2; a missing record or an
        // unfitting type is the store's refusal and exits with 1.
        throw ToolError(ReadRefusal(status, id, arg), status == LIBRARY_ID_OUT_OF_RANGE ? 2 : kExitRefused);
    }
    if (json) {
        Json j;
        j.begin_object().member("id", static_cast<uint32_t>(id)).member("type", TypeName(arg.type));
        if (arg.type == Type::string) {
            j.member("length", static_cast<uint32_t>(text.size()))
                .key("value")
                .value(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()))
                .member("hex", BytesHex(text.data(), text.size(), ""));
        } else {
            j.member("value", number);
        }
        j.member("address", IndexEntry(id)).end_object();
        std::cout << j.str() << "\n";
    } else if (arg.type == Type::string) {
        std::cout << '"' << Printable(text.data(), text.size()) << "\"\n";
    } else {
        // Prints numbers at the full width of their type, so a byte 5 shows as 0x05 and a word 5
        // as 0x0005.
        const int digits = arg.type == Type::byte    ? 2
                           : arg.type == Type::word  ? 4
                           : arg.type == Type::dword ? 8
                                                     : 16;
        std::cout << Hex(number, digits) << " (" << number << ")\n";
    }
    return 0;
}

// img holds the figures from before the write, which are the ones that show why the record did not
// fit.
std::string WriteRefusal(uint8_t status, uint16_t id, size_t recordSize, const Image &img,
                         const std::string &path)
{
    switch (status) {
    case LIBRARY_FULL_MEMORY:
        // The suggested command must reach the same profile, so the RAM-backed build puts --ram
        // into it.
        return "id " + std::to_string(id) + ": the store reports full memory (LIBRARY_FULL_MEMORY): a " +
               std::to_string(recordSize) + "-byte record does not fit (free " + std::to_string(img.free) +
               " bytes, reclaimable " + std::to_string(img.reclaimable) + "); run 'nvvars " +
               (PLATFORM == FIR ? "--ram " : "") + "defrag " + path + "' first";
    case LIBRARY_DATA_LENGTH_NOT_ALOVED:
        return "the string is longer than " + std::to_string(kLargestString) + " bytes";
    case LIBRARY_ID_OUT_OF_RANGE:
        return "id " + std::to_string(id) + " is out of range";
    default:
        return "writing id " + std::to_string(id) + " failed with status " + std::to_string(status);
    }
}

// Works in three stages: check all arguments, write into the mounted store, then save the file. An
// error in the first two throws before WriteRegionBack, so the file keeps its old bytes.
int Set(const std::string &path, const std::string &idText, const std::string &typeText,
        const std::string &valueText, bool hexBytes)
{
    const uint16_t id = ParseId(idText);
    const TypeArg arg = ParseType(typeText);
    if (arg.length && arg.type != Type::string) {
        throw ToolError("only string takes a length");
    }
    if (hexBytes && arg.type != Type::string) {
        throw ToolError("--hex applies to strings only");
    }
    uint64_t number = 0;
    std::vector<uint8_t> bytes;
    if (arg.type == Type::string) {
        bytes =
            hexBytes ? ParseHexBytes(valueText) : std::vector<uint8_t>(valueText.begin(), valueText.end());
        // Must come before the size is cast to uint8_t for WriteString; 261 bytes would otherwise
        // be passed as 5.
        if (bytes.size() > kLargestString) {
            throw ToolError("the string is " + std::to_string(bytes.size()) + " bytes, longer than " +
                            std::to_string(kLargestString));
        }
        // "Hi" with string:5 becomes 48 69 00 00 00. Without a length the bytes are stored as
        // given and no terminator is added.
        if (arg.length) {
            if (bytes.size() > *arg.length) {
                throw ToolError("the string is " + std::to_string(bytes.size()) + " bytes, longer than the " +
                                std::to_string(*arg.length) + " asked for");
            }
            bytes.resize(*arg.length, 0u); /* zero-padded, e.g. to keep a terminator */
        }
    } else {
        number = ParseValue(valueText, arg.type);
    }

    const Image img = Open(path);
    // Refuses before the recovery note is printed, so the user is not told of a change that will
    // not be saved.
    RequireWritable(img.file);
    NoteRecovery(img);
    uint8_t status = LIBRARY_OK;
    // Counts the bytes of the value alone, for the record size in the refusal message.
    size_t payload = 0;
    switch (arg.type) {
    case Type::byte:
        status = WriteByte(id, static_cast<uint8_t>(number));
        payload = 1;
        break;
    case Type::word:
        status = WriteWord(id, static_cast<uint16_t>(number));
        payload = 2;
        break;
    case Type::dword:
        status = WriteDoubleWord(id, static_cast<uint32_t>(number));
        payload = 4;
        break;
    case Type::dlong:
        status = WriteDoubleLong(id, number);
        payload = 8;
        break;
    case Type::string:
        status = WriteString(id, bytes.data(), static_cast<uint8_t>(bytes.size()));
        payload = bytes.size();
        break;
    }
    if (status != LIBRARY_OK) {
        // Header and payload are rounded up to a multiple of 4. With the 3-byte header, 1 byte of
        // payload gives 4, 2 bytes give 8 and 17 bytes give 20.
        throw ToolError(WriteRefusal(status, id, (payload + kHeaderBytes + 3u) & ~3u, img, path),
                        status == LIBRARY_ID_OUT_OF_RANGE ? 2 : kExitRefused);
    }
    // Saves the store's whole region and not just the new record, so what mounting erased is saved
    // with it.
    WriteRegionBack(img.file, StoreRegion(), kGeometry);
    // The store has indexed the new record by now, so this is its address and not that of an older
    // one.
    const uint32_t at = IndexEntry(id);
    std::cout << "id " << id << ": wrote " << TypeName(arg.type) << " ";
    if (arg.type == Type::string) {
        std::cout << '"' << Printable(bytes.data(), bytes.size()) << "\" (" << bytes.size() << " bytes)";
    } else {
        std::cout << Hex(number) << " (" << number << ")";
    }
    std::cout << ", a " << unsigned{HeaderSize(at)} << "-byte record at " << Addr(at) << "; free "
              << GetFreeSpace() << " bytes\n";
    return 0;
}

// Compacts the store's copy in memory; the file is replaced only after Defragment has reported
// success.
int Defrag(const std::string &path)
{
    const Image img = Open(path);
    RequireWritable(img.file);
    NoteRecovery(img);
    const uint32_t status = Defragment();
    // One status stands for two situations, which the layout from before the call tells apart:
    // both halves used, or nothing written yet.
    if (status == LIBRARY_DEFRAGMENT_ERROR) {
        const bool first = img.mounted.halves[0].used;
        const bool second = img.mounted.halves[1].used;
        throw ToolError(first && second
                            ? "defrag refused: both halves are used (an interrupted compaction that "
                              "mounting cannot resolve)"
                            : "nothing to compact: both halves are blank",
                        kExitRefused);
    }
    if (status != LIBRARY_OK) {
        throw ToolError("defrag failed with status " + std::to_string(status), kExitRefused);
    }
    // Taken once and used for both the decode and the file, so the summary describes the very
    // bytes that are saved.
    const std::vector<uint8_t> after = StoreRegion();
    const Layout layout = DecodeRegion(after);
    const int indexed = IndexedHalf(layout);
    WriteRegionBack(img.file, after, kGeometry);
    const int before = IndexedHalf(img.mounted);
    std::cout << "compacted into the " << (indexed >= 0 ? HalfName(indexed) : "none") << " half: log "
              << (before >= 0 ? img.mounted.halves[static_cast<size_t>(before)].logLength : 0u) << " -> "
              << (indexed >= 0 ? layout.halves[static_cast<size_t>(indexed)].logLength : 0u)
              << " bytes; free " << GetFreeSpace() << " bytes\n";
    return 0;
}

// Needs no store: a blank region is nothing but erased bytes, and erased flash reads 0xFF. The
// file holds the region alone and not a whole flash image.
int New(const std::string &path, bool force)
{
    WriteNewFile(path, std::vector<uint8_t>(kGeometry.regionSize, 0xFFu), force);
    std::cout << "wrote a blank " << kGeometry.profile << " region image, " << kGeometry.regionSize
              << " bytes, to " << path << "\n";
    return 0;
}

int Check(const std::string &path, bool json)
{
    const Image img = Open(path);
    const std::vector<std::string> problems = Problems(img);
    // Counts the ids that can be read, and not the records, so an id written several times counts
    // once.
    unsigned ids = 0;
    for (uint16_t id = 0; id < kIds; ++id) {
        ids += IndexEntry(id) != kNoAddress ? 1u : 0u;
    }
    if (json) {
        Json j;
        // "reason" is present in both cases: null for a sound region, else the first problem. The
        // full list follows under "problems".
        j.begin_object().member("sound", problems.empty()).key("reason");
        if (problems.empty()) {
            j.null();
        } else {
            j.value(problems.front());
        }
        j.key("problems").begin_array();
        for (const std::string &p : problems) {
            j.value(p);
        }
        j.end_array()
            .member("ids", ids)
            .member("free", img.free)
            .member("reclaimable", img.reclaimable)
            .end_object();
        std::cout << j.str() << "\n";
    } else if (problems.empty()) {
        std::cout << "sound: " << ids << " ids, free " << img.free << " bytes, reclaimable "
                  << img.reclaimable << " bytes\n";
    } else {
        std::cout << "unsound: " << problems.front();
        if (problems.size() > 1u) {
            std::cout << " (and " << problems.size() - 1u << " more: see dump)";
        }
        std::cout << "\n";
    }
    // The exit status follows the verdict with and without --json, so scripts can test it without
    // reading the output.
    return problems.empty() ? 0 : kExitRefused;
}

#if PLATFORM == KL25
/* nvvars --ram: the RAM-backed profile is another build of this source. */
[[noreturn]] void RunRamBuild(char **argv)
{
    std::error_code ec;
    // With an error_code argument read_symlink does not throw; if the link cannot be read, the
    // folder from argv[0] is used below.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string ram =
        (ec ? std::filesystem::path(argv[0]).parent_path() : self.parent_path()) / "nvvars-ram";
    // execv wants non-const pointers. ram stays alive long enough, since execv either replaces the
    // process or returns into this function.
    argv[0] = const_cast<char *>(ram.c_str());
    // Returns only on failure, so the throw below needs no test. The arguments still include
    // --ram; the RAM build accepts the flag but has no branch that acts on it, so it does not
    // start itself again.
    execv(ram.c_str(), argv);
    throw ToolError("cannot run " + ram + " for --ram: " + std::strerror(errno));
}
#endif

// Declares the options, parses them and calls one command, whose return value becomes the exit
// status.
int Run(int argc, char **argv)
{
    CLI::App app{
        std::string("Inspect, check and provision storage-region images of the nvvars store (") +
        (PLATFORM == KL25 ? "on-chip region 0x19000-0x19FFF; --ram: the RAM-backed region"
                          : "RAM-backed region: bytes 64 to 191 of the lent array") +
        ").\nThe store's own code decides what the region means.\nExit status: 0 ok, 1 refused by the "
        "store or unsound, 2 bad input."};
    // Set explicitly so that the help of both builds shows the same name.
    app.name("nvvars");
    bool ram = false;
    app.add_flag(
        "--ram", ram,
        "the RAM-backed profile's region: a 128-byte region image or a whole lent array (at least 192 bytes, "
        "region at bytes 64 to 191)");
    // Lets a subcommand pass options it does not know up to the main app, so --ram works before
    // and after the subcommand.
    app.fallthrough();
    app.require_subcommand(1);

    // The subcommands share these variables, which works because one subcommand runs per call.
    // CLI11 keeps references to them, so they must live until parse has returned.
    std::string path;
    std::string id;
    std::string type;
    std::string value;
    bool json = false;
    bool hex = false;
    bool force = false;
    const char *fileHelp =
        "region image: raw region, whole program-flash image, Intel HEX or ELF (with --ram: raw "
        "region or lent array)";

    CLI::App *dump =
        app.add_subcommand("dump", "show both halves, every record, the store's index and verdict");
    dump->add_option("FILE", path, fileHelp)->required();
    dump->add_flag("--json", json, "print JSON");

    CLI::App *get = app.add_subcommand("get", "read one variable through the store");
    get->add_option("FILE", path, fileHelp)->required();
    get->add_option("ID", id, "variable id, 0 to 99")->required();
    get->add_option("--as", type, "byte, word, dword, dlong or string[:LEN] (LEN 0 to 17, default 17)")
        ->required();
    get->add_flag("--json", json, "print JSON");

    CLI::App *set = app.add_subcommand("set", "write one variable through the store and save the file");
    set->add_option("FILE", path, fileHelp)->required();
    set->add_option("ID", id, "variable id, 0 to 99")->required();
    set->add_option("VALUE", value, "decimal or 0x hex number; for string the text (or hex bytes with --hex)")
        ->required();
    set->add_option("--as", type,
                    "byte, word, dword, dlong or string[:LEN] (LEN: zero-pad the text to LEN bytes)")
        ->required();
    set->add_flag("--hex", hex, "VALUE of a string is hex bytes, e.g. 48656c6c6f00");

    CLI::App *defrag = app.add_subcommand("defrag", "compact the store (Defragment) and save the file");
    defrag->add_option("FILE", path, fileHelp)->required();

    // The variable is called make because new is a C++ keyword.
    CLI::App *make = app.add_subcommand("new", "write a blank (erased) raw region image");
    make->add_option("FILE", path, "file to create")->required();
    make->add_flag("--force", force, "replace an existing file");

    CLI::App *check =
        app.add_subcommand("check", "exit 0 when the region is sound, 1 with the reason otherwise");
    check->add_option("FILE", path, fileHelp)->required();
    check->add_flag("--json", json, "print JSON");

    for (CLI::App *sub : {dump, get, set, defrag, make, check}) {
        sub->footer("With --ram (before or after the subcommand): the RAM-backed region.");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports a request for help as an exception with exit code 0; app.exit prints the
        // help and returns 0. Real mistakes are printed below and return 2, in place of CLI11's
        // own codes.
        if (e.get_exit_code() == 0) {
            return app.exit(e);
        }
        std::cerr << "nvvars: error: " << e.what() << " (see nvvars --help)\n";
        return 2;
    }
#if PLATFORM == KL25
    // Handled after parsing, so --ram is found wherever it stands, and before any command has
    // opened the file.
    if (ram) {
        RunRamBuild(argv);
    }
#endif
    if (dump->parsed()) {
        return Dump(path, json);
    }
    if (get->parsed()) {
        return Get(path, id, type, json);
    }
    if (set->parsed()) {
        return Set(path, id, type, value, hex);
    }
    if (defrag->parsed()) {
        return Defrag(path);
    }
    if (make->parsed()) {
        return New(path, force);
    }
    // One subcommand is required and the other five have been tested, so what remains is check.
    return Check(path, json);
}

} // namespace
} // namespace nvtool

// The handler for ToolError stands first, so that its own exit status is used; any other standard
// exception counts as bad input and gives 2.
int main(int argc, char **argv)
{
    try {
        return nvtool::Run(argc, argv);
    } catch (const nvtool::ToolError &e) {
        std::cerr << "nvvars: error: " << e.what() << "\n";
        return e.code();
    } catch (const std::exception &e) {
        std::cerr << "nvvars: error: " << e.what() << "\n";
        return 2;
    }
}
