// SPDX-License-Identifier: MIT
#include "args.h"
#include "commands.h"
#include "formats.h"
#include "image.h"
#include "json.h"
#include "nvvars.h"
#include "store_values.h"

#include <algorithm>
#include <iostream>

namespace nvvars::tool {

namespace {

// Runs the get, set, defrag, new and check subcommands on an image file. Except for New, each goes
// through Open, which mounts the file's region in the store; the store is shared state, so
// IndexEntry, GetFreeSpace and StoreRegion answer for the image opened last. Set and Defrag then
// keep one order: PrepareWrite, the store's own call, and WriteRegionBack last, so that a refusal
// is thrown before the write-back. The two refusal helpers turn a store status into the text of
// the ToolError.
std::string ReadRefusal(uint8_t status, uint16_t id, const TypeArg &arg)
{
    const std::string name = "id " + std::to_string(id);
    switch (status) {
    case LIBRARY_ID_DO_NOT_EXISTS:
        return name + " has no record in the " + RegionInUse();
    case LIBRARY_ID_OUT_OF_RANGE:
        return name + " is out of range";
    case LIBRARY_DATA_LENGTH_NOT_ALOVED: {
        const unsigned size = HeaderSize(IndexEntry(id));
        if (arg.type == Type::string) {
            // The header's size counts the whole record, so kHeaderBytes comes off to give the LEN
            // that reads the full payload.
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

std::string WriteRefusal(uint8_t status, uint16_t id, size_t recordSize, const Image &img, const std::string &path)
{
    switch (status) {
    case LIBRARY_FULL_MEMORY:
        // The free and reclaimable figures were taken by Open, before the failed write. The
        // suggested command carries --ram for the FIR platform, so that it runs on the same
        // profile.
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

} // namespace

int Get(const std::string &path, const std::string &idText, const std::string &typeText, bool json)
{
    const uint16_t id = ParseId(idText);
    const TypeArg arg = ParseType(typeText);
    if (arg.length && arg.type != Type::string) {
        throw ToolError("only string takes a length");
    }
    const Image img = Open(path);
    Value value;
    const uint8_t status = ReadValue(id, arg.type, arg.length.value_or(kLargestString), value);
    const uint64_t number = value.number;
    const std::vector<uint8_t> &text = value.bytes;
    if (status != LIBRARY_OK) {
        // An id out of range exits with 2, like an argument that does not parse; the other
        // failures exit with kExitRefused.
        throw ToolError(ReadRefusal(status, id, arg), status == LIBRARY_ID_OUT_OF_RANGE ? 2 : kExitRefused);
    }
    if (json) {
        Json j;
        j.beginObject().member("id", static_cast<uint32_t>(id)).member("type", TypeName(arg.type));
        if (arg.type == Type::string) {
            // The view carries its length because the payload may hold zero bytes; hex repeats the
            // same bytes exactly, for content that is not text.
            j.member("length", static_cast<uint32_t>(text.size()))
                .key("value")
                .value(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()))
                .member("hex", BytesHex(text.data(), text.size(), ""));
        } else {
            j.member("value", number);
        }
        j.member("address", IndexEntry(id)).endObject();
        std::cout << j.str() << "\n";
    } else if (arg.type == Type::string) {
        std::cout << '"' << Printable(text.data(), text.size()) << "\"\n";
    } else {
        // Two hex digits for each byte of the type: byte 5 prints as 0x05 (5), word 5 as 0x0005
        // (5).
        const int digits = arg.type == Type::byte ? 2 : arg.type == Type::word ? 4 : arg.type == Type::dword ? 8 : 16;
        std::cout << Hex(number, digits) << " (" << number << ")\n";
    }
    return 0;
}

int Set(const std::string &path, const std::string &idText, const std::string &typeText, const std::string &valueText,
        bool hexBytes, bool force)
{
    const uint16_t id = ParseId(idText);
    const TypeArg arg = ParseType(typeText);
    if (arg.length && arg.type != Type::string) {
        throw ToolError("only string takes a length");
    }
    if (hexBytes && arg.type != Type::string) {
        throw ToolError("--hex applies to strings only");
    }
    Value value;
    value.type = arg.type;
    std::vector<uint8_t> &bytes = value.bytes;
    if (arg.type == Type::string) {
        // Without --hex the argument's characters are stored as they are, with no escapes
        // interpreted and no terminator added.
        bytes = hexBytes ? ParseHexBytes(valueText) : std::vector<uint8_t>(valueText.begin(), valueText.end());
        if (bytes.size() > kLargestString) {
            throw ToolError("the string is " + std::to_string(bytes.size()) + " bytes, longer than " +
                            std::to_string(kLargestString));
        }
        if (arg.length) {
            // A string longer than LEN is refused, not cut, and a shorter one is filled up: abc as
            // string:5 becomes 61 62 63 00 00, as string:2 it throws. ParseType caps LEN at
            // kLargestString, so the padding cannot exceed the limit checked above.
            if (bytes.size() > *arg.length) {
                throw ToolError("the string is " + std::to_string(bytes.size()) + " bytes, longer than the " +
                                std::to_string(*arg.length) + " asked for");
            }
            bytes.resize(*arg.length, 0u); /* zero-padded, e.g. to keep a terminator */
        }
    } else {
        value.number = ParseValue(valueText, arg.type);
    }
    const uint64_t number = value.number;

    const Image img = Open(path, Access::write);
    // Throws before WriteValue if the image must not be written. With force the problem comes back
    // as text, held until the end because it says the file was written.
    const std::string forced = PrepareWrite(img, force);
    const uint8_t status = WriteValue(id, value);
    if (status != LIBRARY_OK) {
        throw ToolError(WriteRefusal(status, id, NvvarsRecordSize(PayloadBytes(value)), img, path),
                        status == LIBRARY_ID_OUT_OF_RANGE ? 2 : kExitRefused);
    }
    // StoreRegion is the flash after both mounting and writing, so repairs made by the mount reach
    // the file too.
    WriteRegionBack(img.file, StoreRegion(), kGeometry);
    // Looked up after the write, so the address and size belong to the new record; GetFreeSpace is
    // asked again below, as img.free still has the figure from before.
    const uint32_t at = IndexEntry(id);
    std::cout << "id " << id << ": wrote " << TypeName(arg.type) << " ";
    if (arg.type == Type::string) {
        std::cout << '"' << Printable(bytes.data(), bytes.size()) << "\" (" << bytes.size() << " bytes)";
    } else {
        std::cout << Hex(number) << " (" << number << ")";
    }
    std::cout << ", a " << unsigned{HeaderSize(at)} << "-byte record at " << Addr(at) << "; free " << GetFreeSpace()
              << " bytes\n";
    Warn(forced);
    return 0;
}

int Defrag(const std::string &path, bool force)
{
    const Image img = Open(path, Access::write);
    const std::string forced = PrepareWrite(img, force);
    const uint32_t status = Defragment();
    if (status == LIBRARY_DEFRAGMENT_ERROR) {
        const bool first = img.mounted.halves[0].used;
        const bool second = img.mounted.halves[1].used;
        throw ToolError(first && second ? "defrag refused: both halves are used (an interrupted compaction that "
                                          "mounting cannot resolve)"
                                        : "nothing to compact: both halves are blank",
                        kExitRefused);
    }
    if (status != LIBRARY_OK) {
        throw ToolError("defrag failed with status " + std::to_string(status), kExitRefused);
    }
    const std::vector<uint8_t> after = StoreRegion();
    const Layout layout = DecodeRegion(after);
    const int indexed = IndexedHalf(layout);
    WriteRegionBack(img.file, after, kGeometry);
    // IndexedHalf is negative when no half is indexed, so each use below tests it before the cast
    // to an array index; the log length then prints as 0.
    const int before = IndexedHalf(img.mounted);
    std::cout << "compacted into the " << (indexed >= 0 ? HalfName(indexed) : "none") << " half: log "
              << (before >= 0 ? img.mounted.halves[static_cast<size_t>(before)].logLength : 0u) << " -> "
              << (indexed >= 0 ? layout.halves[static_cast<size_t>(indexed)].logLength : 0u) << " bytes; free "
              << GetFreeSpace() << " bytes\n";
    Warn(forced);
    return 0;
}

int New(const std::string &path, bool force)
{
    // 0xFF is what erased flash reads, so both halves of the new region are blank. The store is
    // not needed, and force goes to WriteNewFile.
    WriteNewFile(path, std::vector<uint8_t>(kGeometry.regionSize, 0xFFu), force);
    std::cout << "wrote a blank " << kGeometry.profile << " region image, " << kGeometry.regionSize << " bytes, to "
              << path << "\n";
    return 0;
}

// Both output forms share one verdict: exit 0 when Problems finds nothing, kExitRefused otherwise.
// Notes never change it.
int Check(const std::string &path, bool json)
{
    const Image img = Open(path);
    const std::vector<std::string> problems = Problems(img);
    const std::vector<std::string> notes = Notes(img);
    unsigned ids = 0;
    for (uint16_t id = 0; id < kIds; ++id) {
        // Counts ids with a live record, not records: an id written three times adds 1.
        ids += IndexEntry(id) != kNoAddress ? 1u : 0u;
    }
    if (json) {
        Json j;
        j.beginObject().member("sound", problems.empty()).key("reason");
        if (problems.empty()) {
            j.null();
        } else {
            j.value(problems.front());
        }
        j.key("problems").beginArray();
        for (const std::string &p : problems) {
            j.value(p);
        }
        j.endArray().key("notes").beginArray();
        for (const std::string &n : notes) {
            j.value(n);
        }
        j.endArray().member("ids", ids).member("free", img.free).member("reclaimable", img.reclaimable).endObject();
        std::cout << j.str() << "\n";
    } else if (problems.empty()) {
        std::cout << "sound: " << ids << " ids, free " << img.free << " bytes, reclaimable " << img.reclaimable
                  << " bytes\n";
        for (const std::string &n : notes) {
            std::cout << "note: " << n << "\n";
        }
    } else {
        std::cout << "unsound: " << problems.front();
        // With three problems the line shows the first and adds "and 2 more"; the notes are left
        // to the JSON form in this case.
        if (problems.size() > 1u) {
            std::cout << " (and " << problems.size() - 1u << " more: see dump)";
        }
        std::cout << "\n";
    }
    return problems.empty() ? 0 : kExitRefused;
}

} // namespace nvvars::tool
