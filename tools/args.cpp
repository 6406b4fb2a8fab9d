// SPDX-License-Identifier: MIT
#include "args.h"

#include "formats.h"
#include "layout.h"
#include "numbers.h"
#include "region_file.h"

#include <cctype>
#include <string_view>

namespace nvvars::tool {

// These strings are also the spellings accepted on input: TypeNamed compares against them, so
// changing one changes what ParseType takes.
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

// The match is exact and case-sensitive. A new Type has to join this list as well as the switch in
// TypeName, or ParseType will reject its name.
std::optional<Type> TypeNamed(std::string_view name)
{
    for (Type t : {Type::byte, Type::word, Type::dword, Type::dlong, Type::string}) {
        if (name == TypeName(t)) {
            return t;
        }
    }
    return std::nullopt;
}

// Fails in two ways: text that is no number gives nullopt, so each caller can word its own error,
// while a number above 64 bits throws here.
std::optional<uint64_t> ParseUnsigned(const std::string &text)
{
    bool tooLarge = false;
    const std::optional<uint64_t> v = nvvars::host::ParseNumber(text, UINT64_MAX, &tooLarge);
    if (tooLarge) {
        throw ToolError("value " + text + " does not fit in 64 bits");
    }
    return v;
}

uint16_t ParseId(const std::string &text)
{
    const std::optional<uint64_t> v = ParseUnsigned(text);
    if (!v) {
        throw ToolError("id '" + text + "' is not a number (decimal or 0x hex)");
    }
    // The range is checked on the 64-bit value, before the cast: 65536 narrowed first would become
    // id 0.
    if (*v >= kIds) {
        throw ToolError("id " + text + " is out of range (0 to " + std::to_string(kIds - 1u) + ")");
    }
    return static_cast<uint16_t>(*v);
}

TypeArg ParseType(const std::string &text)
{
    TypeArg arg;
    // Without a colon, find gives npos and substr takes the whole text, so the size comparison
    // below tells whether a colon was there. "string:16" splits into "string" and "16".
    const std::string name = text.substr(0, text.find(':'));
    const std::optional<Type> named = TypeNamed(name);
    if (!named) {
        throw ToolError("unknown type '" + text + "' (byte, word, dword, dlong, string[:LEN])");
    }
    arg.type = *named;
    if (name.size() != text.size()) {
        const std::string len = text.substr(name.size() + 1u);
        // A length after any type but string becomes nullopt, so "byte:4" fails with the same
        // error as an unreadable length.
        const std::optional<uint64_t> v = arg.type == Type::string ? ParseUnsigned(len) : std::nullopt;
        if (!v) {
            throw ToolError("unknown type '" + text + "' (byte, word, dword, dlong, string[:LEN])");
        }
        if (*v > kLargestString) {
            throw ToolError("string length " + len + " is longer than " + std::to_string(kLargestString) + " bytes");
        }
        arg.length = static_cast<uint32_t>(*v);
    }
    return arg;
}

uint64_t ParseValue(const std::string &text, Type type)
{
    const std::optional<uint64_t> v = ParseUnsigned(text);
    // The value is already rejected here; the tests inside only choose the most helpful message.
    if (!v) {
        if (!text.empty() && text[0] == '-') {
            throw ToolError("value '" + text + "' is negative, not an unsigned number (decimal or 0x hex)");
        }
        if (text == "0x" || text == "0X") {
            throw ToolError("value '" + text + "' has no hex digits after the 0x");
        }
        throw ToolError("value '" + text + "' is not an unsigned number (decimal or 0x hex)");
    }
    // dlong and string share the last arm, whose limit no 64-bit value exceeds. For a word, 65535
    // passes and 65536 throws.
    const uint64_t max = type == Type::byte    ? 0xFFu
                         : type == Type::word  ? 0xFFFFu
                         : type == Type::dword ? 0xFFFFFFFFu
                                               : ~0ull;
    if (*v > max) {
        throw ToolError("value " + text + " does not fit in a " + TypeName(type) + " (0 to " + Hex(max) + ")");
    }
    return *v;
}

// Separators are dropped wherever they stand, even inside a pair: "1:2 34" gives 0x12, 0x34. Text
// with no digits gives an empty vector, and a 0x prefix is refused for its x.
std::vector<uint8_t> ParseHexBytes(const std::string &text)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') {
            continue;
        }
        // The cast matters because isxdigit is undefined for negative char values other than EOF.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw ToolError("--hex value '" + text + "' holds a character that is not a hex digit");
        }
        digits += c;
    }
    if (digits.size() % 2u != 0u) {
        throw ToolError("--hex value '" + text + "' is not a whole number of bytes");
    }
    // The checks above leave an even count of hex digits, so each pair converts without throwing
    // and fits a byte.
    for (size_t i = 0; i < digits.size(); i += 2u) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

} // namespace nvvars::tool
