// SPDX-License-Identifier: MIT
#include "report.h"

#include "text.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace nvvars::bench {

// Records one budget line and folds it into allPass. A result that misses its limit is looked up
// in kKnownOverruns by exact budget name, so renaming a budget here breaks its match there. The
// caller decides pass; counted is used only for the comparison with a known overrun's ceiling.
void Verdicts::add(const std::string &what, const std::string &figure, const std::string &limit, bool pass,
                   const std::string &how, double counted)
{
    const char *verdict = pass ? "PASS" : "FAIL";
    std::string note = how;
    if (!pass) {
        for (const KnownOverrun &k : kKnownOverruns) {
            // A known overrun is tolerated up to its ceiling and no further: with a ceiling of
            // 5000, a count of 4900 becomes OVER while 5100 stays FAIL.
            if (what == k.budget && counted <= k.ceiling) {
                verdict = "OVER";
                note += Formatted("; known, at most %.0f: %s", k.ceiling, k.why);
                // Lets OVER through the allPass update below; the verdict text still sets it apart
                // from a plain PASS.
                pass = true;
            }
        }
    }
    // Sticky: once one budget has failed, later passes cannot set it back to true.
    allPass = allPass && pass;
    // The same verdict is kept twice, as separate fields in entries and as a laid-out line in
    // lines, which PrintVerdicts prints as it stands.
    entries.push_back({what, figure, limit, verdict, note});
    lines.push_back(
        Formatted("  %-44s %12s %12s  %s  %s", what.c_str(), figure.c_str(), limit.c_str(), verdict, note.c_str()));
}

namespace {

// The column widths here must match both format strings in CallLine, or the headings drift away
// from their figures.
std::string CallHeader()
{
    return Formatted("%-34s %7s %5s %5s %4s %6s %6s %6s %5s %8s %9s %9s  %s", "call", "instr", "prog", "erase", "chk",
                     "B/pay", "FlRead", "rd B", "stack", "CPU us", "flash us", "total us", "note");
}

// Formats one table row. Without flash, the programming, erase, check and flash-time columns show
// a dash instead of a figure, and the total is the CPU time alone.
std::string CallLine(const Row &r, bool flash)
{
    // Bytes programmed per payload byte, at 4 bytes a longword: 4 longwords for an 8-byte payload
    // print 2.00. Rows with no payload, such as readers, get a dash, which also avoids dividing by
    // zero.
    const std::string perPayload = r.payload != 0 && flash ? Formatted("%.2f", 4.0 * r.longwords / r.payload) : "-";
    // An empty optional means FlashRead could not be counted and prints a dash; a counted zero
    // prints 0.
    const std::string reads = r.flashReads ? std::to_string(*r.flashReads) : "-";
    if (!flash) {
        return Formatted("%-34s %7llu %5s %5s %4s %6s %6s %6llu %5u %8.1f %9s %9.1f  %s", r.label.c_str(),
                         static_cast<unsigned long long>(r.instructions), "-", "-", "-", perPayload.c_str(),
                         reads.c_str(), static_cast<unsigned long long>(r.regionBytes), r.stack, r.cpuUs(), "-",
                         r.cpuUs(), r.note.c_str());
    }
    // The total adds flashUs(), which covers longwords and erases. The check commands are shown as
    // a count but add no time here.
    return Formatted("%-34s %7llu %5u %5u %4u %6s %6s %6llu %5u %8.1f %9.1f %9.1f  %s", r.label.c_str(),
                     static_cast<unsigned long long>(r.instructions), r.longwords, r.erases, r.checks,
                     perPayload.c_str(), reads.c_str(), static_cast<unsigned long long>(r.regionBytes), r.stack,
                     r.cpuUs(), r.flashUs(), r.cpuUs() + r.flashUs(), r.note.c_str());
}

// Widths follow the footprint heading printed in PrintTable; change them together.
std::string SizeLine(const std::string &what, const ModuleBytes &b)
{
    return Formatted("  %-40s %6u %8u %7u %6u %6u", what.c_str(), b.text, b.ramfunc, b.rodata, b.data, b.bss);
}

// Finds the first row by its call field, not its label. The result refers into rows, so the vector
// must outlive it and stay unmodified. A missing row throws, because a budget without its
// measurement must not pass unnoticed.
const Row &RowNamed(const std::vector<Row> &rows, const std::string &call)
{
    for (const Row &r : rows) {
        if (r.call == call) {
            return r;
        }
    }
    throw std::logic_error("no row for " + call);
}

} // namespace

// Renders a call chain as names with their frame sizes and the total, for example "a 16 > b 8* =
// 24 B". The total is taken from the chain's own bytes, not added up here.
std::string ChainText(const ImageFacts &facts, const Chain &c)
{
    std::string out;
    for (const std::string &f : c.functions) {
        if (!out.empty()) {
            out += " > ";
        }
        // A function without a recorded frame is still listed, with 0, so the path stays readable
        // from end to end.
        const auto frame = facts.frame.find(f);
        out += PlainName(f) + " " + std::to_string(frame == facts.frame.end() ? 0 : frame->second);
        // The star marks a frame whose recorded source is something other than a .su file; a
        // function with no recorded source gets no star.
        if (auto from = facts.frameFrom.find(f); from != facts.frameFrom.end() && from->second != "su") {
            out += "*";
        }
    }
    return out + Formatted(" = %u B%s", c.bytes, c.bounded ? "" : " (unbounded: recursion or unknown indirect call)");
}

// Turns one image's results into verdicts, in the order they are printed. The WriteWord,
// WriteDoubleWord and ReadWord rows and the Mount rows at 64 and 512 records must exist, or a
// std::logic_error ends the check. A missing footprint or space figure becomes a failed budget
// instead.
Verdicts CheckBudgets(const Results &res)
{
    Verdicts v;
    for (const std::string call : {"WriteWord", "WriteDoubleWord"}) {
        const Row &r = RowNamed(res.writers, call);
        // The expected longword count comes from the record format, not from what was measured, so
        // a writer that programs more cannot raise its own limit.
        const uint32_t longwords = RecordBytes(r.payload) / 4u;
        const double limitUs = kBudgets.writerCpuShareOfProgramming * longwords * kLongwordProgramUs;
        // MHz times microseconds gives instructions at one per cycle: 30.04 us at 20 MHz is 600.8,
        // shown as 600. This rounded figure is for the note; the verdict compares microseconds.
        const auto limitInstr = static_cast<uint64_t>(std::floor(limitUs * kCoreMHz));
        // A writer must also program exactly its record and erase nothing. Otherwise the budget
        // fails even when the CPU time fits, and 1e30 is passed as the count so that a realistic
        // ceiling in kKnownOverruns cannot excuse it.
        const bool commandsAsRecord = r.longwords == longwords && r.erases == 0;
        v.add(call + " CPU, cached address", Formatted("%.2f us", r.cpuUs()), Formatted("%.2f us", limitUs),
              r.cpuUs() <= limitUs && commandsAsRecord,
              Formatted("%llu instr, limit %llu = %.0f%% of %u x %.0f us at %.2f MHz%s",
                        static_cast<unsigned long long>(r.instructions), static_cast<unsigned long long>(limitInstr),
                        100.0 * kBudgets.writerCpuShareOfProgramming, longwords, kLongwordProgramUs, kCoreMHz,
                        commandsAsRecord
                            ? ""
                            : Formatted("; programmed %u longwords, %u erases", r.longwords, r.erases).c_str()),
              commandsAsRecord ? static_cast<double>(r.instructions) : 1e30);
    }
    const Row &readWord = RowNamed(res.reads.few, "ReadWord");
    v.add("ReadWord instructions", std::to_string(readWord.instructions), std::to_string(kBudgets.readWordInstructions),
          readWord.instructions <= kBudgets.readWordInstructions, "");
    // Rows are paired by index, so many must list the same calls as few, in the same order, and be
    // at least as long.
    for (size_t k = 0; k < res.reads.few.size(); ++k) {
        const Row &a = res.reads.few[k];
        const Row &b = res.reads.many[k];
        // The counts must be identical: a single extra instruction over the larger half means the
        // cost of a read depends on the number of records.
        v.add(a.call + Formatted(" over %u = over %u records", res.reads.fewRecords, res.reads.manyRecords),
              Formatted("%llu/%llu", static_cast<unsigned long long>(a.instructions),
                        static_cast<unsigned long long>(b.instructions)),
              "equal", a.instructions == b.instructions, "instructions");
    }
    // Finds the Mount row for a record count; records[k] and mount[k] describe the same run. The
    // explicit return type makes it hand back a reference rather than a copy of the row.
    const auto at = [&](unsigned n) -> const Row & {
        for (size_t k = 0; k < res.mount.records.size(); ++k) {
            if (res.mount.records[k] == n) {
                return res.mount.mount[k];
            }
        }
        throw std::logic_error("no Mount row");
    };
    // Taking the difference of two runs cancels Mount's fixed cost. With 2080 instructions at 64
    // records and 11040 at 512, the slope is 8960 / 448 = 20.00, while total/records gives 32.5
    // and 21.6. The casts come before the subtraction so that a smaller count at 512 gives a
    // negative slope instead of wrapping.
    const double slope =
        (static_cast<double>(at(512).instructions) - static_cast<double>(at(64).instructions)) / (512 - 64);
    v.add("Mount instructions per record, 64..512", Formatted("%.2f", slope),
          Formatted("%.2f", kBudgets.mountInstructionsPerRecord), slope <= kBudgets.mountInstructionsPerRecord,
          Formatted("(%llu - %llu) / 448; total/records: %.1f at 64, %.1f at 512",
                    static_cast<unsigned long long>(at(512).instructions),
                    static_cast<unsigned long long>(at(64).instructions), static_cast<double>(at(64).instructions) / 64,
                    static_cast<double>(at(512).instructions) / 512));
    if (res.footprint.available) {
        const auto &s = res.footprint.store;
        // .ramfunc counts as code because its bytes are stored in flash and copied to RAM at
        // start-up. The static RAM budget leaves it out of its figure and mentions it in the note.
        const uint32_t code = s.text + s.rodata + s.ramfunc;
        v.add(kCodeBudget, Formatted("%u B", code), Formatted("%u B", kBudgets.codeBytes), code <= kBudgets.codeBytes,
              Formatted(".text + .rodata + .ramfunc; .ramfunc %u B of it (command sequences, run from RAM)", s.ramfunc),
              code);
        v.add("static RAM (.data + .bss) of the same", Formatted("%u B", s.data + s.bss),
              Formatted("%u B", kBudgets.staticRamBytes), s.data + s.bss <= kBudgets.staticRamBytes,
              Formatted("+ .ramfunc %u B copied to RAM", s.ramfunc));
    } else {
        // One failed line stands in for both footprint budgets, so an image whose footprint could
        // not be read cannot pass.
        v.add("code and static RAM of the store", "?", Formatted("%u B", kBudgets.codeBytes), false,
              "footprint unavailable: " + res.footprint.error);
    }
    // Searches by label, since the two budgets below concern the same call in different
    // situations. It returns null instead of throwing because the space rows come from a separate
    // image that may not have been measured.
    const auto spaceRow = [&](const std::string &label) -> const Row * {
        for (const Row &r : res.space) {
            if (r.label == label) {
                return &r;
            }
        }
        return nullptr;
    };
    for (const std::string label : {"GetFreeSpace, again", "GetFreeSpace after a write"}) {
        const Row *r = spaceRow(label);
        v.add(label + " instructions", r != nullptr ? std::to_string(r->instructions) : "?",
              std::to_string(kBudgets.freeSpaceAgainInstructions),
              r != nullptr && r->instructions <= kBudgets.freeSpaceAgainInstructions,
              r != nullptr ? "after a first call that read the free part of the half"
                           : "not measured: no image that keeps GetFreeSpace");
    }
    // Takes the maximum over the whole stack log. On a tie the first call in the map's
    // alphabetical order stays, and its place of measurement goes into the note.
    std::pair<uint32_t, std::string> deepest{0, ""};
    for (const auto &[call, d] : res.stacks.deepest) {
        (void)call;
        if (d.first > deepest.first) {
            deepest = d;
        }
    }
    v.add("deepest stack of a public call", Formatted("%u B", deepest.first), Formatted("%u B", kBudgets.stackBytes),
          deepest.first <= kBudgets.stackBytes, "measured in: " + deepest.second);
    return v;
}

// Appends to the verdicts already in v, so a failure here also clears allPass. Both result sets
// must hold each label in kReferenceCalls, or the lookup throws.
void CheckAgainstReference(Verdicts &v, const Results &res, const Results &reference)
{
    // Looks through the writers, Mount and recovery rows only, by label. A reference call from
    // another group, such as the readers, needs its list added here.
    const auto row = [](const Results &r, const std::string &label) -> const Row & {
        for (const std::vector<Row> *rows : {&r.writers, &r.mount.mount, &r.recovery}) {
            for (const Row &x : *rows) {
                if (x.label == label) {
                    return x;
                }
            }
        }
        throw std::logic_error("no row " + label);
    };
    for (const std::string &label : kReferenceCalls) {
        const Row &a = row(res, label);
        const Row &b = row(reference, label);
        // The reference count plus the allowed share: 1000 instructions and a share of 0.1 give a
        // limit of 1100. The comparison uses the unrounded value; only the printed limit is
        // rounded.
        const double limit = static_cast<double>(b.instructions) * (1.0 + kBudgets.consumerInstructionShare);
        v.add(label + " against the reference", std::to_string(a.instructions), Formatted("%.0f", limit),
              static_cast<double>(a.instructions) <= limit,
              Formatted("instructions; the reference image: %llu", static_cast<unsigned long long>(b.instructions)));
    }
}

void PrintTable(const std::string &imageName, const Results &res, bool flash,
                const std::vector<std::string> &storeModules)
{
    std::printf("nvvars cost on the emulated MKL25Z4: %s, every flash command done at its first poll\n\n",
                imageName.c_str());
    std::printf("%s\n", CallHeader().c_str());
    const auto rows = [&](const std::vector<Row> &list) {
        for (const Row &r : list) {
            std::printf("%s\n", CallLine(r, flash).c_str());
        }
    };
    rows(res.writers);
    if (!res.reads.many.empty()) {
        // Works on a copy so the measured results stay as they were. Each reader gets one row,
        // with its count over the larger half in the note, which replaces the row's own note.
        std::vector<Row> few = res.reads.few;
        for (size_t k = 0; k < few.size(); ++k) {
            few[k].note =
                Formatted("%llu over %u records", static_cast<unsigned long long>(res.reads.many[k].instructions),
                          res.reads.manyRecords);
        }
        rows(few);
    } else {
        rows(res.reads.few);
    }
    rows(res.mount.mount);
    rows(res.mount.firstWrite);
    rows(res.defragment);
    rows(res.recovery);
    rows(res.space);

    if (res.wear) {
        const Wear &w = *res.wear;
        std::string perSector;
        for (size_t k = 0; k < w.erasesPerSector.size(); ++k) {
            perSector += Formatted("%s%u", k == 0 ? "" : "/", w.erasesPerSector[k]);
        }
        // The most-erased sector wears out first and so sets the lifetime. If it took 50 erases in
        // 10000 writes, each erase pays for 200 writes, and 100000 cycles would give 20 million.
        // The wear run must have erased at least one sector, since the count is a divisor.
        const double lifetime = kEraseCyclesPerSector * w.writes / w.worstSector();
        std::printf("\nwear: %u WriteDoubleWord to ids 0..%u in turn, Defragment on LIBRARY_FULL_MEMORY and retry:\n",
                    w.writes, kWearIds - 1);
        std::printf("  %u Defragment calls, %.0f sector erases per 10000 writes (per sector %s); most-erased\n"
                    "  sector %u per %u writes -> lifetime %.1f million writes at %.0f erase cycles per sector\n",
                    w.defragments, 10000.0 * w.totalErases() / w.writes, perSector.c_str(), w.worstSector(), w.writes,
                    lifetime / 1e6, kEraseCyclesPerSector);
    }

    const Footprint &fp = res.footprint;
    std::printf("\nfootprint (-Os, linked image; bytes):\n");
    if (!fp.available) {
        std::printf("  unavailable: %s\n", fp.error.c_str());
    } else {
        std::printf("  %-40s %6s %8s %7s %6s %6s\n", "module", ".text", ".ramfunc", ".rodata", ".data", ".bss");
        for (const std::string &m : storeModules) {
            const auto it = fp.facts.modules.find(m);
            // A listed module that the image does not contain prints as zeros, so the table keeps
            // the same rows from image to image.
            std::printf("%s\n", SizeLine(m, it == fp.facts.modules.end() ? ModuleBytes{} : it->second).c_str());
        }
        std::printf("%s\n", SizeLine("store + access layer + back-end", fp.store).c_str());
        std::printf("%s\n", SizeLine("rest of the image (main, start-up, libc)", fp.rest).c_str());
        // The row for symbols without a module appears only when it has bytes in at least one
        // section, and then names the symbols so they can be traced.
        if (fp.facts.unattributed.text + fp.facts.unattributed.rodata + fp.facts.unattributed.ramfunc +
                fp.facts.unattributed.data + fp.facts.unattributed.bss !=
            0) {
            std::string names;
            for (const std::string &n : fp.facts.unattributedNames) {
                names += (names.empty() ? "" : ", ") + n;
            }
            std::printf("%s  (%s)\n", SizeLine("symbols of no known module", fp.facts.unattributed).c_str(),
                        names.c_str());
        }
        std::printf("%s\n", SizeLine("outside symbols (alignment fill)", fp.facts.gaps).c_str());
        std::printf(
            "  from the ELF's symbol sizes; module = object defining the symbol, or source file in the\n"
            "  .su files (code inlined across modules, in the store's one translation unit or under LTO,\n"
            "  counts to the function that holds it; the sum of the store's modules does not depend on that)\n");
    }

    if (!res.options.empty()) {
        std::printf("\ninterrupt options (the same image built in each; bytes):\n");
        std::printf("  %-10s %11s %11s %15s %14s %14s\n", "build", "store code", "store .text", "image .ramfunc",
                    "start-up .text", "start-up .bss");
        for (const auto &[option, f] : res.options) {
            if (!f.available) {
                std::printf("  %-10s unavailable: %s\n", option.c_str(), f.error.c_str());
                continue;
            }
            const auto startup = f.facts.modules.find("startup_MKL25Z4");
            const ModuleBytes su = startup == f.facts.modules.end() ? ModuleBytes{} : startup->second;
            // The .ramfunc column adds up the store, the rest, the unattributed symbols and the
            // alignment gaps, to give the figure for the whole image. The store code column counts
            // just the store's own share.
            std::printf("  %-10s %11u %11u %15u %14u %14u\n", option.c_str(),
                        f.store.text + f.store.rodata + f.store.ramfunc, f.store.text,
                        f.store.ramfunc + f.rest.ramfunc + f.facts.unattributed.ramfunc + f.facts.gaps.ramfunc, su.text,
                        su.bss);
        }
        std::printf("  store code: .text + .rodata + .ramfunc of the store's modules, as the code budget counts it;\n"
                    "  entries: the default build with every public call kept\n"
                    "  masked: NVVARS_MASK_INTERRUPTS; ramvec: NVVARS_RAM_VECTORS (a 192-byte table in RAM, 256-byte\n"
                    "  aligned); suspend: NVVARS_ERASE_SUSPEND; .ramfunc is flash and RAM: copied at start-up; an\n"
                    "  application's handlers in RAM add theirs\n");
    }

    std::printf("\nstack (bytes below SP at entry; measured = lowest SP seen in the call):\n");
    std::string measured;
    // Walking the entry point list rather than the log gives the same order as the static figures
    // below, so the two lines can be compared; calls that were not measured are left out.
    for (const std::string &call : nvvars::emu::StoreEntryPoints()) {
        if (auto it = res.stacks.deepest.find(call); it != res.stacks.deepest.end()) {
            measured += Formatted("%s%s %u", measured.empty() ? "" : ", ", call.c_str(), it->second.first);
        }
    }
    std::printf("  measured: %s\n", measured.c_str());
    if (fp.available) {
        std::string statics;
        std::string deepestCall;
        Chain deepest;
        for (const std::string &call : nvvars::emu::StoreEntryPoints()) {
            // Entry points with no frame in this image's facts have no chain to add up and are
            // skipped.
            if (fp.facts.frame.count(call) == 0) {
                continue;
            }
            const Chain c = WorstChain(fp.facts, call);
            statics += Formatted("%s%s %u", statics.empty() ? "" : ", ", call.c_str(), c.bytes);
            if (c.bytes > deepest.bytes) {
                deepest = c;
                deepestCall = call;
            }
        }
        std::printf("  static (.su frames over the call graph): %s\n", statics.c_str());
        std::printf("  worst static chain: %s\n", ChainText(fp.facts, deepest).c_str());
        std::string measuredCall;
        uint32_t measuredBytes = 0;
        for (const auto &[call, d] : res.stacks.deepest) {
            if (d.first > measuredBytes) {
                measuredBytes = d.first;
                measuredCall = call;
            }
        }
        // The deepest call by measurement can differ from the deepest by static analysis, for
        // instance when the worst path was not taken in a run. Its own chain is printed then, so
        // the measured figure can be set against its static bound.
        if (!measuredCall.empty() && measuredCall != deepestCall) {
            std::printf("  chain of the deepest measured call: %s\n",
                        ChainText(fp.facts, WorstChain(fp.facts, measuredCall)).c_str());
        }
        for (const std::string &n : fp.facts.notes) {
            std::printf("  note: %s\n", n.c_str());
        }
    }
    if (!res.absentEntries.empty()) {
        std::string names;
        for (const std::string &n : res.absentEntries) {
            names += (names.empty() ? "" : ", ") + n;
        }
        std::printf("  not in the image (main does not call them): %s\n", names.c_str());
    }

    std::printf("\nprog = program-longword commands, erase = sector erases, chk = check commands at the user "
                "margin\n(Program Check, Read 1s Section; their time is not in flash us), B/pay = bytes programmed per "
                "payload byte,\n"
                "FlRead = calls of FlashRead (\"-\": not a function in this image, inlined at link time),\n"
                "rd B = bytes the CPU loaded from the storage region, stack = bytes below SP at entry;\n"
                "a frame marked * has no .su entry (C library) and is read from the function's prologue.\n");
    if (flash) {
        std::printf("Time model: CPU = instructions / %.2f MHz, one instruction per cycle (optimistic: loads, "
                    "stores\n"
                    "and taken branches take 2 cycles on the Cortex-M0+); flash = %.0f us per longword programmed +\n"
                    "%.0f ms per sector erase (typical figures of this flash family). The CPU busy-waits during "
                    "flash\n"
                    "time; those polls are not in the instruction count.\n",
                    kCoreMHz, kLongwordProgramUs, kSectorEraseUs / 1000.0);
    } else {
        std::printf("Time model: CPU = instructions / %.2f MHz, one instruction per cycle (optimistic). The\n"
                    "RAM-backed region has no flash time; its half is %u bytes, so the runs over hundreds of\n"
                    "records, 100 live ids and the wear run apply to the on-chip image only.\n",
                    kCoreMHz, res.halfSize);
    }
}

// Prints the lines as add() laid them out; the heading repeats that layout's widths of 44, 12 and
// 12, so the two must change together.
void PrintVerdicts(const std::string &imageName, const Verdicts &v)
{
    std::printf("budgets (%s):\n", imageName.c_str());
    std::printf("  %-44s %12s %12s  %s\n", "budget", "figure", "limit", "verdict");
    for (const std::string &line : v.lines) {
        std::printf("%s\n", line.c_str());
    }
}

} // namespace nvvars::bench
