// SPDX-License-Identifier: MIT
#include "run_report.h"

#include <algorithm>
#include <map>

namespace nvvars::emu {

// Turns what the emulator recorded of a run into report text. Printer::calls builds the call table
// from label, result, where and flash, which in turn rely on micros, address, status and Literal,
// so a change in those small formatters shows in every row. Printer::region decodes the flash
// region into records and marks those the given index no longer points at. The free functions at
// the end condense a whole RunResult into one phrase each, or check the enabled interrupts against
// the raised ones.
std::string Literal(const std::vector<uint8_t> &bytes)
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
            s += Formatted("\\x%02X", b);
        }
    }
    return s + "\"";
}

// A clock of N MHz makes N clocks per µs, so one division converts. Decimals shrink as the number
// grows to keep the columns narrow: at 20 MHz, 100 clocks print as "5.00", 2000 as "100.0" and
// 40000 as "2000".
std::string Printer::micros(uint64_t clocks) const
{
    const double us = static_cast<double>(clocks) / m_.coreMhz();
    return us < 10 ? Formatted("%.2f", us) : us < 1000 ? Formatted("%.1f", us) : Formatted("%.0f", us);
}

std::string Printer::address(uint32_t a) const
{
    /* RAM-backed addresses are byte offsets into the lent array. */
    return m_.ramBacked() ? std::to_string(a) : Formatted("0x%05X", a);
}

std::string Printer::status(uint64_t v) const
{
    // The name is looked up by the low 32 bits, but a value without a name is printed with all 64.
    const auto name = StatusName(static_cast<uint32_t>(v));
    return name.empty() ? std::to_string(v) : std::string(name);
}

std::string Printer::call(const StoreCall &c) const
{
    const auto &r = c.args;
    // Only the low 16 bits of the first argument register are the id; the mask drops whatever else
    // the register holds.
    const unsigned id = r[0] & 0xFFFFu;
    const std::string &n = c.name;
    if (n == "Mount") {
        if (!m_.ramBacked())
            return "Mount()";
        // The lent array is named only when the argument equals the symbol's address; an image
        // without that symbol, or a call with another address, shows the raw number.
        auto arr = m_.image().symbol("arrayFlashInRam");
        return arr && arr->address == r[0] ? "Mount(arrayFlashInRam)" : Formatted("Mount(0x%08X)", r[0]);
    }
    if (n == "WriteByte")
        return Formatted("WriteByte(%u, 0x%02X)", id, r[1] & 0xFFu);
    if (n == "WriteWord")
        return Formatted("WriteWord(%u, 0x%04X)", id, r[1] & 0xFFFFu);
    if (n == "WriteDoubleWord")
        return Formatted("WriteDoubleWord(%u, 0x%08X)", id, r[1]);
    // The 64-bit value arrives in a register pair, low word in r2 and high word in r3: r2 =
    // 0x55667788 and r3 = 0x11223344 print as 0x1122334455667788.
    if (n == "WriteDoubleLong")
        return Formatted("WriteDoubleLong(%u, 0x%08X%08X)", id, r[3], r[2]);
    // The text comes from the captured bytes, since the registers hold no more than a pointer to
    // it.
    if (n == "WriteString")
        return Formatted("WriteString(%u, ", id) + Literal(c.data) + Formatted(", %u)", r[2] & 0xFFu);
    // Must be tested before the general "Read" prefix below, which would match this name too and
    // drop the length.
    if (n == "ReadString")
        return Formatted("ReadString(%u, buf, %u)", id, r[2] & 0xFFu);
    if (n.starts_with("TryRead"))
        return n + Formatted("(%u, &value)", id);
    if (n.starts_with("Read"))
        return n + Formatted("(%u)", id);
    return n + "()";
}

std::string Printer::label(const StoreCall &c) const { return call(c) + (c.handler.empty() ? "" : " in " + c.handler); }

// The fixed-width reads return the value itself, so each is printed at its own width. Names not
// matched here, ReadString and the TryRead family among them, fall through to the status.
std::string Printer::result(const StoreCall &c) const
{
    const std::string &n = c.name;
    if (n == "ReadByte")
        return Formatted("0x%02X", static_cast<unsigned>(c.result));
    if (n == "ReadWord")
        return Formatted("0x%04X", static_cast<unsigned>(c.result));
    if (n == "ReadDoubleWord")
        return Formatted("0x%08X", static_cast<unsigned>(c.result));
    if (n == "ReadDoubleLong")
        return Formatted("0x%016llX", static_cast<unsigned long long>(c.result));
    if (n == "GetFreeSpace" || n == "GetReclaimableSpace")
        return Formatted("%llu bytes", static_cast<unsigned long long>(c.result));
    std::string s = status(c.result);
    if (n.starts_with("TryRead") && c.result == 0) {
        uint64_t v = 0;
        // The captured bytes are little-endian, so the loop starts at the last one: 22 11 becomes
        // 0x1122. The test runs before the decrement, which lets the unsigned index reach 0 and
        // stop, and skips empty data.
        for (size_t k = c.data.size(); k-- > 0;)
            v = v << 8 | c.data[k];
        s += Formatted(" 0x%llX", static_cast<unsigned long long>(v));
    }
    return s;
}

std::string Printer::where(const StoreCall &c) const
{
    if (c.recordAddress)
        return "@" + address(*c.recordAddress);
    // A compaction has no single record to point at, so a successful one shows where the next
    // write will go.
    if (c.name == "Defragment" && c.result == 0)
        return "next " + address(c.writeAddressAfter);
    return "";
}

// Splits the commands into groups: plain longword programs and checks are collected for merging,
// good erases share one list, and anything that failed or programmed over zeros gets its own text.
// The output order is merged runs, erase checks and unusual commands as issued, erased sectors,
// suspends, then cache clears.
std::string Printer::flash(const CallEffects &e) const
{
    std::vector<std::string> parts;
    std::vector<uint32_t> programmed;
    std::vector<uint32_t> checked;
    std::string erased;
    for (const FlashCommand &c : e.commands) {
        const bool failed = (c.verdict & (kFstatAccerr | kFstatFpviol | kFstatMgstat0)) != 0;
        // A longword programmed over cleared bits is kept out of the runs even when the controller
        // reported no error, so that its remark is not lost in a merged count.
        if (c.code == kCmdProgramLongword && !failed && !c.programmedZeros) {
            programmed.push_back(c.address);
        } else if (c.code == nvvars::sim::kProgramCheck && !failed) {
            checked.push_back(c.address);
        } else if (c.code == nvvars::sim::kReadOnesSection && !failed) {
            /* FCCOB4:5, the longword count */
            parts.push_back(Formatted("erase check %u B @", 4u * (c.data >> 16)) + address(c.address));
        } else if (c.code == kCmdEraseSector && !failed) {
            // Only the first sector brings the word, later ones a comma, giving "erase
            // 0x19000,0x19400".
            erased += (erased.empty() ? "erase " : ",") + address(c.address);
        } else {
            // Reached by failed commands of the known kinds, by programs over cleared bits and by
            // every other command code. A section check keeps its count in the upper half of the
            // data: 0x01000000 is 256 longwords, printed as 1024 B.
            std::string text =
                (c.code == kCmdProgramLongword             ? "prog lw @"
                 : c.code == kCmdEraseSector               ? "erase @"
                 : c.code == nvvars::sim::kProgramCheck    ? "check lw @"
                 : c.code == nvvars::sim::kReadOnesSection ? Formatted("erase check %u B @", 4u * (c.data >> 16))
                                                           : Formatted("cmd 0x%02X @", c.code)) +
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
        // Merging compares neighbours only, so the addresses must be sorted first. 0x19008,
        // 0x19000, 0x19004 and 0x19010 give "prog 3 lw @0x19000" and "prog 1 lw @0x19010". An
        // address that occurs twice ends a run, because the step is then 0 and not 4.
        std::sort(words->begin(), words->end());
        for (size_t k = 0; k < words->size();) {
            size_t j = k + 1;
            while (j < words->size() && (*words)[j] == (*words)[j - 1] + 4)
                ++j;
            runs.push_back(Formatted("%s %zu lw @", name, j - k) + address((*words)[k]));
            k = j;
        }
    }
    // The runs can be built only after all commands are seen, yet they belong first, hence the
    // insertion at the front.
    parts.insert(parts.begin(), runs.begin(), runs.end());
    if (!erased.empty())
        parts.push_back(erased);
    /* Suspended erases: the longest one, from its launch to its end. */
    uint64_t longest = 0;
    unsigned suspends = 0;
    for (const FlashCommand &c : e.commands) {
        if (c.code == kCmdEraseSector && c.suspends != 0) {
            // Launch to end includes the time spent suspended. Erases that were never suspended do
            // not count here, even if longer.
            longest = std::max(longest, c.endCycle - c.launchCycle);
            suspends += c.suspends;
        }
    }
    if (suspends != 0)
        parts.push_back(Formatted("%u suspends, longest erase ", suspends) + micros(longest) + " µs");
    if (e.cacheClears == 1)
        parts.push_back("cache clear");
    if (e.cacheClears > 1)
        parts.push_back(Formatted("%u cache clears", e.cacheClears));
    std::string s;
    for (const auto &p : parts)
        s += (s.empty() ? "" : ", ") + p;
    return s;
}

// Works in two passes: the first finds the widest text of each padded column, the second prints
// with those widths. A change to what label, result or where returns therefore moves the columns
// by itself.
std::vector<std::string> Printer::calls(const std::vector<StoreCall> &list, const std::optional<StoreCall> &unfinished,
                                        bool powerCut) const
{
    // The starting widths are the lengths of the headings "call", "result" and "record", so an
    // empty list still lines up.
    int wCall = 4, wResult = 6, wWhere = 6;
    for (const StoreCall &c : list) {
        wCall = std::max(wCall, static_cast<int>(label(c).size()));
        wResult = std::max(wResult, static_cast<int>(result(c).size()));
        wWhere = std::max(wWhere, static_cast<int>(where(c).size()));
    }
    std::vector<std::string> lines;
    auto line = [&](const std::string &text) { lines.push_back(text); };
    // The wait column appears for the whole table as soon as one call recorded an exception; rows
    // without one then show "-".
    bool waits = false;
    for (const StoreCall &c : list) {
        waits = waits || !c.effects.longestWaitException.empty();
    }
    line(Formatted("   #  %-*s  %-*s  %-*s  %6s  %8s  %8s  ", wCall, "call", wResult, "result", wWhere, "record",
                   "instr", "cpu µs", "flash µs") +
         (waits ? "irq wait µs  " : "") + "flash");
    for (size_t k = 0; k < list.size(); ++k) {
        const StoreCall &c = list[k];
        const CallEffects &e = c.effects;
        std::string wait;
        if (waits) {
            // 13 is the displayed width of the heading "irq wait µs" with its two trailing spaces;
            // change both together.
            wait = Formatted("%-13s", e.longestWaitException.empty() ? "-" : micros(e.longestWait).c_str());
        }
        // The flash time is part of the total cycles, so the cpu column is the difference: 500
        // cycles with 300 of flash leave 200 for the cpu.
        line(Formatted("  %2zu  %-*s  %-*s  %-*s  %6llu  %8s  %8s  ", k + 1, wCall, label(c).c_str(), wResult,
                       result(c).c_str(), wWhere, where(c).c_str(), static_cast<unsigned long long>(e.instructions),
                       micros(e.cycles - e.flashCycles).c_str(), micros(e.flashCycles).c_str()) +
             wait + flash(e));
        if (c.name == "ReadString" && c.result == 0) {
            line("      buf = " + Literal(c.data));
        }
        // Calls made by a handler during this one get lines of their own below it, without a row
        // number.
        for (const StoreCall &n : c.nested) {
            const std::string commands = flash(n.effects);
            line("      inside it: " + label(n) + " -> " + result(n) +
                 Formatted(", %llu instr", static_cast<unsigned long long>(n.effects.instructions)) +
                 (commands.empty() ? "" : ", " + commands));
        }
        if (verbosity_ >= 2) {
            std::string extra = Formatted("stack down to 0x%08X", c.effects.lowestSp);
            for (const auto &[name, n] : c.effects.entries) {
                extra += Formatted(", %llu calls of ", static_cast<unsigned long long>(n)) + name;
            }
            line("      " + extra);
            for (const FlashCommand &f : c.effects.commands) {
                if (f.code == kCmdProgramLongword) {
                    line("      prog lw @" + address(f.address) +
                         Formatted(" = 0x%08X, FSTAT 0x%02X", f.data, f.verdict));
                } else {
                    line(Formatted("      cmd 0x%02X @", f.code) + address(f.address) +
                         Formatted(", FSTAT 0x%02X", f.verdict));
                }
            }
        }
    }
    // The call that never returned has no result or costs to show. It takes the next number after
    // the finished ones and was not measured for the column width, so a long one pushes its last
    // word to the right.
    if (unfinished) {
        line(Formatted("  %2zu  %-*s  %s", list.size() + 1, wCall, call(*unfinished).c_str(),
                       powerCut ? "POWER CUT" : "FAILED"));
    }
    return lines;
}

std::string Printer::value(const Region &reg, const nvvars::host::Record &r) const
{
    const std::vector<uint8_t> v(reg.bytes.begin() + r.offset + nvvars::host::kHeaderBytes,
                                 reg.bytes.begin() + r.offset + r.size);
    // Reads the first width bytes as a little-endian number and pads it to two digits per byte, so
    // 34 12 00 00 at width 4 gives 0x00001234. The width must not exceed the value bytes present.
    auto number = [&](size_t width) {
        uint64_t n = 0;
        for (size_t k = width; k-- > 0;)
            n = n << 8 | v[k];
        std::string s = Formatted("0x%0*llX", static_cast<int>(2 * width), static_cast<unsigned long long>(n));
        // Bytes past the number are expected to be zero; the first that is not makes the whole
        // tail visible in the output.
        for (size_t k = width; k < v.size(); ++k) {
            if (v[k] != 0)
                return s + " (padding " + Literal({v.begin() + static_cast<long>(width), v.end()}) + ")";
        }
        return s;
    };
    // The kind of value is inferred from the record size alone; sizes other than these three are
    // shown as text.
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
        // A text "abc" followed by three zero bytes ends up as "abc\0"; one without a zero at the
        // end is printed whole.
        return Literal(text);
    }
    }
}

void Printer::region(const std::vector<uint32_t> &index) const
{
    const Region reg = m_.region();
    const nvvars::host::Layout layout = nvvars::host::DecodeRegion(reg.bytes);
    for (unsigned half = 0; half < 2; ++half) {
        const nvvars::host::Half &log = layout.halves[half];
        const uint32_t start = reg.start + log.start;
        const std::string range = address(start) + ".." + address(start + reg.halfSize - 1);
        const char *name = half == 0 ? "first half " : "second half";
        if (nvvars::host::IsErased(log)) {
            std::printf("  %s %s: erased\n", name, range.c_str());
            continue;
        }
        std::printf("  %s %s: %zu records, %u bytes used, %u free\n", name, range.c_str(), log.records.size(),
                    log.logLength, reg.halfSize - log.logLength);
        for (const nvvars::host::Record &r : log.records) {
            // Record offsets count from the start of the region, while the index holds full
            // addresses, so the start is added before the two are compared.
            const uint32_t at = reg.start + r.offset;
            // The size check keeps an id beyond the index from reading outside it; such a record
            // counts as not current.
            const bool current = r.id < index.size() && index[r.id] == at;
            // With an empty index nothing can be told about which record is current, so no record
            // is marked.
            std::printf("    %-7s id %-3u size %-2u %s%s\n", address(at).c_str(), r.id, r.size, value(reg, r).c_str(),
                        index.empty() || current ? "" : "   (superseded)");
        }
        if (log.end == nvvars::host::LogEnd::damaged)
            std::printf("    stops: header at %u has size %u\n", start + log.logLength, log.damagedSize);
    }
    std::string entries;
    for (size_t id = 0; id < index.size(); ++id) {
        // 0xFFFFFFFF marks an id without a record, and such entries are left out.
        if (index[id] != 0xFFFFFFFFu)
            entries += Formatted(" %zu=", id) + address(index[id]);
    }
    std::printf("  variablesList:%s\n", entries.empty() ? " (empty)" : entries.c_str());
    const uint32_t w = m_.writeAddress();
    std::printf("  gFlashWriteAddress: %s\n", w == 0xFFFFFFFFu ? "0xFFFFFFFF (none cached)" : address(w).c_str());
}

std::string WaitsByCall(const Printer &print, const RunResult &result)
{
    // A vector searched linearly keeps the order of first appearance, which a map keyed by name
    // would lose.
    std::vector<std::pair<std::string, uint64_t>> longest;
    for (const StoreCall &c : result.calls) {
        // A call in which no exception waited adds no entry, so an entry point may be absent from
        // the text.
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

std::string NestedCalls(const RunResult &result)
{
    uint64_t n = 0;
    std::map<std::string, uint64_t> byResult;
    std::vector<std::string> handlers;
    for (const StoreCall &c : result.calls) {
        for (const StoreCall &inner : c.nested) {
            ++n;
            const auto name = StatusName(static_cast<uint32_t>(inner.result));
            // Read and Get results are counted as "value N", so that a ReadByte returning 0 is not
            // taken for LIBRARY_OK. The TryRead names do not start with "Read" and count as
            // statuses.
            const bool status = !inner.name.starts_with("Read") && !inner.name.starts_with("Get");
            ++byResult[status && !name.empty() ? std::string(name) : "value " + std::to_string(inner.result)];
            if (std::find(handlers.begin(), handlers.end(), inner.handler) == handlers.end()) {
                handlers.push_back(inner.handler);
            }
        }
    }
    if (n == 0) {
        return "";
    }
    std::string s = Formatted("%llu store calls made inside another (", static_cast<unsigned long long>(n));
    bool first = true;
    for (const auto &[what, k] : byResult) {
        s += Formatted("%s%llu ", first ? "" : ", ", static_cast<unsigned long long>(k)) + what;
        first = false;
    }
    s += "), from ";
    for (size_t k = 0; k < handlers.size(); ++k) {
        s += (k == 0 ? "" : ", ") + handlers[k];
    }
    return s;
}

std::string InterruptsTaken(const RunResult &result)
{
    std::string s;
    // Each part starts with a comma, so the text is meant to follow other text on the same line.
    for (const auto &[name, n] : result.exceptions) {
        s += Formatted(", %llu %s interrupts", static_cast<unsigned long long>(n), name.c_str());
    }
    return s;
}

uint32_t WarnUnraised(uint32_t enabled, const std::vector<Options::Interrupt> &raised)
{
    uint32_t warned = 0;
    for (uint32_t n = 0; n < 32; ++n) {
        // External interrupts follow the 16 system exceptions of the core, so IRQ 22 is raised as
        // exception 38.
        const bool byIrq = std::any_of(raised.begin(), raised.end(),
                                       [&](const Options::Interrupt &irq) { return irq.exception == 16u + n; });
        if ((enabled >> n & 1u) == 0 || byIrq) {
            continue;
        }
        // Flushing stdout first keeps the warning behind the report lines already printed when
        // both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr,
                     "nvvars-run: warning: IRQ %u is enabled in the NVIC, but no --irq raises it: the runner models "
                     "no peripheral, so it never pends here (--irq %u@START,PERIOD raises it as the peripheral "
                     "would)\n",
                     n, n);
        // One bit per IRQ: a warning for IRQ 22 alone returns 0x00400000.
        warned |= 1u << n;
    }
    return warned;
}

} // namespace nvvars::emu
