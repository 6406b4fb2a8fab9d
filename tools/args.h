// SPDX-License-Identifier: MIT
/*
 * args — the values of get, set and the values files: ids, types, numbers
 * and hex bytes. Each parser throws ToolError (exit 2) with the reason.
 * Profile-free.
 */
#ifndef NVVARS_TOOLS_ARGS_H
#define NVVARS_TOOLS_ARGS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nvvars::tool {

enum class Type { byte, word, dword, dlong, string };

struct TypeArg {
    Type type = Type::byte;
    std::optional<uint32_t> length; /* string[:LEN] */
};

/* A variable's value: a number of a numeric type, or a string's bytes. */
struct Value {
    Type type = Type::byte;
    uint64_t number = 0;
    std::vector<uint8_t> bytes; /* string only */
};

const char *TypeName(Type t);
/* The type of that name (byte, word, dword, dlong, string), or nullopt. */
std::optional<Type> TypeNamed(std::string_view name);
/* Decimal or 0x hex; nullopt when it is not a number. */
std::optional<uint64_t> ParseUnsigned(const std::string &text);
/* 0 to kIds - 1. */
uint16_t ParseId(const std::string &text);
/* byte, word, dword, dlong or string[:LEN], LEN at most kLargestString. */
TypeArg ParseType(const std::string &text);
/* A number that fits in the type (not string). */
uint64_t ParseValue(const std::string &text, Type type);
/* Pairs of hex digits; spaces, ':' and '-' between them are ignored. */
std::vector<uint8_t> ParseHexBytes(const std::string &text);

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_ARGS_H */
