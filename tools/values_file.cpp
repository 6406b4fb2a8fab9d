// SPDX-License-Identifier: MIT
/*
 * The CSV here is not RFC 4180's: a quote inside a string is \" (as dump
 * prints it), not "", so a CSV library would read these files wrongly; the
 * reader is small enough to own.
 */
#include "values_file.h"

#include "formats.h"
#include "layout.h"
#include "region_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>

namespace nvvars::tool {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr size_t kLongestDeviceName = 64;

/* A line of the file, with what its messages need. */
class Line {
  public:
    Line(const std::string &path, unsigned number, std::string_view text) : path_(path), number_(number), text_(text) {}

    std::string_view text() const { return text_; }
    unsigned number() const { return number_; }
    std::string where() const { return path_ + ":" + std::to_string(number_); }

    [[noreturn]] void fail(size_t column, const std::string &message) const
    {
        throw ToolError(where() + ":" + std::to_string(column) + ": " + message);
    }
    /* A parser's ToolError, placed at column. */
    template <typename Parse> auto at(size_t column, Parse &&parse) const
    {
        try {
            return parse();
        } catch (const ToolError &e) {
            fail(column, e.what());
        }
    }

  private:
    const std::string &path_;
    unsigned number_;
    std::string_view text_;
};

struct Field {
    std::string_view text; /* as written, quotes included */
    size_t column;         /* of its first byte, from 1 */
    bool quoted;
};

/* The length of the UTF-8 sequence at s[i], or 0 when it is not one. */
size_t Utf8Length(std::string_view s, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b = byte(i);
    if (b < 0x80u) {
        return 1;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((b & 0xE0u) == 0xC0u) {
        n = 2;
        cp = b & 0x1Fu;
    } else if ((b & 0xF0u) == 0xE0u) {
        n = 3;
        cp = b & 0x0Fu;
    } else if ((b & 0xF8u) == 0xF0u) {
        n = 4;
        cp = b & 0x07u;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80u, 0x800u, 0x10000u};
    const bool surrogate = cp >= 0xD800u && cp <= 0xDFFFu;
    return cp < least[n] || cp > 0x10FFFFu || surrogate ? 0 : n;
}

void RequireUtf8(const Line &line)
{
    const std::string_view s = line.text();
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8Length(s, i);
        if (n == 0) {
            line.fail(i + 1, "not UTF-8 (byte " + Hex(static_cast<uint8_t>(s[i]), 2) +
                                 "): save the file as UTF-8, or write the byte as \\x" +
                                 Hex(static_cast<uint8_t>(s[i]), 2).substr(2) + " in a quoted string");
        }
        i += n;
    }
}

/* The fields of a line: split at commas, but a field that starts with a
 * quote runs to its closing quote (a backslash takes the next byte with it)
 * and must end there. */
std::vector<Field> SplitFields(const Line &line)
{
    const std::string_view s = line.text();
    std::vector<Field> fields;
    size_t i = 0;
    for (;;) {
        const size_t start = i;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                i += s[i] == '\\' && i + 1 < s.size() ? 2u : 1u;
            }
            if (i >= s.size()) {
                line.fail(start + 1, "quote not closed");
            }
            ++i;
            if (i < s.size() && s[i] != ',') {
                line.fail(i + 1, "text after the closing quote (a field ends at a comma)");
            }
            fields.push_back({s.substr(start, i - start), start + 1, true});
        } else {
            i = std::min(s.find(',', i), s.size());
            fields.push_back({s.substr(start, i - start), start + 1, false});
        }
        if (i == s.size()) {
            return fields;
        }
        ++i; /* the comma */
    }
}

/* A field that is a name or a number: bare and not empty. */
std::string Bare(const Line &line, const Field &f, const char *what)
{
    if (f.quoted) {
        line.fail(f.column, std::string("a ") + what + " is written without quotes");
    }
    if (f.text.empty()) {
        line.fail(f.column, std::string("no ") + what);
    }
    return std::string(f.text);
}

/* The byte of the two hex digits at s, or -1. */
int HexByte(std::string_view s)
{
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return s.size() == 2u && ec == std::errc() && end == s.data() + 2 ? static_cast<int>(v) : -1;
}

std::vector<uint8_t> DecodeString(const Line &line, const Field &f)
{
    const std::string_view s = f.text;
    std::vector<uint8_t> bytes;
    if (!f.quoted) {
        const size_t bad = s.find_first_of("\"\\");
        if (s.empty()) {
            line.fail(f.column, "no value (an empty string is written \"\")");
        }
        if (bad != std::string_view::npos) {
            line.fail(f.column + bad, s[bad] == '"' ? "a quote in a bare string: put the string in quotes, the "
                                                      "quote written \\\""
                                                    : "a backslash in a bare string: escapes are read in quotes "
                                                      "only (\"a\\\\b\" for a\\b)");
        }
        if (s[0] == '#') {
            line.fail(f.column, "a bare string does not start with '#': put it in quotes");
        }
        if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') {
            line.fail(f.column, "a bare string has no space at either end: put it in quotes");
        }
        bytes.assign(s.begin(), s.end());
    } else {
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            if (s[i] != '\\') {
                bytes.push_back(static_cast<uint8_t>(s[i]));
                continue;
            }
            const size_t at = f.column + i;
            const char e = s[i + 1];
            const char simple[][2] = {{'\\', '\\'}, {'"', '"'}, {'0', '\0'}, {'n', '\n'}, {'t', '\t'}};
            const auto *hit =
                std::find_if(std::begin(simple), std::end(simple), [&](const char *p) { return p[0] == e; });
            if (hit != std::end(simple)) {
                bytes.push_back(static_cast<uint8_t>((*hit)[1]));
                ++i;
            } else if (e == 'x' && i + 3 < s.size() - 1u && HexByte(s.substr(i + 2, 2)) >= 0) {
                bytes.push_back(static_cast<uint8_t>(HexByte(s.substr(i + 2, 2))));
                i += 3;
            } else if (e == 'x') {
                line.fail(at, "\\x takes two hex digits");
            } else {
                line.fail(at, "unknown escape '\\" + std::string(1, e) + "' (\\\\ \\\" \\0 \\n \\t \\xNN)");
            }
        }
    }
    if (bytes.size() > kLargestString) {
        line.fail(f.column, "the string is " + std::to_string(bytes.size()) + " bytes after decoding, longer than " +
                                std::to_string(kLargestString));
    }
    return bytes;
}

Value ParseFieldValue(const Line &line, const Field &f, Type type)
{
    Value v;
    v.type = type;
    if (type == Type::string) {
        v.bytes = DecodeString(line, f);
    } else {
        const std::string text = Bare(line, f, "number");
        v.number = line.at(f.column, [&] { return ParseValue(text, type); });
    }
    return v;
}

uint16_t ParseFieldId(const Line &line, std::string_view text, size_t column)
{
    if (text.empty()) {
        line.fail(column, "no id");
    }
    return line.at(column, [&] { return ParseId(std::string(text)); });
}

Type ParseFieldType(const Line &line, std::string_view text, size_t column)
{
    const std::optional<Type> type = TypeNamed(text);
    if (!type) {
        line.fail(column, "unknown type '" + std::string(text) + "' (byte, word, dword, dlong, string)");
    }
    return *type;
}

/* Each id once: the line of its first use. */
class IdsSeen {
  public:
    void add(const Line &line, uint16_t id, size_t column)
    {
        const auto [it, added] = first_.emplace(id, line.number());
        if (!added) {
            line.fail(column, "id " + std::to_string(id) + " is given twice (first on line " +
                                  std::to_string(it->second) + ")");
        }
    }

  private:
    std::map<uint16_t, unsigned> first_;
};

/* Calls visit(line) for every line that is not skipped, in order; the first
 * one is the header row. Returns the number of the line after the last. */
template <typename Visit> unsigned ForEachLine(const std::string &path, std::string_view text, Visit &&visit)
{
    if (text.substr(0, kBom.size()) == kBom) {
        text.remove_prefix(kBom.size());
    }
    unsigned number = 0;
    while (!text.empty()) {
        ++number;
        const size_t eol = std::min(text.find('\n'), text.size());
        std::string_view s = text.substr(0, eol);
        text.remove_prefix(std::min(eol + 1, text.size()));
        if (!s.empty() && s.back() == '\r') {
            s.remove_suffix(1);
        }
        const Line line(path, number, s);
        RequireUtf8(line);
        if (s.find_first_not_of(" \t") == std::string_view::npos || s[0] == '#') {
            continue;
        }
        visit(line);
    }
    return number + 1;
}

void RequireHeader(const std::string &path, unsigned lineAfterLast, bool seen, std::string_view header)
{
    if (!seen) {
        throw ToolError(path + ":" + std::to_string(lineAfterLast) + ":1: no header row '" + std::string(header) +
                        "' (the file holds no row)");
    }
}

std::string CountFields(size_t n) { return std::to_string(n) + (n == 1u ? " field" : " fields"); }

/* A row of want fields: the first missing or extra one is named. */
void RequireFieldCount(const Line &line, const std::vector<Field> &fields, size_t want, const char *layout)
{
    if (fields.size() < want) {
        line.fail(line.text().size() + 1,
                  CountFields(fields.size()) + ", expected " + std::to_string(want) + " (" + layout + ")");
    }
    if (fields.size() > want) {
        line.fail(fields[want].column, CountFields(fields.size()) + ", expected " + std::to_string(want) + " (" +
                                           layout + "; a value with a comma goes in quotes)");
    }
}

void CheckDeviceName(const Line &line, const Field &f)
{
    const std::string name = Bare(line, f, "device name");
    const auto bad = std::find_if(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-';
    });
    if (bad != name.end()) {
        line.fail(f.column + static_cast<size_t>(bad - name.begin()),
                  "a device name holds only A-Z, a-z, 0-9, '.', '_' and '-' (it names the device's file)");
    }
    if (name.size() > kLongestDeviceName) {
        line.fail(f.column, "the device name is " + std::to_string(name.size()) + " bytes, longer than " +
                                std::to_string(kLongestDeviceName));
    }
    if (name == "." || name == "..") {
        line.fail(f.column, "'" + name + "' is no device name (it names a folder)");
    }
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

std::vector<ValueRow> ParseValues(const std::string &path, std::string_view text)
{
    std::vector<ValueRow> rows;
    bool header = false;
    IdsSeen ids;
    const unsigned after = ForEachLine(path, text, [&](const Line &line) {
        if (!header) {
            if (line.text() != kValuesHeader) {
                line.fail(1, "expected the header row '" + std::string(kValuesHeader) + "', found '" +
                                 std::string(line.text()) + "'");
            }
            header = true;
            return;
        }
        const std::vector<Field> f = SplitFields(line);
        RequireFieldCount(line, f, 3, "id,type,value");
        ValueRow row;
        row.id = ParseFieldId(line, Bare(line, f[0], "id"), f[0].column);
        const Type type = ParseFieldType(line, Bare(line, f[1], "type"), f[1].column);
        row.value = ParseFieldValue(line, f[2], type);
        ids.add(line, row.id, f[0].column);
        row.where = line.where();
        rows.push_back(std::move(row));
    });
    RequireHeader(path, after, header, kValuesHeader);
    return rows;
}

DevicesFile ParseDevices(const std::string &path, std::string_view text)
{
    DevicesFile file;
    bool header = false;
    std::map<std::string, unsigned> names; /* lower case: the line of its first use */
    const unsigned after = ForEachLine(path, text, [&](const Line &line) {
        const std::vector<Field> f = SplitFields(line);
        if (!header) {
            if (f[0].quoted || f[0].text != kDeviceColumn) {
                line.fail(1, "expected the header row 'device,ID:TYPE,...' (e.g. device,1:string,11:dword), "
                             "found '" +
                                 std::string(line.text()) + "'");
            }
            IdsSeen ids;
            for (size_t k = 1; k < f.size(); ++k) {
                const std::string column = Bare(line, f[k], "column (ID:TYPE)");
                const size_t colon = column.find(':');
                if (colon == std::string::npos) {
                    line.fail(f[k].column, "a column is ID:TYPE (e.g. 1:string), not '" + column + "'");
                }
                DeviceColumn c;
                c.id = ParseFieldId(line, std::string_view(column).substr(0, colon), f[k].column);
                c.type = ParseFieldType(line, std::string_view(column).substr(colon + 1), f[k].column + colon + 1);
                ids.add(line, c.id, f[k].column);
                file.columns.push_back(c);
            }
            header = true;
            return;
        }
        RequireFieldCount(line, f, file.columns.size() + 1, "a device name and a value per column");
        CheckDeviceName(line, f[0]);
        Device device;
        device.name = std::string(f[0].text);
        const auto [it, added] = names.emplace(Lower(device.name), line.number());
        if (!added) {
            line.fail(1, "device '" + device.name + "' is given twice (first on line " + std::to_string(it->second) +
                             "; names are compared without regard to case)");
        }
        for (size_t k = 0; k < file.columns.size(); ++k) {
            device.values.push_back(ParseFieldValue(line, f[k + 1], file.columns[k].type));
        }
        device.where = line.where();
        file.devices.push_back(std::move(device));
    });
    RequireHeader(path, after, header, "device,ID:TYPE,...");
    return file;
}

namespace {

std::string ReadText(const std::string &path)
{
    const std::vector<uint8_t> bytes = ReadRegularFile(path, kValuesFileLimit, "a values or devices file");
    return {bytes.begin(), bytes.end()};
}

} // namespace

std::vector<ValueRow> LoadValues(const std::string &path) { return ParseValues(path, ReadText(path)); }

DevicesFile LoadDevices(const std::string &path) { return ParseDevices(path, ReadText(path)); }

std::string ValueText(const Value &value)
{
    if (value.type == Type::string) {
        return '"' + Printable(value.bytes.data(), value.bytes.size()) + '"';
    }
    return std::to_string(value.number);
}

} // namespace nvvars::tool
