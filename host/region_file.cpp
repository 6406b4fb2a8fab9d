// SPDX-License-Identifier: MIT
#include "region_file.h"

#include "locked_file.h"

#include "elf_symbols.h"
#include "firmware_elf.h"

#include <gelf.h>
#include <libelf.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>
#include <sstream>

namespace nvvars::host {

namespace {

// Accepts both letter cases and gives -1 for another character, so the caller can test both digits
// before it combines them.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Pads to five digits, so 0x7000 is shown as 0x07000. A full 32-bit address takes ten characters
// and the terminator, which fits the buffer.
std::string HexAddress(uint32_t address)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%05X", address);
    return buf;
}

/* flashEnd: the size of the part's program flash, past which no data
 * record may reach. */
void ParseHex(RegionFile &file, uint32_t flashEnd)
{
    const std::string text(file.bytes.begin(), file.bytes.end());
    // One CRLF anywhere selects CRLF for the whole file when RenderHex writes it back.
    if (text.find("\r\n") != std::string::npos) {
        file.hexEol = "\r\n";
    }
    std::istringstream lines(text);
    std::string line;
    // Set by address records and kept for the data records that follow, until another address
    // record replaces it.
    uint32_t base = 0;
    unsigned lineNo = 0;
    unsigned endLine = 0;                /* the line of the end-of-file record */
    std::map<uint32_t, unsigned> lineOf; /* the line of each data byte's record */
    while (std::getline(lines, line)) {
        ++lineNo;
        // getline splits at the newline only, so a CRLF file leaves a carriage return here. It
        // would otherwise upset the length test below and be stored with the start records.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) {
            continue;
        }
        line.erase(0, first);
        const std::string where = file.path + " line " + std::to_string(lineNo);
        // Line numbers start at 1, so 0 means that no end record has been seen. Blank lines were
        // skipped above and may still follow the end record.
        if (endLine != 0u) {
            /* Data after it would be dropped when the file is written back
             * (two files joined with cat, say). */
            throw ToolError("bad Intel HEX file " + where + ": a record after the end-of-file record of line " +
                            std::to_string(endLine));
        }
        // The shortest record is the colon and five bytes (count, two offset bytes, type,
        // checksum), 11 characters. An even number of digits also keeps line[i + 1] inside the
        // string in the loop below.
        if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0) {
            throw ToolError("bad Intel HEX record in " + where);
        }
        std::vector<uint8_t> rec;
        for (size_t i = 1; i < line.size(); i += 2) {
            const int hi = HexDigit(line[i]);
            const int lo = HexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) {
                throw ToolError("bad Intel HEX record in " + where + ": not a hex digit");
            }
            rec.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        const size_t count = rec[0];
        // The five bytes beside the data are the count, the offset pair, the type and the
        // checksum. Once this holds, data[0] to data[count - 1] lie inside rec.
        if (rec.size() != count + 5u) {
            throw ToolError("bad Intel HEX record in " + where + ": length does not match its byte count");
        }
        // The checksum byte is part of the sum, so an intact record adds up to 0 modulo 256: in
        // :00000001FF, 0x01 + 0xFF = 0x100, which wraps to 0.
        uint8_t sum = 0;
        for (uint8_t b : rec) {
            sum = static_cast<uint8_t>(sum + b);
        }
        if (sum != 0u) {
            throw ToolError("bad Intel HEX record in " + where + ": checksum mismatch");
        }
        const uint32_t offset = (static_cast<uint32_t>(rec[1]) << 8) | rec[2];
        const uint8_t type = rec[3];
        const uint8_t *data = rec.data() + 4;
        switch (type) {
        case 0x00:
            for (size_t k = 0; k < count; ++k) {
                const uint32_t address = base + offset + static_cast<uint32_t>(k);
                if (address >= flashEnd) {
                    throw ToolError("bad Intel HEX record in " + where + ": data at " + HexAddress(address) +
                                    ", past the " + std::to_string(flashEnd) + "-byte program flash");
                }
                /* Which one a programmer keeps is its own choice. */
                if (const auto [at, fresh] = lineOf.emplace(address, lineNo); !fresh) {
                    throw ToolError("bad Intel HEX record in " + where + ": data at " + HexAddress(address) +
                                    " given again (line " + std::to_string(at->second) + " gave it first)");
                }
                file.hexMemory[address] = data[k];
            }
            break;
        case 0x01:
            // The loop goes on instead of stopping here, so that a later record is noticed and
            // refused.
            endLine = lineNo;
            break;
        case 0x02:
        case 0x04:
            if (count != 2u) {
                throw ToolError("bad Intel HEX record in " + where + ": address record needs 2 bytes");
            }
            // Type 02 counts in units of 16 bytes and type 04 gives the upper 16 address bits:
            // 0x1000 in the first and 0x0001 in the second both make the base 0x10000.
            base = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) << (type == 0x02 ? 4 : 16);
            break;
        case 0x03:
        case 0x05:
            // These records hold no flash data. The trimmed line is kept as text and RenderHex
            // puts it back before the end record.
            file.hexStartRecords.push_back(line);
            break;
        default:
            throw ToolError("bad Intel HEX record in " + where + ": unknown record type " + std::to_string(type));
        }
    }
    // Without the end record the file may have been cut short between two lines, which the checks
    // on single records cannot show.
    if (endLine == 0u) {
        throw ToolError("bad Intel HEX file " + file.path + ": no end-of-file record");
    }
}

/* Copies the part of [address, address + n) that falls into the region. */
void CopyIntoRegion(RegionFile &file, const Geometry &g, uint64_t address, const uint8_t *src, uint64_t n)
{
    // Both ends are worked out in 64 bits so that an address near the top of the 32-bit range does
    // not wrap. With a region of 0x1000 bytes at 0x7000 and 0x200 bytes at 0x6F00, lo is 0x7000
    // and hi 0x7100: the source is read from its offset 0x100 and lands at the region's start.
    const uint64_t lo = std::max<uint64_t>(address, g.regionStart);
    const uint64_t hi = std::min<uint64_t>(address + n, static_cast<uint64_t>(g.regionStart) + g.regionSize);
    // An empty range, or one that only touches the region's edge, copies nothing and leaves
    // hasRegionContent as it was.
    if (lo >= hi) {
        return;
    }
    std::copy(src + (lo - address), src + (hi - address), file.region.begin() + static_cast<long>(lo - g.regionStart));
    file.hasRegionContent = true;
}

/* What libelf takes on trust, checked first: the header is whole and of the
 * firmware's kind (32-bit, little-endian, ARM), and the counts in it describe
 * tables that lie inside the file. */
void CheckElfHeader(const RegionFile &file)
{
    const std::vector<uint8_t> &b = file.bytes;
    const std::string bad = "bad ELF file " + file.path + ": ";
    // Must come first: the reads below index into the header without testing the length again.
    if (b.size() < sizeof(Elf32_Ehdr)) {
        throw ToolError(bad + "truncated, " + std::to_string(b.size()) + " bytes (an ELF header alone is " +
                        std::to_string(sizeof(Elf32_Ehdr)) + ")");
    }
    if (b[EI_CLASS] != ELFCLASS32 || b[EI_DATA] != ELFDATA2LSB) {
        throw ToolError(bad + "not a 32-bit little-endian ELF (the firmware's kind)");
    }
    // Put together byte by byte, so the result depends neither on the host's byte order nor on
    // alignment. The test above has established that the file is little-endian.
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
    const auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    const uint32_t machine = u16(offsetof(Elf32_Ehdr, e_machine));
    if (machine != EM_ARM) {
        throw ToolError(bad + "machine type " + std::to_string(machine) + ", not ARM (40)");
    }
    const uint64_t phoff = u32(offsetof(Elf32_Ehdr, e_phoff));
    const uint32_t phentsize = u16(offsetof(Elf32_Ehdr, e_phentsize));
    const uint32_t phnum = u16(offsetof(Elf32_Ehdr, e_phnum));
    const uint64_t shoff = u32(offsetof(Elf32_Ehdr, e_shoff));
    const uint32_t shentsize = u16(offsetof(Elf32_Ehdr, e_shentsize));
    const uint32_t shnum = u16(offsetof(Elf32_Ehdr, e_shnum));
    if (phnum == 0u) {
        throw ToolError(bad + "no program headers, so no loadable segment");
    }
    // PN_XNUM says that the real number of program headers is stored elsewhere, so phnum could not
    // be used in the bounds test below. The section entry size matters only when there are
    // sections.
    if (phnum == PN_XNUM || phentsize != sizeof(Elf32_Phdr) || (shnum != 0u && shentsize != sizeof(Elf32_Shdr))) {
        throw ToolError(bad + "inconsistent header counts (" + std::to_string(phnum) + " program headers of " +
                        std::to_string(phentsize) + " bytes, " + std::to_string(shnum) + " section headers of " +
                        std::to_string(shentsize) + " bytes)");
    }
    // The sums are 64-bit: a 32-bit offset plus at most 65535 entries cannot wrap past the
    // comparison. A section offset of 0 means that there is no section table.
    if (phoff + uint64_t{phnum} * phentsize > b.size() ||
        (shoff != 0u && shoff + uint64_t{shnum} * shentsize > b.size())) {
        throw ToolError(bad + "truncated, " + std::to_string(b.size()) +
                        " bytes: its program or section headers lie beyond the end");
    }
}

/* An image checked by CheckElfHeader and opened by libelf over a copy of its
 * bytes, which lives as long as the handle; an image libelf does not take as
 * an ELF file is refused. */
class OpenedElf {
  public:
    // libelf works on this private copy because elf_memory wants a writable buffer, while
    // file.bytes is const here and is later read for the segment data.
    explicit OpenedElf(const RegionFile &file) : image_(file.bytes.begin(), file.bytes.end())
    {
        CheckElfHeader(file);
        if (elf_version(EV_CURRENT) == EV_NONE) {
            throw ToolError("libelf cannot be initialised");
        }
        elf_ = elf_memory(image_.data(), image_.size());
        if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
            // The destructor does not run when a constructor throws, so the handle is ended here.
            // elf_end accepts a null handle.
            elf_end(elf_);
            throw ToolError("bad ELF file " + file.path + ": " + elf_errmsg(-1));
        }
    }
    // The body runs before the members are destroyed, so the handle is gone before the bytes it
    // points into.
    ~OpenedElf() { elf_end(elf_); }
    // A copied handle would be ended twice. Deleting the copy operations also leaves the class
    // without implicit moves.
    OpenedElf(const OpenedElf &) = delete;
    OpenedElf &operator=(const OpenedElf &) = delete;

    Elf *get() const { return elf_; }
    size_t size() const { return image_.size(); }

  private:
    std::vector<char> image_;
    Elf *elf_ = nullptr;
};

/* Where nothing said where the region lies, a HEX or ELF file whose content
 * does not reach the default region may be an image of another part (a 32 KB
 * part's code ends below 0x8000): refused, rather than read as blank or
 * written at the default address. */
void RequireCovered(const RegionFile &file, const Geometry &g, uint64_t low, uint64_t high)
{
    // Passes when a byte was found in the region, or when the content starts at or below it and
    // ends at or above its end. Content at 0x0000 to 0x5000 and again from 0x10000 thus accepts an
    // empty region at 0x7000 to 0x8000, which reads as erased; content that ends at 0x5000 does
    // not.
    if (file.hasRegionContent || (low <= g.regionStart && high >= uint64_t{g.regionStart} + g.regionSize)) {
        return;
    }
    // The upper bound is exclusive, and low at or above high is how the callers say that the file
    // holds no data.
    const std::string covers =
        low < high ? RangeText(static_cast<uint32_t>(low), static_cast<uint32_t>(high)) : std::string("nothing");
    throw ToolError(file.path + ": the default region " + RangeText(g.regionStart, g.regionStart + g.regionSize) +
                    " lies outside what the file covers (" + covers +
                    "); say where the region is: --elf FIRMWARE.elf or --region START:SIZE");
}

// Expects file.region to be filled with 0xFF at the store's size already; the segments are laid
// over it. The region's place is settled first, since the code check and the copying both depend
// on it.
void ParseElf(RegionFile &file, const Geometry &store)
{
    const OpenedElf opened(file);
    Elf *elf = opened.get();
    GElf_Ehdr ehdr;
    size_t segments = 0;
    if (gelf_getehdr(elf, &ehdr) == nullptr || elf_getphdrnum(elf, &segments) != 0) {
        throw ToolError("bad ELF file " + file.path + ": " + elf_errmsg(-1));
    }
    // Compares by subtraction because offset and length come from the file and their sum could
    // wrap.
    const auto inFile = [&](uint64_t offset, uint64_t n) {
        return offset <= opened.size() && n <= opened.size() - offset;
    };
    // The field starts as true for raw files; here CopyIntoRegion must earn it.
    file.hasRegionContent = false;

    Geometry g = store;
    std::string problem;
    const std::optional<RegionGeometry> linked = ElfRegion(elf, problem);
    // When the region came from the command line, regionFromElf is false: the symbols are then
    // ignored, along with a complaint about them in problem.
    if (linked && store.regionFromElf) {
        if (!problem.empty()) {
            throw ToolError(file.path + ": " + problem);
        }
        // The buffer and the store have a fixed size, so the symbols may move the region but not
        // resize it.
        if (linked->size != store.regionSize) {
            throw ToolError(file.path + ": its storage region is " + std::to_string(linked->size) +
                            " bytes (__storage_region_start .. __storage_region_end), this tool's store holds " +
                            std::to_string(store.regionSize));
        }
        // The copy g steers the rest of this function, and file.regionStart tells the caller where
        // the bytes really came from. The caller's own geometry is not changed.
        g.regionStart = linked->start;
        file.regionStart = linked->start;
    }
    const RegionGeometry where{g.regionStart, g.regionSize, kOnchipRegion.sectorSize, g.wholeSize};
    file.elfSections = LoadedSections(elf);
    // A region that overlaps code or data is refused before its bytes could be taken for stored
    // records.
    if (const auto inside = CodeInRegion(file.elfSections, where)) {
        throw ToolError(CodeInRegionText(file.path, *inside, where));
    }
    // Symbols that placed the region end its status as a mere default, so the coverage test below
    // is then not needed.
    const bool defaultRegion = g.defaultRegion && !(linked && store.regionFromElf);
    // Starts as an inverted range, so the first segment with bytes sets both ends, and a file
    // without one is reported as covering nothing.
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;

    /* Loadable segments at their load (physical) address: where the bytes
     * sit in flash. */
    bool anySegment = false;
    for (size_t i = 0; i < segments; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) {
            throw ToolError("bad ELF file " + file.path + ": program header " + std::to_string(i) + ": " +
                            elf_errmsg(-1));
        }
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        anySegment = true;
        // Has to precede the copy, which forms a pointer from p_offset and reads p_filesz bytes
        // through it.
        if (!inFile(ph.p_offset, ph.p_filesz)) {
            throw ToolError("bad ELF file " + file.path + ": truncated, a segment lies beyond the end of the file");
        }
        CopyIntoRegion(file, g, ph.p_paddr, file.bytes.data() + ph.p_offset, ph.p_filesz);
        // A segment without bytes in the file, such as one for zeroed RAM only, must not widen the
        // range that counts as covered.
        if (ph.p_filesz != 0u) {
            low = std::min<uint64_t>(low, ph.p_paddr);
            high = std::max<uint64_t>(high, ph.p_paddr + ph.p_filesz);
        }
    }
    if (!anySegment) {
        throw ToolError("bad ELF file " + file.path + ": no loadable segment (give a linked firmware image)");
    }
    if (defaultRegion) {
        RequireCovered(file, g, low, high);
    }
}

// Keeps only the low byte, so HexRecord can pass a 16-bit offset directly: 0x7010 gives 10 here,
// and its shifted form gives 70.
std::string Hex8(unsigned v)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

// The data must be short enough for the one-byte count; RenderHex passes at most 16 bytes. For
// type 04 with data 00 01 the sum is 2 + 4 + 1 = 7 and the checksum 0xF9, giving :020000040001F9.
std::string HexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t> &data)
{
    std::string line = ":" + Hex8(static_cast<unsigned>(data.size())) + Hex8(offset >> 8) + Hex8(offset) + Hex8(type);
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFFu) + type;
    for (uint8_t b : data) {
        line += Hex8(b);
        sum += b;
    }
    // The outer mask turns 0x100 into 00 when the sum is already a multiple of 256.
    return line + Hex8((0x100u - (sum & 0xFFu)) & 0xFFu);
}

// Builds the file anew from the address map, so the data comes out in address order and in records
// of its own lengths; the input's record layout is not kept. Bytes outside the region keep their
// values.
std::vector<uint8_t> RenderHex(const RegionFile &file, const std::vector<uint8_t> &region, const Geometry &g)
{
    std::map<uint32_t, uint8_t> memory = file.hexMemory;
    // The whole region is written, including addresses the input had no data for, so the output
    // holds it in full even if it was partly absent before.
    for (uint32_t i = 0; i < g.regionSize; ++i) {
        memory[g.regionStart + i] = region[i];
    }
    std::string out;
    // Matches the base of 0 that ParseHex starts with, so data in the first 64 KB needs no address
    // record.
    uint32_t upper = 0;
    auto it = memory.begin();
    while (it != memory.end()) {
        const uint32_t address = it->first;
        if ((address >> 16) != upper) {
            upper = address >> 16;
            out += HexRecord(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) + file.hexEol;
        }
        /* Up to 16 consecutive bytes, not crossing a 64 KB boundary. */
        std::vector<uint8_t> data;
        uint32_t next = address;
        // A gap, a full record or a new upper half ends the run. From 0xFFF8 it takes 8 bytes and
        // stops; 0x10000 then opens the next record after a type 04 record. The first byte always
        // matches, so the outer loop moves on at each pass.
        while (it != memory.end() && it->first == next && data.size() < 16u && (next >> 16) == upper) {
            data.push_back(it->second);
            ++it;
            ++next;
        }
        out += HexRecord(0x00, static_cast<uint16_t>(address & 0xFFFFu), data) + file.hexEol;
    }
    for (const std::string &start : file.hexStartRecords) {
        out += start + file.hexEol;
    }
    out += ":00000001FF" + file.hexEol;
    return {out.begin(), out.end()};
}

} // namespace

// The name shows the flash in KB, so 131072 bytes become 128. There is no second whole size, and
// defaultRegion stays false until a caller sets it.
Geometry OnchipFileGeometry(const RegionGeometry &r)
{
    return {"on-chip",    r.start, r.size,
            r.memorySize, 0u,      std::to_string(r.memorySize / 1024u) + " KB program-flash image",
            "flash",      true,    true};
}

// Two array sizes count as whole: one that ends exactly where the region ends, and memorySize. HEX
// and ELF are off, so ParseRegionBytes goes by size for these.
Geometry RamFileGeometry(const RegionGeometry &r)
{
    return {"RAM-backed", r.start, r.size, r.end(), r.memorySize, "lent RAM array", "array", false, false};
}

std::string DescribeFormat(const RegionFile &file, const Geometry &g)
{
    switch (file.format) {
    case Format::region:
        return "raw region image";
    case Format::whole:
        return g.wholeName;
    case Format::hex:
        return "Intel HEX file";
    case Format::elf:
        return "ELF file";
    }
    return "";
}

// The content decides first and the size second, except that a profile without HEX and ELF puts a
// matching raw size first. The returned region has regionSize bytes in each format.
RegionFile ParseRegionBytes(const std::string &path, std::vector<uint8_t> bytes, const Geometry &g)
{
    RegionFile file;
    file.path = path;
    file.bytes = std::move(bytes);
    // Filled before parsing, so what an ELF or HEX file leaves out reads as erased flash, and the
    // parsers can write by offset.
    file.region.assign(g.regionSize, 0xFFu);
    file.regionStart = g.regionStart;
    const size_t n = file.bytes.size();
    const ContentKind kind = KindOfContent(file.bytes.data(), n);
    const bool elf = kind == ContentKind::elf;
    /* A profile without HEX or ELF files takes a file of a raw size as raw,
     * whatever its bytes: a region's contents must not change how it is read. */
    const bool rawSize = n == g.regionSize || n == g.wholeSize || (g.otherWholeSize != 0u && n == g.otherWholeSize);
    if (kind != ContentKind::binary && (g.hexAndElf || !rawSize)) {
        // Reached only by a file of no raw size, so the message can name the kind of file instead
        // of complaining about its length.
        if (!g.hexAndElf) {
            throw ToolError(path + ": " + (elf ? "an ELF file" : "an Intel HEX file") + " holds no " + g.profile +
                            " region; give a raw region image or a whole " + g.wholeName);
        }
        if (elf) {
            file.format = Format::elf;
            ParseElf(file, g);
        } else {
            file.format = Format::hex;
            // ParseHex only gathers bytes by address; the loop below then picks those of the
            // region.
            ParseHex(file, g.wholeSize);
            file.hasRegionContent = false;
            for (uint32_t i = 0; i < g.regionSize; ++i) {
                const auto it = file.hexMemory.find(g.regionStart + i);
                if (it != file.hexMemory.end()) {
                    file.region[i] = it->second;
                    file.hasRegionContent = true;
                }
            }
            if (g.defaultRegion) {
                // The pair 1 and 0 stands for no data at all. Otherwise the end is one past the
                // highest address, as RequireCovered expects an exclusive bound.
                RequireCovered(file, g, file.hexMemory.empty() ? 1u : file.hexMemory.begin()->first,
                               file.hexMemory.empty() ? 0u : file.hexMemory.rbegin()->first + 1u);
            }
        }
        return file;
    }
    if (n == g.regionSize) {
        file.format = Format::region;
        file.region = file.bytes;
        return file;
    }
    // The second size is compared only when it is set, or an empty file would match the 0 that
    // means there is none.
    if (n == g.wholeSize || (g.otherWholeSize != 0u && n == g.otherWholeSize)) {
        file.format = Format::whole;
        // Relies on the region ending within both whole sizes; RamFileGeometry meets this for the
        // first by using the region's end itself.
        std::copy_n(file.bytes.begin() + g.regionStart, g.regionSize, file.region.begin());
        return file;
    }
    const std::string expected =
        "a " + std::to_string(g.regionSize) + "-byte region image" +
        (g.otherWholeSize != 0u ? " or a " + std::string(g.wholeName) + " of " + std::to_string(g.wholeSize) + " or " +
                                      std::to_string(g.otherWholeSize) + " bytes"
                                : ", a " + std::to_string(g.wholeSize) + "-byte program-flash image") +
        (g.hexAndElf ? ", an Intel HEX or an ELF file" : "");
    throw ToolError(path + ": wrong size, " + std::to_string(n) + " bytes (expected " + expected + ")");
}

// Region must hold regionSize bytes, and g must be the geometry the file was parsed with, or the
// bytes land at another address. Nothing is written to disk here.
std::vector<uint8_t> RenderRegionFile(const RegionFile &file, const std::vector<uint8_t> &region, const Geometry &g)
{
    std::vector<uint8_t> out;
    switch (file.format) {
    case Format::region:
        out = region;
        break;
    case Format::whole:
        // Starts from the bytes as read, so what lies outside the region comes out unchanged.
        out = file.bytes;
        std::copy(region.begin(), region.end(), out.begin() + g.regionStart);
        break;
    case Format::hex:
        out = RenderHex(file, region, g);
        break;
    case Format::elf:
        throw ToolError("refusing to write into the ELF file " + file.path +
                        ": ELF inputs are read-only (work on a raw region image: nvvars new, then set)");
    }
    return out;
}

// The magic is tested first, and only if there are enough bytes to compare. Empty or all-blank
// input ends as binary.
ContentKind KindOfContent(const uint8_t *bytes, size_t n)
{
    if (n >= SELFMAG && std::memcmp(bytes, ELFMAG, SELFMAG) == 0) {
        return ContentKind::elf;
    }
    size_t i = 0;
    while (i < n && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) {
        ++i;
    }
    // Looks at each byte given, not just the start: a raw region that happens to begin with a
    // colon is still binary if it holds a single 0xFF.
    const bool text = std::all_of(
        bytes, bytes + n, [](uint8_t c) { return (c >= 0x20u && c < 0x7Fu) || c == '\r' || c == '\n' || c == '\t'; });
    return i < n && bytes[i] == ':' && text ? ContentKind::hex : ContentKind::binary;
}

std::optional<RegionGeometry> ElfFileRegion(const std::string &path)
{
    struct stat st;
    const Fd fd(OpenRegular(path, Access::read, st));
    // Comes before ReadAll so that an oversized file is turned down without being loaded into
    // memory.
    CheckSize(fd.get(), path, static_cast<uint64_t>(st.st_size), 0u);
    RegionFile file;
    file.path = path;
    file.bytes = ReadAll(fd.get(), path);
    // Tested ahead of OpenedElf so that a wrong file given to --elf gets a message about that
    // option rather than one about a damaged header.
    if (file.bytes.size() < SELFMAG || std::memcmp(file.bytes.data(), ELFMAG, SELFMAG) != 0) {
        throw ToolError(path + ": not an ELF file (--elf takes the firmware's linked image)");
    }
    const OpenedElf opened(file);
    Elf *elf = opened.get();
    std::string problem;
    const std::optional<RegionGeometry> region = ElfRegion(elf, problem);
    // Having no symbols is not an error at this level: ChooseRegion refuses it for --elf but falls
    // back to the default for the file itself.
    if (!region) {
        return std::nullopt;
    }
    // Symbols that exist but do not fit together are an error, unlike absent ones, because falling
    // back would hide a faulty link.
    if (!problem.empty()) {
        throw ToolError(path + ": " + problem);
    }
    if (const auto inside = CodeInRegion(LoadedSections(elf), *region)) {
        throw ToolError(CodeInRegionText(path, *inside, *region));
    }
    return region;
}

} // namespace nvvars::host
