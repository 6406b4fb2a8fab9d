// SPDX-License-Identifier: MIT
#include "formats.h"

#include "session.h"

#include <cstdio>

namespace nvvars::tool {

// Turns addresses, bytes, halves and records into the text and JSON that the commands print.
// Addresses take their width from here: the loop counts the hex digits of the region's last
// address, so 0x1FFFF gives 5 and Addr prints 0x40 as 0x00040. Record values are decoded by the
// record's size alone, with no type to go by.
int AddressDigits()
{
    int digits = 0;
    for (uint32_t v = kGeometry.regionStart + kGeometry.regionSize - 1u; v != 0u; v >>= 4) {
        ++digits;
    }
    return digits;
}

std::string Addr(uint32_t address)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*X", AddressDigits(), address);
    return buf;
}

std::string Offset(uint32_t offset)
{
    char buf[16];
    // Three digits are the least, not the most: 0x1000 prints as +1000.
    std::snprintf(buf, sizeof buf, "+%03X", offset);
    return buf;
}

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

std::string Pad(std::string s, size_t width)
{
    // Longer text is kept whole, so it pushes the columns after it to the right.
    if (s.size() < width) {
        s.append(width - s.size(), ' ');
    }
    return s;
}

uint32_t StoreAddress(uint32_t regionOffset) { return kGeometry.regionStart + regionOffset; }

std::string HalfRange(const Half &half)
{
    // The end is the last byte of the half, hence the 1 taken off.
    return Addr(StoreAddress(half.start)) + "-" + Addr(StoreAddress(half.start + half.size - 1u));
}

const char *FormatKey(const RegionFile &file)
{
    switch (file.format) {
    case Format::region:
        return "region";
    case Format::whole:
        return kGeometry.wholeKey;
    case Format::hex:
        return "hex";
    case Format::elf:
        return "elf";
    }
    return "";
}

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

std::string DecodedValues(const uint8_t *rec, uint8_t size)
{
    const uint8_t *v = rec + kHeaderBytes;
    std::string out;
    switch (size) {
    case 4:
        out = "byte " + Hex(v[0], 2) + " (" + std::to_string(v[0]) + ")  ";
        break;
    case 8:
        // An 8-byte record can be a word or a dword, so both readings are shown: payload 34 12 00
        // 00 reads as word 0x1234 and dword 0x00001234.
        out = "word " + Hex(LittleEndian(v, 2), 4) + " (" + std::to_string(LittleEndian(v, 2)) + ")  dword " +
              Hex(LittleEndian(v, 4), 8) + " (" + std::to_string(LittleEndian(v, 4)) + ")  ";
        break;
    case 12:
        out = "dlong " + Hex(LittleEndian(v, 8), 16) + " (" + std::to_string(LittleEndian(v, 8)) + ")  ";
        break;
    default:
        break;
    }
    return out + "string \"" + Printable(v, size - kHeaderBytes) + "\"";
}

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
    // Precondition: size is at least kHeaderBytes, since the payload length is their difference.
    j.key("string").value(std::string_view(reinterpret_cast<const char *>(v), size - kHeaderBytes));
}

} // namespace nvvars::tool
