// SPDX-License-Identifier: MIT
// libFuzzer target: the nvvars tool's parsers over arbitrary input, the way
// the tool reads a file (raw region, whole image, Intel HEX, ELF) or a
// command-line value.
//
// Input: byte 0 selects what the rest is (modulo 4):
//   0  a file, read with the on-chip profile's geometry (region 0x19000,
//      4096 bytes; whole image 128 KB; HEX and ELF accepted)
//   1  a file, read with the RAM-backed geometry (region at 64, 128 bytes;
//      lent arrays of 192 or 320 bytes; no HEX or ELF)
//   2  a command-line value, given to every argument parser
//   3  a values file and a devices file (the same text read as each)
//
// Invariants (a violation aborts, so libFuzzer reports it with the input):
// no crash, no sanitizer report, no exception but ToolError; a file that is
// read yields a region of the geometry's size, which the layout decode walks
// without leaving its halves; written back in its own format and read again,
// it gives the same region (and, for HEX, the same bytes outside it), and no
// HEX data record crosses a 64 KB boundary. A parsed id is below 100, a
// parsed value fits its type, parsed hex bytes are half the hex digits given.
// A values or devices file that is refused names its fault as
// "FILE:LINE:COLUMN: "; one that is read holds ids below 100, each once,
// values that fit their types and valid device names, and written again
// with ValueText it reads as the same values.
#include "args.h"
#include "layout.h"
#include "region_file.h"
#include "session.h"
#include "values_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace nvvars::tool {
/* The on-chip profile's geometry, as the tool's session defines it; formats
 * (which the argument parsers use) print addresses with it. */
namespace {
const Geometry kOnchipGeometry = OnchipFileGeometry(kOnchipRegion);
} // namespace
const Geometry &kGeometry = kOnchipGeometry;
} // namespace nvvars::tool

namespace {

using namespace nvvars::tool;

const Geometry kRamGeometry = RamFileGeometry(kRamRegion);

[[noreturn]] void Violated(const char *what)
{
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

void Require(bool ok, const char *what)
{
    if (!ok) {
        Violated(what);
    }
}

int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

/* Every data record of a HEX text the tool wrote stays inside its 64 KB
 * segment. */
void CheckRenderedHex(const std::vector<uint8_t> &text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && text[end] != '\n') {
            ++end;
        }
        if (end - at >= 11u && text[at] == ':') {
            const auto byteAt = [&](size_t k) {
                return HexValue(static_cast<char>(text[at + 1 + 2 * k])) * 16 +
                       HexValue(static_cast<char>(text[at + 2 + 2 * k]));
            };
            const int count = byteAt(0);
            const int offset = byteAt(1) * 256 + byteAt(2);
            if (byteAt(3) == 0) {
                Require(offset + count <= 0x10000, "a written HEX data record crosses a 64 KB boundary");
            }
        }
        at = end + 1;
    }
}

void FuzzFile(const std::vector<uint8_t> &bytes, const Geometry &g)
{
    RegionFile file;
    try {
        file = ParseRegionBytes("input", bytes, g);
    } catch (const ToolError &) {
        return;
    }
    Require(file.region.size() == g.regionSize, "the region read is not of the geometry's size");
    const Layout layout = DecodeRegion(file.region);
    for (const Half &half : layout.halves) {
        Require(half.logLength <= half.size, "a decoded log runs past its half");
        for (const Record &r : half.records) {
            Require(r.offset >= half.start && r.offset + r.size <= half.start + half.size,
                    "a decoded record lies outside its half");
        }
    }
    if (file.format == Format::elf) {
        return; /* read-only */
    }
    /* Written back with a changed region, and read again. */
    std::vector<uint8_t> changed = file.region;
    changed[0] = static_cast<uint8_t>(changed[0] ^ 0x5Au);
    std::vector<uint8_t> out;
    try {
        out = RenderRegionFile(file, changed, g);
    } catch (const ToolError &) {
        Violated("a file that was read cannot be written back");
    }
    RegionFile again;
    try {
        again = ParseRegionBytes("input", out, g);
    } catch (const ToolError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        Violated("what the tool wrote does not read back");
    }
    Require(again.format == file.format, "the written file changed its format");
    Require(again.region == changed, "the written region does not read back");
    if (file.format == Format::hex) {
        CheckRenderedHex(out);
        std::map<uint32_t, uint8_t> expected = file.hexMemory;
        for (uint32_t i = 0; i < g.regionSize; ++i) {
            expected[g.regionStart + i] = changed[i];
        }
        Require(again.hexMemory == expected, "the HEX bytes outside the region changed");
        Require(again.hexStartRecords == file.hexStartRecords, "the HEX start records changed");
    } else if (file.format == Format::whole) {
        Require(out.size() == bytes.size(), "a whole image changed its size");
        for (size_t i = 0; i < out.size(); ++i) {
            if (i < g.regionStart || i >= g.regionStart + g.regionSize) {
                Require(out[i] == bytes[i], "a whole image changed outside the region");
            }
        }
    }
}

void FuzzArgs(const std::string &text)
{
    try {
        Require(ParseId(text) < kIds, "an id out of range was accepted");
    } catch (const ToolError &) {
    }
    try {
        const TypeArg arg = ParseType(text);
        Require(!arg.length || (arg.type == Type::string && *arg.length <= kLargestString),
                "a type length was accepted where none fits");
    } catch (const ToolError &) {
    }
    const uint64_t max[] = {0xFFu, 0xFFFFu, 0xFFFFFFFFu, ~0ull};
    const Type types[] = {Type::byte, Type::word, Type::dword, Type::dlong};
    for (size_t k = 0; k < 4; ++k) {
        try {
            Require(ParseValue(text, types[k]) <= max[k], "a value that does not fit its type was accepted");
        } catch (const ToolError &) {
        }
    }
    try {
        const std::vector<uint8_t> bytes = ParseHexBytes(text);
        size_t digits = 0;
        for (char c : text) {
            digits += std::isxdigit(static_cast<unsigned char>(c)) != 0 ? 1u : 0u;
        }
        Require(bytes.size() * 2u == digits, "hex bytes are not half the hex digits given");
    } catch (const ToolError &) {
    }
}

/* A refusal of a values or devices file: "input:LINE:COLUMN: message". */
void CheckPlaced(const ToolError &e)
{
    const std::string m = e.what();
    size_t at = std::string("input:").size();
    Require(m.compare(0, at, "input:") == 0, "a values file fault does not name the file");
    for (int field = 0; field < 2; ++field) {
        const size_t digits = m.find_first_not_of("0123456789", at);
        Require(digits != std::string::npos && digits > at && m[digits] == ':' && m[at] != '0',
                "a values file fault does not name its line and column");
        at = digits + 1;
    }
    Require(m.compare(at, 1, " ") == 0, "a values file fault has no message after its place");
}

void CheckValue(const Value &v)
{
    const uint64_t max[] = {0xFFu, 0xFFFFu, 0xFFFFFFFFu, ~0ull};
    if (v.type == Type::string) {
        Require(v.bytes.size() <= kLargestString && v.number == 0u, "a string value that the store cannot hold");
    } else {
        Require(v.number <= max[static_cast<int>(v.type)] && v.bytes.empty(), "a number that does not fit its type");
    }
}

bool SameValue(const Value &a, const Value &b)
{
    return a.type == b.type && a.number == b.number && a.bytes == b.bytes;
}

void FuzzValues(const std::string &text)
{
    try {
        const std::vector<ValueRow> rows = ParseValues("input", text);
        std::string again(kValuesHeader);
        bool seen[kIds] = {};
        for (const ValueRow &row : rows) {
            Require(row.id < kIds && !seen[row.id], "an id out of range or given twice was accepted");
            seen[row.id] = true;
            CheckValue(row.value);
            again += "\n" + std::to_string(row.id) + "," + TypeName(row.value.type) + "," + ValueText(row.value);
        }
        const std::vector<ValueRow> reread = ParseValues("input", again);
        Require(reread.size() == rows.size(), "a values file written again holds other rows");
        for (size_t i = 0; i < rows.size(); ++i) {
            Require(reread[i].id == rows[i].id && SameValue(reread[i].value, rows[i].value),
                    "a values file written again reads otherwise");
        }
    } catch (const ToolError &e) {
        CheckPlaced(e);
    }
    try {
        const DevicesFile file = ParseDevices("input", text);
        std::string again(kDeviceColumn);
        for (const DeviceColumn &c : file.columns) {
            Require(c.id < kIds, "a device column of an id out of range was accepted");
            again += "," + std::to_string(c.id) + ":" + TypeName(c.type);
        }
        for (const Device &d : file.devices) {
            Require(!d.name.empty() && d.name.size() <= 64u && d.name != "." && d.name != ".." &&
                        d.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                            std::string::npos,
                    "a device name that is no plain file name was accepted");
            Require(d.values.size() == file.columns.size(), "a device row without a value per column");
            again += "\n" + d.name;
            for (const Value &v : d.values) {
                CheckValue(v);
                again += "," + ValueText(v);
            }
        }
        const DevicesFile reread = ParseDevices("input", again);
        Require(reread.devices.size() == file.devices.size(), "a devices file written again holds other rows");
        for (size_t i = 0; i < file.devices.size(); ++i) {
            Require(reread.devices[i].name == file.devices[i].name, "a devices file written again names otherwise");
            for (size_t k = 0; k < file.columns.size(); ++k) {
                Require(SameValue(reread.devices[i].values[k], file.devices[i].values[k]),
                        "a devices file written again reads otherwise");
            }
        }
    } catch (const ToolError &e) {
        CheckPlaced(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::vector<uint8_t> rest(data + 1, data + size);
    switch (data[0] % 4u) {
    case 0:
        FuzzFile(rest, kGeometry);
        break;
    case 1:
        FuzzFile(rest, kRamGeometry);
        break;
    case 2:
        FuzzArgs(std::string(rest.begin(), rest.end()));
        break;
    default:
        FuzzValues(std::string(rest.begin(), rest.end()));
        break;
    }
    return 0;
}
