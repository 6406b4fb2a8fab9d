// SPDX-License-Identifier: MIT
// The values and devices files as a reader sees them: what a file means,
// each fault named by its line and column, and values written back by
// ValueText reading as they were.

#include "layout.h"
#include "values_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nvvars::tool;
using namespace std::string_view_literals;

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

/* The message a parse of text throws, or "" when it parses. */
template <typename Parse> std::string Fault(Parse &&parse)
{
    try {
        parse();
    } catch (const ToolError &e) {
        EXPECT_EQ(e.code(), 2);
        return e.what();
    }
    return "";
}

std::string ValuesFault(const std::string &text)
{
    return Fault([&] { (void)ParseValues("v.csv", text); });
}

std::string DevicesFault(const std::string &text)
{
    return Fault([&] { (void)ParseDevices("d.csv", text); });
}

TEST(ValuesFile, ReadsEveryTypeAndTheFilesEditorsWrite)
{
    const std::string text = "\xEF\xBB\xBF"
                             "# a comment, with commas\r\n"
                             "id,type,value\r\n"
                             "\r\n"
                             "  \t\n"
                             "0,byte,255\n"
                             "1,word,0xFFFF\n"
                             "2,dword,4294967295\n"
                             "3,dlong,0xffffffffffffffff\n"
                             "4,string,bare text\n"
                             "5,string,\"a,\\\"b\\\"\\\\\\0\\n\\t\\x7f\\xFFé\"\n"
                             "6,string,\"12345678901234567\"\n"
                             "7,string,\"\"\n"
                             "8,string,tail#hash";
    const std::vector<ValueRow> rows = ParseValues("v.csv", text);
    struct Want {
        uint16_t id;
        Type type;
        uint64_t number;
        std::vector<uint8_t> bytes;
        const char *where;
    };
    const Want want[] = {
        {0, Type::byte, 255, {}, "v.csv:5"},
        {1, Type::word, 0xFFFF, {}, "v.csv:6"},
        {2, Type::dword, 0xFFFFFFFFu, {}, "v.csv:7"},
        {3, Type::dlong, ~0ull, {}, "v.csv:8"},
        {4, Type::string, 0, Bytes("bare text"), "v.csv:9"},
        {5, Type::string, 0, Bytes("a,\"b\"\\\0\n\t\x7f\xff\xc3\xa9"sv), "v.csv:10"},
        {6, Type::string, 0, Bytes("12345678901234567"), "v.csv:11"},
        {7, Type::string, 0, {}, "v.csv:12"},
        {8, Type::string, 0, Bytes("tail#hash"), "v.csv:13"},
    };
    ASSERT_EQ(rows.size(), std::size(want));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(want[i].where);
        EXPECT_EQ(rows[i].id, want[i].id);
        EXPECT_EQ(rows[i].value.type, want[i].type);
        EXPECT_EQ(rows[i].value.number, want[i].number);
        EXPECT_EQ(rows[i].value.bytes, want[i].bytes);
        EXPECT_EQ(rows[i].where, want[i].where);
    }
    EXPECT_TRUE(ParseValues("v.csv", "id,type,value\n").empty());
}

TEST(ValuesFile, EachFaultIsNamedWhereItIs)
{
    struct Case {
        const char *line; /* the row after the header, on line 2 */
        const char *fault;
    };
    const Case cases[] = {
        {"100,byte,1", "v.csv:2:1: id 100 is out of range (0 to 99)"},
        {"0x,byte,1", "v.csv:2:1: id '0x' is not a number (decimal or 0x hex)"},
        {",byte,1", "v.csv:2:1: no id"},
        {"1,float,1", "v.csv:2:3: unknown type 'float' (byte, word, dword, dlong, string)"},
        {"1,string:4,ab", "v.csv:2:3: unknown type 'string:4' (byte, word, dword, dlong, string)"},
        {"1,,1", "v.csv:2:3: no type"},
        {"1,word,0x", "v.csv:2:8: value '0x' has no hex digits after the 0x"},
        {"1,byte,-1", "v.csv:2:8: value '-1' is negative, not an unsigned number (decimal or 0x hex)"},
        {"1,byte,256", "v.csv:2:8: value 256 does not fit in a byte (0 to 0xff)"},
        {"1,word,70000", "v.csv:2:8: value 70000 does not fit in a word (0 to 0xffff)"},
        {"1,dword,0x100000000", "v.csv:2:9: value 0x100000000 does not fit in a dword (0 to 0xffffffff)"},
        {"1,dlong,18446744073709551616", "v.csv:2:9: value 18446744073709551616 does not fit in 64 bits"},
        {"1,dword,notanumber", "v.csv:2:9: value 'notanumber' is not an unsigned number (decimal or 0x hex)"},
        {"1,byte,1 ", "v.csv:2:8: value '1 ' is not an unsigned number (decimal or 0x hex)"},
        {"1,byte,\"1\"", "v.csv:2:8: a number is written without quotes"},
        {"1,byte,", "v.csv:2:8: no number"},
        {"1,string,\"123456789012345678\"", "v.csv:2:10: the string is 18 bytes after decoding, longer than 17"},
        {"1,string,\"\\x41\\x42\\x43\\x44\\x45\\x46\\x47\\x48\\x49\\x4a\\x4b\\x4c\\x4d\\x4e\\x4f\\x50\\x51\\x52\"",
         "v.csv:2:10: the string is 18 bytes after decoding, longer than 17"},
        {"1,string,\"abc", "v.csv:2:10: quote not closed"},
        {"1,string,\"abc\\\"", "v.csv:2:10: quote not closed"},
        {"1,string,\"a\"b", "v.csv:2:13: text after the closing quote (a field ends at a comma)"},
        {"1,string,a,b", "v.csv:2:12: 4 fields, expected 3 (id,type,value; a value with a comma goes in quotes)"},
        {"1,string", "v.csv:2:9: 2 fields, expected 3 (id,type,value)"},
        {"1,string,a\"b", "v.csv:2:11: a quote in a bare string: put the string in quotes, the quote written \\\""},
        {"1,string,a\\b",
         "v.csv:2:11: a backslash in a bare string: escapes are read in quotes only (\"a\\\\b\" for a\\b)"},
        {"1,string,#x", "v.csv:2:10: a bare string does not start with '#': put it in quotes"},
        {"1,string, x", "v.csv:2:10: a bare string has no space at either end: put it in quotes"},
        {"1,string,x\t", "v.csv:2:10: a bare string has no space at either end: put it in quotes"},
        {"1,string,", "v.csv:2:10: no value (an empty string is written \"\")"},
        {"1,string,\"a\\qb\"", "v.csv:2:12: unknown escape '\\q' (\\\\ \\\" \\0 \\n \\t \\xNN)"},
        {"1,string,\"\\x4\"", "v.csv:2:11: \\x takes two hex digits"},
        {"1,string,\"\xE9t\xE9\"",
         "v.csv:2:11: not UTF-8 (byte 0xe9): save the file as UTF-8, or write the byte as \\xe9 in a quoted string"},
        {"1,string,\"\xED\xA0\x80\"", "v.csv:2:11: not UTF-8 (byte 0xed): save the file as UTF-8, or write the "
                                      "byte as \\xed in a quoted string"},
        {"1,string,\"\xC0\xAF\"", "v.csv:2:11: not UTF-8 (byte 0xc0): save the file as UTF-8, or write the byte "
                                  "as \\xc0 in a quoted string"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ValuesFault(std::string("id,type,value\n") + c.line + "\n"), c.fault);
    }
}

TEST(ValuesFile, TheHeaderRowAndEachIdOnce)
{
    struct Case {
        const char *text;
        const char *fault;
    };
    const Case cases[] = {
        {"", "v.csv:1:1: no header row 'id,type,value' (the file holds no row)"},
        {"# only a comment\n\n", "v.csv:3:1: no header row 'id,type,value' (the file holds no row)"},
        {"0,dword,41\n", "v.csv:1:1: expected the header row 'id,type,value', found '0,dword,41'"},
        {"# c\nid,type,val\n", "v.csv:2:1: expected the header row 'id,type,value', found 'id,type,val'"},
        {"ID,TYPE,VALUE\n", "v.csv:1:1: expected the header row 'id,type,value', found 'ID,TYPE,VALUE'"},
        {"id,type,value\n7,byte,1\n# c\n7,word,2\n", "v.csv:4:1: id 7 is given twice (first on line 2)"},
        {"id,type,value\n7,byte,1\n0x07,word,2\n", "v.csv:3:1: id 7 is given twice (first on line 2)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ValuesFault(c.text), c.fault);
    }
}

TEST(DevicesFile, ReadsColumnsAndRows)
{
    const DevicesFile file =
        ParseDevices("d.csv", "device,1:string,11:dword\r\nunit-001,alpha,1001\r\n# spare\r\nA_b.9,\"x,y\",0x10\r\n");
    ASSERT_EQ(file.columns.size(), 2u);
    EXPECT_EQ(file.columns[0].id, 1u);
    EXPECT_EQ(file.columns[0].type, Type::string);
    EXPECT_EQ(file.columns[1].id, 11u);
    EXPECT_EQ(file.columns[1].type, Type::dword);
    ASSERT_EQ(file.devices.size(), 2u);
    EXPECT_EQ(file.devices[0].name, "unit-001");
    EXPECT_EQ(file.devices[0].where, "d.csv:2");
    EXPECT_EQ(file.devices[0].values[0].bytes, Bytes("alpha"));
    EXPECT_EQ(file.devices[0].values[1].number, 1001u);
    EXPECT_EQ(file.devices[1].name, "A_b.9");
    EXPECT_EQ(file.devices[1].where, "d.csv:4");
    EXPECT_EQ(file.devices[1].values[0].bytes, Bytes("x,y"));
    EXPECT_EQ(file.devices[1].values[1].number, 16u);
    EXPECT_TRUE(ParseDevices("d.csv", "device\n").devices.empty());
}

TEST(DevicesFile, EachFaultIsNamedWhereItIs)
{
    const std::string header = "device,1:string,11:dword\n";
    const std::string longest(64, 'n');
    struct Case {
        std::string text;
        std::string fault;
    };
    const Case cases[] = {
        {"", "d.csv:1:1: no header row 'device,ID:TYPE,...' (the file holds no row)"},
        {"id,type,value\n", "d.csv:1:1: expected the header row 'device,ID:TYPE,...' (e.g. "
                            "device,1:string,11:dword), found 'id,type,value'"},
        {"device,1\n", "d.csv:1:8: a column is ID:TYPE (e.g. 1:string), not '1'"},
        {"device,100:byte\n", "d.csv:1:8: id 100 is out of range (0 to 99)"},
        {"device,:byte\n", "d.csv:1:8: no id"},
        {"device,1:float\n", "d.csv:1:10: unknown type 'float' (byte, word, dword, dlong, string)"},
        {"device,1:byte,2:word,1:dword\n", "d.csv:1:22: id 1 is given twice (first on line 1)"},
        {"device,\"1:byte\"\n", "d.csv:1:8: a column (ID:TYPE) is written without quotes"},
        {header + "unit-001,alpha\n", "d.csv:2:15: 2 fields, expected 3 (a device name and a value per column)"},
        {header + "unit-001,alpha,1,2\n",
         "d.csv:2:18: 4 fields, expected 3 (a device name and a value per column; a value with a comma goes in "
         "quotes)"},
        {header + "unit 001,alpha,1\n",
         "d.csv:2:5: a device name holds only A-Z, a-z, 0-9, '.', '_' and '-' (it names the device's file)"},
        {header + "a/b,alpha,1\n",
         "d.csv:2:2: a device name holds only A-Z, a-z, 0-9, '.', '_' and '-' (it names the device's file)"},
        {header + "\"unit\",alpha,1\n", "d.csv:2:1: a device name is written without quotes"},
        {header + ",alpha,1\n", "d.csv:2:1: no device name"},
        {header + longest + "n,alpha,1\n", "d.csv:2:1: the device name is 65 bytes, longer than 64"},
        {header + ".,alpha,1\n", "d.csv:2:1: '.' is no device name (it names a folder)"},
        {header + "..,alpha,1\n", "d.csv:2:1: '..' is no device name (it names a folder)"},
        {header + "Unit-1,a,1\nunit-1,b,2\n",
         "d.csv:3:1: device 'unit-1' is given twice (first on line 2; names are compared without regard to case)"},
        {header + "unit-001,alpha,notanumber\n",
         "d.csv:2:16: value 'notanumber' is not an unsigned number (decimal or 0x hex)"},
        {header + "unit-001,\"123456789012345678\",1\n",
         "d.csv:2:10: the string is 18 bytes after decoding, longer than 17"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DevicesFault(c.text), c.fault);
    }
    EXPECT_EQ(DevicesFault(header + longest + ",alpha,1\n"), "");
}

/* Every byte value, in every position a string can hold it, reads back as
 * it was written: ValueText and the reader agree on each escape. */
TEST(ValuesFile, ValueTextReadsBackAsWritten)
{
    std::string text = "id,type,value\n";
    std::vector<Value> written;
    for (unsigned first = 0; first < 256u; first += kLargestString) {
        Value v;
        v.type = Type::string;
        for (unsigned b = first; b < first + kLargestString && b < 256u; ++b) {
            v.bytes.push_back(static_cast<uint8_t>(b));
        }
        written.push_back(v);
    }
    for (Type t : {Type::byte, Type::word, Type::dword, Type::dlong}) {
        Value v;
        v.type = t;
        v.number = t == Type::byte ? 0xFF : t == Type::word ? 0xFFFF : t == Type::dword ? 0xFFFFFFFF : ~0ull;
        written.push_back(v);
    }
    for (size_t i = 0; i < written.size(); ++i) {
        text += std::to_string(i) + "," + TypeName(written[i].type) + "," + ValueText(written[i]) + "\n";
    }
    const std::vector<ValueRow> rows = ParseValues("v.csv", text);
    ASSERT_EQ(rows.size(), written.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].value.type, written[i].type);
        EXPECT_EQ(rows[i].value.number, written[i].number);
        EXPECT_EQ(rows[i].value.bytes, written[i].bytes);
    }
}

} // namespace
