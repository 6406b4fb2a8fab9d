// SPDX-License-Identifier: MIT
/*
 * values_file — variables listed in CSV: what `nvvars apply` writes into an
 * image, what `nvvars export` prints, and, with a devices file of one row per
 * board, what `nvvars gen` turns into one image per device. For any host
 * program that reads or writes such lists. Profile-free.
 *
 * Contract, both kinds of file:
 *   - UTF-8 text. A byte-order mark at the start and a CR before each LF are
 *     dropped. Lines that are empty or hold only spaces and tabs, and lines
 *     whose first byte is '#', are skipped. Every other line is fields
 *     separated by commas; its first one is the header row.
 *   - A number is decimal or 0x hex, never negative, and fits its type.
 *   - A string is written in double quotes, or bare when it holds no comma,
 *     quote or backslash, does not start with '#' and has no space or tab at
 *     either end. In quotes, \\ \" \0 \n \t and \xNN each stand for one byte,
 *     the escapes Printable (layout.h) writes; any other byte stands for
 *     itself, a comma included. At most kLargestString bytes after decoding,
 *     stored as they are: no terminator is added.
 *   - A field is never empty (an empty string is written "").
 *   - Every fault throws ToolError (exit 2) whose message reads
 *     "FILE:LINE:COLUMN: message", lines counted from 1 and columns in bytes
 *     from 1 (the byte-order mark not counted). Nothing else is thrown for
 *     any text.
 *
 * A values file's header row is "id,type,value"; each row after it is one
 * variable: an id of 0 to 99 (each once), a type (byte, word, dword, dlong,
 * string) and its value. A devices file's header row is "device" and then
 * one ID:TYPE column per variable, each id once, e.g. "device,1:string,
 * 11:dword"; each row after it is a device name and one value per column.
 * A device name is a plain file name: [A-Za-z0-9._-], 1 to 64 bytes, not "."
 * or "..", and unique without regard to case.
 *
 * ValueText writes a value as these files hold it (a string always quoted),
 * so that a file made of ValueText fields parses back to the same values.
 */
#ifndef NVVARS_TOOLS_VALUES_FILE_H
#define NVVARS_TOOLS_VALUES_FILE_H

#include "args.h"
#include "host_model.h" /* ToolError */

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nvvars::tool {

/* The header rows, as they are written. */
inline constexpr std::string_view kValuesHeader = "id,type,value";
inline constexpr std::string_view kDeviceColumn = "device";

/* Largest values or devices file read: a devices file of some 100 000 rows. */
inline constexpr uint64_t kValuesFileLimit = 16u * 1024u * 1024u;

struct ValueRow {
    uint16_t id = 0;
    Value value;
    std::string where; /* "FILE:LINE", for messages about the row */
};

/* The rows in file order. */
std::vector<ValueRow> ParseValues(const std::string &path, std::string_view text);

struct DeviceColumn {
    uint16_t id = 0;
    Type type = Type::byte;
};

struct Device {
    std::string name;
    std::string where;         /* "FILE:LINE" */
    std::vector<Value> values; /* one per column, in column order */
};

struct DevicesFile {
    std::vector<DeviceColumn> columns;
    std::vector<Device> devices; /* in file order */
};

DevicesFile ParseDevices(const std::string &path, std::string_view text);

/* Reads path (a regular file of at most kValuesFileLimit bytes) and parses it. */
std::vector<ValueRow> LoadValues(const std::string &path);
DevicesFile LoadDevices(const std::string &path);

/* A value as the files write it: a number in decimal, a string in quotes
 * with Printable's escapes. */
std::string ValueText(const Value &value);

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_VALUES_FILE_H */
