/*
 * Loads a variable region out of a raw image, a whole flash image, an Intel HEX file or an ELF
 * file, and writes a changed region back into the container it came from. Loading tells the
 * formats apart by content first and by exact size after, then fills one RegionFile. That object
 * carries the original bytes, or the decoded HEX memory, through to the write, so that what
 * surrounds the region survives. ELF input can only be read. Both writing functions replace their
 * target through a temporary file and a rename, and failures are thrown as ToolError.
 */
#include "region_file.h"

#include <gelf.h>
#include <libelf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nvtool {

namespace {

namespace fs = std::filesystem;

// Reads errno at the moment of the call, so it has to run before a cleanup call such as close or
// unlink can overwrite the cause.
std::string Errno() { return std::strerror(errno); }

std::vector<uint8_t> ReadWholeFile(const std::string &path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        throw ToolError("cannot open " + path + ": no such file");
    }
    // A directory or a pipe has no fixed contents to load, and opening a pipe could block, so the
    // type is checked before the open.
    if (!fs::is_regular_file(st)) {
        throw ToolError("cannot read " + path + ": not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ToolError("cannot open " + path + ": " + Errno());
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw ToolError("cannot read " + path + ": " + Errno());
    }
    return bytes;
}

// Two conditions must hold: the first non-blank character is a colon, and the whole file is
// printable text. A binary image that happens to start with 0x3A is therefore rejected at its
// first 0xFF or 0x00 byte. An empty or all-blank file gives false.
bool LooksLikeHex(const std::vector<uint8_t> &bytes)
{
    size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) {
        ++i;
    }
    if (i == bytes.size() || bytes[i] != ':') {
        return false;
    }
    return std::all_of(bytes.begin(), bytes.end(),
                       [](uint8_t b) { return (b >= 0x20u && b < 0x7Fu) || b == '\r' || b == '\n' || b == '\t'; });
}

// Returns -1 for anything but a hex digit, so callers test the sign before they combine two
// digits.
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

// Decodes the complete file into the sparse map hexMemory, not just the region, because RenderHex
// later rebuilds the file from that map. The first malformed record throws, and so does a file
// without an end record.
void ParseHex(RegionFile &file)
{
    const std::string text(file.bytes.begin(), file.bytes.end());
    if (text.find("\r\n") != std::string::npos) {
        file.hexEol = "\r\n";
    }
    std::istringstream lines(text);
    std::string line;
    uint32_t base = 0;
    unsigned lineNo = 0;
    bool sawEnd = false;
    while (std::getline(lines, line)) {
        ++lineNo;
        // getline removes only the newline, so a CRLF file leaves a '\r' that would spoil the even
        // digit count tested below.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) {
            continue;
        }
        line.erase(0, first);
        const std::string where = file.path + " line " + std::to_string(lineNo);
        // The shortest record is a colon and five bytes (count, two offset bytes, type, checksum),
        // which makes 11 characters. After the colon the digits must come in pairs.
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
        // The count covers the data alone; the other five bytes are fixed. ":00000001FF" decodes
        // to 5 bytes with a count of 0, which fits.
        if (rec.size() != count + 5u) {
            throw ToolError("bad Intel HEX record in " + where + ": length does not match its byte count");
        }
        // The checksum byte is chosen so that the whole record adds up to 0 modulo 256. For
        // ":00000001FF" that is 0x01 + 0xFF = 0x100, which is 0 in eight bits.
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
                // If two records cover the same address, the later one wins.
                file.hexMemory[base + offset + static_cast<uint32_t>(k)] = data[k];
            }
            break;
        case 0x01:
            sawEnd = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2u) {
                throw ToolError("bad Intel HEX record in " + where + ": address record needs 2 bytes");
            }
            // The base stays in force until the next address record. Type 04 with data 00 01 gives
            // 1 << 16 = 0x10000; type 02 with data 10 00 gives 0x1000 << 4, also 0x10000.
            base = ((static_cast<uint32_t>(data[0]) << 8) | data[1]) << (type == 0x02 ? 4 : 16);
            break;
        case 0x03:
        case 0x05:
            // Start addresses are not memory contents. The trimmed text is kept so that RenderHex
            // can repeat it unchanged.
            file.hexStartRecords.push_back(line);
            break;
        default:
            throw ToolError("bad Intel HEX record in " + where + ": unknown record type " + std::to_string(type));
        }
        // The break inside the switch leaves only the switch, so this flag is what ends the loop.
        // Lines after the end record are not looked at.
        if (sawEnd) {
            break;
        }
    }
    if (!sawEnd) {
        throw ToolError("bad Intel HEX file " + file.path + ": no end-of-file record");
    }
}

/* Copies the part of [address, address + n) that falls into the region. */
void CopyIntoRegion(RegionFile &file, const Geometry &g, uint64_t address, const uint8_t *src, uint64_t n)
{
    // With a region at 0x1000 of 0x1000 bytes, a chunk of 0x200 bytes at 0xF00 gives lo = 0x1000
    // and hi = 0x1100: source bytes 0x100 to 0x1FF land at region offset 0. The region's end is
    // computed in 64 bits so that it cannot wrap at 4 GB.
    const uint64_t lo = std::max<uint64_t>(address, g.regionStart);
    const uint64_t hi = std::min<uint64_t>(address + n, static_cast<uint64_t>(g.regionStart) + g.regionSize);
    if (lo >= hi) {
        return;
    }
    std::copy(src + (lo - address), src + (hi - address), file.region.begin() + static_cast<long>(lo - g.regionStart));
    file.hasRegionContent = true;
}

void ParseElf(RegionFile &file, const Geometry &g)
{
    // libelf requires this call before its other functions are used.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw ToolError("libelf cannot be initialised");
    }
    // elf_memory wants a writable buffer, so libelf works on a copy while the contents are taken
    // from file.bytes at the same offsets.
    std::vector<char> image(file.bytes.begin(), file.bytes.end());
    Elf *elf = elf_memory(image.data(), image.size());
    // Ends the descriptor on every way out, exceptions included. It is declared after image and so
    // destroyed first, while the buffer libelf points into still exists.
    struct Closer {
        Elf *e;
        ~Closer() { elf_end(e); }
    } closer{elf};
    GElf_Ehdr ehdr;
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &ehdr) == nullptr) {
        throw ToolError("bad ELF file " + file.path + ": " + elf_errmsg(-1));
    }
    const auto inFile = [&](uint64_t offset, uint64_t n) {
        // Written as a subtraction because offset + n could wrap: 0x10 plus 2^64 - 1 would come
        // out as 0xF and pass.
        return offset <= image.size() && n <= image.size() - offset;
    };
    file.hasRegionContent = false;

    /* Loadable segments at their load (physical) address: where the bytes
     * sit in flash. Objects without segments: allocated sections. */
    size_t segments = 0;
    bool anySegment = false;
    if (elf_getphdrnum(elf, &segments) == 0) {
        for (size_t i = 0; i < segments; ++i) {
            GElf_Phdr ph;
            if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD || ph.p_filesz == 0) {
                continue;
            }
            if (!inFile(ph.p_offset, ph.p_filesz)) {
                throw ToolError("bad ELF file " + file.path + ": a segment lies outside the file");
            }
            // Set even when the segment misses the region, so the section fallback is only for
            // files whose segments load no bytes.
            anySegment = true;
            CopyIntoRegion(file, g, ph.p_paddr, file.bytes.data() + ph.p_offset, ph.p_filesz);
        }
    }
    if (!anySegment) {
        Elf_Scn *scn = nullptr;
        while ((scn = elf_nextscn(elf, scn)) != nullptr) {
            GElf_Shdr sh;
            // A NOBITS section such as .bss occupies no space in the file, so its offset and size
            // must not be used to read from it.
            if (gelf_getshdr(scn, &sh) == nullptr || (sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_type == SHT_NOBITS ||
                sh.sh_size == 0) {
                continue;
            }
            if (!inFile(sh.sh_offset, sh.sh_size)) {
                throw ToolError("bad ELF file " + file.path + ": a section lies outside the file");
            }
            CopyIntoRegion(file, g, sh.sh_addr, file.bytes.data() + sh.sh_offset, sh.sh_size);
        }
    }
}

std::string Hex8(unsigned v)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
    return buf;
}

// Type 04, offset 0 and data 00 01 sum to 2 + 4 + 1 = 7, so the checksum is 0x100 - 7 = 0xF9 and
// the record reads ":020000040001F9". The final mask turns 0x100 into 00 when the sum is a
// multiple of 256.
std::string HexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t> &data)
{
    std::string line = ":" + Hex8(static_cast<unsigned>(data.size())) + Hex8(offset >> 8) + Hex8(offset) + Hex8(type);
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFFu) + type;
    for (uint8_t b : data) {
        line += Hex8(b);
        sum += b;
    }
    return line + Hex8((0x100u - (sum & 0xFFu)) & 0xFFu);
}

// Lays the region over the remembered memory and writes everything anew in ascending address
// order. Contents outside the region are kept, but the input's record layout is not, and every
// region byte is written even where the input had none.
std::vector<uint8_t> RenderHex(const RegionFile &file, const std::vector<uint8_t> &region, const Geometry &g)
{
    std::map<uint32_t, uint8_t> memory = file.hexMemory;
    for (uint32_t i = 0; i < g.regionSize; ++i) {
        memory[g.regionStart + i] = region[i];
    }
    std::string out;
    // HEX readers start with a base of 0, so addresses below 0x10000 need no type 04 record.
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
        // A gap in the addresses also ends the record. Bytes 0xFFF8 to 0x10007 become two records
        // of eight, because the second half needs a new upper address.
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

/* Writes bytes to a temporary file next to path and renames it over path.
 * The new file keeps the old one's permission bits. */
void ReplaceAtomically(const std::string &path, const std::vector<uint8_t> &bytes, bool keepMode)
{
    fs::path target(path);
    std::error_code ec;
    // Renaming over a symbolic link would replace the link itself, so the link is resolved and the
    // file behind it is replaced.
    if (fs::is_symlink(target, ec)) {
        target = fs::canonical(target, ec);
        if (ec) {
            throw ToolError("cannot resolve " + path + ": " + ec.message());
        }
    }
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // mkstemp overwrites the X characters in place, so tmpl then holds the real name.
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        throw ToolError("cannot create a temporary file in " + dir.string() + ": " + Errno());
    }
    const auto fail = [&](const std::string &what) {
        const std::string reason = Errno();
        close(fd);
        unlink(tmpl.c_str());
        throw ToolError(what + ": " + reason);
    };
    size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked, so the loop goes on from done; an interrupted
        // call is simply repeated.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write " + tmpl);
        }
        done += static_cast<size_t>(n);
    }
    struct stat st;
    mode_t mode = 0644;
    if (keepMode && stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, hence the second call that puts it back. A
        // mask of 022 gives 0666 & ~022 = 0644, as for any newly created file.
        const mode_t mask = umask(0);
        umask(mask);
        mode = static_cast<mode_t>(0666 & ~mask);
    }
    // mkstemp creates the file with owner-only access, so the mode is set explicitly. The data is
    // flushed before the rename, so that the name does not come to refer to contents not yet on
    // disk.
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
        fail("cannot write " + tmpl);
    }
    // The fail helper is not used from here on because it would close the descriptor a second
    // time.
    if (close(fd) != 0) {
        const std::string reason = Errno();
        unlink(tmpl.c_str());
        throw ToolError("cannot write " + tmpl + ": " + reason);
    }
    if (rename(tmpl.c_str(), target.c_str()) != 0) {
        const std::string reason = Errno();
        unlink(tmpl.c_str());
        throw ToolError("cannot replace " + path + ": " + reason);
    }
}

} // namespace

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

// Content is tested before size, so a HEX file that happens to be as long as a region is still
// parsed as HEX. The region starts out as 0xFF, the erased state, so bytes that no record or
// segment covers read as erased.
RegionFile LoadRegionFile(const std::string &path, const Geometry &g)
{
    RegionFile file;
    file.path = path;
    file.bytes = ReadWholeFile(path);
    file.region.assign(g.regionSize, 0xFFu);
    const size_t n = file.bytes.size();
    const bool elf = n >= 4 && std::memcmp(file.bytes.data(), ELFMAG, SELFMAG) == 0;
    if (elf || LooksLikeHex(file.bytes)) {
        if (!g.hexAndElf) {
            throw ToolError(path + ": " + (elf ? "an ELF file" : "an Intel HEX file") + " holds no " + g.profile +
                            " region; give a raw region image or a whole " + g.wholeName);
        }
        if (elf) {
            file.format = Format::elf;
            ParseElf(file, g);
        } else {
            file.format = Format::hex;
            ParseHex(file);
            file.hasRegionContent = false;
            for (uint32_t i = 0; i < g.regionSize; ++i) {
                const auto it = file.hexMemory.find(g.regionStart + i);
                if (it != file.hexMemory.end()) {
                    file.region[i] = it->second;
                    file.hasRegionContent = true;
                }
            }
        }
        return file;
    }
    if (n == g.regionSize) {
        file.format = Format::region;
        file.region = file.bytes;
        return file;
    }
    if (n == g.wholeSize || (g.wholeSizeIsMinimum && n > g.wholeSize)) {
        file.format = Format::whole;
        // A whole image is indexed from address 0, so regionStart serves directly as the file
        // offset.
        std::copy_n(file.bytes.begin() + g.regionStart, g.regionSize, file.region.begin());
        return file;
    }
    const std::string expected =
        "a " + std::to_string(g.regionSize) + "-byte region image" +
        (g.wholeSizeIsMinimum
             ? " or a " + std::string(g.wholeName) + " of at least " + std::to_string(g.wholeSize) + " bytes"
             : ", a " + std::to_string(g.wholeSize) + "-byte program-flash image") +
        (g.hexAndElf ? ", an Intel HEX or an ELF file" : "");
    throw ToolError(path + ": wrong size, " + std::to_string(n) + " bytes (expected " + expected + ")");
}

// Expects the RegionFile that LoadRegionFile filled and a region of g.regionSize bytes, under the
// same geometry as at load time.
void WriteRegionBack(const RegionFile &file, const std::vector<uint8_t> &region, const Geometry &g)
{
    std::vector<uint8_t> out;
    switch (file.format) {
    case Format::region:
        out = region;
        break;
    case Format::whole:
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
    ReplaceAtomically(file.path, out, true);
}

void WriteNewFile(const std::string &path, const std::vector<uint8_t> &bytes, bool force)
{
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as existing and needs
    // force.
    if (fs::exists(fs::symlink_status(path, ec)) && !force) {
        throw ToolError(path + " already exists (use --force to replace it)");
    }
    if (fs::is_directory(path, ec)) {
        throw ToolError(path + " is a directory");
    }
    ReplaceAtomically(path, bytes, false);
}

} // namespace nvtool
