// SPDX-License-Identifier: MIT
#include "layout.h"

#include "nvvars_record.h"

#include <cstdio>

namespace nvvars::host {

// Each half is walked by itself, from header to header, each record's size leading to the next.
// The region must hold at least a four-byte header in each half, as HalfUsed reads one before the
// walk starts.
Layout DecodeRegion(const std::vector<uint8_t> &region)
{
    Layout layout;
    const uint32_t halfSize = static_cast<uint32_t>(region.size() / 2u);
    for (uint32_t h = 0; h < 2u; ++h) {
        Half &half = layout.halves[h];
        half.start = h * halfSize;
        half.size = halfSize;
        const uint8_t *base = region.data() + half.start;
        half.used = HalfUsed(base);
        uint32_t at = 0;
        // Stands only if the loop runs to the half's last byte without a break.
        half.end = LogEnd::full;
        while (at < halfSize) {
            const uint32_t header = HeaderAt(base + at);
            const uint16_t id = NvvarsHeaderId(header);
            const uint8_t size = NvvarsHeaderSize(header);
            // The position within the half is passed along so that a record crossing the half's
            // end is classed as damaged.
            const NvvarsHeaderKind kind = NvvarsClassifyHeader(header, at, halfSize);
            if (kind == NVVARS_HEADER_ERASED) {
                half.end = LogEnd::erased;
                break;
            }
            if (kind == NVVARS_HEADER_DAMAGED) {
                half.end = LogEnd::damaged;
                half.damagedId = id;
                half.damagedSize = size;
                break;
            }
            half.records.push_back({half.start + at, id, size});
            at += size;
        }
        half.logLength = at;
        if (half.end == LogEnd::erased) {
            // Starts at the erased header itself: FF FF 04 00 at the start of a half gives a
            // leftover at its byte 2.
            for (uint32_t i = at; i < halfSize; ++i) {
                if (base[i] != 0xFFu) {
                    half.leftover = half.start + i;
                    break;
                }
            }
        }
    }
    return layout;
}

std::vector<uint8_t> EncodeRecord(uint16_t id, uint8_t size, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> r(size, 0u);
    for (size_t i = 0; i < value.size() && kHeaderBytes + i < r.size(); ++i) {
        r[kHeaderBytes + i] = value[i];
    }
    // The header longword also carries the first value byte, so this writes byte 3 again with the
    // same value. Id 7, size 8 and value 22 11 give 07 00 08 22 11 00 00 00.
    const uint32_t header = NvvarsHeaderWord(id, size, value.empty() ? 0u : value[0]);
    for (size_t i = 0; i < 4u && i < r.size(); ++i) {
        r[i] = static_cast<uint8_t>(header >> (8u * i));
    }
    return r;
}

std::vector<uint8_t> EncodeRecord(uint16_t id, const std::vector<uint8_t> &value)
{
    // The size is narrowed to a byte, so value should not exceed kLargestString; 17 bytes give a
    // record of 20, none a record of 4.
    return EncodeRecord(id, static_cast<uint8_t>(NvvarsRecordSize(static_cast<uint32_t>(value.size()))), value);
}

int IndexedHalf(const Layout &layout)
{
    const bool first = layout.halves[0].used;
    const bool second = layout.halves[1].used;
    // Both used or both unused: neither can be singled out.
    if (first == second) {
        return -1;
    }
    return first ? 0 : 1;
}

// Differs from IndexedHalf when both or neither are used: it then gives 0, not -1.
int WriteHalf(const Layout &layout) { return !layout.halves[0].used && layout.halves[1].used ? 1 : 0; }

// Goes by n alone and does not stop at a zero byte: 41 00 0A becomes A\0\n.
std::string Printable(const uint8_t *bytes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        switch (b) {
        case 0:
            out += "\\0";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (b >= 0x20u && b < 0x7Fu) {
                out += static_cast<char>(b);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", b);
                out += buf;
            }
        }
    }
    return out;
}

uint64_t LittleEndian(const uint8_t *bytes, size_t n)
{
    uint64_t v = 0;
    // From the last byte down, so 22 11 gives 0x1122. Beyond eight bytes, only the first eight
    // remain in the result.
    for (size_t i = n; i > 0; --i) {
        v = (v << 8) | bytes[i - 1];
    }
    return v;
}

} // namespace nvvars::host
