// SPDX-License-Identifier: MIT
// nvvars-run — runs a firmware image of the variable store on the emulated
// MKL25Z4 and shows what it did: each store call with its result, where its
// record went and what it cost, then the storage region decoded as records.
// Exit status: 0 when every run reached main's idle loop, 1 when a run
// failed, 2 for a usage or file error.

#include "emulator.h"
#include "gdb_stub.h"
#include "layout.h"
#include "region_file.h"
#include "region_geometry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nvvars_emu;

namespace {

/* A FIFO or a device would be waited on by the readers below: refused at
 * once. A missing --flash file is not an error (the run starts erased). */
void RequireRegularFile(const std::string &path, bool mayBeMissing)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (mayBeMissing && errno == ENOENT) {
            return;
        }
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error(path + ": not a regular file");
    }
}

struct Args {
    std::string elf;
    unsigned runs = 1;
    std::string flashIn;
    std::string flashOut;
    unsigned polls = 0;
    uint64_t limit = 0;
    int verbosity = 1; /* 0 quiet, 1 normal, 2 verbose */
    std::optional<uint32_t> cutAt;
    ftfa_sim::Tear tear = ftfa_sim::Tear::none;
    uint32_t seed = 1;
    bool countCommands = false;
    std::optional<std::pair<uint32_t, uint32_t>> region;
    std::optional<uint16_t> gdbPort;
    ftfa_sim::Timing flashTiming = ftfa_sim::Timing::typical;
    double coreMhz = ftfa_sim::kResetCoreMhz;
    std::vector<Options::Interrupt> interrupts;
};

/* --irq N@START,PERIOD: IRQ n (0 to 31), nmi or hardfault, first raised at
 * START µs after reset, then every PERIOD µs (0 or none: once). */
std::optional<Options::Interrupt> interruptNamed(const std::string &text)
{
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::string what = text.substr(0, at);
    Options::Interrupt irq{};
    if (what == "nmi") {
        irq.exception = 2;
    } else if (what == "hardfault") {
        irq.exception = 3;
    } else {
        char *end = nullptr;
        const unsigned long n = std::strtoul(what.c_str(), &end, 10);
        if (what.empty() || *end != '\0' || n > 31) {
            return std::nullopt;
        }
        irq.exception = 16u + static_cast<uint32_t>(n);
    }
    const std::string times = text.substr(at + 1);
    char *end = nullptr;
    irq.startUs = std::strtod(times.c_str(), &end);
    if (end == times.c_str() || irq.startUs < 0) {
        return std::nullopt;
    }
    if (*end == ',') {
        const char *period = end + 1;
        irq.periodUs = std::strtod(period, &end);
        if (end == period || irq.periodUs < 0) {
            return std::nullopt;
        }
    }
    if (*end != '\0') {
        return std::nullopt;
    }
    return irq;
}

/* The options of the core's clock, the flash timing and the raised
 * interrupts; false when opt is none of them. */
bool parseTimeOption(const std::string &opt, int argc, char **argv, int &k, Args &a, bool &ok)
{
    const char *next = k + 1 < argc ? argv[k + 1] : nullptr;
    ok = next != nullptr;
    if (opt == "--flash-time") {
        const std::string v = next != nullptr ? next : "";
        ok = v == "typical" || v == "max" || v == "zero";
        a.flashTiming = v == "typical" ? ftfa_sim::Timing::typical
                        : v == "max"   ? ftfa_sim::Timing::maximum
                                       : ftfa_sim::Timing::zero;
    } else if (opt == "--polls") {
        /* Instant commands that complete after N busy FSTAT reads. */
        char *end = nullptr;
        const unsigned long n = ok ? std::strtoul(next, &end, 0) : 0;
        ok = ok && end != next && *end == '\0' && n <= 1000000;
        a.flashTiming = ftfa_sim::Timing::zero;
        a.polls = static_cast<unsigned>(n);
    } else if (opt == "--core-mhz") {
        char *end = nullptr;
        const double mhz = ok ? std::strtod(next, &end) : 0;
        ok = ok && end != next && *end == '\0' && mhz >= 1 && mhz <= 100;
        a.coreMhz = mhz;
    } else if (opt == "--irq") {
        const auto irq = ok ? interruptNamed(next) : std::nullopt;
        ok = irq.has_value();
        if (ok) {
            a.interrupts.push_back(*irq);
        }
    } else {
        return false;
    }
    if (ok) {
        ++k;
    }
    return true;
}

std::optional<ftfa_sim::Tear> tearNamed(const std::string &name)
{
    for (const ftfa_sim::Tear t : ftfa_sim::kAllTears) {
        if (name == ftfa_sim::TearName(t)) {
            return t;
        }
    }
    return std::nullopt;
}

std::string tearNames()
{
    std::string s;
    for (const ftfa_sim::Tear t : ftfa_sim::kAllTears) {
        s += (s.empty() ? "" : ", ") + std::string(ftfa_sim::TearName(t));
    }
    return s;
}

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: nvvars-run [options] [--elf] IMAGE.elf\n"
                 "Runs the image from reset on an emulated MKL25Z4: the Cortex-M0+ core (one core\n"
                 "clock per instruction, at --core-mhz), its SysTick timer, the NVIC (ISER, ICER,\n"
                 "ISPR, ICPR, IPR; SHPR2/3, ICSR, VTOR, SCR), nested exceptions by priority (NMI\n"
                 "and HardFault are not masked by PRIMASK; vectors are read from the table VTOR\n"
                 "points at, in flash or RAM), WFI and WFE, the flash controller with the command\n"
                 "times of the data sheet, and the COP watchdog control. Other peripherals read\n"
                 "as zero.\n"
                 "A run ends well when main is idle: it loops at one place with no store call, or\n"
                 "sleeps (WFI, WFE) with nothing that could wake it. It fails (exit status 1) at a\n"
                 "CPU fault, an access outside the memory map, a store to flash, a flash command\n"
                 "with the watchdog on, an instruction fetch, data read or vector read from flash\n"
                 "while a flash command runs (named, with the handler it was in), and at the\n"
                 "instruction limit.\n"
                 "  --runs N           run N times (1 to 1000), resetting in between; flash is kept\n"
                 "                     (default 1)\n"
                 "  --flash FILE       start from this flash file when it exists: the part's whole\n"
                 "                     flash as a binary of its size (128, 64 or 32 KB, from the\n"
                 "                     image's symbols) or an Intel HEX file\n"
                 "  --save-flash FILE  save the part's whole flash after the last run (the --flash\n"
                 "                     file in its own format, held locked from the read to the\n"
                 "                     save; any other file as a binary), replaced atomically\n"
                 "  --flash-time T     typical (default), max or zero: flash commands take the data\n"
                 "                     sheet's typical or maximum time, or complete at once\n"
                 "  --polls N          zero flash time, each command completing after N busy FSTAT\n"
                 "                     reads\n"
                 "  --core-mhz F       the core clock (default 20.97, the reset clock)\n"
                 "  --irq N@START,PERIOD  raise IRQ N (0 to 31; or nmi, hardfault) START µs after\n"
                 "                     reset and then every PERIOD µs (none or 0: once); repeatable\n"
                 "  --limit N          instructions per run before giving up, not counting those\n"
                 "                     that wait for a flash command (default 5000000)\n"
                 "  --quiet            one line per run\n"
                 "  --verbose          every flash command, stack depth, peripheral notes\n"
                 "  --cut-at K         cut the power at flash command K (0-based) of the first run:\n"
                 "                     the core stops when that command completes; the next run\n"
                 "                     starts from a reset with the flash as the cut left it\n"
                 "  --tear MODE        how command K is left (default none): %s\n"
                 "  --seed S           seed of the torn bits, words or lengths (default 1)\n"
                 "  --count-commands   print the flash commands each run issued\n"
                 "  --gdb PORT         wait for a GDB client on 127.0.0.1:PORT (0: a free port, printed)\n"
                 "                     before the first instruction: registers, memory, breakpoints,\n"
                 "                     step, continue, kill, detach\n"
                 "  --region START:SIZE  the on-chip storage region shown and decoded (default: the\n"
                 "                     image's __storage_region_start/_end symbols, else 0x19000:4096)\n"
                 "  --elf IMAGE.elf    the image, as the nvvars tool names it\n",
                 tearNames().c_str());
}

/* Decimal or 0x hex digits only: strtoull alone would take a sign or
 * leading spaces. */
bool parseNumber(const char *text, uint64_t &out)
{
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    char *end = nullptr;
    out = std::strtoull(text, &end, 0);
    return end != text && *end == '\0';
}

bool parse(int argc, char **argv, Args &a)
{
    for (int k = 1; k < argc; ++k) {
        const std::string opt = argv[k];
        auto value = [&](uint64_t &n) { return k + 1 < argc && parseNumber(argv[++k], n); };
        uint64_t n = 0;
        if (opt == "-h" || opt == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (opt == "--runs" && value(n) && n >= 1 && n <= 1000) {
            a.runs = static_cast<unsigned>(n);
        } else if (bool ok = false; parseTimeOption(opt, argc, argv, k, a, ok)) {
            if (!ok) {
                std::fprintf(stderr, "nvvars-run: bad value for %s\n", opt.c_str());
                return false;
            }
        } else if (opt == "--limit" && value(n) && n > 0) {
            a.limit = n;
        } else if (opt == "--flash" && k + 1 < argc) {
            a.flashIn = argv[++k];
        } else if (opt == "--save-flash" && k + 1 < argc) {
            a.flashOut = argv[++k];
        } else if (opt == "--cut-at" && value(n) && n <= 0xFFFFFFFFu) {
            a.cutAt = static_cast<uint32_t>(n);
        } else if (opt == "--tear" && k + 1 < argc && tearNamed(argv[k + 1])) {
            a.tear = *tearNamed(argv[++k]);
        } else if (opt == "--tear" && k + 1 < argc) {
            std::fprintf(stderr, "nvvars-run: unknown --tear mode '%s' (one of: %s)\n", argv[k + 1],
                         tearNames().c_str());
            return false;
        } else if (opt == "--seed" && value(n) && n <= 0xFFFFFFFFu) {
            a.seed = static_cast<uint32_t>(n);
        } else if (opt == "--gdb" && value(n) && n <= 65535) {
            a.gdbPort = static_cast<uint16_t>(n);
        } else if (opt == "--region" && k + 1 < argc) {
            const std::string text = argv[++k];
            const auto parsed = nvhost::ParseRegionOption(text);
            if (!parsed) {
                std::fprintf(stderr,
                             "nvvars-run: --region '%s': give START:SIZE in decimal or 0x hex digits, e.g. "
                             "0x7000:4096\n",
                             text.c_str());
                return false;
            }
            a.region = std::pair{parsed->start, parsed->size};
        } else if (opt == "--elf" && k + 1 < argc && a.elf.empty()) {
            a.elf = argv[++k];
        } else if (opt == "--count-commands") {
            a.countCommands = true;
        } else if (opt == "--quiet") {
            a.verbosity = 0;
        } else if (opt == "--verbose") {
            a.verbosity = 2;
        } else if (!opt.starts_with("-") && a.elf.empty()) {
            a.elf = opt;
        } else {
            std::fprintf(stderr, "nvvars-run: bad argument '%s'\n", opt.c_str());
            return false;
        }
    }
    if (a.elf.empty()) {
        std::fprintf(stderr, "nvvars-run: no image given\n");
        return false;
    }
    return true;
}

std::string format(const char *fmt, auto... args)
{
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return s;
}

std::string literal(const std::vector<uint8_t> &bytes)
{
    std::string s = "\"";
    for (uint8_t b : bytes) {
        if (b == 0) {
            s += "\\0";
        } else if (b == '"' || b == '\\') {
            s += '\\';
            s += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F) {
            s += static_cast<char>(b);
        } else {
            s += format("\\x%02X", b);
        }
    }
    return s + "\"";
}

class Printer {
  public:
    Printer(const Machine &machine, int verbosity) : m_(machine), verbosity_(verbosity) {}

    /* Core clocks as µs at the machine's clock. */
    std::string micros(uint64_t clocks) const
    {
        const double us = static_cast<double>(clocks) / m_.coreMhz();
        return us < 10 ? format("%.2f", us) : us < 1000 ? format("%.1f", us) : format("%.0f", us);
    }

    std::string address(uint32_t a) const
    {
        /* RAM-backed addresses are byte offsets into the lent array. */
        return m_.ramBacked() ? std::to_string(a) : format("0x%05X", a);
    }

    std::string status(uint64_t v) const
    {
        const auto name = statusName(static_cast<uint32_t>(v));
        return name.empty() ? std::to_string(v) : std::string(name);
    }

    std::string call(const StoreCall &c) const
    {
        const auto &r = c.args;
        const unsigned id = r[0] & 0xFFFFu;
        const std::string &n = c.name;
        if (n == "Mount") {
            if (!m_.ramBacked())
                return "Mount()";
            auto arr = m_.image().symbol("arrayFlashInRam");
            return arr && arr->address == r[0] ? "Mount(arrayFlashInRam)" : format("Mount(0x%08X)", r[0]);
        }
        if (n == "WriteByte")
            return format("WriteByte(%u, 0x%02X)", id, r[1] & 0xFFu);
        if (n == "WriteWord")
            return format("WriteWord(%u, 0x%04X)", id, r[1] & 0xFFFFu);
        if (n == "WriteDoubleWord")
            return format("WriteDoubleWord(%u, 0x%08X)", id, r[1]);
        if (n == "WriteDoubleLong")
            return format("WriteDoubleLong(%u, 0x%08X%08X)", id, r[3], r[2]);
        if (n == "WriteString")
            return format("WriteString(%u, ", id) + literal(c.data) + format(", %u)", r[2] & 0xFFu);
        if (n == "ReadString")
            return format("ReadString(%u, buf, %u)", id, r[2] & 0xFFu);
        if (n.starts_with("TryRead"))
            return n + format("(%u, &value)", id);
        if (n.starts_with("Read"))
            return n + format("(%u)", id);
        return n + "()";
    }

    std::string result(const StoreCall &c) const
    {
        const std::string &n = c.name;
        if (n == "ReadByte")
            return format("0x%02X", static_cast<unsigned>(c.result));
        if (n == "ReadWord")
            return format("0x%04X", static_cast<unsigned>(c.result));
        if (n == "ReadDoubleWord")
            return format("0x%08X", static_cast<unsigned>(c.result));
        if (n == "ReadDoubleLong")
            return format("0x%016llX", static_cast<unsigned long long>(c.result));
        if (n == "GetFreeSpace" || n == "GetReclaimableSpace")
            return format("%llu bytes", static_cast<unsigned long long>(c.result));
        std::string s = status(c.result);
        if (n.starts_with("TryRead") && c.result == 0) {
            uint64_t v = 0;
            for (size_t k = c.data.size(); k-- > 0;)
                v = v << 8 | c.data[k];
            s += format(" 0x%llX", static_cast<unsigned long long>(v));
        }
        return s;
    }

    std::string where(const StoreCall &c) const
    {
        if (c.recordAddress)
            return "@" + address(*c.recordAddress);
        if (c.name == "Defragment" && c.result == 0)
            return "next " + address(c.writeAddressAfter);
        return "";
    }

    /* "prog 2 lw @0x19004, erase 0x19000,0x19400, 2 cache clears": the
     * longwords programmed, merged into runs of consecutive addresses
     * whatever their order (--verbose lists every command), then the
     * erased sectors and anything unusual. */
    std::string flash(const CallEffects &e) const
    {
        std::vector<std::string> parts;
        std::vector<uint32_t> programmed;
        std::vector<uint32_t> checked;
        std::string erased;
        for (const FlashCommand &c : e.commands) {
            const bool failed = (c.verdict & (kFstatAccerr | kFstatFpviol | kFstatMgstat0)) != 0;
            if (c.code == kCmdProgramLongword && !failed && !c.programmedZeros) {
                programmed.push_back(c.address);
            } else if (c.code == ftfa_sim::kProgramCheck && !failed) {
                checked.push_back(c.address);
            } else if (c.code == ftfa_sim::kReadOnesSection && !failed) {
                /* FCCOB4:5, the longword count */
                parts.push_back(format("erase check %u B @", 4u * (c.data >> 16)) + address(c.address));
            } else if (c.code == kCmdEraseSector && !failed) {
                erased += (erased.empty() ? "erase " : ",") + address(c.address);
            } else {
                std::string text =
                    (c.code == kCmdProgramLongword          ? "prog lw @"
                     : c.code == kCmdEraseSector            ? "erase @"
                     : c.code == ftfa_sim::kProgramCheck    ? "check lw @"
                     : c.code == ftfa_sim::kReadOnesSection ? format("erase check %u B @", 4u * (c.data >> 16))
                                                            : format("cmd 0x%02X @", c.code)) +
                    address(c.address);
                if (c.verdict & kFstatAccerr)
                    text += " ACCERR";
                if (c.verdict & kFstatFpviol)
                    text += " FPVIOL";
                if (c.verdict & kFstatMgstat0)
                    text += " MGSTAT0";
                if (c.programmedZeros)
                    text += " over programmed bits";
                parts.push_back(text);
            }
        }
        std::vector<std::string> runs;
        for (auto [words, name] : {std::pair{&programmed, "prog"}, std::pair{&checked, "check"}}) {
            std::sort(words->begin(), words->end());
            for (size_t k = 0; k < words->size();) {
                size_t j = k + 1;
                while (j < words->size() && (*words)[j] == (*words)[j - 1] + 4)
                    ++j;
                runs.push_back(format("%s %zu lw @", name, j - k) + address((*words)[k]));
                k = j;
            }
        }
        parts.insert(parts.begin(), runs.begin(), runs.end());
        if (!erased.empty())
            parts.push_back(erased);
        /* Suspended erases: the longest one, from its launch to its end. */
        uint64_t longest = 0;
        unsigned suspends = 0;
        for (const FlashCommand &c : e.commands) {
            if (c.code == kCmdEraseSector && c.suspends != 0) {
                longest = std::max(longest, c.endCycle - c.launchCycle);
                suspends += c.suspends;
            }
        }
        if (suspends != 0)
            parts.push_back(format("%u suspends, longest erase ", suspends) + micros(longest) + " µs");
        if (e.cacheClears == 1)
            parts.push_back("cache clear");
        if (e.cacheClears > 1)
            parts.push_back(format("%u cache clears", e.cacheClears));
        std::string s;
        for (const auto &p : parts)
            s += (s.empty() ? "" : ", ") + p;
        return s;
    }

    /* The call table of one run, one string per line. */
    std::vector<std::string> calls(const std::vector<StoreCall> &list, const std::optional<StoreCall> &unfinished,
                                   bool powerCut) const
    {
        int wCall = 4, wResult = 6, wWhere = 6;
        for (const StoreCall &c : list) {
            wCall = std::max(wCall, static_cast<int>(call(c).size()));
            wResult = std::max(wResult, static_cast<int>(result(c).size()));
            wWhere = std::max(wWhere, static_cast<int>(where(c).size()));
        }
        std::vector<std::string> lines;
        auto line = [&](const std::string &text) { lines.push_back(text); };
        bool waits = false;
        for (const StoreCall &c : list) {
            waits = waits || !c.effects.longestWaitException.empty();
        }
        line(format("   #  %-*s  %-*s  %-*s  %6s  %8s  %8s  ", wCall, "call", wResult, "result", wWhere, "record",
                    "instr", "cpu µs", "flash µs") +
             (waits ? "irq wait µs  " : "") + "flash");
        for (size_t k = 0; k < list.size(); ++k) {
            const StoreCall &c = list[k];
            const CallEffects &e = c.effects;
            std::string wait;
            if (waits) {
                wait = format("%-13s", e.longestWaitException.empty() ? "-" : micros(e.longestWait).c_str());
            }
            line(format("  %2zu  %-*s  %-*s  %-*s  %6llu  %8s  %8s  ", k + 1, wCall, call(c).c_str(), wResult,
                        result(c).c_str(), wWhere, where(c).c_str(), static_cast<unsigned long long>(e.instructions),
                        micros(e.cycles - e.flashCycles).c_str(), micros(e.flashCycles).c_str()) +
                 wait + flash(e));
            if (c.name == "ReadString" && c.result == 0) {
                line("      buf = " + literal(c.data));
            }
            if (verbosity_ >= 2) {
                std::string extra = format("stack down to 0x%08X", c.effects.lowestSp);
                for (const auto &[name, n] : c.effects.entries) {
                    extra += format(", %llu calls of ", static_cast<unsigned long long>(n)) + name;
                }
                line("      " + extra);
                for (const FlashCommand &f : c.effects.commands) {
                    if (f.code == kCmdProgramLongword) {
                        line("      prog lw @" + address(f.address) +
                             format(" = 0x%08X, FSTAT 0x%02X", f.data, f.verdict));
                    } else {
                        line(format("      cmd 0x%02X @", f.code) + address(f.address) +
                             format(", FSTAT 0x%02X", f.verdict));
                    }
                }
            }
        }
        if (unfinished) {
            line(format("  %2zu  %-*s  %s", list.size() + 1, wCall, call(*unfinished).c_str(),
                        powerCut ? "POWER CUT" : "FAILED"));
        }
        return lines;
    }

    /* The value bytes of a record of the region. */
    std::string value(const Region &reg, const nvhost::Record &r) const
    {
        const std::vector<uint8_t> v(reg.bytes.begin() + r.offset + nvhost::kHeaderBytes,
                                     reg.bytes.begin() + r.offset + r.size);
        auto number = [&](size_t width) {
            uint64_t n = 0;
            for (size_t k = width; k-- > 0;)
                n = n << 8 | v[k];
            std::string s = format("0x%0*llX", static_cast<int>(2 * width), static_cast<unsigned long long>(n));
            for (size_t k = width; k < v.size(); ++k) {
                if (v[k] != 0)
                    return s + " (padding " + literal({v.begin() + static_cast<long>(width), v.end()}) + ")";
            }
            return s;
        };
        switch (r.size) {
        case 4:
            return number(1);
        case 8:
            return number(4);
        case 12:
            return number(8);
        default: {
            std::vector<uint8_t> text = v;
            /* Keep one terminator of the zero padding. */
            while (text.size() >= 2 && text.back() == 0 && text[text.size() - 2] == 0)
                text.pop_back();
            return literal(text);
        }
        }
    }

    void region(const std::vector<uint32_t> &index) const
    {
        const Region reg = m_.region();
        const nvhost::Layout layout = nvhost::DecodeRegion(reg.bytes);
        for (unsigned half = 0; half < 2; ++half) {
            const nvhost::Half &log = layout.halves[half];
            const uint32_t start = reg.start + log.start;
            const std::string range = address(start) + ".." + address(start + reg.halfSize - 1);
            const char *name = half == 0 ? "first half " : "second half";
            if (nvhost::IsErased(log)) {
                std::printf("  %s %s: erased\n", name, range.c_str());
                continue;
            }
            std::printf("  %s %s: %zu records, %u bytes used, %u free\n", name, range.c_str(), log.records.size(),
                        log.logLength, reg.halfSize - log.logLength);
            for (const nvhost::Record &r : log.records) {
                const uint32_t at = reg.start + r.offset;
                const bool current = r.id < index.size() && index[r.id] == at;
                std::printf("    %-7s id %-3u size %-2u %s%s\n", address(at).c_str(), r.id, r.size,
                            value(reg, r).c_str(), index.empty() || current ? "" : "   (superseded)");
            }
            if (log.end == nvhost::LogEnd::damaged)
                std::printf("    stops: header at %u has size %u\n", start + log.logLength, log.damagedSize);
        }
        std::string entries;
        for (size_t id = 0; id < index.size(); ++id) {
            if (index[id] != 0xFFFFFFFFu)
                entries += format(" %zu=", id) + address(index[id]);
        }
        std::printf("  variablesList:%s\n", entries.empty() ? " (empty)" : entries.c_str());
        const uint32_t w = m_.writeAddress();
        std::printf("  gFlashWriteAddress: %s\n", w == 0xFFFFFFFFu ? "0xFFFFFFFF (none cached)" : address(w).c_str());
    }

  private:
    const Machine &m_;
    int verbosity_;
};

/* Shows the debugger the state a run ended in: the faulting instruction
 * with the registers it had, or main's idle loop. */
void stopForDebugger(GdbStub &gdb, Machine &machine, const RunResult &result)
{
    using Kind = Failure::Kind;
    if (result.ok()) {
        gdb.stopped(machine, 5, format("main is idle at 0x%08X; continue ends the run", result.idlePc));
        return;
    }
    const Kind k = result.failure.kind;
    const bool memory =
        k == Kind::Unmapped || k == Kind::FlashStore || k == Kind::FlashBusyFetch || k == Kind::FlashBusyRead;
    machine.setCoreRegister(15, result.failure.pc);
    gdb.stopped(machine, memory ? 11 : k == Kind::CpuException ? 4 : 5, "run failed: " + result.failure.message());
}

/* " Mount 0.1 µs, WriteDoubleWord 60.2 µs, ...": the longest wait in the
 * calls of each entry point, in the order of their first call. */
std::string waitsByCall(const Printer &print, const RunResult &result)
{
    std::vector<std::pair<std::string, uint64_t>> longest;
    for (const StoreCall &c : result.calls) {
        if (c.effects.longestWaitException.empty()) {
            continue;
        }
        auto it = std::find_if(longest.begin(), longest.end(), [&](const auto &e) { return e.first == c.name; });
        if (it == longest.end()) {
            longest.emplace_back(c.name, c.effects.longestWait);
        } else {
            it->second = std::max(it->second, c.effects.longestWait);
        }
    }
    std::string s;
    for (const auto &[name, wait] : longest) {
        s += (s.empty() ? " " : ", ") + name + " " + print.micros(wait) + " µs";
    }
    return s;
}

/* ", 175 SysTick interrupts, 30 IRQ 22 interrupts", or "". */
std::string interruptsTaken(const RunResult &result)
{
    std::string s;
    for (const auto &[name, n] : result.exceptions) {
        s += format(", %llu %s interrupts", static_cast<unsigned long long>(n), name.c_str());
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    Args args;
    if (!parse(argc, argv, args)) {
        usage(stderr);
        return 2;
    }
    try {
        RequireRegularFile(args.elf, false);
        if (!args.flashIn.empty()) {
            RequireRegularFile(args.flashIn, true);
        }
        if (!args.flashOut.empty()) {
            nvtool::RequireRegularOrAbsent(args.flashOut);
        }
        const ElfImage image = ElfImage::load(args.elf);
        Options options;
        options.commandPolls = args.polls;
        options.flashTiming = args.flashTiming;
        options.coreMhz = args.coreMhz;
        options.interrupts = args.interrupts;
        options.region = args.region;
        std::unique_ptr<GdbStub> gdb;
        Machine *debugged = nullptr;
        if (args.gdbPort) {
            gdb = std::make_unique<GdbStub>(*args.gdbPort);
            std::fprintf(stderr, "nvvars-run: waiting for gdb on 127.0.0.1:%u\n", gdb->port());
            std::fflush(stderr);
            gdb->accept();
            options.beforeInstruction = [&](uint32_t address) { gdb->beforeInstruction(*debugged, address); };
        }
        if (args.limit != 0)
            options.instructionLimit = args.limit;
        if (args.verbosity >= 2) {
            options.log = [](const std::string &line) { std::printf("      note: %s\n", line.c_str()); };
        }
        Machine machine(image, options);
        debugged = &machine;
        const Printer print(machine, args.verbosity);

        std::string origin = "erased storage region";
        /* The --flash file as a region file whose region is the part's whole
         * flash: a binary of its size or Intel HEX. Saved to the same path,
         * it stays locked from here to the save, and the save is refused
         * when another program changed it meanwhile. */
        const nvtool::Geometry whole{"on-chip",
                                     0u,
                                     machine.flashSize(),
                                     machine.flashSize(),
                                     0u,
                                     std::to_string(machine.flashSize() / 1024u) + " KB flash image",
                                     "flash",
                                     true,
                                     false};
        std::optional<nvtool::RegionFile> flashFile;
        if (!args.flashIn.empty()) {
            struct stat st;
            if (stat(args.flashIn.c_str(), &st) == 0) {
                flashFile = nvtool::LoadRegionFile(
                    args.flashIn, whole, args.flashOut == args.flashIn ? nvtool::Access::write : nvtool::Access::read);
                if (flashFile->format == nvtool::Format::elf) {
                    throw std::runtime_error(args.flashIn + ": --flash takes a flash image (binary or Intel HEX)");
                }
                machine.loadFlash(flashFile->region);
                origin = "flash from " + args.flashIn;
            } else {
                origin = args.flashIn + " not found, erased storage region";
            }
        }
        const std::string name = image.path().substr(image.path().find_last_of('/') + 1);
        if (machine.ramBacked()) {
            std::printf("%s: RAM-backed store, region = arrayFlashInRam bytes 64..191 (addresses are offsets)\n",
                        name.c_str());
        } else {
            std::printf("%s: on-chip flash store, region 0x%05X..0x%05X\n", name.c_str(), machine.regionStart(),
                        machine.regionStart() + machine.regionSize() - 1u);
        }

        std::vector<uint8_t> previousRegion;
        std::vector<std::string> previousCalls;
        uint32_t unerasedBefore = 0;
        for (unsigned run = 1; run <= args.runs; ++run) {
            if (run == 1 && args.cutAt) {
                machine.afterNextReset(
                    [&](ftfa_sim::Controller &ctl) { ctl.cut_at(*args.cutAt, args.tear, args.seed); });
            }
            const RunResult result = machine.run();
            const std::string from = run == 1 ? origin : "after a reset, flash kept";
            if (args.verbosity >= 1) {
                std::printf("\nrun %u of %u (%s)\n", run, args.runs, from.c_str());
                const std::vector<std::string> lines = print.calls(result.calls, result.unfinished, result.powerCut);
                if (run > 1 && lines == previousCalls) {
                    std::printf("  the same calls, results and costs as in run %u\n", run - 1);
                } else {
                    for (std::string l : lines) {
                        l.erase(l.find_last_not_of(' ') + 1);
                        std::printf("%s\n", l.c_str());
                    }
                }
                previousCalls = lines;
            }
            if (!result.ok()) {
                std::fflush(stdout);
                std::fprintf(stderr, "nvvars-run: %s: run %u failed: %s\n", name.c_str(), run,
                             result.failure.message().c_str());
                if (gdb) {
                    stopForDebugger(*gdb, machine, result);
                    gdb->finished(1);
                }
                return 1;
            }
            if (gdb && run == args.runs) {
                stopForDebugger(*gdb, machine, result);
            }
            const char *indent = args.verbosity >= 1 ? "  " : "";
            const auto &log = machine.controller().log();
            if (result.powerCut) {
                const ftfa_sim::Command &c = log.back();
                std::printf("%srun %u: power cut at flash command %u (%s @%s, %s, seed %u) after %zu store calls "
                            "and %llu instructions\n",
                            indent, run, machine.controller().commands_launched() - 1u,
                            c.code == kCmdEraseSector       ? "erase"
                            : c.code == kCmdProgramLongword ? "prog lw"
                                                            : "cmd",
                            print.address(c.address).c_str(), ftfa_sim::TearName(args.tear), args.seed,
                            result.calls.size(), static_cast<unsigned long long>(result.instructions));
            } else {
                std::printf("%srun %u: %zu store calls, main idle at 0x%08X after %llu instructions (%s ms)%s\n",
                            indent, run, result.calls.size(), result.idlePc,
                            static_cast<unsigned long long>(result.instructions),
                            format("%.2f", static_cast<double>(result.cycles) / machine.coreMhz() / 1000).c_str(),
                            interruptsTaken(result).c_str());
            }
            if (!result.longestWaitException.empty()) {
                std::printf("%srun %u: longest interrupt wait %s µs (%s, during a store call)\n", indent, run,
                            print.micros(result.longestWait).c_str(), result.longestWaitException.c_str());
                std::printf("%srun %u: longest interrupt wait by call:%s\n", indent, run,
                            waitsByCall(print, result).c_str());
            }
            if (args.countCommands) {
                std::printf("%srun %u: %u flash commands\n", indent, run, machine.controller().commands_launched());
            }
            if (const uint32_t n = machine.controller().unerased_programs(); n != unerasedBefore) {
                std::printf("%srun %u: warning: %u programs of longwords not erased at the user margin\n", indent, run,
                            n - unerasedBefore);
                unerasedBefore = n;
            }
            if (args.verbosity >= 1) {
                const Region region = machine.region();
                if (run > 1 && region.bytes == previousRegion) {
                    std::printf("storage region after run %u: the same as after run %u\n", run, run - 1);
                } else {
                    std::printf("storage region after run %u:\n", run);
                    print.region(machine.index());
                }
                previousRegion = region.bytes;
            }
            std::fflush(stdout); /* one run at a time, also through a pipe */
        }
        if (!args.flashOut.empty()) {
            if (flashFile && args.flashOut == args.flashIn) {
                nvtool::WriteRegionBack(*flashFile, machine.partFlash(), whole);
            } else {
                nvtool::WriteNewFile(args.flashOut, machine.partFlash(), true);
            }
            if (args.verbosity >= 1)
                std::printf("flash saved to %s\n", args.flashOut.c_str());
        }
        if (gdb)
            gdb->finished(0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nvvars-run: %s\n", e.what());
        return 2;
    }
    return 0;
}
