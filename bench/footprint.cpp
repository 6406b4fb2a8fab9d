// SPDX-License-Identifier: MIT
#include "footprint.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace nvvars::bench {

// Turns a linked firmware image into size and stack facts by running the binutils tools and
// parsing their text. AnalyseImage reads the section and symbol tables, then uses the linker map
// to find the objects and archive members, whose symbol tables and .su files tell it which module
// a symbol belongs to. It then disassembles the image for the call graph and gives each function
// found there a frame size. WorstChain later walks the frames and callees of the resulting
// ImageFacts. The helpers throw on a missing tool, a failed command or an unreadable file, so no
// partial result is returned.
ModuleBytes &ModuleBytes::operator+=(const ModuleBytes &o)
{
    text += o.text;
    rodata += o.rodata;
    ramfunc += o.ramfunc;
    data += o.data;
    bss += o.bss;
    return *this;
}

namespace {

// Quotes a string for the shell that popen starts. A single quote can't stand inside single
// quotes, so it closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string Quoted(const std::string &s)
{
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

/* Standard output of a command; throws when it cannot run or fails. */
std::string Capture(const std::string &tool, const std::string &arguments)
{
    if (tool.empty()) {
        throw std::runtime_error("a tool the footprint needs was not found at configure time");
    }
    const std::string command = Quoted(tool) + " " + arguments + " 2>/dev/null";
    // The deleter closes the pipe when an exception leaves the function early. The normal path
    // releases the pointer first and calls pclose itself, because it needs the exit status and the
    // pipe must not be closed twice.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        out.append(buffer, n);
    }
    // The status is known once the output has been drained. A non-zero one discards the text
    // already read, so a tool that stops halfway can't pass for a short listing.
    if (pclose(pipe.release()) != 0) {
        throw std::runtime_error(command + " failed");
    }
    return out;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(path + ": cannot read");
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* The object of the store's one translation unit (Sources/nvvars_unit.cpp),
 * and the module its data belong to. */
constexpr const char *kUnitModule = "nvvars_unit";
constexpr const char *kUnitDataModule = "nvvars";

/* "nvvars" for ".../Sources/nvvars.cpp", "nvvars.cpp.obj" or "nvvars.cpp.su". */
std::string ModuleOf(const std::string &path)
{
    // Cuts at the first dot, not the last, so that nvvars.cpp.obj, nvvars.cpp.su and nvvars.cpp
    // give the same module name.
    std::string name = fs::path(path).filename().string();
    const size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

/* Up to the first '.': "FlashErase" for "FlashErase.constprop.0". */
std::string WithoutClone(const std::string &symbol)
{
    // The search starts at index 1, so a name that begins with a dot isn't cut down to an empty
    // string.
    const size_t dot = symbol.find('.', 1);
    return dot == std::string::npos ? symbol : symbol.substr(0, dot);
}

std::string Demangled(const std::string &symbol)
{
    // Symbols without the _Z prefix, such as C functions and assembly labels, are returned
    // unchanged. So is a name the demangler refuses.
    if (symbol.rfind("_Z", 0) != 0) {
        return symbol;
    }
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                              std::free);
    return status == 0 && d ? std::string(d.get()) : symbol;
}

/* The unqualified name in a demangled symbol or a .su entry:
 * "uint32_t {anonymous}::UsedHalves()" and "(anonymous namespace)::UsedHalves()"
 * both give "UsedHalves". */
std::string BaseName(std::string s)
{
    // The demangler writes the anonymous namespace in parentheses and .su files write it in
    // braces. Rewriting to braces first keeps the search below from taking that parenthesis for
    // the start of the parameter list.
    for (size_t at; (at = s.find("(anonymous namespace)")) != std::string::npos;) {
        s.replace(at, 21, "{anonymous}");
    }
    // Finds the parenthesis that opens the parameters. Those inside template arguments or braces
    // are at a depth above zero and are passed over.
    int depth = 0;
    for (size_t k = 0; k < s.size(); ++k) {
        const char c = s[k];
        if (c == '<' || c == '{') {
            ++depth;
        } else if (c == '>' || c == '}') {
            --depth;
        } else if (c == '(' && depth == 0) {
            s.resize(k);
            break;
        }
    }
    // Drops trailing template arguments by walking back to the matching opening bracket, counting
    // nested ones. This has to come before the cut at the last :: because an argument may itself
    // contain a qualified name.
    if (!s.empty() && s.back() == '>') {
        int d = 0;
        for (size_t k = s.size(); k-- > 0;) {
            if (s[k] == '>') {
                ++d;
            } else if (s[k] == '<' && --d == 0) {
                s.resize(k);
                break;
            }
        }
    }
    if (const size_t colons = s.rfind("::"); colons != std::string::npos) {
        s = s.substr(colons + 2);
    }
    // What is left may still start with a return type when the name had no qualifier, as in
    // uint32_t UsedHalves, so the text after the last space is taken.
    if (const size_t space = s.rfind(' '); space != std::string::npos) {
        s = s.substr(space + 1);
    }
    return WithoutClone(s);
}

struct Section {
    std::string name;
    uint32_t address = 0;
    uint32_t size = 0;
};

// One sized function or object of the image. A function's address is held with bit 0 cleared, so
// it can be compared with the addresses looked up from literal pools.
struct ElfSymbol {
    std::string name;
    uint32_t address = 0;
    uint32_t size = 0;
    bool function = false;
    std::string section;
};

// Keyed by section index, since the symbol table refers to a section by its number and not by its
// name.
std::map<unsigned, Section> ReadSections(const Tools &tools, const std::string &elf)
{
    static const std::regex row(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s)");
    std::map<unsigned, Section> out;
    for (const std::string &line : SplitLines(Capture(tools.readelf, "-SW " + Quoted(elf)))) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            out[static_cast<unsigned>(std::stoul(m[1]))] = {m[2], static_cast<uint32_t>(std::stoul(m[3], nullptr, 16)),
                                                            static_cast<uint32_t>(std::stoul(m[4], nullptr, 16))};
        }
    }
    return out;
}

std::vector<ElfSymbol> ReadSymbols(const Tools &tools, const std::string &elf,
                                   const std::map<unsigned, Section> &sections)
{
    // The section column must be a number, which leaves out undefined and absolute symbols. Types
    // other than FUNC and OBJECT don't match either.
    static const std::regex row(R"(^\s*\d+:\s+([0-9a-f]+)\s+(\S+)\s+(FUNC|OBJECT)\s+\S+\s+\S+\s+(\d+)\s+(\S+)$)");
    std::vector<ElfSymbol> out;
    for (const std::string &line : SplitLines(Capture(tools.readelf, "-sW " + Quoted(elf)))) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) {
            continue;
        }
        ElfSymbol s;
        s.name = m[5];
        s.function = m[3] == "FUNC";
        // In the symbol table of a Thumb image, bit 0 of a function's address marks the
        // instruction set and isn't part of the location. Data addresses keep their bits.
        s.address = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)) & (s.function ? ~1u : ~0u);
        // Base 0 lets the size be read in decimal or with a 0x prefix, whichever form readelf
        // prints.
        s.size = static_cast<uint32_t>(std::stoul(m[2], nullptr, 0));
        const auto it = sections.find(static_cast<unsigned>(std::stoul(m[4])));
        // Symbols of size zero are labels that occupy no bytes. Keeping them would add nothing to
        // the sizes and could claim an address in the function lookup.
        if (s.size == 0 || it == sections.end()) {
            continue;
        }
        s.section = it->second.name;
        out.push_back(std::move(s));
    }
    return out;
}

/* What the map says about the link: LTO or not, the objects and the archive
 * members it used. */
struct LinkInputs {
    bool lto = false;
    std::vector<std::string> objects;                     /* paths, relative to the build folder */
    std::map<std::string, std::set<std::string>> members; /* archive -> members linked */
};

// Reads two parts of the map: the list of archive members with the files that asked for them, and
// the LOAD lines. Objects go through a set, so one that is named in both parts is listed once and
// in sorted order.
LinkInputs ReadMap(const std::string &map, const std::string &firmwareDir)
{
    static const std::regex member(R"(^(\S+\.a)\(([^)]+)\)$)");
    static const std::regex load(R"(^LOAD (\S+)$)");
    static const std::regex objectToken(R"((\S+\.(obj|o)))");
    LinkInputs in;
    std::set<std::string> objects;
    bool archiveSection = false;
    for (const std::string &line : SplitLines(ReadFile(map))) {
        if (line.rfind("Archive member included", 0) == 0) {
            archiveSection = true;
            continue;
        }
        if (line.rfind("Discarded input sections", 0) == 0 || line.rfind("Memory Configuration", 0) == 0) {
            archiveSection = false;
        }
        std::smatch m;
        // A member line starts in the first column and ends with the closing parenthesis. The
        // indented lines after it name the file that needed the member and are handled below.
        if (archiveSection && std::regex_search(line, m, member)) {
            in.members[m[1]].insert(m[2]);
            continue;
        }
        if (archiveSection) {
            /* "   CMakeFiles/x.dir/Sources/main.cpp.obj (symbol from plugin) (Mount)" */
            for (std::sregex_iterator it(line.begin(), line.end(), objectToken), end; it != end; ++it) {
                const std::string path = (*it)[1];
                // The token pattern also matches fragments, for example libx.a(y.o out of an
                // archive reference. Requiring the file to exist in the build folder drops those,
                // and the .ltrans test drops the temporary objects of the link.
                if (path.find(".ltrans") == std::string::npos && fs::exists(fs::path(firmwareDir) / path)) {
                    objects.insert(path);
                }
            }
        }
        if (std::regex_search(line, m, load)) {
            const std::string path = m[1];
            // Temporary .ltrans objects appear among the loaded files when the linker ran
            // link-time optimisation, so one of them is enough to set the flag.
            if (path.find(".ltrans") != std::string::npos) {
                in.lto = true;
            } else if (path.size() > 2 && path.substr(path.size() - 2) != ".a" &&
                       fs::exists(fs::path(firmwareDir) / path)) {
                objects.insert(path);
            }
        }
    }
    in.objects.assign(objects.begin(), objects.end());
    return in;
}

std::string Resolve(const std::string &firmwareDir, const std::string &path)
{
    const fs::path p(path);
    return p.is_absolute() ? path : (fs::path(firmwareDir) / p).string();
}

/* Defined symbol name -> module, from the objects' own symbol tables. */
void ReadDefinitions(const Tools &tools, const std::string &firmwareDir, const LinkInputs &in,
                     std::map<std::string, std::set<std::string>> &modules)
{
    // Scans one object or archive. With a member set given, symbols of members that the link
    // didn't use are skipped, so they can't make a name look defined in two modules.
    const auto scan = [&](const std::string &file, const std::set<std::string> *only, bool system) {
        for (const std::string &line : SplitLines(Capture(tools.gccNm, "-A --defined-only " + Quoted(file)))) {
            /* "file:member:address type name" or "file:address type name" */
            std::istringstream words(line);
            std::string where, type, name;
            if (!(words >> where >> type >> name) || where.find(':') == std::string::npos) {
                continue;
            }
            where = where.substr(0, where.rfind(':'));
            std::string memberName;
            if (only != nullptr) {
                const size_t colon = where.rfind(':');
                memberName = colon == std::string::npos ? "" : where.substr(colon + 1);
                if (only->count(memberName) == 0) {
                    continue;
                }
            }
            std::string module = ModuleOf(only != nullptr ? memberName : where);
            // An archive with an absolute path comes from the toolchain and not from this build.
            // Its module name keeps the archive and the member, for example libc(memcpy.o), so it
            // can't merge with a project module of the same name.
            if (system) {
                module = fs::path(file).stem().string() + "(" + memberName + ")";
            }
            // A set, because several files may define the same name, such as static functions.
            // AnalyseImage trusts a name here when it has exactly one module.
            modules[name].insert(module);
        }
    };
    for (const std::string &object : in.objects) {
        scan(Resolve(firmwareDir, object), nullptr, false);
    }
    for (const auto &[archive, used] : in.members) {
        scan(Resolve(firmwareDir, archive), &used, fs::path(archive).is_absolute());
    }
}

struct SuEntry {
    std::string module;
    std::string name; /* base name */
    uint32_t bytes = 0;
    bool dynamic = false;
};

/* The .su files written by the build of this image: under LTO by its link
 * (a minute before the image at most), otherwise by each compile, together
 * with the object. Older ones are left over from another configuration. */
std::vector<std::string> FindSuFiles(const std::string &elf, const std::string &firmwareDir, const LinkInputs &in,
                                     std::vector<std::string> &notes)
{
    std::vector<std::string> out;
    if (in.lto) {
        const auto linked = fs::last_write_time(elf);
        // Builds a pattern from the image's own file name with its dots escaped, so that the .su
        // files of another image in the same folder don't match.
        const std::regex ltrans(std::regex_replace(fs::path(elf).filename().string(), std::regex(R"([.])"), R"(\.)") +
                                R"(\.ltrans\d+\.ltrans\.su)");
        for (const auto &entry : fs::directory_iterator(fs::path(elf).parent_path())) {
            if (std::regex_match(entry.path().filename().string(), ltrans)) {
                if (fs::last_write_time(entry.path()) + std::chrono::minutes(1) < linked) {
                    notes.push_back(entry.path().filename().string() + " is older than the image: ignored");
                } else {
                    out.push_back(entry.path().string());
                }
            }
        }
    }
    /* Objects compiled to code before the link: their .su lies next to them. */
    const auto beside = [&](const fs::path &object) {
        fs::path su = object;
        su.replace_extension(".su");
        // Accepts a non-empty .su file that is at most a minute older than its object. An earlier
        // one belongs to a previous compile and would report old frame sizes.
        if (fs::exists(su) && fs::file_size(su) > 0 &&
            fs::last_write_time(su) + std::chrono::minutes(1) >= fs::last_write_time(object)) {
            out.push_back(su.string());
        }
    };
    for (const std::string &object : in.objects) {
        beside(Resolve(firmwareDir, object));
    }
    for (const auto &[archive, used] : in.members) {
        /* CMake's layout: lib<target>.a holds CMakeFiles/<target>.dir/.../<member> */
        std::string target = fs::path(archive).stem().string();
        if (target.rfind("lib", 0) == 0) {
            target = target.substr(3);
        }
        const fs::path dir = fs::path(firmwareDir) / "CMakeFiles" / (target + ".dir");
        if (fs::path(archive).is_absolute() || !fs::exists(dir)) {
            continue;
        }
        for (const auto &entry : fs::recursive_directory_iterator(dir)) {
            // The member name is the object's file name, so the folder is searched for that name
            // and the .su file is looked up beside the match.
            if (used.count(entry.path().filename().string()) != 0) {
                beside(entry.path());
            }
        }
    }
    // Directory iteration has no fixed order, and an object may be reached twice. Sorting and
    // removing duplicates keeps the result repeatable and stops one file from being read as two
    // entries per function.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<SuEntry> ReadSu(const std::vector<std::string> &files)
{
    std::vector<SuEntry> out;
    for (const std::string &file : files) {
        for (const std::string &line : SplitLines(ReadFile(file))) {
            /* path:line:column:name <tab> bytes <tab> static|dynamic[,bounded] */
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) {
                continue;
            }
            const std::string where = line.substr(0, tab);
            // Finds the third colon from the left. The name after it may contain :: itself, so
            // searching from the right would cut it: in a.cpp:12:5:void n::f() the name part is
            // void n::f().
            size_t colon = 0;
            for (int k = 0; k < 3 && colon != std::string::npos; ++k) {
                colon = where.find(':', colon == 0 ? 0 : colon + 1);
            }
            if (colon == std::string::npos) {
                continue;
            }
            SuEntry e;
            e.module = ModuleOf(where.substr(0, where.find(':')));
            e.name = BaseName(where.substr(colon + 1));
            const std::string rest = line.substr(tab + 1);
            // The conversion stops at the tab after the number, so the qualifier that follows
            // doesn't disturb it.
            e.bytes = static_cast<uint32_t>(std::stoul(rest));
            e.dynamic = rest.find("dynamic") != std::string::npos;
            out.push_back(std::move(e));
        }
    }
    return out;
}

struct Instruction {
    std::string mnemonic;
    std::string operands;
};

// Instructions by symbol name as objdump prints it, still mangled and with clone suffixes.
// Functions that share a symbol name end up in one list.
struct Disassembly {
    std::map<std::string, std::vector<Instruction>> functions;
};

Disassembly Disassemble(const Tools &tools, const std::string &elf)
{
    static const std::regex header(R"(^([0-9a-f]+) <([^>]+)>:$)");
    static const std::regex instruction(R"(^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$)");
    Disassembly d;
    // Points into a map node. Inserting further functions doesn't move existing nodes, so the
    // pointer holds until the next header replaces it.
    std::vector<Instruction> *current = nullptr;
    for (const std::string &line : SplitLines(Capture(tools.objdump, "-d --no-show-raw-insn " + Quoted(elf)))) {
        std::smatch m;
        if (std::regex_match(line, m, header)) {
            current = &d.functions[m[2]];
        } else if (current != nullptr && std::regex_match(line, m, instruction)) {
            current->push_back({m[1], m[2]});
        } else if (line.rfind("Disassembly of section", 0) == 0) {
            current = nullptr;
        }
    }
    return d;
}

// Matches plain and conditional branches with an optional width suffix. The calls bl and blx and
// the register branch bx don't match, nor do other mnemonics that start with b, such as bic.
bool IsBranch(const std::string &mnemonic)
{
    static const std::regex branch(R"(^b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.n|\.w)?$)");
    return std::regex_match(mnemonic, branch);
}

std::string BranchTarget(const std::string &operands)
{
    // Takes the symbol from objdump's angle brackets and drops an offset, so a jump into the
    // middle of a function still names that function. The result is empty when no symbol is shown.
    static const std::regex target(R"(<([^>+]+)(\+0x[0-9a-f]+)?>)");
    std::smatch m;
    return std::regex_search(operands, m, target) ? std::string(m[1]) : std::string();
}

/* Bytes a function reserves, read from its code: its first push {...} and
 * its largest sub sp, #n (on the safe side when code paths differ). For code
 * without a .su entry (the C library). */
uint32_t PrologueBytes(const std::vector<Instruction> &code)
{
    static const std::regex subSp(R"(^sp,\s*(sp,\s*)?#(\d+))");
    uint32_t pushed = 0;
    uint32_t reserved = 0;
    for (const Instruction &i : code) {
        // The register count is the number of commas plus one, at four bytes each. With push {r4,
        // r5, r6, lr} and then sub sp, #8 the result is 16 + 8 = 24 bytes.
        if (i.mnemonic == "push" && pushed == 0) {
            pushed = 4u * static_cast<uint32_t>(1 + std::count(i.operands.begin(), i.operands.end(), ','));
        } else if (i.mnemonic == "sub") {
            std::smatch m;
            if (std::regex_search(i.operands, m, subSp)) {
                reserved = std::max(reserved, static_cast<uint32_t>(std::stoul(m[2])));
            }
        }
    }
    return pushed + reserved;
}

} // namespace

// The clone suffix goes before demangling, which would otherwise carry it into the readable name:
// _Z10FlashErasej.constprop.0 becomes _Z10FlashErasej, then FlashErase(unsigned int), then
// FlashErase. Names from the .su files are reduced by the same BaseName, so the two can be
// matched.
std::string PlainName(const std::string &symbol) { return BaseName(Demangled(WithoutClone(symbol))); }

ImageFacts AnalyseImage(const std::string &elf, const std::string &map, const std::string &firmwareDir,
                        const Tools &tools)
{
    ImageFacts facts;
    const auto sections = ReadSections(tools, elf);
    const auto symbols = ReadSymbols(tools, elf, sections);
    const LinkInputs in = ReadMap(map, firmwareDir);
    facts.lto = in.lto;

    std::map<std::string, std::set<std::string>> defined;
    ReadDefinitions(tools, firmwareDir, in, defined);
    facts.suFiles = FindSuFiles(elf, firmwareDir, in, facts.notes);
    if (facts.suFiles.empty()) {
        facts.notes.push_back("no .su files: build the firmware with -fstack-usage");
    }
    const std::vector<SuEntry> su = ReadSu(facts.suFiles);
    // Both maps are keyed by base name, where overloads and equally named functions coincide. The
    // first one decides the module, the second supplies the frame size; suByName points into su,
    // which must not change from here on.
    std::map<std::string, std::set<std::string>> suModules;
    std::map<std::string, std::vector<const SuEntry *>> suByName;
    for (const SuEntry &e : su) {
        suModules[e.name].insert(e.module);
        suByName[e.name].push_back(&e);
    }

    /* The store's one translation unit includes the modules' sources: a
     * function of it counts to the source file its .su entry names, its data
     * to the store's module. A function defined in a header counts to the
     * header's module. */
    const auto moduleFor = [&](const ElfSymbol &s) -> std::string {
        std::string object;
        // The exact name is tried first and the name without its clone suffix next, since a clone
        // created at link time isn't in the objects' own tables. A name with several possible
        // modules is left undecided.
        for (const std::string &name : {s.name, WithoutClone(s.name)}) {
            if (auto it = defined.find(name); object.empty() && it != defined.end() && it->second.size() == 1) {
                object = *it->second.begin();
            }
        }
        if (!object.empty() && object != kUnitModule) {
            return object;
        }
        // Reached for symbols of the single translation unit and for those no object settles. The
        // .su entry names the source file, but it counts just when one module has that base name.
        if (s.function) {
            if (auto it = suModules.find(PlainName(s.name)); it != suModules.end() && it->second.size() == 1) {
                return *it->second.begin();
            }
        }
        return object == kUnitModule ? kUnitDataModule : object;
    };

    /* Sizes; an alias (same address and size) counts once. */
    std::set<std::pair<uint32_t, uint32_t>> seen;
    std::map<std::string, uint32_t> covered; /* per section */
    for (const ElfSymbol &s : symbols) {
        // Symbols come in table order, so among aliases the first one decides which module gets
        // the bytes.
        if (!seen.insert({s.address, s.size}).second) {
            continue;
        }
        ModuleBytes b;
        if (s.section == ".ramfunc") {
            b.ramfunc = s.size;
        } else if (s.section == ".data") {
            b.data = s.size;
        } else if (s.section == ".bss") {
            b.bss = s.size;
        } else if (s.section == ".text" || s.section == ".rodata") {
            (s.function ? b.text : b.rodata) = s.size;
        } else {
            continue; /* vector table, configuration field, heap, stack */
        }
        covered[s.section] += s.size;
        const std::string module = moduleFor(s);
        if (module.empty()) {
            facts.unattributed += b;
            facts.unattributedNames.push_back(Demangled(s.name));
        } else {
            facts.modules[module] += b;
        }
    }
    for (const auto &[index, section] : sections) {
        (void)index;
        // Bytes of the section that no symbol covers, such as padding and literals without a
        // symbol. With a section of 1000 bytes and 980 covered, the gap is 20. The min keeps the
        // unsigned subtraction from wrapping when symbols overlap and cover more than the section.
        const uint32_t gap = section.size - std::min(section.size, covered[section.name]);
        if (section.name == ".text") {
            facts.gaps.text += gap;
        } else if (section.name == ".rodata") {
            facts.gaps.rodata += gap;
        } else if (section.name == ".ramfunc") {
            facts.gaps.ramfunc += gap;
        } else if (section.name == ".data") {
            facts.gaps.data += gap;
        } else if (section.name == ".bss") {
            facts.gaps.bss += gap;
        }
    }

    /* Frames and the call graph. */
    const Disassembly code = Disassemble(tools, elf);
    std::map<uint32_t, std::string> functionAt;
    // emplace keeps the first symbol at an address, so an alias doesn't replace the name already
    // stored.
    for (const ElfSymbol &s : symbols) {
        if (s.function) {
            functionAt.emplace(s.address, s.name);
        }
    }
    for (const auto &[name, instructions] : code.functions) {
        // Several .su entries can share a base name, and nothing here tells which of them this
        // symbol is. Taking the largest may overstate the frame but doesn't understate it, and a
        // note records the choice.
        const auto entries = suByName.find(PlainName(name));
        if (entries != suByName.end()) {
            uint32_t bytes = 0;
            for (const SuEntry *e : entries->second) {
                bytes = std::max(bytes, e->bytes);
                if (e->dynamic) {
                    facts.notes.push_back(PlainName(name) + ": dynamic stack allocation");
                }
            }
            if (entries->second.size() > 1) {
                facts.notes.push_back(PlainName(name) + ": " + std::to_string(entries->second.size()) +
                                      " .su entries, the largest frame taken");
            }
            facts.frame[name] = bytes;
            facts.frameFrom[name] = "su";
        } else {
            facts.frame[name] = PrologueBytes(instructions);
            facts.frameFrom[name] = "prologue";
        }
        std::set<std::string> &out = facts.callees[name];
        std::vector<std::string> literalTargets;
        bool indirect = false;
        for (const Instruction &i : instructions) {
            // A branch counts as well as a call, because a tail call leaves by a plain branch.
            // Loops and jumps inside the function have the function itself as their target and are
            // dropped.
            if (i.mnemonic == "bl" || IsBranch(i.mnemonic)) {
                const std::string target = BranchTarget(i.operands);
                if (!target.empty() && target != name) {
                    out.insert(target);
                }
            } else if (i.mnemonic == "blx" || (i.mnemonic == "bx" && i.operands != "lr")) {
                indirect = true;
            } else if (i.mnemonic == ".word") {
                const uint32_t value = static_cast<uint32_t>(std::stoul(i.operands, nullptr, 0));
                // An odd word may be a Thumb function pointer. The literal 0x00000c41 is looked up
                // as 0x00000c40 and is kept if a function starts exactly there, while other
                // constants fall through.
                if ((value & 1u) != 0u) {
                    if (auto it = functionAt.find(value & ~1u); it != functionAt.end()) {
                        literalTargets.push_back(it->second);
                    }
                }
            }
        }
        // The register's value isn't tracked, so each function address in the literal pool is
        // taken as a possible callee. This can add a function whose address is merely passed on.
        // With no candidate, the function is marked unresolved and WorstChain reports its chain as
        // unbounded.
        if (indirect) {
            /* Thumb addresses of functions in the literal pool: the long
             * calls (the RAM-resident command sequence). */
            if (literalTargets.empty()) {
                facts.unresolvedIndirect.insert(name);
            }
            out.insert(literalTargets.begin(), literalTargets.end());
        }
    }
    return facts;
}

// Depth-first search for the callee path with the largest sum of frames. A frame of 24 bytes with
// callees needing 16 and 40 gives 64. The name must be in the form used as key in facts.frame; an
// unknown one yields zero bytes and bounded set to false.
Chain WorstChain(const ImageFacts &facts, const std::string &function)
{
    std::map<std::string, Chain> memo;
    std::set<std::string> open;
    const std::function<Chain(const std::string &)> walk = [&](const std::string &f) -> Chain {
        if (auto it = memo.find(f); it != memo.end()) {
            return it->second;
        }
        Chain c;
        // The set holds the functions on the current path. Meeting one again means a cycle, which
        // is cut with an empty chain so the walk ends, and the callers inherit bounded as false.
        if (!open.insert(f).second) {
            c.bounded = false; /* recursion */
            return c;
        }
        Chain deepest;
        bool bounded = true;
        if (auto it = facts.callees.find(f); it != facts.callees.end()) {
            for (const std::string &callee : it->second) {
                const Chain sub = walk(callee);
                // A callee that isn't bounded clears the flag even when another path is deeper,
                // since its true depth is unknown.
                bounded = bounded && sub.bounded;
                // The second condition lets the first callee in even if its chain is zero bytes.
                // On a tie the earlier callee in name order stays, so the reported chain is the
                // same on each run.
                if (sub.bytes > deepest.bytes || deepest.functions.empty()) {
                    deepest = sub;
                }
            }
        }
        const auto frame = facts.frame.find(f);
        c.bytes = (frame != facts.frame.end() ? frame->second : 0u) + deepest.bytes;
        c.functions.push_back(f);
        c.functions.insert(c.functions.end(), deepest.functions.begin(), deepest.functions.end());
        c.bounded = bounded && frame != facts.frame.end() && facts.unresolvedIndirect.count(f) == 0;
        // Leaving the path must undo the insert above. Otherwise a function reached by two
        // separate paths would be taken for recursion.
        open.erase(f);
        memo[f] = c;
        return c;
    };
    return walk(function);
}

} // namespace nvvars::bench
