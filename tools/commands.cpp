// SPDX-License-Identifier: MIT
#include "args.h"
#include "commands.h"
#include "formats.h"
#include "image.h"
#include "json.h"
#include "nvvars.h"

#include <algorithm>
#include <iostream>

namespace nvtool {

namespace {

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

void Warn(const std::string &warning)
{
    if (!warning.empty()) {
        std::cerr << "nvvars: warning: " << warning << "\n";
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
    uint8_t status = LIBRARY_OK;
    uint64_t number = 0;
    std::vector<uint8_t> text;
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
        const uint32_t length = arg.length.value_or(kLargestString);
        uint8_t buffer[kLargestString] = {};
        status = ReadString(id, buffer, static_cast<uint8_t>(length));
        if (status == LIBRARY_OK) {
            /* ReadString copies no more than the record holds. */
            const uint32_t stored = HeaderSize(IndexEntry(id)) - kHeaderBytes;
            text.assign(buffer, buffer + std::min(length, stored));
        }
        break;
    }
    }
    if (status != LIBRARY_OK) {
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
    uint64_t number = 0;
    std::vector<uint8_t> bytes;
    if (arg.type == Type::string) {
        bytes = hexBytes ? ParseHexBytes(valueText) : std::vector<uint8_t>(valueText.begin(), valueText.end());
        if (bytes.size() > kLargestString) {
            throw ToolError("the string is " + std::to_string(bytes.size()) + " bytes, longer than " +
                            std::to_string(kLargestString));
        }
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

    const Image img = Open(path, Access::write);
    const std::string forced = PrepareWrite(img, force);
    uint8_t status = LIBRARY_OK;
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
        throw ToolError(WriteRefusal(status, id, NvvarsRecordSize(payload), img, path),
                        status == LIBRARY_ID_OUT_OF_RANGE ? 2 : kExitRefused);
    }
    WriteRegionBack(img.file, StoreRegion(), kGeometry);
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
    WriteNewFile(path, std::vector<uint8_t>(kGeometry.regionSize, 0xFFu), force);
    std::cout << "wrote a blank " << kGeometry.profile << " region image, " << kGeometry.regionSize << " bytes, to "
              << path << "\n";
    return 0;
}

int Check(const std::string &path, bool json)
{
    const Image img = Open(path);
    const std::vector<std::string> problems = Problems(img);
    const std::vector<std::string> notes = Notes(img);
    unsigned ids = 0;
    for (uint16_t id = 0; id < kIds; ++id) {
        ids += IndexEntry(id) != kNoAddress ? 1u : 0u;
    }
    if (json) {
        Json j;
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
        j.end_array().key("notes").begin_array();
        for (const std::string &n : notes) {
            j.value(n);
        }
        j.end_array().member("ids", ids).member("free", img.free).member("reclaimable", img.reclaimable).end_object();
        std::cout << j.str() << "\n";
    } else if (problems.empty()) {
        std::cout << "sound: " << ids << " ids, free " << img.free << " bytes, reclaimable " << img.reclaimable
                  << " bytes\n";
        for (const std::string &n : notes) {
            std::cout << "note: " << n << "\n";
        }
    } else {
        std::cout << "unsound: " << problems.front();
        if (problems.size() > 1u) {
            std::cout << " (and " << problems.size() - 1u << " more: see dump)";
        }
        std::cout << "\n";
    }
    return problems.empty() ? 0 : kExitRefused;
}

} // namespace nvtool
